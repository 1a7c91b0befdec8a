#pragma once

// Both channels of a chain of biquad sections over a run of stereo frames,
// for the tonal EQ and the dynamic EQ.

#include "dsp/biquad.h"
#include "dsp/lanes.h"

#include <cstdint>

namespace velmora {

namespace lanes {
inline namespace VELMORA_LANES_TARGET {

// Runs both channels of `frames` stereo samples through the sections of
// sections[0] (left) and sections[1] (right) in order, in place; the result is
// rounded to 32-bit, and so is the value between two sections when
// kRoundBetween. The arithmetic is Biquad::process, flush included, so the
// result is the same bit for bit; the two channels are the two lanes.
template <int kSections, bool kRoundBetween>
void runSections(Biquad (*sections)[kSections], float (*samples)[2], std::uint32_t frames) noexcept
{
    Lanes2 b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections], s1[kSections], s2[kSections];
    for (int i = 0; i < kSections; ++i) {
        const Biquad& l = sections[0][i];
        const Biquad& r = sections[1][i];
        b0[i] = Lanes2::of(l.b0, r.b0);
        b1[i] = Lanes2::of(l.b1, r.b1);
        b2[i] = Lanes2::of(l.b2, r.b2);
        a1[i] = Lanes2::of(l.a1, r.a1);
        a2[i] = Lanes2::of(l.a2, r.a2);
        s1[i] = Lanes2::of(l.s1, r.s1);
        s2[i] = Lanes2::of(l.s2, r.s2);
    }
    const Lanes2 flushBelow = Lanes2::all(1e-25);
    for (std::uint32_t f = 0; f < frames; ++f) {
        Lanes2 x = Lanes2::fromFloats(samples[f]);
        for (int i = 0; i < kSections; ++i) {
            const Lanes2 y = b0[i] * x + s1[i];
            Lanes2 n1 = (b1[i] * x - a1[i] * y) + s2[i];
            Lanes2 n2 = b2[i] * x - a2[i] * y;
            // The flush leaves every state at or above the bound as it is, so it
            // is applied only in the frames where a state lies below it (a
            // decay, silence): the test is a branch, not a link in the recursion.
            const Lanes2 small1 = lessThan(abs(n1), flushBelow);
            const Lanes2 small2 = lessThan(abs(n2), flushBelow);
            if (maskBits(bitOr(small1, small2)) != 0) {
                n1 = clearWhere(small1, n1);  // +0, as the flush of Biquad::process gives
                n2 = clearWhere(small2, n2);
            }
            s1[i] = n1;
            s2[i] = n2;
            x = kRoundBetween ? roundedToFloat(y) : y;
        }
        x.storeFloats(samples[f]);
    }
    for (int i = 0; i < kSections; ++i) {
        sections[0][i].s1 = s1[i].lane(0);
        sections[1][i].s1 = s1[i].lane(1);
        sections[0][i].s2 = s2[i].lane(0);
        sections[1][i].s2 = s2[i].lane(1);
    }
}

}  // namespace VELMORA_LANES_TARGET
}  // namespace lanes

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
