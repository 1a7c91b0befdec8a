#pragma once

// Scoped flush-to-zero and denormals-are-zero for the calling thread.
//
// Filter states, one-pole averages and glides that decay on silence sink into
// subnormal numbers, which cost this kind of CPU tens of times more per
// operation. Audio has no use for values below 1e-38, so the audio path and the
// offline render run with both MXCSR bits set. The guard restores the previous
// control word when it goes out of scope, so code outside (the host, the
// kit, other libraries) sees the floating-point environment it set up.
//
// Where the target has no MXCSR the guard does nothing; the chain's own flushes
// (Biquad states below 1e-25) still apply there.

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#include <xmmintrin.h>
#define VELMORA_HAS_MXCSR 1
#endif

namespace velmora {

class DenormalGuard {
public:
    static constexpr unsigned kFlushToZero = 0x8000;      // MXCSR FTZ: subnormal results become 0
    static constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR DAZ: subnormal operands read as 0

    // [any thread] wait-free; affects only the calling thread.
    DenormalGuard() noexcept
    {
#ifdef VELMORA_HAS_MXCSR
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#endif
    }

    ~DenormalGuard()
    {
#ifdef VELMORA_HAS_MXCSR
        _mm_setcsr(saved_);
#endif
    }

    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
    unsigned saved_ = 0;  // the caller's MXCSR, restored on destruction
};

}  // namespace velmora
