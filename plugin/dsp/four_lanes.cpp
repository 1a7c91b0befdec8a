#include "dsp/four_lanes.h"

namespace velmora {

bool fourLanesAvailable() noexcept
{
#if defined(VELMORA_HAVE_AVX2_KERNELS) && (defined(__GNUC__) || defined(__clang__))
    // The runtime's test also asks the system whether it saves the 256-bit registers.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

}  // namespace velmora
