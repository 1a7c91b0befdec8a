#pragma once

// Elementary functions over the lane types of lanes.h, for the chain's
// per-frame and per-sub-sample paths: e^x, log and tanh in a few dozen
// operations each, the same in every width (see lanes.h). Each stays within
// one or two units in the last place of double precision over the ranges the
// chain uses, far below the single-precision rounding the audio gets
// afterwards.

#include "dsp/lanes.h"

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {

// For z with |z| below 700: splits z = k ln 2 + r with |r| <= ln 2 / 2 (ln 2
// in two parts, so k ln 2 is exact), returns expm1(r) by its Taylor series to
// r^13 (the first omitted term is below 1e-17 of the result) and sets twoK
// to 2^k.
template <typename V>
VELMORA_LANE_INLINE V expm1Reduced(V z, V& twoK) noexcept
{
    const V k = nearestInteger(z * V::all(1.4426950408889634), twoK);  // round(z / ln 2)
    const V r = (z - k * V::all(6.93147180369123816490e-01)) - k * V::all(1.90821492927058770002e-10);
    static constexpr double kInverseFactorials[13] = {
        1.0 / 2,          1.0 / 6,           1.0 / 24,           1.0 / 120,           1.0 / 720,
        1.0 / 5040,       1.0 / 40320,       1.0 / 362880,       1.0 / 3628800,       1.0 / 39916800,
        1.0 / 479001600,  1.0 / 6227020800., 1.0 / 87178291200.};
    // The series in Estrin's order (pairs, then pairs of pairs with r^2, r^4
    // and r^8), whose dependency chain is a quarter of Horner's.
    const auto c = [](int i) { return V::all(kInverseFactorials[i]); };
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V r8 = r4 * r4;
    const V p01 = c(0) + c(1) * r;
    const V p23 = c(2) + c(3) * r;
    const V p45 = c(4) + c(5) * r;
    const V p67 = c(6) + c(7) * r;
    const V p89 = c(8) + c(9) * r;
    const V p1011 = c(10) + c(11) * r;
    const V q0 = p01 + p23 * r2;
    const V q1 = p45 + p67 * r2;
    const V q2 = p89 + p1011 * r2;
    const V s0 = q0 + q1 * r4;
    const V s1 = q2 + c(12) * r4;
    const V series = s0 + s1 * r8;
    return r + r2 * series;  // r + r^2 (1/2 + r/6 + ...)
}

// e^x for |x| below 700: (1 + expm1(r)) 2^k; within one unit in the last place.
template <typename V>
VELMORA_LANE_INLINE V exp(V x) noexcept
{
    V twoK;
    const V expm1r = expm1Reduced(x, twoK);
    return (V::all(1.0) + expm1r) * twoK;
}

// tanh(x) = -expm1(-2|x|) / (2 + expm1(-2|x|)), with the sign of x: -2|x| is
// limited to -40 (tanh is 1 in double from |x| = 19.1 on) and
// expm1(-2|x|) = 2^k expm1(r) + (2^k - 1). Accurate near 0 as well.
template <typename V>
VELMORA_LANE_INLINE V tanh(V x) noexcept
{
    const V signBit = V::all(-0.0);
    const V z = max(V::all(-2.0) * clearWhere(signBit, x), V::all(-40.0));
    V twoK;
    const V expm1r = expm1Reduced(z, twoK);
    const V e = twoK * expm1r + (twoK - V::all(1.0));
    const V magnitude = (V::zero() - e) / (V::all(2.0) + e);
    return bitOr(magnitude, bitAnd(x, signBit));
}

// Natural logarithm, for positive, normal, finite x: x = 2^k (1 + f) with
// 1 + f within sqrt(1/2)..sqrt(2), and log(1 + f) = f - f^2/2 + s (f^2/2 +
// R(s^2)) with s = f / (2 + f) and the classic degree-14 fit R of
// 2 atanh(s) / s - 1 - ...; within one unit in the last place.
template <typename V>
VELMORA_LANE_INLINE V log(V x) noexcept
{
    V k;
    const V f = splitNearOne(x, k) - V::all(1.0);
    const V hfsq = (V::all(0.5) * f) * f;
    const V s = f / (V::all(2.0) + f);
    const V z = s * s;
    const V w = z * z;
    const auto c = [](double v) { return V::all(v); };
    const V t1 = w * (c(3.999999999940941908e-01) + w * (c(2.222219843214978396e-01) + w * c(1.531383769920937332e-01)));
    const V t2 = z * (c(6.666666666666735130e-01) +
                      w * (c(2.857142874366239149e-01) + w * (c(1.818357216161805012e-01) + w * c(1.479819860511658591e-01))));
    const V R = t2 + t1;
    // s (hfsq + R) + k ln2_lo - hfsq + f + k ln2_hi, in that order.
    const V sum = s * (hfsq + R) + k * c(1.90821492927058770002e-10);
    return ((sum - hfsq) + f) + k * c(6.93147180369123816490e-01);
}

// Runs op over count values of in to out (which may be in), V::kLanes at a
// time; the last few go through a group padded with pad, a valid input of op.
template <typename V, typename Op>
VELMORA_LANE_INLINE void overArray(const double* in, double* out, unsigned count, double pad, Op op) noexcept
{
    unsigned i = 0;
    for (; i + V::kLanes <= count; i += V::kLanes) op(V::load(in + i)).store(out + i);
    if (i < count) {
        double group[V::kLanes];
        for (int j = 0; j < V::kLanes; ++j) group[j] = i + j < count ? in[i + j] : pad;
        op(V::load(group)).store(group);
        for (unsigned j = 0; i + j < count; ++j) out[i + j] = group[j];
    }
}

}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes
