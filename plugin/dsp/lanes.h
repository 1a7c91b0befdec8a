#pragma once

// Lane types for the chain's kernels. A kernel is written once, as a template
// over a lane type, and compiled once for each width: two lanes (SSE2, or
// plain doubles where the platform has no SSE2) in the ordinary units, four
// lanes in the units built with -mavx2. Every operation is the single IEEE
// operation on each lane, so a kernel that takes the same operations in the
// same order gives the same bits in every width; the widths differ only in
// how many values one instruction carries.
//
// Everything here, and in the kernel headers that build on it, lives in an
// inline namespace named after the instruction set of the unit that includes
// it. The AVX2 units therefore never define an inline function under the same
// name as an ordinary unit: the linker cannot keep a 256-bit copy for the
// whole program. For the same reason a kernel calls nothing from the standard
// library that could be emitted out of line (std::min, std::max, std::fabs):
// the lane types give min, max and abs of their own.
//
// Masks (the result of a comparison) are lane values with every bit of a true
// lane set and every bit of a false lane clear, as the instructions give them.

#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#define VELMORA_LANES_TARGET avx2
#define VELMORA_LANES_SSE2 1
#elif (defined(__SSE2__) || defined(_M_X64)) && !defined(VELMORA_LANES_PORTABLE)
#include <emmintrin.h>
#define VELMORA_LANES_TARGET sse2
#define VELMORA_LANES_SSE2 1
#else
#define VELMORA_LANES_TARGET portable
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VELMORA_LANE_INLINE inline __attribute__((always_inline))
#else
#define VELMORA_LANE_INLINE inline
#endif

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {

// ---------------------------------------------------------------- one lane
// A plain double with the lane operations; the half of a two-lane value.
struct Lanes1 {
    static constexpr int kLanes = 1;
    double v;

    static VELMORA_LANE_INLINE Lanes1 all(double x) noexcept { return {x}; }
    static VELMORA_LANE_INLINE Lanes1 load(const double* p) noexcept { return {*p}; }
    VELMORA_LANE_INLINE void store(double* p) const noexcept { *p = v; }
    VELMORA_LANE_INLINE double lane(int) const noexcept { return v; }
};

VELMORA_LANE_INLINE Lanes1 operator+(Lanes1 a, Lanes1 b) noexcept { return {a.v + b.v}; }
VELMORA_LANE_INLINE Lanes1 operator-(Lanes1 a, Lanes1 b) noexcept { return {a.v - b.v}; }
VELMORA_LANE_INLINE Lanes1 operator*(Lanes1 a, Lanes1 b) noexcept { return {a.v * b.v}; }
VELMORA_LANE_INLINE Lanes1 operator/(Lanes1 a, Lanes1 b) noexcept { return {a.v / b.v}; }

// ---------------------------------------------------------------- two lanes
struct Lanes2 {
    static constexpr int kLanes = 2;
    using Half = Lanes1;
#ifdef VELMORA_LANES_SSE2
    __m128d v;

    static VELMORA_LANE_INLINE Lanes2 all(double x) noexcept { return {_mm_set1_pd(x)}; }
    static VELMORA_LANE_INLINE Lanes2 zero() noexcept { return {_mm_setzero_pd()}; }
    // Lane 0 first.
    static VELMORA_LANE_INLINE Lanes2 of(double a, double b) noexcept { return {_mm_set_pd(b, a)}; }
    static VELMORA_LANE_INLINE Lanes2 load(const double* p) noexcept { return {_mm_loadu_pd(p)}; }
    // Two floats, widened (exactly).
    static VELMORA_LANE_INLINE Lanes2 fromFloats(const float* p) noexcept
    {
        return {_mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))))};
    }
    // The first float pair of each pointer: here the one pair of pairs[0].
    static VELMORA_LANE_INLINE Lanes2 fromFloatPairs(const float* const* pairs) noexcept { return fromFloats(pairs[0]); }
    VELMORA_LANE_INLINE void store(double* p) const noexcept { _mm_storeu_pd(p, v); }
    // Each lane rounded to 32-bit, stored as two floats.
    VELMORA_LANE_INLINE void storeFloats(float* p) const noexcept
    {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
    }
    VELMORA_LANE_INLINE double lane(int i) const noexcept
    {
        return i == 0 ? _mm_cvtsd_f64(v) : _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
    }
#else
    double v[2];

    static VELMORA_LANE_INLINE Lanes2 all(double x) noexcept { return {{x, x}}; }
    static VELMORA_LANE_INLINE Lanes2 zero() noexcept { return {{0.0, 0.0}}; }
    static VELMORA_LANE_INLINE Lanes2 of(double a, double b) noexcept { return {{a, b}}; }
    static VELMORA_LANE_INLINE Lanes2 load(const double* p) noexcept { return {{p[0], p[1]}}; }
    static VELMORA_LANE_INLINE Lanes2 fromFloats(const float* p) noexcept { return {{p[0], p[1]}}; }
    static VELMORA_LANE_INLINE Lanes2 fromFloatPairs(const float* const* pairs) noexcept { return fromFloats(pairs[0]); }
    VELMORA_LANE_INLINE void store(double* p) const noexcept
    {
        p[0] = v[0];
        p[1] = v[1];
    }
    VELMORA_LANE_INLINE void storeFloats(float* p) const noexcept
    {
        p[0] = static_cast<float>(v[0]);
        p[1] = static_cast<float>(v[1]);
    }
    VELMORA_LANE_INLINE double lane(int i) const noexcept { return v[i]; }
#endif
};

// ---------------------------------------------------------------- four lanes
#ifdef __AVX2__
struct Lanes4 {
    static constexpr int kLanes = 4;
    using Half = Lanes2;
    __m256d v;

    static VELMORA_LANE_INLINE Lanes4 all(double x) noexcept { return {_mm256_set1_pd(x)}; }
    static VELMORA_LANE_INLINE Lanes4 zero() noexcept { return {_mm256_setzero_pd()}; }
    static VELMORA_LANE_INLINE Lanes4 of(double a, double b, double c, double d) noexcept
    {
        return {_mm256_set_pd(d, c, b, a)};
    }
    static VELMORA_LANE_INLINE Lanes4 load(const double* p) noexcept { return {_mm256_loadu_pd(p)}; }
    static VELMORA_LANE_INLINE Lanes4 fromFloats(const float* p) noexcept { return {_mm256_cvtps_pd(_mm_loadu_ps(p))}; }
    // The first float pair of pairs[0] in lanes 0 and 1, of pairs[1] in lanes 2 and 3.
    static VELMORA_LANE_INLINE Lanes4 fromFloatPairs(const float* const* pairs) noexcept
    {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs[0]));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs[1]));
        return {_mm256_cvtps_pd(_mm_castsi128_ps(_mm_unpacklo_epi64(a, b)))};
    }
    VELMORA_LANE_INLINE void store(double* p) const noexcept { _mm256_storeu_pd(p, v); }
    VELMORA_LANE_INLINE void storeFloats(float* p) const noexcept { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    VELMORA_LANE_INLINE double lane(int i) const noexcept
    {
        double values[4];
        _mm256_storeu_pd(values, v);
        return values[i];
    }
};
#endif

// ---------------------------------------------------------------- operations
#ifdef VELMORA_LANES_SSE2
VELMORA_LANE_INLINE Lanes2 operator+(Lanes2 a, Lanes2 b) noexcept { return {_mm_add_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 operator-(Lanes2 a, Lanes2 b) noexcept { return {_mm_sub_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 operator*(Lanes2 a, Lanes2 b) noexcept { return {_mm_mul_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 operator/(Lanes2 a, Lanes2 b) noexcept { return {_mm_div_pd(a.v, b.v)}; }
// min and max as the instructions have them: the second operand where the
// first is not smaller (or larger), a NaN included.
VELMORA_LANE_INLINE Lanes2 min(Lanes2 a, Lanes2 b) noexcept { return {_mm_min_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 max(Lanes2 a, Lanes2 b) noexcept { return {_mm_max_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 bitAnd(Lanes2 a, Lanes2 b) noexcept { return {_mm_and_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 bitOr(Lanes2 a, Lanes2 b) noexcept { return {_mm_or_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 bitXor(Lanes2 a, Lanes2 b) noexcept { return {_mm_xor_pd(a.v, b.v)}; }
// a's bits cleared where mask's are set.
VELMORA_LANE_INLINE Lanes2 clearWhere(Lanes2 mask, Lanes2 a) noexcept { return {_mm_andnot_pd(mask.v, a.v)}; }
VELMORA_LANE_INLINE Lanes2 lessThan(Lanes2 a, Lanes2 b) noexcept { return {_mm_cmplt_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 greaterThan(Lanes2 a, Lanes2 b) noexcept { return {_mm_cmpgt_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 atLeast(Lanes2 a, Lanes2 b) noexcept { return {_mm_cmpge_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 equalTo(Lanes2 a, Lanes2 b) noexcept { return {_mm_cmpeq_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 notEqualTo(Lanes2 a, Lanes2 b) noexcept { return {_mm_cmpneq_pd(a.v, b.v)}; }
// Bit i set when lane i of mask is true.
VELMORA_LANE_INLINE int maskBits(Lanes2 mask) noexcept { return _mm_movemask_pd(mask.v); }
// Lanes 0 of a and b, then lanes 1 of a and b (within each pair of lanes).
VELMORA_LANE_INLINE Lanes2 pairLow(Lanes2 a, Lanes2 b) noexcept { return {_mm_unpacklo_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 pairHigh(Lanes2 a, Lanes2 b) noexcept { return {_mm_unpackhi_pd(a.v, b.v)}; }
// The even lanes and the odd lanes.
VELMORA_LANE_INLINE Lanes1 evenLanes(Lanes2 a) noexcept { return {_mm_cvtsd_f64(a.v)}; }
VELMORA_LANE_INLINE Lanes1 oddLanes(Lanes2 a) noexcept { return {_mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v))}; }
// Lane 0 of b, the other lanes of a.
VELMORA_LANE_INLINE Lanes2 withFirstLaneOf(Lanes2 a, Lanes2 b) noexcept { return {_mm_move_sd(a.v, b.v)}; }
// Each lane rounded to 32-bit and widened back.
VELMORA_LANE_INLINE Lanes2 roundedToFloat(Lanes2 a) noexcept { return {_mm_cvtps_pd(_mm_cvtpd_ps(a.v))}; }
// Each lane rounded to the nearest integer k (ties to even), for |a| below
// 1022; twoK is set to 2^k.
VELMORA_LANE_INLINE Lanes2 nearestInteger(Lanes2 a, Lanes2& twoK) noexcept
{
    const __m128i k = _mm_cvtpd_epi32(a.v);
    const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(1023));
    twoK.v = _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(biased, _mm_setzero_si128()), 52));
    return {_mm_cvtepi32_pd(k)};
}
// For positive, normal, finite x: x = 2^k m with m within sqrt(1/2)..sqrt(2);
// returns m and sets k (integral) in each lane.
VELMORA_LANE_INLINE Lanes2 splitNearOne(Lanes2 x, Lanes2& k) noexcept
{
    // The high word of each lane, moved so that sqrt(1/2)..sqrt(2) starts at
    // exponent 0: its top bits are then k and its low 20 bits those of m.
    const __m128i bits = _mm_castpd_si128(x.v);
    const __m128i high = _mm_add_epi32(_mm_srli_epi64(bits, 32), _mm_set1_epi32(0x3ff00000 - 0x3fe6a09e));
    const __m128i exponent = _mm_sub_epi32(_mm_srai_epi32(high, 20), _mm_set1_epi32(0x3ff));  // lanes 0 and 2
    const __m128i mantissaHigh =
        _mm_add_epi32(_mm_and_si128(high, _mm_set1_epi32(0x000fffff)), _mm_set1_epi32(0x3fe6a09e));
    const __m128i reduced =
        _mm_or_si128(_mm_slli_epi64(mantissaHigh, 32), _mm_and_si128(bits, _mm_set_epi32(0, -1, 0, -1)));
    k.v = _mm_cvtepi32_pd(_mm_shuffle_epi32(exponent, 0x08));  // lanes 0, 2 -> 0, 1
    return {_mm_castsi128_pd(reduced)};
}
#else
namespace detail {
VELMORA_LANE_INLINE std::uint64_t bitsOf(double x) noexcept
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
VELMORA_LANE_INLINE double fromBits(std::uint64_t b) noexcept
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}
VELMORA_LANE_INLINE double maskOf(bool yes) noexcept { return fromBits(yes ? ~std::uint64_t{0} : 0); }
template <typename Op>
VELMORA_LANE_INLINE Lanes2 each(Lanes2 a, Lanes2 b, Op op) noexcept
{
    return {{op(a.v[0], b.v[0]), op(a.v[1], b.v[1])}};
}
template <typename Op>
VELMORA_LANE_INLINE Lanes2 eachBits(Lanes2 a, Lanes2 b, Op op) noexcept
{
    return each(a, b, [op](double x, double y) { return fromBits(op(bitsOf(x), bitsOf(y))); });
}
// x rounded to 32-bit and widened back. GCC 12 (-O2) drops the two
// conversions once its vectorizer has put both lanes into one vector, as if
// they gave x back; an empty asm statement that may change the float keeps
// the rounding.
VELMORA_LANE_INLINE double throughFloat(double x) noexcept
{
    float rounded = static_cast<float>(x);
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+g"(rounded));
#endif
    return static_cast<double>(rounded);
}
// The rounding of the SSE2 conversion: to nearest, ties to even.
VELMORA_LANE_INLINE double nearest(double x) noexcept
{
    const double shifter = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds |x| below 2^51 to an integer
    return (x + shifter) - shifter;
}
}  // namespace detail

VELMORA_LANE_INLINE Lanes2 operator+(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return x + y; }); }
VELMORA_LANE_INLINE Lanes2 operator-(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return x - y; }); }
VELMORA_LANE_INLINE Lanes2 operator*(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return x * y; }); }
VELMORA_LANE_INLINE Lanes2 operator/(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return x / y; }); }
VELMORA_LANE_INLINE Lanes2 min(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return x < y ? x : y; }); }
VELMORA_LANE_INLINE Lanes2 max(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return x > y ? x : y; }); }
VELMORA_LANE_INLINE Lanes2 bitAnd(Lanes2 a, Lanes2 b) noexcept { return detail::eachBits(a, b, [](std::uint64_t x, std::uint64_t y) { return x & y; }); }
VELMORA_LANE_INLINE Lanes2 bitOr(Lanes2 a, Lanes2 b) noexcept { return detail::eachBits(a, b, [](std::uint64_t x, std::uint64_t y) { return x | y; }); }
VELMORA_LANE_INLINE Lanes2 bitXor(Lanes2 a, Lanes2 b) noexcept { return detail::eachBits(a, b, [](std::uint64_t x, std::uint64_t y) { return x ^ y; }); }
VELMORA_LANE_INLINE Lanes2 clearWhere(Lanes2 mask, Lanes2 a) noexcept { return detail::eachBits(mask, a, [](std::uint64_t m, std::uint64_t x) { return ~m & x; }); }
VELMORA_LANE_INLINE Lanes2 lessThan(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return detail::maskOf(x < y); }); }
VELMORA_LANE_INLINE Lanes2 greaterThan(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return detail::maskOf(x > y); }); }
VELMORA_LANE_INLINE Lanes2 atLeast(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return detail::maskOf(x >= y); }); }
VELMORA_LANE_INLINE Lanes2 equalTo(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return detail::maskOf(x == y); }); }
VELMORA_LANE_INLINE Lanes2 notEqualTo(Lanes2 a, Lanes2 b) noexcept { return detail::each(a, b, [](double x, double y) { return detail::maskOf(!(x == y)); }); }
VELMORA_LANE_INLINE int maskBits(Lanes2 mask) noexcept
{
    return static_cast<int>(detail::bitsOf(mask.v[0]) >> 63) | static_cast<int>(detail::bitsOf(mask.v[1]) >> 63) << 1;
}
VELMORA_LANE_INLINE Lanes2 pairLow(Lanes2 a, Lanes2 b) noexcept { return {{a.v[0], b.v[0]}}; }
VELMORA_LANE_INLINE Lanes2 pairHigh(Lanes2 a, Lanes2 b) noexcept { return {{a.v[1], b.v[1]}}; }
VELMORA_LANE_INLINE Lanes1 evenLanes(Lanes2 a) noexcept { return {a.v[0]}; }
VELMORA_LANE_INLINE Lanes1 oddLanes(Lanes2 a) noexcept { return {a.v[1]}; }
VELMORA_LANE_INLINE Lanes2 withFirstLaneOf(Lanes2 a, Lanes2 b) noexcept { return {{b.v[0], a.v[1]}}; }
VELMORA_LANE_INLINE Lanes2 roundedToFloat(Lanes2 a) noexcept
{
    return {{detail::throughFloat(a.v[0]), detail::throughFloat(a.v[1])}};
}
VELMORA_LANE_INLINE Lanes2 nearestInteger(Lanes2 a, Lanes2& twoK) noexcept
{
    const Lanes2 k = {{detail::nearest(a.v[0]), detail::nearest(a.v[1])}};
    const auto power = [](double e) {
        return detail::fromBits(static_cast<std::uint64_t>(static_cast<std::int64_t>(e) + 1023) << 52);
    };
    twoK = {{power(k.v[0]), power(k.v[1])}};
    return k;
}
VELMORA_LANE_INLINE Lanes2 splitNearOne(Lanes2 x, Lanes2& k) noexcept
{
    Lanes2 m;
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t bits = detail::bitsOf(x.v[i]);
        const std::uint32_t high = static_cast<std::uint32_t>(bits >> 32) + (0x3ff00000u - 0x3fe6a09eu);
        k.v[i] = static_cast<double>(static_cast<std::int32_t>(high) >> 20) - 0x3ff;
        const std::uint64_t mantissaHigh = (high & 0x000fffffu) + 0x3fe6a09eu;
        m.v[i] = detail::fromBits(mantissaHigh << 32 | (bits & 0xffffffffu));
    }
    return m;
}
#endif

#ifdef __AVX2__
VELMORA_LANE_INLINE Lanes4 operator+(Lanes4 a, Lanes4 b) noexcept { return {_mm256_add_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 operator-(Lanes4 a, Lanes4 b) noexcept { return {_mm256_sub_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 operator*(Lanes4 a, Lanes4 b) noexcept { return {_mm256_mul_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 operator/(Lanes4 a, Lanes4 b) noexcept { return {_mm256_div_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 min(Lanes4 a, Lanes4 b) noexcept { return {_mm256_min_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 max(Lanes4 a, Lanes4 b) noexcept { return {_mm256_max_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 bitAnd(Lanes4 a, Lanes4 b) noexcept { return {_mm256_and_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 bitOr(Lanes4 a, Lanes4 b) noexcept { return {_mm256_or_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 bitXor(Lanes4 a, Lanes4 b) noexcept { return {_mm256_xor_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 clearWhere(Lanes4 mask, Lanes4 a) noexcept { return {_mm256_andnot_pd(mask.v, a.v)}; }
VELMORA_LANE_INLINE Lanes4 lessThan(Lanes4 a, Lanes4 b) noexcept { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OS)}; }
VELMORA_LANE_INLINE Lanes4 greaterThan(Lanes4 a, Lanes4 b) noexcept { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OS)}; }
VELMORA_LANE_INLINE Lanes4 atLeast(Lanes4 a, Lanes4 b) noexcept { return {_mm256_cmp_pd(a.v, b.v, _CMP_GE_OS)}; }
VELMORA_LANE_INLINE Lanes4 equalTo(Lanes4 a, Lanes4 b) noexcept { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
VELMORA_LANE_INLINE Lanes4 notEqualTo(Lanes4 a, Lanes4 b) noexcept { return {_mm256_cmp_pd(a.v, b.v, _CMP_NEQ_UQ)}; }
VELMORA_LANE_INLINE int maskBits(Lanes4 mask) noexcept { return _mm256_movemask_pd(mask.v); }
VELMORA_LANE_INLINE Lanes4 pairLow(Lanes4 a, Lanes4 b) noexcept { return {_mm256_unpacklo_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes4 pairHigh(Lanes4 a, Lanes4 b) noexcept { return {_mm256_unpackhi_pd(a.v, b.v)}; }
VELMORA_LANE_INLINE Lanes2 evenLanes(Lanes4 a) noexcept
{
    return {_mm256_castpd256_pd128(_mm256_permute4x64_pd(a.v, 0x08))};  // lanes 0, 2
}
VELMORA_LANE_INLINE Lanes2 oddLanes(Lanes4 a) noexcept
{
    return {_mm256_castpd256_pd128(_mm256_permute4x64_pd(a.v, 0x0d))};  // lanes 1, 3
}
VELMORA_LANE_INLINE Lanes4 withFirstLaneOf(Lanes4 a, Lanes4 b) noexcept { return {_mm256_blend_pd(a.v, b.v, 0x1)}; }
VELMORA_LANE_INLINE Lanes4 roundedToFloat(Lanes4 a) noexcept { return {_mm256_cvtps_pd(_mm256_cvtpd_ps(a.v))}; }
VELMORA_LANE_INLINE Lanes4 nearestInteger(Lanes4 a, Lanes4& twoK) noexcept
{
    const __m128i k = _mm256_cvtpd_epi32(a.v);
    const __m256i biased = _mm256_cvtepi32_epi64(_mm_add_epi32(k, _mm_set1_epi32(1023)));
    twoK.v = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
    return {_mm256_cvtepi32_pd(k)};
}
VELMORA_LANE_INLINE Lanes4 splitNearOne(Lanes4 x, Lanes4& k) noexcept
{
    const __m256i bits = _mm256_castpd_si256(x.v);
    const __m256i high = _mm256_add_epi32(_mm256_srli_epi64(bits, 32), _mm256_set1_epi32(0x3ff00000 - 0x3fe6a09e));
    const __m256i exponent = _mm256_sub_epi32(_mm256_srai_epi32(high, 20), _mm256_set1_epi32(0x3ff));  // lanes 0, 2, 4, 6
    const __m256i mantissaHigh =
        _mm256_add_epi32(_mm256_and_si256(high, _mm256_set1_epi32(0x000fffff)), _mm256_set1_epi32(0x3fe6a09e));
    const __m256i reduced = _mm256_or_si256(_mm256_slli_epi64(mantissaHigh, 32),
                                            _mm256_and_si256(bits, _mm256_set1_epi64x(0xffffffffLL)));
    const __m128i packed =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(exponent, _mm256_set_epi32(0, 0, 0, 0, 6, 4, 2, 0)));
    k.v = _mm256_cvtepi32_pd(packed);
    return {_mm256_castsi256_pd(reduced)};
}
#endif

// ---------------------------------------------------------------- built on the above
template <typename V>
VELMORA_LANE_INLINE V abs(V a) noexcept
{
    return clearWhere(V::all(-0.0), a);
}

// yes where mask is true, no elsewhere.
template <typename V>
VELMORA_LANE_INLINE V select(V mask, V yes, V no) noexcept
{
    return bitOr(bitAnd(mask, yes), clearWhere(mask, no));
}

// The largest lane (the lanes compared in order; for values whose order of
// comparison does not matter, such as magnitudes).
template <typename V>
VELMORA_LANE_INLINE double largestLane(V a) noexcept
{
    double largest = a.lane(0);
    for (int i = 1; i < V::kLanes; ++i) {
        const double x = a.lane(i);
        if (x > largest) largest = x;
    }
    return largest;
}

template <typename V>
VELMORA_LANE_INLINE double smallestLane(V a) noexcept
{
    double smallest = a.lane(0);
    for (int i = 1; i < V::kLanes; ++i) {
        const double x = a.lane(i);
        if (x < smallest) smallest = x;
    }
    return smallest;
}

// ---- for the clip stage
// The lower and the upper half of the lanes, and the lanes in reverse order.
#ifdef VELMORA_LANES_SSE2
VELMORA_LANE_INLINE Lanes1 lowHalf(Lanes2 a) noexcept { return {_mm_cvtsd_f64(a.v)}; }
VELMORA_LANE_INLINE Lanes1 highHalf(Lanes2 a) noexcept { return {_mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v))}; }
VELMORA_LANE_INLINE Lanes2 reversedLanes(Lanes2 a) noexcept { return {_mm_shuffle_pd(a.v, a.v, 1)}; }
#else
VELMORA_LANE_INLINE Lanes1 lowHalf(Lanes2 a) noexcept { return {a.v[0]}; }
VELMORA_LANE_INLINE Lanes1 highHalf(Lanes2 a) noexcept { return {a.v[1]}; }
VELMORA_LANE_INLINE Lanes2 reversedLanes(Lanes2 a) noexcept { return {{a.v[1], a.v[0]}}; }
#endif
#ifdef __AVX2__
VELMORA_LANE_INLINE Lanes2 lowHalf(Lanes4 a) noexcept { return {_mm256_castpd256_pd128(a.v)}; }
VELMORA_LANE_INLINE Lanes2 highHalf(Lanes4 a) noexcept { return {_mm256_extractf128_pd(a.v, 1)}; }
VELMORA_LANE_INLINE Lanes4 reversedLanes(Lanes4 a) noexcept { return {_mm256_permute4x64_pd(a.v, 0x1b)}; }
// select in one instruction: each lane of a mask is all ones or all zeros, so
// its top bit, which the instruction reads, decides as well as all of them.
VELMORA_LANE_INLINE Lanes4 select(Lanes4 mask, Lanes4 yes, Lanes4 no) noexcept
{
    return {_mm256_blendv_pd(no.v, yes.v, mask.v)};
}
#endif

}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes
