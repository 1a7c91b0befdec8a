#include "dsp/input_eq_stage.h"

#include "dsp/biquad_pair.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_INPUT_SSE2 1
#endif

namespace velmora {

using namespace chain_steps;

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
    std::uint32_t taken = 0;
#ifdef VELMORA_INPUT_SSE2
    {
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
        const __m128 top = _mm_set1_ps(32.0f), bottom = _mm_set1_ps(-32.0f);
        __m128 peaks = _mm_setzero_ps();
        for (; taken + 2 <= count; taken += 2) {
            const __m128 l = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inLeft + taken)));
            const __m128 r = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inRight + taken)));
            const __m128 x = _mm_unpacklo_ps(l, r);  // two frames, left and right
            const __m128 finite = _mm_cmplt_ps(_mm_and_ps(x, absMask), infinity);
            // clampFloat(x, -32, 32) = std::max(-32, std::min(x, 32)), in that order.
            const __m128 dry = _mm_and_ps(_mm_max_ps(_mm_min_ps(top, x), bottom), finite);
            peaks = _mm_max_ps(peaks, _mm_and_ps(dry, absMask));
            _mm_storeu_ps(run.dry[taken], dry);
            const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inputGainAt + taken)));
            _mm_storeu_ps(pairAt[taken], _mm_mul_ps(_mm_sub_ps(dry, _mm_loadu_ps(dcAt[taken])), _mm_unpacklo_ps(two, two)));
        }
        // The maximum does not depend on the order, and no value is NaN.
        float lanes[4];
        _mm_storeu_ps(lanes, peaks);
        for (float v : lanes) inputPeak = std::max(inputPeak, v);
    }
#endif
    for (; taken < count; ++taken) {
        float dry[2] = {inLeft[taken], inRight[taken]};
        for (int c = 0; c < 2; ++c) {
            float& x = dry[c];
            x = std::isfinite(x) ? clampFloat(x, -32.0f, 32.0f) : 0.0f;
            inputPeak = std::max(inputPeak, std::fabs(x));
            run.dry[taken][c] = x;
            pairAt[taken][c] = (x - dcAt[taken][c]) * inputGainAt[taken];
        }
    }

    // The four EQ sections, both channels at once.
    if (passesThrough(eq))
        addZero(pairAt, count);
    else
        runSections<4, false>(eq, pairAt, count);

    dcSmoothed[0] = dc[0];
    dcSmoothed[1] = dc[1];
    blockInputPeak = inputPeak;
}

}  // namespace velmora
