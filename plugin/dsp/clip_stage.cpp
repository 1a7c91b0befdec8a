#include "dsp/clip_stage.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_CLIP_SSE2 1
#endif

namespace velmora {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kTaps = ClipStage::kTaps;

// -20 log10 of a gain ratio, floored at 1e-12, in dB rounded to 32-bit.
inline float reductionDb(double ratio) noexcept
{
    return static_cast<float>(-20.0 * std::log10(ratio > 1e-12 ? ratio : 1e-12));
}

// sum over i < 65 of weights[i] x history[i]. The order of the additions is
// fixed (two interleaved partial sums per lane), so the result does not
// depend on the instruction set the build uses.
inline double dot65(const double* weights, const double* history) noexcept
{
#ifdef VELMORA_CLIP_SSE2
    __m128d a0 = _mm_setzero_pd();
    __m128d a1 = _mm_setzero_pd();
    std::uint32_t i = 0;
    for (; i + 4 <= 64; i += 4) {
        a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(weights + i), _mm_loadu_pd(history + i)));
        a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(weights + i + 2), _mm_loadu_pd(history + i + 2)));
    }
    const __m128d a = _mm_add_pd(a0, a1);
    double lanes[2];
    _mm_storeu_pd(lanes, a);
    return (lanes[0] + lanes[1]) + weights[64] * history[64];
#else
    double a[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::uint32_t i = 0; i + 4 <= 64; i += 4) {
        a[0] += weights[i] * history[i];
        a[1] += weights[i + 1] * history[i + 1];
        a[2] += weights[i + 2] * history[i + 2];
        a[3] += weights[i + 3] * history[i + 3];
    }
    return ((a[0] + a[2]) + (a[1] + a[3])) + weights[64] * history[64];
#endif
}

}  // namespace

void ClipStage::buildKernel() noexcept
{
    double sum = 0.0;
    for (std::uint32_t n = 0; n < kTaps; ++n) {
        const double x = 0.7068583470577035 * (static_cast<double>(n) - 32.0);  // 0.225 pi (n - 32)
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
        const double window = 0.42 - 0.5 * std::cos(2.0 * kPi * n / 64.0) + 0.08 * std::cos(4.0 * kPi * n / 64.0);
        kernel[n] = window * sinc;
        sum += kernel[n];
    }
    for (double& tap : kernel) tap /= sum;

    for (std::uint32_t p = 0; p < 4; ++p)
        for (std::uint32_t m = 0; m < 17; ++m) polyphase[p][m] = p + 4 * m < kTaps ? kernel[p + 4 * m] : 0.0;
    for (std::uint32_t m = 0; m < 2 * kTaps; ++m) reversedKernel[m] = kernel[64 - m % kTaps];
}

void ClipStage::reset() noexcept
{
    std::memset(upHistory, 0, sizeof upHistory);
    std::memset(downHistory, 0, sizeof downHistory);
    historyIndex = 0;
    blockClipReduction = 0.0f;
    cachedRatio = 1.0;
    cachedReductionDb = 0.0f;
}

// Glossary: s = interpolated 4x sample, t = after saturation, v = soft-clipped
// t, y = clip mix of t and v; U = clip limit, T = knee start, K = knee range.
//
// The interpolator's sums are taken in polyphase form: at sub-sample p of a
// frame, tap p + 4m of the zero-stuffed ring meets the input of m frames ago,
// stored in the slot (historyIndex - 4m) mod 65 at p = 0 of that frame; every
// other tap meets a stuffed zero. So the 17 inputs are gathered once and the
// four sub-sample sums read them with the kernel's polyphase rows.
void ClipStage::process(float pair[2], float ceiling, float style, float maximize, float character) noexcept
{
    if (style != cachedStyle) {
        cachedStyle = style;
        cachedLimitFactor = static_cast<float>(std::pow(10.0, (5.0 - 2.0 * static_cast<double>(style)) / 20.0));
    }
    const double sigma = style;
    const double U = static_cast<double>(ceiling) * static_cast<double>(cachedLimitFactor);
    const double T = 0.8 * U;
    const double K = U - T;
    const double g = (0.35 + 0.325 * sigma) * static_cast<double>(maximize) * 0.01;
    const double h = static_cast<double>(character) * 0.003;

    const std::uint32_t base = historyIndex;

    // Sub-steps 1 and 2: the interpolated values s[c][p]. The stuffed zeros of
    // sub-samples 1..3 are written only after the gather, because sub-sample
    // 0 still reads the input of 16 frames ago from the slot after base.
    double s[2][4];
    for (std::uint32_t c = 0; c < 2; ++c) {
        upHistory[c][base] = 4.0 * static_cast<double>(pair[c]);
        double inputs[17];
        std::uint32_t slot = base;
        for (std::uint32_t m = 0; m < 17; ++m) {
            inputs[m] = upHistory[c][slot];
            slot = slot >= 4 ? slot - 4 : slot + kTaps - 4;  // (slot - 4) mod 65, never negative
        }
        for (std::uint32_t p = 1; p < 4; ++p) upHistory[c][(base + p) % kTaps] = 0.0;
        for (std::uint32_t p = 0; p < 4; ++p) {
            const double* taps = polyphase[p];
            // Four partial sums in a fixed order; row p > 0 has 16 taps (tap 16 is 0).
            double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
            for (std::uint32_t m = 0; m < 16; m += 4) {
                a0 += taps[m] * inputs[m];
                a1 += taps[m + 1] * inputs[m + 1];
                a2 += taps[m + 2] * inputs[m + 2];
                a3 += taps[m + 3] * inputs[m + 3];
            }
            double sum = (a0 + a2) + (a1 + a3);
            if (p == 0) sum += taps[16] * inputs[16];
            s[c][p] = sum;
        }
    }

    // Sub-steps 3 to 7, sub-sample by sub-sample, left then right.
    double y[2][4];
    double smallestRatio = 1.0;
    for (std::uint32_t p = 0; p < 4; ++p) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            double t = s[c][p];
            if (h != 0.0) t = (1.0 - h) * t + h * std::tanh(1.8 * t) / 1.8;
            const double a = std::fabs(t);
            double out = t;  // with a at most T, v = t and so y = t exactly
            if (a > T && g != 0.0) {
                const double magnitude = T + K * std::tanh((a - T) / K);
                const double v = t < 0.0 ? -magnitude : magnitude;
                out = t + g * (v - t);
                if (a > 1e-12) {
                    const double ratio = std::fabs(out / t);
                    if (ratio < smallestRatio) smallestRatio = ratio;
                }
            }
            y[c][p] = out;
        }
    }

    // The reduction in dB falls as the ratio rises (and rounding keeps that
    // order), so the largest reduction of the frame is that of its smallest
    // ratio, and a ratio no smaller than one already converted changes nothing.
    if (smallestRatio < 1.0 && !(smallestRatio >= cachedRatio && blockClipReduction >= cachedReductionDb)) {
        cachedRatio = smallestRatio;
        cachedReductionDb = reductionDb(smallestRatio);
        if (cachedReductionDb > blockClipReduction) blockClipReduction = cachedReductionDb;
    }

    // Sub-step 8 (p = 0 only): tap j meets slot (base - j) mod 65, so slot k
    // carries kernel[(base - k) mod 65] = reversedKernel[64 - base + k].
    // The later sub-samples are stored after the sum: their slots still hold
    // the oldest three samples that this sum needs.
    const double* weights = reversedKernel + (64 - base);
    for (std::uint32_t c = 0; c < 2; ++c) {
        downHistory[c][base] = y[c][0];
        pair[c] = static_cast<float>(dot65(weights, downHistory[c]));
        for (std::uint32_t p = 1; p < 4; ++p) downHistory[c][(base + p) % kTaps] = y[c][p];
    }

    historyIndex = (base + 4) % kTaps;
}

}  // namespace velmora
