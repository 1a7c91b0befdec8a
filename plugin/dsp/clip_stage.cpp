#include "dsp/clip_stage.h"

#include "dsp/clip_stage_avx2.h"
#include "dsp/clip_stage_kernels.h"
#include "dsp/four_lanes.h"

#include <cmath>
#include <cstring>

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
    for (; i + 2 <= n; i += 2) lanes::Lanes2::load(source + i).store(target + i);
    for (; i < n; ++i) target[i] = source[i];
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

    for (std::uint32_t m = 0; m < 17; ++m)
        for (std::uint32_t p = 0; p < 4; ++p) polyphaseColumns[m][p] = p + 4 * m < kTaps ? kernel[p + 4 * m] : 0.0;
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
            lanes::Lanes2::of(4.0 * static_cast<double>(pairs[f][c]), 0.0).store(frame);
            lanes::Lanes2::zero().store(frame + 2);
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
        lanes::clip::runPiece<lanes::Lanes2>(polyphaseColumns[0], kernel, up[0] + kPast, kRow, shapes[0],
                                             4 * shapeStride, count, shaped[0] + kPast, kRow, out[0], ratios);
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
