#include "dsp/output_stage.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_OUTPUT_SSE2 1
#endif

namespace velmora {

using namespace chain_steps;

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
    const float compareLevel = call.compareLevel;
    const auto mixFrame = [&](std::uint32_t f) {
        const float ceiling = run.ceiling[f];
        float out[2];
        for (int c = 0; c < 2; ++c) {
            const float w = clampFloat(run.delayedWet[f][c] * run.limiterGain[f], -ceiling, ceiling);
            const float d = run.delayedDry[f][c];
            float value = wetAt[f] * ((1.0f - compareAt[f]) * w + compareAt[f] * (compareLevel * d)) +
                          (1.0f - wetAt[f]) * d;
            if (!std::isfinite(value)) value = 0.0f;
            if (call.holdCeiling) value = clampFloat(value, -ceiling, ceiling);
            out[c] = value;
        }
        if (call.monoListening) out[0] = out[1] = (out[0] + out[1]) * 0.5f;
        run.out[f][0] = out[0];
        run.out[f][1] = out[1];
    };
    std::uint32_t mixed = 0;
#ifdef VELMORA_OUTPUT_SSE2
    // Two frames (four samples) at a time, the same operations lane by lane.
    {
        const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
        const __m128 level = _mm_set1_ps(compareLevel);
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
        const auto pairOf = [](const float* v) {  // v[0], v[0], v[1], v[1]
            const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)));
            return _mm_unpacklo_ps(two, two);
        };
        // clampFloat(x, -c, c) = std::max(-c, std::min(x, c)), operands in
        // the order that gives its result for every x, NaN included.
        const auto clamp = [](__m128 x, __m128 c) {
            return _mm_max_ps(_mm_min_ps(c, x), _mm_sub_ps(_mm_setzero_ps(), c));
        };
        for (; mixed + 2 <= count; mixed += 2) {
            const __m128 ceiling = pairOf(run.ceiling + mixed);
            const __m128 wetNow = pairOf(wetAt + mixed);
            const __m128 compareNow = pairOf(compareAt + mixed);
            const __m128 w =
                clamp(_mm_mul_ps(_mm_loadu_ps(run.delayedWet[mixed]), pairOf(run.limiterGain + mixed)), ceiling);
            const __m128 d = _mm_loadu_ps(run.delayedDry[mixed]);
            __m128 value = _mm_add_ps(
                _mm_mul_ps(wetNow, _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, compareNow), w),
                                              _mm_mul_ps(compareNow, _mm_mul_ps(level, d)))),
                _mm_mul_ps(_mm_sub_ps(one, wetNow), d));
            value = _mm_and_ps(value, _mm_cmplt_ps(_mm_and_ps(value, absMask), infinity));
            if (call.holdCeiling) value = clamp(value, ceiling);
            if (call.monoListening) {
                // Each frame's (L + R) / 2 in both of its lanes.
                const __m128 swapped = _mm_shuffle_ps(value, value, _MM_SHUFFLE(2, 3, 0, 1));
                const __m128 sum = _mm_add_ps(value, swapped);  // L + R in one lane, R + L in the other: equal
                value = _mm_mul_ps(sum, half);
            }
            _mm_storeu_ps(run.out[mixed], value);
        }
    }
#endif
    for (; mixed < count; ++mixed) mixFrame(mixed);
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
