#include "dsp/clip_stage.h"

#include "dsp/chain_math.h"
#include "dsp/clip_stage_avx2.h"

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
static_assert(ClipStage::kTaps == 65, "the polyphase rows assume 65 taps: 17 for sub-sample 0, 16 for the others");

// -20 log10 of a gain ratio, floored at 1e-12, in dB rounded to 32-bit.
inline float reductionDb(double ratio) noexcept
{
    return static_cast<float>(-20.0 * std::log10(ratio > 1e-12 ? ratio : 1e-12));
}

// For both channels: sum over i < 65 of weights[i] x history[c][i]. The order
// of the additions is fixed (four partial sums by i mod 4, then
// ((s0 + s2) + (s1 + s3)) + the last term), so the result does not depend on
// the instruction set the build uses.
inline void dot65(const double* weights, const double (*history)[65], double result[2]) noexcept
{
#ifdef VELMORA_CLIP_SSE2
    __m128d l0 = _mm_setzero_pd(), l1 = _mm_setzero_pd();  // left: lanes (i mod 4 = 0, 1) and (2, 3)
    __m128d r0 = _mm_setzero_pd(), r1 = _mm_setzero_pd();  // right
    const double* left = history[0];
    const double* right = history[1];
    for (std::uint32_t i = 0; i + 4 <= 64; i += 4) {
        const __m128d w0 = _mm_loadu_pd(weights + i);
        const __m128d w1 = _mm_loadu_pd(weights + i + 2);
        l0 = _mm_add_pd(l0, _mm_mul_pd(w0, _mm_loadu_pd(left + i)));
        r0 = _mm_add_pd(r0, _mm_mul_pd(w0, _mm_loadu_pd(right + i)));
        l1 = _mm_add_pd(l1, _mm_mul_pd(w1, _mm_loadu_pd(left + i + 2)));
        r1 = _mm_add_pd(r1, _mm_mul_pd(w1, _mm_loadu_pd(right + i + 2)));
    }
    double lanes[4];
    _mm_storeu_pd(lanes, _mm_add_pd(l0, l1));
    _mm_storeu_pd(lanes + 2, _mm_add_pd(r0, r1));
    result[0] = (lanes[0] + lanes[1]) + weights[64] * left[64];
    result[1] = (lanes[2] + lanes[3]) + weights[64] * right[64];
#else
    for (int c = 0; c < 2; ++c) {
        double a[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::uint32_t i = 0; i + 4 <= 64; i += 4)
            for (int k = 0; k < 4; ++k) a[k] += weights[i + k] * history[c][i + k];
        result[c] = ((a[0] + a[2]) + (a[1] + a[3])) + weights[64] * history[c][64];
    }
#endif
}

// The slot that held the input of m frames ago, for m = 0..16: the input is
// written at p = 0 of its frame and the index advances by 4 per frame, so the
// slot is (base - 4m) mod 65, never negative.
inline std::uint32_t slotFramesAgo(std::uint32_t base, std::uint32_t m) noexcept
{
    return (base + 4 * kTaps - 4 * m) % kTaps;
}

// The four interpolated sub-samples of both channels from the 17 most recent
// inputs of each, with the polyphase rows. Four partial sums by m mod 4,
// combined as (a0 + a2) + (a1 + a3), plus tap 16 for sub-sample 0 (the other
// rows have 16 taps).
inline void interpolate(const double (*polyphase)[17], const double (*upHistory)[kTaps], std::uint32_t base,
                        double s[2][4]) noexcept
{
#ifdef VELMORA_CLIP_SSE2
    __m128d x[17];  // lanes: left, right
    for (std::uint32_t m = 0; m < 17; ++m) {
        const std::uint32_t slot = slotFramesAgo(base, m);
        x[m] = _mm_loadh_pd(_mm_load_sd(&upHistory[0][slot]), &upHistory[1][slot]);
    }
    for (int p = 0; p < 4; ++p) {
        const double* taps = polyphase[p];
        __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
        for (int m = 0; m < 16; m += 4) {
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_set1_pd(taps[m]), x[m]));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_set1_pd(taps[m + 1]), x[m + 1]));
            a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_set1_pd(taps[m + 2]), x[m + 2]));
            a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_set1_pd(taps[m + 3]), x[m + 3]));
        }
        __m128d sum = _mm_add_pd(_mm_add_pd(a0, a2), _mm_add_pd(a1, a3));
        if (p == 0) sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(taps[16]), x[16]));
        _mm_store_sd(&s[0][p], sum);
        _mm_storeh_pd(&s[1][p], sum);
    }
#else
    for (int c = 0; c < 2; ++c)
        for (int p = 0; p < 4; ++p) {
            const double* taps = polyphase[p];
            double a[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::uint32_t m = 0; m < 16; ++m) a[m % 4] += taps[m] * upHistory[c][slotFramesAgo(base, m)];
            double sum = (a[0] + a[2]) + (a[1] + a[3]);
            if (p == 0) sum += taps[16] * upHistory[c][slotFramesAgo(base, 16)];
            s[c][p] = sum;
        }
#endif
}

}  // namespace

bool clip_avx2::available() noexcept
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
    for (std::uint32_t m = 0; m < 17; ++m)
        for (std::uint32_t p = 0; p < 4; ++p) polyphaseColumns[m][p] = polyphase[p][m];
    useWideKernels = clip_avx2::available();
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
// The reduction in dB falls as the ratio rises (and rounding keeps that
// order), so the largest reduction of the frame is that of its smallest
// ratio, and a ratio no smaller than one already converted changes nothing.
void ClipStage::noteReduction(double smallestRatio) noexcept
{
    if (smallestRatio < 1.0 && !(smallestRatio >= cachedRatio && blockClipReduction >= cachedReductionDb)) {
        cachedRatio = smallestRatio;
        cachedReductionDb = reductionDb(smallestRatio);
        if (cachedReductionDb > blockClipReduction) blockClipReduction = cachedReductionDb;
    }
}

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
    double smallestRatio = 1.0;
    double out[2];

#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (useWideKernels) {
        clip_avx2::frame(polyphaseColumns[0], reversedKernel, upHistory[0], downHistory[0], base, pair, T, K, g, h, out,
                         &smallestRatio);
        noteReduction(smallestRatio);
        pair[0] = static_cast<float>(out[0]);
        pair[1] = static_cast<float>(out[1]);
        historyIndex = (base + 4) % kTaps;
        return;
    }
#endif

    // Sub-steps 1 and 2: the interpolated values s[c][p]. The stuffed zeros of
    // sub-samples 1..3 are written only after the gather, because sub-sample
    // 0 still reads the input of 16 frames ago from the slot after base.
    for (std::uint32_t c = 0; c < 2; ++c) upHistory[c][base] = 4.0 * static_cast<double>(pair[c]);
    double s[2][4];
    interpolate(polyphase, upHistory, base, s);
    for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t p = 1; p < 4; ++p) upHistory[c][(base + p) % kTaps] = 0.0;

    // Sub-steps 3 to 7 for the eight sub-samples (index 4c + p). Their order
    // does not matter: each depends only on its own s, and the reduction is a
    // maximum. The hyperbolic tangents are taken eight at a time.
    double t[8];
    for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t p = 0; p < 4; ++p) t[4 * c + p] = s[c][p];
    double argument[8], tangent[8];
    if (h != 0.0) {
        for (int i = 0; i < 8; ++i) argument[i] = 1.8 * t[i];
        chain_math::tanh8(argument, tangent);
        for (int i = 0; i < 8; ++i) t[i] = (1.0 - h) * t[i] + h * tangent[i] / 1.8;
    }
    double y[8];
    bool anyAboveKnee = false;
    for (int i = 0; i < 8; ++i) {
        y[i] = t[i];  // with |t| at most T, v = t and so y = t exactly
        const double a = std::fabs(t[i]);
        argument[i] = a > T ? (a - T) / K : 0.0;
        anyAboveKnee |= a > T;
    }
    if (anyAboveKnee && g != 0.0) {
        chain_math::tanh8(argument, tangent);
        for (int i = 0; i < 8; ++i) {
            const double a = std::fabs(t[i]);
            if (!(a > T)) continue;
            const double magnitude = T + K * tangent[i];
            const double v = t[i] < 0.0 ? -magnitude : magnitude;
            y[i] = t[i] + g * (v - t[i]);
            if (a > 1e-12) {
                const double ratio = std::fabs(y[i] / t[i]);
                if (ratio < smallestRatio) smallestRatio = ratio;
            }
        }
    }

    noteReduction(smallestRatio);

    // Sub-step 8 (p = 0 only): tap j meets slot (base - j) mod 65, so slot k
    // carries kernel[(base - k) mod 65] = reversedKernel[64 - base + k].
    // The later sub-samples are stored after the sum: their slots still hold
    // the oldest three samples that this sum needs.
    const double* weights = reversedKernel + (64 - base);
    downHistory[0][base] = y[0];
    downHistory[1][base] = y[4];
    dot65(weights, downHistory, out);
    for (std::uint32_t c = 0; c < 2; ++c) {
        pair[c] = static_cast<float>(out[c]);
        for (std::uint32_t p = 1; p < 4; ++p) downHistory[c][(base + p) % kTaps] = y[4 * c + p];
    }

    historyIndex = (base + 4) % kTaps;
}

}  // namespace velmora
