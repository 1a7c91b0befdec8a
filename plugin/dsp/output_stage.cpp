#include "dsp/output_stage.h"

#include "dsp/float_lanes.h"

#include <cmath>

namespace velmora {

using namespace chain_steps;

namespace {

// clampFloat(x, -c, c) = std::max(-c, std::min(x, c)), operands in the order
// that gives its result for every x, NaN included.
template <typename V>
VELMORA_LANE_INLINE V clampedTo(V x, V c) noexcept
{
    return lanes::max(lanes::min(c, x), lanes::bitXor(c, V::all(-0.0f)));
}

// The output of the frames from f on that V holds (two or one): the mix of
// the limited processed signal w and the dry d,
//   wet ((1 - compare) w + compare (level d)) + (1 - wet) d,
// 0 where it is not finite, held to the ceiling when asked; in mono each
// frame's (L + R) / 2 in both channels.
template <typename V>
VELMORA_LANE_INLINE void mixFrames(ChainRun& run, const float* wetAt, const float* compareAt, std::uint32_t f,
                                   float compareLevel, bool holdCeiling, bool monoListening) noexcept
{
    const V one = V::all(1.0f);
    const V ceiling = V::twiceEach(run.ceiling + f);
    const V wet = V::twiceEach(wetAt + f);
    const V compare = V::twiceEach(compareAt + f);
    const V w = clampedTo(V::load(run.delayedWet[f]) * V::twiceEach(run.limiterGain + f), ceiling);
    const V d = V::load(run.delayedDry[f]);
    V value = wet * ((one - compare) * w + compare * (V::all(compareLevel) * d)) + (one - wet) * d;
    value = lanes::bitAnd(value, lanes::finite(value));
    if (holdCeiling) value = clampedTo(value, ceiling);
    // L + R in one lane, R + L in the other: the same sum.
    if (monoListening) value = (value + lanes::channelsSwapped(value)) * V::all(0.5f);
    value.store(run.out[f]);
}

}  // namespace

void OutputStage::reset() noexcept
{
    outputLR = outputLL = outputRR = 0.0;
    wetMix = 0.0f;
    compareMix = 0.0f;
}

void OutputStage::mix(ChainRun& run, const ChainCall& call) noexcept
{
    const std::uint32_t count = run.count;
    float wetAt[ChainRun::kMaxFrames];      // bypass crossfade of each frame
    float compareAt[ChainRun::kMaxFrames];  // compare crossfade of each frame
    // As with the DC glide: once a step gives back its value, so do all the
    // steps of the call (at the target, the bypass fade's step does).
    float wet = wetMix, compare = compareMix;
    bool compareSettled = false;
    for (std::uint32_t f = 0; f < count; ++f) {
        if (wet != call.bypassTarget) {
            wet = glideStep(wet, call.bypassTarget, call.wetFactor);
            if (std::fabs(wet - call.bypassTarget) <= 1e-4f) wet = call.bypassTarget;
        }
        if (!compareSettled) {
            const float next = glideStep(compare, call.compareTarget, call.compareFactor);
            compareSettled = next == compare;
            compare = next;
        }
        wetAt[f] = wet;
        compareAt[f] = compare;
    }
    wetMix = wet;
    compareMix = compare;

    // The mix of each sample, written so that wet 1 / compare 0 gives w and
    // wet 0 gives d, bit for bit; gain x sample is at most the ceiling in
    // exact arithmetic, and the clamp removes the last unit of rounding that
    // could lie above it. While bypass is being switched off (and after
    // prepare) the fade still carries some dry signal, which may lie above
    // the ceiling: the output is held to it whenever it is meant to be the
    // processed signal.
    // Two frames at a time, then a last odd frame alone. The call's values in
    // locals: the stores of the output could otherwise reach them.
    const float compareLevel = call.compareLevel;
    const bool holdCeiling = call.holdCeiling, monoListening = call.monoListening;
    std::uint32_t mixed = 0;
    for (; mixed + 2 <= count; mixed += 2)
        mixFrames<lanes::Floats4>(run, wetAt, compareAt, mixed, compareLevel, holdCeiling, monoListening);
    if (mixed < count)
        mixFrames<lanes::Floats2>(run, wetAt, compareAt, mixed, compareLevel, holdCeiling, monoListening);
}

void OutputStage::processRun(ChainRun& run, const ChainCall& call, float* outLeft, float* outRight,
                             std::uint32_t channels, LoudnessMeter& inputMeter, LoudnessMeter& outputMeter) noexcept
{
    mix(run, call);

    // The recursions and the write.
    double averageLR = outputLR, averageLL = outputLL, averageRR = outputRR;
    float outputPeak = blockOutputPeak;
    for (std::uint32_t f = 0; f < run.count; ++f) {
        const float* out = run.out[f];
        averageLR += (static_cast<double>(out[0] * out[1]) - averageLR) * call.outputAverageFactor;
        averageLL += (static_cast<double>(out[0] * out[0]) - averageLL) * call.outputAverageFactor;
        averageRR += (static_cast<double>(out[1] * out[1]) - averageRR) * call.outputAverageFactor;
        if (channels == 1) {
            const float value = (out[0] + out[1]) * 0.5f;
            outLeft[f] = value;
            outputPeak = std::max(outputPeak, std::fabs(value));
        } else {
            outLeft[f] = out[0];
            outRight[f] = out[1];
            outputPeak = std::max(outputPeak, std::max(std::fabs(out[0]), std::fabs(out[1])));
        }
    }
    outputLR = averageLR;
    outputLL = averageLL;
    outputRR = averageRR;
    blockOutputPeak = outputPeak;

    // Both meters for the run. Nothing reads the input meter during a call (it
    // is measured at the start), so it can wait for the output meter and share
    // its pass.
    if (channels == 2) {
        LoudnessMeter::pushBoth(inputMeter, run.dry[0], outputMeter, run.out[0], run.count, run.wide);
    } else {
        inputMeter.push(run.dry[0], run.count, channels);
        outputMeter.push(run.out[0], run.count, channels);
    }
}

}  // namespace velmora
