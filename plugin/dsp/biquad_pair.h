#pragma once

// Both channels of a chain of biquad sections over a run of stereo frames,
// for the tonal EQ and the dynamic EQ.

#include "dsp/biquad.h"

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_BIQUAD_PAIR_SSE2 1
#endif

namespace velmora {

// Runs both channels of `frames` stereo samples through the sections of
// sections[0] (left) and sections[1] (right) in order, in place; the result is
// rounded to 32-bit, and so is the value between two sections when
// kRoundBetween. The arithmetic is Biquad::process, flush included, so the
// result is the same bit for bit; with SSE2 the two channels share each
// instruction.
template <int kSections, bool kRoundBetween>
void runSections(Biquad (*sections)[kSections], float (*samples)[2], std::uint32_t frames) noexcept
{
#ifdef VELMORA_BIQUAD_PAIR_SSE2
    __m128d b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections], s1[kSections], s2[kSections];
    for (int i = 0; i < kSections; ++i) {
        const Biquad& l = sections[0][i];
        const Biquad& r = sections[1][i];
        b0[i] = _mm_set_pd(r.b0, l.b0);
        b1[i] = _mm_set_pd(r.b1, l.b1);
        b2[i] = _mm_set_pd(r.b2, l.b2);
        a1[i] = _mm_set_pd(r.a1, l.a1);
        a2[i] = _mm_set_pd(r.a2, l.a2);
        s1[i] = _mm_set_pd(r.s1, l.s1);
        s2[i] = _mm_set_pd(r.s2, l.s2);
    }
    const __m128d signBit = _mm_set1_pd(-0.0);
    const __m128d flushBelow = _mm_set1_pd(1e-25);
    for (std::uint32_t f = 0; f < frames; ++f) {
        __m128d x = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples[f]))));
        for (int i = 0; i < kSections; ++i) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(b0[i], x), s1[i]);
            __m128d n1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[i], x), _mm_mul_pd(a1[i], y)), s2[i]);
            __m128d n2 = _mm_sub_pd(_mm_mul_pd(b2[i], x), _mm_mul_pd(a2[i], y));
            // The flush leaves every state at or above the bound as it is, so it
            // is applied only in the frames where a state lies below it (a
            // decay, silence): the test is a branch, not a link in the recursion.
            const __m128d small1 = _mm_cmplt_pd(_mm_andnot_pd(signBit, n1), flushBelow);
            const __m128d small2 = _mm_cmplt_pd(_mm_andnot_pd(signBit, n2), flushBelow);
            if (_mm_movemask_pd(_mm_or_pd(small1, small2)) != 0) {
                n1 = _mm_andnot_pd(small1, n1);
                n2 = _mm_andnot_pd(small2, n2);
            }
            s1[i] = n1;
            s2[i] = n2;
            x = kRoundBetween ? _mm_cvtps_pd(_mm_cvtpd_ps(y)) : y;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples[f]), _mm_castps_si128(_mm_cvtpd_ps(x)));
    }
    for (int i = 0; i < kSections; ++i) {
        _mm_storel_pd(&sections[0][i].s1, s1[i]);
        _mm_storeh_pd(&sections[1][i].s1, s1[i]);
        _mm_storel_pd(&sections[0][i].s2, s2[i]);
        _mm_storeh_pd(&sections[1][i].s2, s2[i]);
    }
#else
    for (std::uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c) {
            double x = samples[f][c];
            for (int i = 0; i < kSections; ++i) {
                x = sections[c][i].process(x);
                if (kRoundBetween) x = static_cast<float>(x);
            }
            samples[f][c] = static_cast<float>(x);
        }
#endif
}

// True when every section of both channels passes its input through
// unchanged: pass-through coefficients (b0 = 1, b1 = a1, b2 = a2, as every
// design gives at 0 dB) and states at 0. Then y = x, and the new states are
// b1 x - a1 x + 0 = 0 and b2 x - a2 x = 0 again, so running the sections
// would give back the input and leave them as they are; only a -0 input
// comes out as +0 (x + 0), which the caller keeps by adding 0.
template <int kSections>
bool passesThrough(const Biquad (*sections)[kSections]) noexcept
{
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kSections; ++i) {
            const Biquad& b = sections[c][i];
            if (!(b.b0 == 1.0 && b.b1 == b.a1 && b.b2 == b.a2 && b.s1 == 0.0 && b.s2 == 0.0)) return false;
        }
    return true;
}

// x + 0 for every sample: what pass-through sections give (-0 becomes +0,
// nothing else changes).
inline void addZero(float (*samples)[2], std::uint32_t frames) noexcept
{
    for (std::uint32_t f = 0; f < frames; ++f) {
        samples[f][0] += 0.0f;
        samples[f][1] += 0.0f;
    }
}

}  // namespace velmora
