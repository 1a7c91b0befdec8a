// The same master on every platform: the chain's output over a fixed
// programme, as a digest of its bits, against the value this code gives. The
// Windows build runs the same kernels as the Linux build, so a digest that
// differs there means an elementary function of the runtime crept into the
// audio path and rounds another way. The programme itself is made with
// additions and multiplications only (no sin, no exp), so that it is the same
// input everywhere.

#include "dsp/four_lanes.h"
#include "dsp/loudness_meter.h"
#include "dsp/master_chain.h"
#include "dsp/tonal_profile.h"

#include "chain_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace {

using namespace velmora;
using namespace velmora::testing;

// Bass, a mid tone and noise, with a hit every 250 ms that pushes the peaks
// past full scale (the glue, the low and harsh control, the clipper and the
// limiter all work), and a quieter last second. The tones come from the
// two-term recurrence y[n] = c y[n - 1] - y[n - 2] with c = 2 - w^2, the noise
// from an integer generator.
Stereo fixedProgramme(double rate, double seconds)
{
    Stereo s(static_cast<std::size_t>(rate * seconds));
    const double wBass = 2.0 * kPi * 55.0 / rate, wMid = 2.0 * kPi * 440.0 / rate;
    const double cBass = 2.0 - wBass * wBass, cMid = 2.0 - wMid * wMid;
    double bass[2] = {0.0, wBass}, mid[2] = {0.0, wMid};  // y[n - 2], y[n - 1]
    std::uint32_t noise = 2024u;
    const auto hitLength = static_cast<std::size_t>(rate / 4.0);
    const double hitDecay = 1.0 - 40.0 / rate;
    double hit = 0.0;
    for (std::size_t i = 0; i < s.frames(); ++i) {
        const double b = cBass * bass[1] - bass[0];
        bass[0] = bass[1];
        bass[1] = b;
        const double m = cMid * mid[1] - mid[0];
        mid[0] = mid[1];
        mid[1] = m;
        hit = i % hitLength == 0 ? 1.0 : hit * hitDecay;
        const double level = (0.7 + 0.9 * hit) * (static_cast<double>(i) > rate * (seconds - 1.0) ? 0.3 : 1.0);
        noise = noise * 1664525u + 1013904223u;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        const double tone = 0.45 * b + 0.15 * m;
        s.left[i] = static_cast<float>(level * (tone + 0.15 * white));
        s.right[i] = static_cast<float>(level * (0.9 * tone - 0.1 * white));
    }
    return s;
}

// FNV-1a over the bits of every sample, left then right.
std::uint64_t digest(const Stereo& s)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const std::vector<float>* channel : {&s.left, &s.right})
        for (const float x : *channel) {
            std::uint32_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            for (int byte = 0; byte < 4; ++byte) {
                h ^= (bits >> (8 * byte)) & 0xffu;
                h *= 1099511628211ull;
            }
        }
    return h;
}

// Every stage at work, with a profile measured on the programme itself (its
// loudness, bands and DC), so that the compare gain and the automatic trim are
// taken as well.
const Settings kHeavy = {{kMaximize, 100.0f}, {kLowControl, 100.0f}, {kHarshControl, 100.0f}, {kPunch, 100.0f},
                         {kGlue, 60.0f},      {kCharacter, 40.0f},   {kInput, 6.0f}};

TonalProfile measuredProfile(const Stereo& s, double rate)
{
    LoudnessMeter meter;
    meter.reset(rate);
    std::vector<float> interleaved(2 * s.frames());
    for (std::size_t i = 0; i < s.frames(); ++i) {
        interleaved[2 * i] = s.left[i];
        interleaved[2 * i + 1] = s.right[i];
    }
    meter.push(interleaved.data(), s.frames(), 2);
    return buildTonalProfile(meter.measure(), nullptr);
}

TEST(PlatformDigest, TheChainGivesTheSameBitsOnEveryPlatformAndInEveryLaneWidth)
{
    struct Case {
        const char* name;
        double rate;
        bool heavy;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"default controls at 44.1 kHz", 44100.0, false, 0xc9ab5effe67351c9ull},
        {"every stage at work, with a profile, at 44.1 kHz", 44100.0, true, 0xee8e987a21929263ull},
        {"default controls at 48 kHz", 48000.0, false, 0x8d4557e53ad46048ull},
        {"every stage at work, with a profile, at 48 kHz", 48000.0, true, 0x8db16d408a9884a9ull},
        {"every stage at work, with a profile, at 96 kHz", 96000.0, true, 0x1c9458560ad865ccull},
    };
    // The two-lane kernels everywhere, and the four-lane ones where this processor has them.
    std::vector<bool> kernels = {false};
    if (fourLanesAvailable()) kernels.push_back(true);
    for (const Case& c : cases) {
        // More than 6 s of programme, so that the automatic trim is taken.
        const Stereo input = fixedProgramme(c.rate, 8.0);
        for (const bool wide : kernels) {
            auto chain = std::make_unique<MasterChain>();
            if (c.heavy) chain->activeProfile = measuredProfile(input, c.rate);
            chain->prepare(c.rate);
            chain->clipStage.useWideKernels = wide;
            if (c.heavy) apply(*chain, kHeavy);
            const std::uint64_t got = digest(run(*chain, input));
            if (c.heavy) {
                EXPECT_TRUE(chain->autoTrimDone) << c.name << ": the automatic trim was not taken";
            }
            char text[19];
            std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(got));
            EXPECT_EQ(got, c.expected) << c.name << (wide ? ", four-lane kernels" : ", two-lane kernels")
                                       << ": digest " << text;
        }
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// AVX2 in the processor's feature bits, and the 256-bit registers saved by
// the system (XCR0 bits 1 and 2).
bool processorAndSystemRunAvx2()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    std::uint32_t xcr0Low, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6u) != 0x6u) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) != 0;
}

// On every x86-64 build, Windows included: the four-lane kernels are built in
// and taken wherever the processor runs them.
TEST(PlatformDigest, TheFourLaneKernelsAreTakenWhereverTheProcessorRunsThem)
{
    EXPECT_EQ(fourLanesAvailable(), processorAndSystemRunAvx2());
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(48000.0);
    EXPECT_EQ(chain->clipStage.useWideKernels, processorAndSystemRunAvx2());
}
#endif

}  // namespace
