#pragma once

// The clip stage's run of a piece (see ClipStage::processPiece), written once
// over a lane type (lanes.h) and compiled in clip_stage.cpp for two lanes and
// in clip_stage_avx2.cpp for four. The lanes of a value are neighbouring
// sub-samples of one channel (p = 0..3 of a frame, or neighbouring taps of a
// sum), so both widths take the same operations in the same order on each
// sub-sample and give the same bits; a width only decides how many
// sub-samples one instruction carries.
//
// The sums keep their partial values in registers only when inlined into the
// loops of runPiece, hence the helpers' VELMORA_LANE_INLINE, and when the
// short loops over a frame's values are unrolled: the compiler's own estimate
// at -O2 keeps them as loops, with the values in memory and one tangent's
// long chain of operations waiting for the other's.

#include "dsp/lane_math.h"

#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define VELMORA_CLIP_UNROLLED _Pragma("GCC unroll 8")
#else
#define VELMORA_CLIP_UNROLLED
#endif

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {
namespace clip {

// Values of V that hold one channel's four sub-samples of a frame.
template <typename V>
constexpr int kGroups = 4 / V::kLanes;

// A frame's interpolated sub-samples, into t[0 .. 2 kGroups) (left's, then
// right's): for sub-sample p, the sum over m of the interpolator's taps
// (columns[4m + p], see ClipStage::polyphaseColumns) times the input of m
// frames ago, which is at newest[c][-4m] (in the straight copy of the
// history, the zero-stuffed sub-samples lie between). Four partial sums by m
// mod 4, each started from +0, combined as (a0 + a2) + (a1 + a3), plus tap 16
// for sub-sample 0 only (the other rows have 16 taps).
template <typename V>
VELMORA_LANE_INLINE void interpolate(const double* columns, const double* const newest[2], V t[]) noexcept
{
    constexpr int kG = kGroups<V>;
    // Value i of t holds channel i / kG, sub-samples from kLanes (i mod kG) on.
    const auto taps = [columns](int m, int i) { return V::load(columns + 4 * m + V::kLanes * (i % kG)); };
    const auto ago = [newest](int m, int i) { return V::all(newest[i / kG][-4 * m]); };
    // Two values at a time: their eight partial sums keep the processor busy
    // and still fit in registers with two lanes.
    VELMORA_CLIP_UNROLLED
    for (int first = 0; first < 2 * kG; first += 2) {
        V a[2][4];  // a[i][r]: value first + i, m mod 4 = r
        VELMORA_CLIP_UNROLLED
        for (int k = 0; k < 8; ++k) a[k / 4][k % 4] = V::zero();
        for (int m = 0; m < 16; m += 4) {
            VELMORA_CLIP_UNROLLED
            for (int k = 0; k < 8; ++k) {
                const int i = k / 4, r = k % 4;
                a[i][r] = a[i][r] + taps(m + r, first + i) * ago(m + r, first + i);
            }
        }
        VELMORA_CLIP_UNROLLED
        for (int i = 0; i < 2; ++i) t[first + i] = (a[i][0] + a[i][2]) + (a[i][1] + a[i][3]);
    }
    // The other rows' tap 16 is a padding 0 and stays out of their sums.
    VELMORA_CLIP_UNROLLED
    for (int c = 0; c < 2; ++c) {
        V& s = t[c * kG];
        s = withFirstLaneOf(s, s + taps(16, 0) * ago(16, c * kG));
    }
}

// Sub-steps 3 to 7 for a frame's eight sub-samples t[0 .. 2 kGroups) (both
// channels), replaced by y; T, K, g and h as ClipStage::frameShape gives them.
// Returns the smallest |y / t| among the soft-clipped sub-samples of |t|
// above 1e-12, or 1 when there is none: a ratio is taken only where it is
// smaller than the smallest so far, so a NaN is never taken.
template <typename V>
VELMORA_LANE_INLINE double shape(V t[], double T, double K, double g, double h) noexcept
{
    constexpr int kValues = 2 * kGroups<V>;
    // Sub-step 3: t = (1 - h) s + (h / 1.8) tanh(1.8 s).
    if (h != 0.0) {
        const V keep = V::all(1.0 - h), mix = V::all(h / 1.8), scale = V::all(1.8);
        VELMORA_CLIP_UNROLLED
        for (int i = 0; i < kValues; ++i) t[i] = keep * t[i] + mix * tanh(scale * t[i]);
    }

    // Sub-steps 4 to 6; where |t| is at most T, v = t and so y = t exactly.
    const V knee = V::all(T);
    V a[kValues], above[kValues];
    int anyAbove = 0;
    VELMORA_CLIP_UNROLLED
    for (int i = 0; i < kValues; ++i) {
        a[i] = abs(t[i]);
        above[i] = greaterThan(a[i], knee);
        anyAbove |= maskBits(above[i]);
    }
    if (anyAbove == 0 || g == 0.0) return 1.0;
    const V range = V::all(K), perRange = V::all(1.0 / K), mix = V::all(g);
    const V one = V::all(1.0), tiny = V::all(1e-12), signBit = V::all(-0.0);
    V smallest = one;
    VELMORA_CLIP_UNROLLED
    for (int i = 0; i < kValues; ++i) {
        const V argument = bitAnd(above[i], (a[i] - knee) * perRange);  // 0 below the knee
        const V magnitude = knee + range * tanh(argument);
        const V v = select(lessThan(t[i], V::zero()), bitXor(magnitude, signBit), magnitude);
        const V y = t[i] + mix * (v - t[i]);
        const V counted = bitAnd(above[i], greaterThan(a[i], tiny));
        smallest = min(select(counted, abs(y / t[i]), one), smallest);
        t[i] = select(above[i], y, t[i]);
    }
    return smallestLane(smallest);
}

// The sum of the lanes of parts[0 .. Count) (a power of two, lanes of
// parts[0] first), always adding the first half of the values to the second:
// with eight values a_r, s_r = a_r + a_(r+4), then (s0 + s2) and (s1 + s3),
// then those two.
template <int Count, typename V>
VELMORA_LANE_INLINE double sumByHalves(const V parts[]) noexcept
{
    if constexpr (Count > 1) {
        V half[Count / 2];
        VELMORA_CLIP_UNROLLED
        for (int i = 0; i < Count / 2; ++i) half[i] = parts[i] + parts[i + Count / 2];
        return sumByHalves<Count / 2>(half);
    } else if constexpr (V::kLanes > 1) {
        const typename V::Half folded[1] = {lowHalf(parts[0]) + highHalf(parts[0])};
        return sumByHalves<1>(folded);
    } else {
        return parts[0].v;
    }
}

// One channel's decimation: the sum over j < 65 of kernel[j] x tap j, where
// tap j is at tap0[-j] (a run's straight copy of the history). The kernel is
// symmetric, so taps j and 64 - j are added first and meet kernel[j] once.
// The order of the additions is fixed: eight partial sums by j mod 8 over
// j = 0..31 (lanes of consecutive j), combined by sumByHalves, then the
// centre tap.
template <typename V>
VELMORA_LANE_INLINE double decimate(const double* kernel, const double* tap0) noexcept
{
    constexpr int kParts = 8 / V::kLanes;
    const double* newest = tap0;       // newest[-j]: tap j
    const double* oldest = tap0 - 64;  // oldest[j]: tap 64 - j
    const auto pairs = [&](int j) {    // taps j .. j + kLanes - 1, each with its mirror
        const V late = reversedLanes(V::load(newest - j - (V::kLanes - 1)));
        return V::load(kernel + j) * (late + V::load(oldest + j));
    };
    V a[kParts];
    VELMORA_CLIP_UNROLLED
    for (int q = 0; q < kParts; ++q) a[q] = pairs(V::kLanes * q);
    for (int j = 8; j < 32; j += 8) {
        VELMORA_CLIP_UNROLLED
        for (int q = 0; q < kParts; ++q) a[q] = a[q] + pairs(j + V::kLanes * q);
    }
    return sumByHalves<kParts>(a) + kernel[32] * newest[-32];
}

// The clip stage's steps for a run of count frames on straight copies of the
// histories (see ClipStage::processPiece), with its interpolator's columns
// and its symmetric kernel: frame f's zero-stuffed input sub-samples are
// up[4f] to up[4f + 3] (right: upRow further on), and the 64 before up[0]
// are those before the run; its values T, K, g and h are shapes[f
// shapeStride] to shapes[f shapeStride + 3]. First every frame's four shaped
// sub-samples go to shaped[4f + p] (right: shapedRow further on), whose 64
// places before shaped[0] hold the ones before the run; then every frame is
// decimated into out[2f], out[2f + 1]. smallestRatios[f] gets the frame's
// smallest |y / t| (see shape).
template <typename V>
inline void runPiece(const double* columns, const double* kernel, const double* up, std::uint32_t upRow,
                     const double* shapes, std::uint32_t shapeStride, std::uint32_t count, double* shaped,
                     std::uint32_t shapedRow, double* out, double* smallestRatios) noexcept
{
    constexpr int kG = kGroups<V>;
    // The frames do not depend on each other here, so the processor can
    // overlap one frame's sums with the next one's.
    for (std::uint32_t f = 0; f < count; ++f) {
        V t[2 * kG];  // left's sub-samples, then right's
        const double* const newest[2] = {up + 4 * f, up + upRow + 4 * f};
        interpolate<V>(columns, newest, t);
        const double* frameShape = shapes + f * shapeStride;
        smallestRatios[f] = shape<V>(t, frameShape[0], frameShape[1], frameShape[2], frameShape[3]);
        VELMORA_CLIP_UNROLLED
        for (int g = 0; g < kG; ++g) {
            t[g].store(shaped + 4 * f + V::kLanes * g);
            t[kG + g].store(shaped + shapedRow + 4 * f + V::kLanes * g);
        }
    }
    for (std::uint32_t f = 0; f < count; ++f) {
        out[2 * f] = decimate<V>(kernel, shaped + 4 * f);
        out[2 * f + 1] = decimate<V>(kernel, shaped + shapedRow + 4 * f);
    }
}

}  // namespace clip
}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes

#undef VELMORA_CLIP_UNROLLED
