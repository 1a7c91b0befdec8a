// Compiled with -mavx2 (and without FMA); see clip_stage_avx2.h. Only called
// once fourLanesAvailable() has said yes.

#include "dsp/clip_stage_avx2.h"
#include "dsp/clip_stage_kernels.h"

namespace velmora::clip_avx2 {

void run(const double* columns, const double* kernel, const double* up, std::uint32_t upRow,
         const double* shapes, std::uint32_t shapeStride, std::uint32_t count, double* shaped,
         std::uint32_t shapedRow, double* out, double* smallestRatios) noexcept
{
    lanes::clip::runPiece<lanes::Lanes4>(columns, kernel, up, upRow, shapes, shapeStride, count, shaped, shapedRow,
                                         out, smallestRatios);
}

}  // namespace velmora::clip_avx2
