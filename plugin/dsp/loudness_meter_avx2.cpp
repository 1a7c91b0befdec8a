// Compiled with -mavx2 (and without FMA); see LoudnessMeter::pushBoth. Only
// called once fourLanesAvailable() has said yes.

#include "dsp/loudness_meter.h"
#include "dsp/loudness_meter_kernels.h"

namespace velmora {

void LoudnessMeter::pushBothWide(LoudnessMeter& first, const float* firstFrames, LoudnessMeter& second,
                                 const float* secondFrames, std::uint64_t count) noexcept
{
    LoudnessMeter* const meters[2] = {&first, &second};
    const float* const frames[2] = {firstFrames, secondFrames};
    lanes::pushStereoFrames<lanes::Lanes4>(meters, frames, count, [](LoudnessMeter& m) { m.closeSubBlock(); });
}

}  // namespace velmora
