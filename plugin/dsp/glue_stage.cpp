#include "dsp/glue_stage.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_GLUE_SSE2 1
#endif

namespace velmora {

using namespace chain_steps;

void GlueStage::reset() noexcept
{
    punchHighPass[0] = punchHighPass[1] = 0.0;
    glueEnvelope = 0.0f;
    glueGain = 1.0f;
    trimDb = 0.0f;
}

void GlueStage::followEnvelope(ChainRun& run, const ChainCall& call, float* transientAt) noexcept
{
    const double fs = call.sampleRate;
    // Factors of another rate are of no use.
    if (!(factorRate == fs)) factorStyle = std::numeric_limits<float>::quiet_NaN();
    double punchLow[2] = {punchHighPass[0], punchHighPass[1]};
    float envelope = glueEnvelope;
    // The factors in locals: the stores below could otherwise reach them.
    float style = factorStyle;
    float keepUp = attack, keepDown = release, restUp = attackRest, restDown = releaseRest;
    for (std::uint32_t f = 0; f < run.count; ++f) {
        const float L = run.dynamic[f][0];
        const float R = run.dynamic[f][1];
        const float sigma = run.smoothedAt(f)[kStyle];
        punchLow[0] += (L - punchLow[0]) * call.punchFactor;
        punchLow[1] += (R - punchLow[1]) * call.punchFactor;
        const float hL = static_cast<float>(std::fabs(L - punchLow[0]));
        const float hR = static_cast<float>(std::fabs(R - punchLow[1]));
        const float det = std::max(hL, hR);
        if (!(sigma == style)) {
            style = sigma;
            keepUp = static_cast<float>(std::exp(-1.0 / ((0.04 - 0.011 * sigma) * fs)));
            keepDown = static_cast<float>(std::exp(-1.0 / ((0.22 - 0.065 * sigma) * fs)));
            restUp = 1.0f - keepUp;
            restDown = 1.0f - keepDown;
        }
        // Attack or release by selection, not by a branch on the signal;
        // so is the clamp of the transient measure (the compiler turns the
        // plain forms into branches, which the signal mispredicts).
#ifdef VELMORA_GLUE_SSE2
        {
            const __m128 detNow = _mm_set_ss(det);
            const __m128 envNow = _mm_set_ss(envelope);
            const __m128 rising = _mm_cmpgt_ss(detNow, envNow);
            const auto select = [rising](float yes, float no) {
                return _mm_or_ps(_mm_and_ps(rising, _mm_set_ss(yes)), _mm_andnot_ps(rising, _mm_set_ss(no)));
            };
            const __m128 next = _mm_add_ss(_mm_mul_ss(envNow, select(keepUp, keepDown)),
                                           _mm_mul_ss(select(restUp, restDown), detNow));
            envelope = _mm_cvtss_f32(next);
            // clampFloat(q, 0, 1) = std::max(0, std::min(q, 1)) and std::max(e, 0.001),
            // operands in the order that gives their results.
            const __m128 q = _mm_div_ss(_mm_sub_ss(detNow, next), _mm_max_ss(_mm_set_ss(0.001f), next));
            transientAt[f] = _mm_cvtss_f32(_mm_max_ss(_mm_min_ss(_mm_set_ss(1.0f), q), _mm_setzero_ps()));
        }
#else
        const bool rising = det > envelope;
        const float keep = rising ? keepUp : keepDown;
        const float rest = rising ? restUp : restDown;
        envelope = envelope * keep + rest * det;
        transientAt[f] = clampFloat((det - envelope) / std::max(envelope, 0.001f), 0.0f, 1.0f);
#endif
        run.envelope[f] = envelope;
    }
    punchHighPass[0] = punchLow[0];
    punchHighPass[1] = punchLow[1];
    glueEnvelope = envelope;
    factorStyle = style;
    factorRate = fs;
    attack = keepUp;
    release = keepDown;
    attackRest = restUp;
    releaseRest = restDown;
}

// The target gains of the run, with their logarithm and power in loops of
// their own. The glide takes the gain unrounded. Where a frame has no
// reduction its power is taken of 0 and not used.
void GlueStage::targetGains(const ChainRun& run, const ChainCall& call, const float* transientAt,
                            double* glueTargetAt) noexcept
{
    const std::uint32_t count = run.count;
    bool glueReducesAt[ChainRun::kMaxFrames];  // the glue reduces the gain in that frame
    for (std::uint32_t f = 0; f < count; ++f)
        glueTargetAt[f] = std::max(static_cast<double>(run.envelope[f]), kLevelFloor);
    chain_math::log10Many(glueTargetAt, glueTargetAt, count, run.wide);
    std::uint32_t judged = 0;
#ifdef VELMORA_GLUE_SSE2
    // Two frames at a time, every step of the scalar code below in the same
    // order, each choice made by selection.
    for (; judged + 2 <= count; judged += 2) {
        const float* rowA = run.smoothedAt(judged);
        const float* rowB = run.smoothedAt(judged + 1);
        const auto both = [&](std::uint32_t index) {
            return _mm_set_pd(static_cast<double>(rowB[index]), static_cast<double>(rowA[index]));
        };
        const auto c = [](double v) { return _mm_set1_pd(v); };
        const auto select = [](__m128d mask, __m128d yes, __m128d no) {
            return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
        };
        const __m128d sigma = both(kStyle), glueAmount = both(kGlue), punchAmount = both(kPunch);
        const __m128d over = _mm_sub_pd(_mm_mul_pd(c(20.0), _mm_loadu_pd(glueTargetAt + judged)),
                                        c(static_cast<double>(call.glueReference)));
        const __m128d shifted = _mm_add_pd(over, c(3.0));
        const __m128d knee = _mm_div_pd(_mm_mul_pd(shifted, shifted), c(12.0));
        const __m128d excess = select(_mm_cmpgt_pd(over, c(3.0)), over,
                                      select(_mm_cmpgt_pd(over, c(-3.0)), knee, _mm_setzero_pd()));
        const __m128d ratio = _mm_add_pd(c(1.2), _mm_mul_pd(c(0.3), sigma));
        const __m128d limit = _mm_add_pd(c(1.5), _mm_mul_pd(c(0.75), sigma));
        const __m128d scaled = _mm_mul_pd(
            _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(c(1.0), _mm_div_pd(c(1.0), ratio)), glueAmount), c(0.01)), excess);
        const __m128d reduction = _mm_min_pd(limit, scaled);  // std::min(scaled, limit)
        const __m128d transient = _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(transientAt + judged))));
        const __m128d kept = _mm_sub_pd(c(1.0), _mm_mul_pd(_mm_mul_pd(c(0.009), punchAmount), transient));
        const __m128d exponent =
            _mm_div_pd(_mm_mul_pd(_mm_xor_pd(kept, c(-0.0)), reduction), c(20.0));  // (-kept) reduction / 20
        const __m128d reduces =
            _mm_andnot_pd(_mm_cmpeq_pd(glueAmount, _mm_setzero_pd()), _mm_cmpneq_pd(excess, _mm_setzero_pd()));
        _mm_storeu_pd(glueTargetAt + judged, _mm_and_pd(reduces, exponent));
        const int which = _mm_movemask_pd(reduces);
        glueReducesAt[judged] = (which & 1) != 0;
        glueReducesAt[judged + 1] = (which & 2) != 0;
    }
#endif
    for (std::uint32_t f = judged; f < count; ++f) {
        const float* smoothNow = run.smoothedAt(f);
        double exponent = 0.0;
        glueReducesAt[f] = false;
        if (smoothNow[kGlue] != 0.0f) {
            const double sigma = smoothNow[kStyle];
            const double over = 20.0 * glueTargetAt[f] - call.glueReference;
            const double excess = over > 3.0 ? over : (over > -3.0 ? (over + 3.0) * (over + 3.0) / 12.0 : 0.0);
            if (excess != 0.0) {
                const double ratio = 1.2 + 0.3 * sigma;
                const double limit = 1.5 + 0.75 * sigma;
                const double reduction =
                    std::min((1.0 - 1.0 / ratio) * static_cast<double>(smoothNow[kGlue]) * 0.01 * excess, limit);
                const double kept = 1.0 - 0.009 * static_cast<double>(smoothNow[kPunch]) * transientAt[f];
                exponent = -kept * reduction / 20.0;
                glueReducesAt[f] = true;
            }
        }
        glueTargetAt[f] = exponent;
    }
    chain_math::exp10Many(glueTargetAt, glueTargetAt, count, run.wide);
    for (std::uint32_t f = 0; f < count; ++f)
        if (!glueReducesAt[f]) glueTargetAt[f] = 1.0;
}

void GlueStage::processRun(ChainRun& run, const ChainCall& call) noexcept
{
    float transientAt[ChainRun::kMaxFrames];     // glue detector's transient measure, 0..1
    double glueTargetAt[ChainRun::kMaxFrames];   // glue gain each frame glides towards
    followEnvelope(run, call, transientAt);
    targetGains(run, call, transientAt, glueTargetAt);

    // The glides of the glue gain and the trim, and the gain of each frame.
    float glue = glueGain, trim = trimDb;
    CachedGain makeUpGain = makeUpCache;  // in a local: the stores below could otherwise reach it
    const float glueGainFactor = call.glueGainFactor, controlGlide = call.controlGlide;
    const bool profileValid = call.profileValid;
    const float profileLoudness = call.profileLoudness, autoTrimDb = call.autoTrimDb;
    float (*const pairAt)[2] = run.pair();
    for (std::uint32_t f = 0; f < run.count; ++f) {
        const float* smoothNow = run.smoothedAt(f);
        const float sigma = smoothNow[kStyle];
        glue = glideStep(glue, glueTargetAt[f], glueGainFactor);

        const float trimTarget = trimTargetDb(sigma, smoothNow[kTarget], profileValid, profileLoudness, autoTrimDb);
        trim = glideStep(trim, trimTarget, controlGlide);
        const float makeUp = cached(makeUpGain, trim + smoothNow[kOutput], dbToGain) * glue;
        pairAt[f][0] = run.dynamic[f][0] * makeUp;
        pairAt[f][1] = run.dynamic[f][1] * makeUp;
    }
    glueGain = glue;
    trimDb = trim;
    makeUpCache = makeUpGain;
}

}  // namespace velmora
