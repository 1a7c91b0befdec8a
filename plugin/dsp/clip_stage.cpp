#include "dsp/clip_stage.h"

#include "dsp/chain_math.h"
#include "dsp/clip_stage_avx2.h"
#include "dsp/four_lanes.h"

#include <cmath>
#include <cstddef>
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

// n doubles from source to target, which do not overlap. A plain loop: the
// copies are short, and the runtime's copy (or the string instruction that
// the compiler would turn the loop into) takes long to start for them.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
inline void copyDoubles(double* target, const double* source, std::uint32_t n) noexcept
{
    std::uint32_t i = 0;
#ifdef VELMORA_CLIP_SSE2
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(target + i, _mm_loadu_pd(source + i));
#endif
    for (; i < n; ++i) target[i] = source[i];
}

// The decimation for both channels: sum over j < 65 of kernel[j] x the sample
// of tap j, which is at tap0[c][-j] (a run's straight copy of the history).
// The kernel is symmetric, so taps j and 64 - j are added first and meet
// kernel[j] once. The order of the additions is fixed, so that the result
// does not depend on the instruction set the build uses: eight partial sums by
// j mod 8 over j = 0..31, then s_r = a_r + a_(r+4), then
// ((s0 + s2) + (s1 + s3)) + the centre tap.
inline void decimate(const double* kernel, const double* const tap0[2], double result[2]) noexcept
{
    for (std::uint32_t c = 0; c < 2; ++c) {
        const double* newest = tap0[c];       // newest[-j]: tap j, for j > 0
        const double* oldest = tap0[c] - 64;  // oldest[j]: tap 64 - j
#ifdef VELMORA_CLIP_SSE2
        // Lanes of a_q: the partial sums of j mod 8 = 2q and 2q + 1.
        const auto pairs = [&](std::uint32_t j, __m128d late) {  // late: taps j, j + 1
            return _mm_mul_pd(_mm_loadu_pd(kernel + j), _mm_add_pd(late, _mm_loadu_pd(oldest + j)));
        };
        const auto reversed = [&](std::uint32_t j) {  // taps j, j + 1
            const __m128d late = _mm_loadu_pd(newest - j - 1);
            return _mm_shuffle_pd(late, late, 1);
        };
        __m128d a0 = pairs(0, reversed(0));
        __m128d a1 = pairs(2, reversed(2));
        __m128d a2 = pairs(4, reversed(4));
        __m128d a3 = pairs(6, reversed(6));
        for (std::uint32_t j = 8; j < 32; j += 8) {
            a0 = _mm_add_pd(a0, pairs(j, reversed(j)));
            a1 = _mm_add_pd(a1, pairs(j + 2, reversed(j + 2)));
            a2 = _mm_add_pd(a2, pairs(j + 4, reversed(j + 4)));
            a3 = _mm_add_pd(a3, pairs(j + 6, reversed(j + 6)));
        }
        const __m128d sums = _mm_add_pd(_mm_add_pd(a0, a2), _mm_add_pd(a1, a3));  // s0 + s2, s1 + s3
        result[c] = (_mm_cvtsd_f64(sums) + _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums))) + kernel[32] * newest[-32];
#else
        double a[8];
        for (std::uint32_t j = 0; j < 32; ++j) {
            const double pair = newest[-static_cast<int>(j)] + oldest[j];
            a[j % 8] = j < 8 ? kernel[j] * pair : a[j % 8] + kernel[j] * pair;
        }
        double s[4];
        for (int r = 0; r < 4; ++r) s[r] = a[r] + a[r + 4];
        result[c] = ((s[0] + s[2]) + (s[1] + s[3])) + kernel[32] * newest[-32];
#endif
    }
}

// The four interpolated sub-samples of both channels from the 17 most recent
// inputs of each, with the polyphase rows; the input of m frames ago is at
// left[-step m] and right[-step m] (in the histories, history[c][base + 65 -
// 4m], so step 4). Four partial sums by m mod 4, combined as (a0 + a2) + (a1 +
// a3), plus tap 16 for sub-sample 0 (the other rows have 16 taps).
inline void interpolate(const double (*polyphase)[17], const double* left, const double* right, std::ptrdiff_t step,
                        double s[2][4]) noexcept
{
#ifdef VELMORA_CLIP_SSE2
    __m128d x[17];  // lanes: left, right
    for (std::ptrdiff_t m = 0; m < 17; ++m) x[m] = _mm_loadh_pd(_mm_load_sd(left - step * m), right - step * m);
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
    const double* inputs[2] = {left, right};
    for (int c = 0; c < 2; ++c)
        for (int p = 0; p < 4; ++p) {
            const double* taps = polyphase[p];
            double a[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::ptrdiff_t m = 0; m < 16; ++m) a[m % 4] += taps[m] * inputs[c][-step * m];
            double sum = (a[0] + a[2]) + (a[1] + a[3]);
            if (p == 0) sum += taps[16] * inputs[c][-step * 16];
            s[c][p] = sum;
        }
#endif
}

// Sub-steps 3 to 7 for the eight sub-samples of a frame (index 4c + p, from
// s[c][p]) into y; lowers smallestRatio to the smallest |y / t| among the
// soft-clipped ones. Their order does not matter: each depends only on its
// own s, and the reduction is a maximum. The hyperbolic tangents are taken
// eight at a time.
inline void shapeFrame(const double s[2][4], double T, double K, double g, double h, double y[8],
                       double& smallestRatio) noexcept
{
    double t[8];
    for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t p = 0; p < 4; ++p) t[4 * c + p] = s[c][p];
    double argument[8], tangent[8];
    if (h != 0.0) {
        for (int i = 0; i < 8; ++i) argument[i] = 1.8 * t[i];
        chain_math::tanh8(argument, tangent);
        const double mix = h / 1.8;
        for (int i = 0; i < 8; ++i) t[i] = (1.0 - h) * t[i] + mix * tangent[i];
    }
    bool anyAboveKnee = false;
    const double perRange = 1.0 / K;
    for (int i = 0; i < 8; ++i) {
        y[i] = t[i];  // with |t| at most T, v = t and so y = t exactly
        const double a = std::fabs(t[i]);
        argument[i] = a > T ? (a - T) * perRange : 0.0;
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
}

}  // namespace

void ClipStage::buildKernel() noexcept
{
    // The taps up to the centre, mirrored: sin and cos round taps n and 64 - n
    // apart by a unit or so, and the decimator's folded sum takes kernel[j] for
    // both of them.
    for (std::uint32_t n = 0; n <= 32; ++n) {
        const double x = 0.7068583470577035 * (static_cast<double>(n) - 32.0);  // 0.225 pi (n - 32)
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
        const double window = 0.42 - 0.5 * std::cos(2.0 * kPi * n / 64.0) + 0.08 * std::cos(4.0 * kPi * n / 64.0);
        kernel[n] = kernel[64 - n] = window * sinc;
    }
    double sum = 0.0;
    for (const double tap : kernel) sum += tap;
    for (double& tap : kernel) tap /= sum;

    for (std::uint32_t p = 0; p < 4; ++p)
        for (std::uint32_t m = 0; m < 17; ++m) polyphase[p][m] = p + 4 * m < kTaps ? kernel[p + 4 * m] : 0.0;
    for (std::uint32_t m = 0; m < 17; ++m)
        for (std::uint32_t p = 0; p < 4; ++p) polyphaseColumns[m][p] = polyphase[p][m];
    useWideKernels = fourLanesAvailable();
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

void ClipStage::frameShape(float ceiling, float style, float maximize, float character, double shape[4]) noexcept
{
    if (style != cachedStyle) {
        cachedStyle = style;
        cachedLimitFactor = static_cast<float>(std::pow(10.0, (5.0 - 2.0 * static_cast<double>(style)) / 20.0));
    }
    const double sigma = style;
    const double U = static_cast<double>(ceiling) * static_cast<double>(cachedLimitFactor);
    const double T = 0.8 * U;
    shape[0] = T;
    shape[1] = U - T;
    shape[2] = (0.35 + 0.325 * sigma) * static_cast<double>(maximize) * 0.01;
    shape[3] = static_cast<double>(character) * 0.003;
}

void ClipStage::process(float pair[2], float ceiling, float style, float maximize, float character) noexcept
{
    processRun(reinterpret_cast<float(*)[2]>(pair), &ceiling, &style, &maximize, &character, 0, 1);
}

void ClipStage::processRun(float (*pairs)[2], const float* ceilings, const float* style, const float* maximize,
                           const float* character, std::uint32_t stride, std::uint32_t count) noexcept
{
    for (std::uint32_t done = 0; done < count; done += kMaxRun) {
        const std::uint32_t at = done * stride;
        processPiece(pairs + done, ceilings + done, style + at, maximize + at, character + at, stride,
                     count - done < kMaxRun ? count - done : kMaxRun);
    }
}

// The piece works on straight copies of the histories instead of the rings:
// up[c] and shaped[c] hold the last 64 sub-samples before the piece and then
// the piece's own, in order. Nothing is overwritten before it is read, so
// every frame can be interpolated and shaped before the first is decimated.
// Then the rings get what the frames would have left in them: sub-sample i of
// the piece belongs in slot (historyIndex + i) mod 65, so the last 65 fill
// every slot, the oldest of them in the new historyIndex.
void ClipStage::processPiece(float (*pairs)[2], const float* ceilings, const float* style, const float* maximize,
                             const float* character, std::uint32_t stride, std::uint32_t count) noexcept
{
    constexpr std::uint32_t kPast = kTaps - 1;
    constexpr std::uint32_t kRow = kPast + 4 * kMaxRun;
    double up[2][kRow];
    double shaped[2][kRow];
    double shapes[kMaxRun][4];
    double ratios[kMaxRun];
    double out[kMaxRun][2];

    const std::uint32_t base = historyIndex;
    for (std::uint32_t c = 0; c < 2; ++c) {
        copyDoubles(up[c], upHistory[c] + base + 1, kPast);
        copyDoubles(shaped[c], downHistory[c] + base + 1, kPast);
        for (std::uint32_t f = 0; f < count; ++f) {
            double* frame = up[c] + kPast + 4 * f;
#ifdef VELMORA_CLIP_SSE2
            _mm_storeu_pd(frame, _mm_set_sd(4.0 * static_cast<double>(pairs[f][c])));
            _mm_storeu_pd(frame + 2, _mm_setzero_pd());
#else
            frame[0] = 4.0 * static_cast<double>(pairs[f][c]);
            frame[1] = frame[2] = frame[3] = 0.0;
#endif
        }
    }
    // With the same controls and ceiling throughout, one row of T, K, g and h
    // serves every frame (shapeStride 0).
    bool steady = stride == 0;
    for (std::uint32_t f = 1; f < count; ++f) steady &= ceilings[f] == ceilings[0];
    const std::uint32_t shapeStride = steady ? 0 : 1;
    for (std::uint32_t f = 0; f < (steady ? 1 : count); ++f)
        frameShape(ceilings[f], style[f * stride], maximize[f * stride], character[f * stride], shapes[f]);

#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (useWideKernels) {
        clip_avx2::run(polyphaseColumns[0], kernel, up[0] + kPast, kRow, shapes[0], 4 * shapeStride, count,
                       shaped[0] + kPast, kRow, out[0], ratios);
    } else
#endif
    {
        for (std::uint32_t f = 0; f < count; ++f) {
            double s[2][4];
            interpolate(polyphase, up[0] + kPast + 4 * f, up[1] + kPast + 4 * f, 4, s);
            double y[8];
            const double* shape = shapes[f * shapeStride];
            ratios[f] = 1.0;
            shapeFrame(s, shape[0], shape[1], shape[2], shape[3], y, ratios[f]);
            for (std::uint32_t c = 0; c < 2; ++c)
                for (std::uint32_t p = 0; p < 4; ++p) shaped[c][kPast + 4 * f + p] = y[4 * c + p];
        }
        for (std::uint32_t f = 0; f < count; ++f) {
            const double* const tap0[2] = {shaped[0] + kPast + 4 * f, shaped[1] + kPast + 4 * f};
            decimate(kernel, tap0, out[f]);
        }
    }

    for (std::uint32_t f = 0; f < count; ++f) {
        if (ratios[f] < 1.0) noteReduction(ratios[f]);
        pairs[f][0] = static_cast<float>(out[f][0]);
        pairs[f][1] = static_cast<float>(out[f][1]);
    }
    // The 65 latest sub-samples, oldest first, go to slots next, next + 1, ...
    // (mod 65): in the doubled ring, places next .. next + 64 in one piece,
    // and their copies 65 away on either side.
    const std::uint32_t subSamples = 4 * count;
    const std::uint32_t next = (base + subSamples) % kTaps;
    const auto store = [next](double* history, const double* latest) {
        copyDoubles(history + next, latest, kTaps);
        copyDoubles(history + next + kTaps, latest, kTaps - next);
        copyDoubles(history, latest + kTaps - next, next);
    };
    for (std::uint32_t c = 0; c < 2; ++c) {
        store(upHistory[c], up[c] + subSamples - 1);
        store(downHistory[c], shaped[c] + subSamples - 1);
    }
    historyIndex = next;
}

}  // namespace velmora
