#pragma once

// The chain's array functions of chain_math.h, written once over a lane type
// (lanes.h) and compiled in chain_math.cpp for two lanes and in
// chain_math_avx2.cpp for four.

#include "dsp/lane_math.h"

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {

constexpr double kLn10 = 2.302585092994045684;
constexpr double kInverseLn10 = 0.4342944819032518277;

// log10 of count positive, normal, finite values.
template <typename V>
void log10Many(const double* in, double* out, unsigned count) noexcept
{
    overArray<V>(in, out, count, 1.0, [](V x) { return log(x) * V::all(kInverseLn10); });
}

// 10^x of count values of |x| below 300.
template <typename V>
void exp10Many(const double* in, double* out, unsigned count) noexcept
{
    overArray<V>(in, out, count, 1.0, [](V x) { return exp(x * V::all(kLn10)); });
}

// The look-ahead limiter's release factors: exp(-x) by its series to x^5 for
// x = 1 / (rho fs), rho = 0.035 + 0.075 min(4 e, 1), rounded to 32-bit.
template <typename V>
void limiterReleases(const float* envelope, float* out, unsigned count, double fs) noexcept
{
    const V rate = V::all(fs);
    const auto c = [](double v) { return V::all(v); };
    const auto release = [&](V e) {
        const V rho = c(0.035) + c(0.075) * min(c(4.0) * e, c(1.0));
        const V x = c(1.0) / (rho * rate);
        V r = c(1.0 / 24.0) - x * c(1.0 / 120.0);
        r = c(1.0 / 6.0) - x * r;
        r = c(0.5) - x * r;
        r = c(1.0) - x * r;
        return c(1.0) - x * r;
    };
    unsigned i = 0;
    for (; i + V::kLanes <= count; i += V::kLanes) release(V::fromFloats(envelope + i)).storeFloats(out + i);
    if (i < count) {
        float group[V::kLanes] = {};
        for (unsigned j = 0; i + j < count; ++j) group[j] = envelope[i + j];
        release(V::fromFloats(group)).storeFloats(group);
        for (unsigned j = 0; i + j < count; ++j) out[i + j] = group[j];
    }
}

}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes
