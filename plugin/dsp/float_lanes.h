#pragma once

// Float lanes for the chain's 32-bit steps, in the manner of lanes.h and in
// its inline namespace (for the same reason: no unit built with other
// instructions can stand in for these inline functions at link time).
// Floats<N> carries N floats: four for two stereo frames, two for one frame,
// one for a single value. With SSE2 each is an __m128 whose lanes beyond N
// are zero or a copy and never read (a single value takes the scalar
// instructions); elsewhere N plain floats. Every operation is the single IEEE
// operation on each lane, so a step written over Floats<4> gives each frame
// the bits Floats<2> gives it alone.
//
// min and max are those of the instructions: the second operand wherever the
// first is not smaller (or larger), a NaN included. Masks are lane values
// with every bit of a true lane set.

#include "dsp/lanes.h"

#include <limits>

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {

template <int N>
struct Floats {
    static_assert(N == 1 || N == 2 || N == 4, "one value, one frame or two frames");
    static constexpr int kCount = N;
#ifdef VELMORA_LANES_SSE2
    __m128 v;

    static VELMORA_LANE_INLINE Floats all(float x) noexcept
    {
        if constexpr (N == 1)
            return {_mm_set_ss(x)};
        else
            return {_mm_set1_ps(x)};
    }
    static VELMORA_LANE_INLINE Floats zero() noexcept { return {_mm_setzero_ps()}; }
    // N floats.
    static VELMORA_LANE_INLINE Floats load(const float* p) noexcept
    {
        if constexpr (N == 4)
            return {_mm_loadu_ps(p)};
        else if constexpr (N == 2)
            return {_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))};
        else
            return {_mm_load_ss(p)};
    }
    // The frames of two channels held apart: left[0], right[0], left[1], right[1].
    static VELMORA_LANE_INLINE Floats interleaved(const float* left, const float* right) noexcept
    {
        static_assert(N != 1, "a frame has two channels");
        const Floats<N / 2> l = Floats<N / 2>::load(left), r = Floats<N / 2>::load(right);
        return {_mm_unpacklo_ps(l.v, r.v)};
    }
    // A value per frame for both channels of each: p[0], p[0], p[1], p[1].
    static VELMORA_LANE_INLINE Floats twiceEach(const float* p) noexcept
    {
        static_assert(N != 1, "a frame has two channels");
        const Floats<N / 2> once = Floats<N / 2>::load(p);
        return {_mm_unpacklo_ps(once.v, once.v)};
    }
    VELMORA_LANE_INLINE void store(float* p) const noexcept
    {
        if constexpr (N == 4)
            _mm_storeu_ps(p, v);
        else if constexpr (N == 2)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
        else
            _mm_store_ss(p, v);
    }
    VELMORA_LANE_INLINE float lane(int i) const noexcept
    {
        float values[4];
        _mm_storeu_ps(values, v);
        return values[i];
    }
#else
    float v[N];

    static VELMORA_LANE_INLINE Floats all(float x) noexcept
    {
        Floats r;
        for (float& value : r.v) value = x;
        return r;
    }
    static VELMORA_LANE_INLINE Floats zero() noexcept { return all(0.0f); }
    static VELMORA_LANE_INLINE Floats load(const float* p) noexcept
    {
        Floats r;
        for (int i = 0; i < N; ++i) r.v[i] = p[i];
        return r;
    }
    static VELMORA_LANE_INLINE Floats interleaved(const float* left, const float* right) noexcept
    {
        static_assert(N != 1, "a frame has two channels");
        Floats r;
        for (int i = 0; i < N / 2; ++i) {
            r.v[2 * i] = left[i];
            r.v[2 * i + 1] = right[i];
        }
        return r;
    }
    static VELMORA_LANE_INLINE Floats twiceEach(const float* p) noexcept { return interleaved(p, p); }
    VELMORA_LANE_INLINE void store(float* p) const noexcept
    {
        for (int i = 0; i < N; ++i) p[i] = v[i];
    }
    VELMORA_LANE_INLINE float lane(int i) const noexcept { return v[i]; }
#endif
};

using Floats4 = Floats<4>;
using Floats2 = Floats<2>;
using Floats1 = Floats<1>;

#ifdef VELMORA_LANES_SSE2
template <int N>
VELMORA_LANE_INLINE Floats<N> operator+(Floats<N> a, Floats<N> b) noexcept { return {_mm_add_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> operator-(Floats<N> a, Floats<N> b) noexcept { return {_mm_sub_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> operator*(Floats<N> a, Floats<N> b) noexcept { return {_mm_mul_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> operator/(Floats<N> a, Floats<N> b) noexcept { return {_mm_div_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> min(Floats<N> a, Floats<N> b) noexcept { return {_mm_min_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> max(Floats<N> a, Floats<N> b) noexcept { return {_mm_max_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> bitAnd(Floats<N> a, Floats<N> b) noexcept { return {_mm_and_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> bitOr(Floats<N> a, Floats<N> b) noexcept { return {_mm_or_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> bitXor(Floats<N> a, Floats<N> b) noexcept { return {_mm_xor_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> clearWhere(Floats<N> mask, Floats<N> a) noexcept { return {_mm_andnot_ps(mask.v, a.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> lessThan(Floats<N> a, Floats<N> b) noexcept { return {_mm_cmplt_ps(a.v, b.v)}; }
template <int N>
VELMORA_LANE_INLINE Floats<N> greaterThan(Floats<N> a, Floats<N> b) noexcept { return {_mm_cmpgt_ps(a.v, b.v)}; }
// |a|: an and with every bit but the sign's (the and-not of lanes.h's abs
// would take a copy of its mask each time).
template <int N>
VELMORA_LANE_INLINE Floats<N> abs(Floats<N> a) noexcept
{
    return {_mm_and_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)))};
}
// One value takes the scalar instructions, which leave the other lanes out.
VELMORA_LANE_INLINE Floats1 operator+(Floats1 a, Floats1 b) noexcept { return {_mm_add_ss(a.v, b.v)}; }
VELMORA_LANE_INLINE Floats1 operator-(Floats1 a, Floats1 b) noexcept { return {_mm_sub_ss(a.v, b.v)}; }
VELMORA_LANE_INLINE Floats1 operator*(Floats1 a, Floats1 b) noexcept { return {_mm_mul_ss(a.v, b.v)}; }
VELMORA_LANE_INLINE Floats1 operator/(Floats1 a, Floats1 b) noexcept { return {_mm_div_ss(a.v, b.v)}; }
VELMORA_LANE_INLINE Floats1 min(Floats1 a, Floats1 b) noexcept { return {_mm_min_ss(a.v, b.v)}; }
VELMORA_LANE_INLINE Floats1 max(Floats1 a, Floats1 b) noexcept { return {_mm_max_ss(a.v, b.v)}; }
VELMORA_LANE_INLINE Floats1 lessThan(Floats1 a, Floats1 b) noexcept { return {_mm_cmplt_ss(a.v, b.v)}; }
VELMORA_LANE_INLINE Floats1 greaterThan(Floats1 a, Floats1 b) noexcept { return {_mm_cmpgt_ss(a.v, b.v)}; }
// The two lanes of each frame swapped: right, left.
template <int N>
VELMORA_LANE_INLINE Floats<N> channelsSwapped(Floats<N> a) noexcept
{
    return {_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(2, 3, 0, 1))};
}
#else
namespace float_detail {
VELMORA_LANE_INLINE std::uint32_t bitsOf(float x) noexcept
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
VELMORA_LANE_INLINE float fromBits(std::uint32_t b) noexcept
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}
VELMORA_LANE_INLINE float maskOf(bool yes) noexcept { return fromBits(yes ? ~std::uint32_t{0} : 0); }
template <int N, typename Op>
VELMORA_LANE_INLINE Floats<N> each(Floats<N> a, Floats<N> b, Op op) noexcept
{
    Floats<N> r;
    for (int i = 0; i < N; ++i) r.v[i] = op(a.v[i], b.v[i]);
    return r;
}
template <int N, typename Op>
VELMORA_LANE_INLINE Floats<N> eachBits(Floats<N> a, Floats<N> b, Op op) noexcept
{
    return each(a, b, [op](float x, float y) { return fromBits(op(bitsOf(x), bitsOf(y))); });
}
}  // namespace float_detail

template <int N>
VELMORA_LANE_INLINE Floats<N> operator+(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return x + y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> operator-(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return x - y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> operator*(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return x * y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> operator/(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return x / y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> min(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return x < y ? x : y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> max(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return x > y ? x : y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> bitAnd(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::eachBits(a, b, [](std::uint32_t x, std::uint32_t y) { return x & y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> bitOr(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::eachBits(a, b, [](std::uint32_t x, std::uint32_t y) { return x | y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> bitXor(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::eachBits(a, b, [](std::uint32_t x, std::uint32_t y) { return x ^ y; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> clearWhere(Floats<N> mask, Floats<N> a) noexcept
{
    return float_detail::eachBits(mask, a, [](std::uint32_t m, std::uint32_t x) { return ~m & x; });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> lessThan(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return float_detail::maskOf(x < y); });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> greaterThan(Floats<N> a, Floats<N> b) noexcept
{
    return float_detail::each(a, b, [](float x, float y) { return float_detail::maskOf(x > y); });
}
template <int N>
VELMORA_LANE_INLINE Floats<N> abs(Floats<N> a) noexcept
{
    Floats<N> r;
    for (int i = 0; i < N; ++i) r.v[i] = float_detail::fromBits(float_detail::bitsOf(a.v[i]) & 0x7fffffffu);
    return r;
}
template <int N>
VELMORA_LANE_INLINE Floats<N> channelsSwapped(Floats<N> a) noexcept
{
    Floats<N> r;
    for (int i = 0; i < N; i += 2) {
        r.v[i] = a.v[i + 1];
        r.v[i + 1] = a.v[i];
    }
    return r;
}
#endif

// True in the lanes whose value is finite (neither an infinity nor a NaN).
template <int N>
VELMORA_LANE_INLINE Floats<N> finite(Floats<N> a) noexcept
{
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return lessThan(abs(a), Floats<N>::all(kInfinity));
}

}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes
