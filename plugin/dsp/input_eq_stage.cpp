#include "dsp/input_eq_stage.h"

#include "dsp/biquad_pair.h"
#include "dsp/float_lanes.h"

namespace velmora {

using namespace chain_steps;

namespace {

// The frames from f on that V holds (two or one): the clamped input, where a
// sample that is not finite becomes 0 (isfinite(x) ? clampFloat(x, -32, 32)
// : 0), to dry, and the pair after DC removal and input gain to pair. Returns
// peaks, lane by lane the larger of it and the magnitude of each dry sample.
template <typename V>
VELMORA_LANE_INLINE V cleanInput(const float* inLeft, const float* inRight, const float* inputGainAt,
                                 const float (*dcAt)[2], float (*dry)[2], float (*pair)[2], std::uint32_t f,
                                 V peaks) noexcept
{
    const V x = V::interleaved(inLeft + f, inRight + f);
    // clampFloat(x, -32, 32) = std::max(-32, std::min(x, 32)), operands in that order.
    const V clamped = lanes::max(lanes::min(V::all(32.0f), x), V::all(-32.0f));
    const V cleaned = lanes::bitAnd(clamped, lanes::finite(x));
    cleaned.store(dry[f]);
    ((cleaned - V::load(dcAt[f])) * V::twiceEach(inputGainAt + f)).store(pair[f]);
    return lanes::max(peaks, lanes::abs(cleaned));
}

}  // namespace

void InputEqStage::reset() noexcept
{
    for (auto& channel : eq)
        for (Biquad& section : channel) section.clearState();
    dcSmoothed[0] = dcSmoothed[1] = 0.0f;
}

void InputEqStage::processRun(ChainRun& run, const ChainCall& call, const float* inLeft, const float* inRight) noexcept
{
    const std::uint32_t count = run.count;
    float (*const pairAt)[2] = run.pair();
    float inputGainAt[ChainRun::kMaxFrames];  // linear input gain of each frame
    float dcAt[ChainRun::kMaxFrames][2];      // DC offsets removed from each frame
    float dc[2] = {dcSmoothed[0], dcSmoothed[1]};
    // A glide step that gives back its own value gives it back for ever (the
    // target and the factor are fixed for the call): from then on the DC glide
    // is not stepped, which takes its recursion out of the input loop.
    bool dcSettled[2] = {false, false};
    CachedGain inputGain = inputGainCache;  // in a local: the stores below could otherwise reach it
    for (std::uint32_t f = 0; f < count; ++f) {
        inputGainAt[f] = cached(inputGain, run.smoothedAt(f)[kInput], dbToGain);
        for (int c = 0; c < 2; ++c) {
            if (!dcSettled[c]) {
                const float next = glideStep(dc[c], call.dcTarget[c], call.controlGlide);
                dcSettled[c] = next == dc[c];
                dc[c] = next;
            }
            dcAt[f][c] = dc[c];
        }
    }
    inputGainCache = inputGain;
    // The clamped input (a sample that is not finite becomes 0), its peak,
    // and the pair after DC removal and input gain.
    float inputPeak = blockInputPeak;
    // Two frames at a time, then a last odd frame alone.
    lanes::Floats4 peaks = lanes::Floats4::zero();
    std::uint32_t taken = 0;
    for (; taken + 2 <= count; taken += 2)
        peaks = cleanInput(inLeft, inRight, inputGainAt, dcAt, run.dry, pairAt, taken, peaks);
    lanes::Floats2 lastPeaks = lanes::Floats2::zero();
    if (taken < count) lastPeaks = cleanInput(inLeft, inRight, inputGainAt, dcAt, run.dry, pairAt, taken, lastPeaks);
    // The maximum does not depend on the order: no value is NaN.
    for (int i = 0; i < 4; ++i) inputPeak = std::max(inputPeak, peaks.lane(i));
    for (int i = 0; i < 2; ++i) inputPeak = std::max(inputPeak, lastPeaks.lane(i));

    // The four EQ sections, both channels at once.
    if (passesThrough(eq))
        addZero(pairAt, count);
    else
        lanes::runSections<4, false>(eq, pairAt, count);

    dcSmoothed[0] = dc[0];
    dcSmoothed[1] = dc[1];
    blockInputPeak = inputPeak;
}

}  // namespace velmora
