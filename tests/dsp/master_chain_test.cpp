/*
 * Exercises MasterChain by writing its public fields directly, running stereo buffers through
 * process in blocks of a chosen size, and checking outputs, meters or internal state against
 * hand-computed numbers. Each test starts from preparedChain, optionally applies settings, and
 * often calls settle or settleGlides before processing, so the glides start from known values.
 * Helpers build reproducible signals (a busy programme, hostile input, a Nyquist alternation),
 * measure the gain at one frequency, watch the ceiling block by block, and feed the loudness
 * meters without audio. Meter-driven tests fill the meters first and then call processNothing,
 * which runs the per-call measurements without advancing the frame position.
 */
#include "dsp/master_chain.h"

#include "chain_test_support.h"
#include "dsp/denormal_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using namespace velmora::testing;

// Gain in dB of one section at 0 Hz: H(1) = (b0 + b1 + b2) / (1 + a1 + a2).
double dcGainDb(const Biquad& b) { return db((b.b0 + b.b1 + b.b2) / (1.0 + b.a1 + b.a2)); }

// Labels failure messages with the requested rate, so the NaN, infinity and out-of-range cases can
// be told apart.
std::string rateName(double rate)
{
    std::ostringstream s;
    s << rate << " Hz";
    return s.str();
}

// ---------------------------------------------------------------- preparation

TEST(MasterChainPrepare, ClampsTheRateAndRoundsTheLookAhead)
{
    // Each case pairs a requested rate with the rate prepare should keep and the look-ahead it
    // rounds to, 5 ms of the kept rate: 44100 x 0.005 = 220.5 becomes 221, and 8000 is first
    // raised to 16000, giving 80.
    struct Case {
        double requested, rate;
        std::uint32_t lookahead;
    };
    // Rates are clamped to 16000..192000. NaN falls back to the 48000 default rather than to a
    // bound, while infinity clamps to 192000 as 384000 does.
    const Case cases[] = {{8000, 16000, 80},     {16000, 16000, 80},   {44100, 44100, 221},
                          {48000, 48000, 240},   {88200, 88200, 441},  {96000, 96000, 480},
                          {192000, 192000, 960}, {384000, 192000, 960},
                          {std::numeric_limits<double>::quiet_NaN(), 48000, 240},
                          {std::numeric_limits<double>::infinity(), 192000, 960}};
    // A chain that has never been prepared already holds the 48 kHz defaults, which the first two
    // checks pin down.
    auto chain = std::make_unique<MasterChain>();
    EXPECT_EQ(chain->sampleRate, 48000.0);
    EXPECT_EQ(chain->lookaheadSamples, 240u);
    // One chain is prepared again and again, so each case also checks that prepare overwrites the
    // look-ahead of the previous rate.
    for (const Case& c : cases) {
        chain->prepare(c.requested);
        EXPECT_EQ(chain->sampleRate, c.rate) << rateName(c.requested);
        EXPECT_EQ(chain->lookaheadSamples, c.lookahead) << rateName(c.requested);
    }
}

TEST(MasterChainPrepare, TakesTheTableDefaultsAndKeepsTheProfileAndTheMaxima)
{
    // Bass and bypass are moved away from their defaults so the loop below can see prepare put
    // them back.
    auto chain = preparedChain(48000.0, {{kBass, 4.0f}, {kBypass, 1.0f}});
    // The profile and the block maxima are set by hand to values that prepare must leave
    // untouched.
    chain->activeProfile.valid = true;
    chain->activeProfile.integratedLufs = -17.0f;
    chain->blockInputPeak = 0.5f;
    chain->blockOutputPeak = 0.25f;
    chain->blockLimiterReduction = 3.0f;
    // A new rate resets the controls and their smoothed copies to the parameter table, while the
    // profile and the block peak and reduction figures survive.
    chain->prepare(44100.0);
    const ControlSnapshot defaults = defaultControls();
    // Both the controls and the smoothed values are compared for every input parameter, so a
    // prepare that left a glide part-way would show here.
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) {
        EXPECT_EQ(chain->controls[i], defaults[i]) << parameterTable[i].symbol;
        EXPECT_EQ(chain->smoothed[i], defaults[i]) << parameterTable[i].symbol;
    }
    EXPECT_TRUE(chain->activeProfile.valid);
    EXPECT_EQ(chain->activeProfile.integratedLufs, -17.0f);
    EXPECT_EQ(chain->blockInputPeak, 0.5f);
    EXPECT_EQ(chain->blockOutputPeak, 0.25f);
    EXPECT_EQ(chain->blockLimiterReduction, 3.0f);
}

// A chain that has run, prepared again (twice), behaves exactly like a fresh one.
TEST(MasterChainPrepare, BringsAUsedChainBackToTheFreshState)
{
    const double rate = 48000.0;
    // Seed 7 gives both runs the same noise. It is louder than full scale (±1.5) and equal in both
    // channels, so the limiter and the clipper work throughout the comparison.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.5f, 1.5f);
    Stereo programme(static_cast<std::size_t>(0.3 * rate));
    for (std::size_t i = 0; i < programme.frames(); ++i) programme.left[i] = programme.right[i] = noise(rng);

    // The reference is a chain prepared once at the target rate and never used.
    auto fresh = preparedChain(rate);
    const Stereo expected = run(*fresh, programme);

    // The other chain is first run at a different rate with heavy glue and compare on, so any
    // state that prepare forgets would change its later output.
    auto used = preparedChain(96000.0, {{kGlue, 80.0f}, {kCompare, 1.0f}});
    run(*used, programme);
    // Preparing twice checks that a second prepare on a chain that is already prepared adds
    // nothing of its own.
    used->prepare(rate);
    used->prepare(rate);
    const Stereo again = run(*used, programme);
    // Whole-vector equality: every sample must match bit for bit, with no tolerance.
    EXPECT_EQ(again.left, expected.left);
    EXPECT_EQ(again.right, expected.right);
}

TEST(MasterChainPrepare, BuildsASymmetricUnitGainKernel)
{
    auto chain = preparedChain(48000.0);
    // The clip stage's 65-tap kernel is read directly. Its taps must sum to 1 so that a constant
    // level passes the filter at unity gain.
    const double* kernel = chain->clipStage.kernel;
    double sum = 0.0;
    for (int n = 0; n < 65; ++n) sum += kernel[n];
    EXPECT_NEAR(sum, 1.0, 1e-14);
    // Tap n mirrors tap 64 - n, which makes the kernel symmetric about tap 32; that tap must be
    // the strict maximum.
    for (int n = 0; n < 65; ++n) {
        EXPECT_NEAR(kernel[n], kernel[64 - n], 1e-15) << "tap " << n;
        if (n != 32) {
            EXPECT_LT(kernel[n], kernel[32]) << "tap " << n;
        }
    }
}

TEST(MasterChainCoefficients, ZeroGainsMakeEverySectionAPassThrough)
{
    auto chain = preparedChain(44100.0);
    for (int c = 0; c < 2; ++c) {
        // For each channel, the four tonal EQ sections and the two dynamic EQ sections are
        // checked. b0 = 1 with b1 = a1 and b2 = a2 makes the numerator equal the denominator, so
        // H(z) = 1 exactly. Exact equality rules out sections that are only close to unity.
        const Biquad* sections[6] = {&chain->eq[c][0], &chain->eq[c][1], &chain->eq[c][2],
                                     &chain->eq[c][3], &chain->dynamicEq[c][0], &chain->dynamicEq[c][1]};
        for (int s = 0; s < 6; ++s) {
            EXPECT_EQ(sections[s]->b0, 1.0) << "channel " << c << " section " << s;
            EXPECT_EQ(sections[s]->b1, sections[s]->a1) << "channel " << c << " section " << s;
            EXPECT_EQ(sections[s]->b2, sections[s]->a2) << "channel " << c << " section " << s;
        }
    }
}

// The profile's corrections are scaled by amount and by the style.
TEST(MasterChainCoefficients, ScaleTheProfileCorrectionsByAmountAndStyle)
{
    struct Case {
        const char* name;
        float style;
        bool valid;
        double lowShelfDb;
    };
    // The expected plateaus are the 2 dB band correction scaled. EQUILIBRAR gives 1.4 dB, a factor
    // of 0.7 at the chain's default amount. IMPACTAR gives 1.35 times that (1.89) and CONSERVAR
    // 0.65 times (0.91). An invalid profile gives 0 dB.
    const Case cases[] = {{"EQUILIBRAR", 1.0f, true, 1.4}, {"IMPACTAR", 2.0f, true, 1.89},
                          {"CONSERVAR", 0.0f, true, 0.91}, {"invalid profile", 1.0f, false, 0.0}};
    for (const Case& c : cases) {
        auto chain = preparedChain(48000.0);
        chain->activeProfile.valid = c.valid;
        chain->activeProfile.bandCorrectionDb[0] = 2.0f;
        // The style is written into the smoothed set rather than the controls, because the
        // coefficients computed next must reflect it at once.
        chain->smoothed[kStyle] = c.style;
        chain->updateCoefficients();
        // Section 0 of each channel is the low shelf. Its DC gain is its plateau, and both
        // channels must receive the same correction.
        EXPECT_NEAR(dcGainDb(chain->eq[0][0]), c.lowShelfDb, 1e-5) << c.name;
        EXPECT_NEAR(dcGainDb(chain->eq[1][0]), c.lowShelfDb, 1e-5) << c.name << ", right channel";
    }
}

// ------------------------------------------------------------ latency, bypass

TEST(MasterChainLatency, AnImpulseComesOutLookAheadPlus16FramesLateOnBothPaths)
{
    // Each expected latency is a look-ahead from the prepare table plus 16 frames: 80, 221, 240,
    // 480 and 960 give 96, 237, 256, 496 and 976. The list therefore follows the order of
    // kSupportedRates.
    const std::uint32_t expected[] = {96, 237, 256, 496, 976};
    int k = 0;
    for (double rate : kSupportedRates) {
        for (float bypass : {0.0f, 1.0f}) {
            // Neutral settings come first and bypass is applied after them, so the processed and
            // bypassed runs differ only in that switch.
            auto chain = preparedChain(rate, neutralSettings());
            apply(*chain, {{kBypass, bypass}});
            Stereo input = silence(rate, 0.2);  // lets the crossfade and the control glides settle
            // The impulse sits 2000 frames before the end, which leaves room for the longest delay
            // here (976 frames) to bring it out inside the buffer.
            const std::size_t at = input.frames() - 2000;
            input.left[at] = input.right[at] = 0.5f;
            const Stereo output = run(*chain, input);
            // Finds the index of the largest absolute left sample; the delayed impulse must
            // dominate the silent remainder.
            std::size_t loudest = 0;
            for (std::size_t i = 0; i < output.frames(); ++i)
                if (std::fabs(output.left[i]) > std::fabs(output.left[loudest])) loudest = i;
            EXPECT_EQ(latencyOf(*chain), expected[k]) << rateName(rate);
            EXPECT_EQ(loudest - at, expected[k]) << rateName(rate) << (bypass ? ", bypass" : ", processed");
            if (bypass) {
                // On bypass the delayed sample must be exactly the input's 0.5, untouched by any
                // gain.
                EXPECT_EQ(output.left[loudest], 0.5f) << rateName(rate);
            }
        }
        ++k;
    }
}

// Hostile input with bypass on from the start: the output is the clamped input,
// non-finite samples as 0, delayed by the latency; compare changes nothing.
TEST(MasterChainBypass, ReturnsTheDelayedInputBitForBit)
{
    for (double rate : {44100.0, 96000.0}) {
        for (float compare : {0.0f, 1.0f}) {
            // One pass has compare on, and a valid profile with a compare gain of 2 is set. A
            // compare path that leaked into bypass would therefore double the output and show up
            // as mismatches.
            auto chain = preparedChain(rate, {{kBypass, 1.0f}, {kCompare, compare}});
            chain->activeProfile.valid = true;
            chain->compareGain = 2.0f;
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> noise(-2.0f, 2.0f);
            Stereo input(static_cast<std::size_t>(0.25 * rate));
            for (std::size_t i = 0; i < input.frames(); ++i) {
                input.left[i] = noise(rng);
                input.right[i] = noise(rng);
            }
            // A NaN, a negative infinity and two out-of-range values (40 and -100) sit on adjacent
            // frames of alternating channels, to exercise the per-sample sanitising.
            input.left[1000] = std::numeric_limits<float>::quiet_NaN();
            input.right[1001] = -std::numeric_limits<float>::infinity();
            input.left[1002] = 40.0f;
            input.right[1003] = -100.0f;
            // Blocks of 64 place the hostile samples inside a block (1000 is not a multiple of 64)
            // rather than at a block's start.
            const Stereo output = run(*chain, input, 64);
            const std::uint32_t latency = latencyOf(*chain);
            // Models the bypass output: zero until the delay line has filled, then the input from
            // `latency` frames earlier, with non-finite values replaced by 0 and the rest clamped
            // to ±32. For example, 40 comes out as 32 and -100 as -32.
            const auto expectedAt = [&](const std::vector<float>& x, std::size_t i) {
                if (i < latency) return 0.0f;
                const float v = x[i - latency];
                return std::isfinite(v) ? std::max(-32.0f, std::min(v, 32.0f)) : 0.0f;
            };
            // Mismatches are counted over both channels rather than failing on the first one, so a
            // single message reports the total.
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < output.frames(); ++i) {
                mismatches += output.left[i] != expectedAt(input.left, i);
                mismatches += output.right[i] != expectedAt(input.right, i);
            }
            EXPECT_EQ(mismatches, 0u) << rateName(rate) << (compare ? ", compare on" : "");
        }
    }
}

TEST(MasterChainProcess, OutputsExactlyZeroForTheFirstLookAheadFrames)
{
    auto chain = preparedChain(48000.0);
    Stereo input(1000);
    // A full-scale alternation, so any early leak of the input would show as a nonzero value.
    for (std::size_t i = 0; i < input.frames(); ++i) input.left[i] = input.right[i] = (i % 2 ? 1.0f : -1.0f);
    // Blocks of 100 make the 240-frame look-ahead span three process calls.
    const Stereo output = run(*chain, input, 100);
    // ASSERT stops at the first nonzero frame, which keeps the log short.
    for (std::size_t i = 0; i < chain->lookaheadSamples; ++i) {
        ASSERT_EQ(output.left[i], 0.0f) << "frame " << i;
        ASSERT_EQ(output.right[i], 0.0f) << "frame " << i;
    }
}

// ------------------------------------------------------ block-size independence

Stereo busyProgramme(double rate, double seconds)
{
    // The fixed seed makes every call return the same samples, which the bit-identity tests rely
    // on.
    std::mt19937 rng(1105);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    Stereo s(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < s.frames(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // Each 250 ms begins with a 30 ms burst at gain 2.5; the rest of the period runs at 0.6.
        const double beat = std::fmod(t, 0.25) < 0.03 ? 2.5 : 0.6;  // transients for glue and punch
        // A 55 Hz sine plus noise. The right channel is quieter and shifted by 0.3 rad, so both
        // mid and side carry signal.
        s.left[i] = static_cast<float>(beat * (0.5 * std::sin(2 * kPi * 55 * t) + 0.2 * noise(rng)));
        s.right[i] = static_cast<float>(beat * (0.45 * std::sin(2 * kPi * 55 * t + 0.3) + 0.2 * noise(rng)));
    }
    return s;
}

TEST(MasterChainProcess, GivesBitIdenticalOutputForBlocksOf1And64And512)
{
    struct Case {
        const char* name;
        Settings settings;
        bool profile;
    };
    // Two setups: the defaults, and every dynamic stage at full strength with a profile, so that
    // the glue, punch, limiter and trim glides all run during the comparison.
    const Case cases[] = {
        {"defaults", {}, false},
        {"heavy controls with a profile",
         {{kMaximize, 100.0f}, {kCharacter, 60.0f}, {kLowControl, 100.0f}, {kHarshControl, 100.0f},
          {kPunch, 100.0f}, {kGlue, 100.0f}, {kStyle, 2.0f}, {kInput, 6.0f}, {kWidth, 130.0f}},
         true},
    };
    const double rate = 48000.0;
    const Stereo input = busyProgramme(rate, 1.0);
    for (const Case& c : cases) {
        Stereo reference;
        // Blocks of 512 run first and become the reference. 333 divides neither 48000 nor the
        // other sizes, so its blocks end at scattered frames.
        for (std::uint32_t block : {512u, 64u, 1u, 333u}) {
            auto chain = preparedChain(rate, c.settings);
            // The profile enables the loudness trim, a band correction and DC removal, so their
            // glides take part in the comparison as well.
            if (c.profile) {
                chain->activeProfile.valid = true;
                chain->activeProfile.integratedLufs = -14.0f;
                chain->activeProfile.targetLufs = -16.0f;
                chain->activeProfile.bandCorrectionDb[1] = -1.5f;
                chain->activeProfile.dcOffset[0] = 0.01f;
            }
            const Stereo output = run(*chain, input, block);
            // The first run keeps its output and skips the comparison.
            if (block == 512) {
                reference = output;
                continue;
            }
            EXPECT_EQ(output.left, reference.left) << c.name << ", blocks of " << block;
            EXPECT_EQ(output.right, reference.right) << c.name << ", blocks of " << block;
        }
    }
}

// The limiter's queue of peak estimates: after any call its live entries have
// rising positions and strictly falling values, all inside the look-ahead
// window, the newest frame last; and the queue (counters and entries) is the
// same whatever the blocks, down to one frame per call, including ties of
// equal estimates (DC, silence).
TEST(MasterChainProcess, KeepsTheSameLimiterQueueWhateverTheBlockSize)
{
    // A copy of the queue's counters and live entries. Two snapshots are equal only when all four
    // parts match exactly.
    struct Snapshot {
        std::uint64_t head, tail;
        std::vector<float> values;
        std::vector<std::uint64_t> positions;
        bool operator==(const Snapshot& o) const
        {
            return head == o.head && tail == o.tail && values == o.values && positions == o.positions;
        }
    };
    const double rate = 44100.0;
    Stereo input = busyProgramme(rate, 0.6);
    // The middle third of the programme is replaced. Its first third becomes DC at 0.5; the rest
    // is silence with impulses every 700 frames (1.5 on the left, -1.2 on the right). This
    // produces long runs of equal estimates.
    const std::size_t third = input.frames() / 3;
    for (std::size_t i = third; i < 2 * third; ++i) {
        // DC, isolated impulses, then silence.
        const bool impulse = i % 700 == 0;
        input.left[i] = i < third + third / 3 ? 0.5f : (impulse ? 1.5f : 0.0f);
        input.right[i] = i < third + third / 3 ? 0.5f : (impulse ? -1.2f : 0.0f);
    }
    // 4480 = 640 x 7 = 70 x 64 = 14 x 320, so every run crosses a block boundary exactly at each
    // checkpoint and takes its snapshots at the same frames.
    constexpr std::size_t kCheckEvery = 4480;  // a multiple of every block size below
    std::vector<std::vector<Snapshot>> runs;
    for (std::uint32_t block : {1u, 7u, 64u, 320u}) {
        // Maximize at 100 and +6 dB of input keep the limiter working through the programme.
        auto chain = preparedChain(rate, {{kMaximize, 100.0f}, {kInput, 6.0f}});
        std::vector<Snapshot> snapshots;
        // The callback sees the chain after each process call; by then framePosition counts the
        // frames processed so far.
        run(*chain, input, block, [&](const MasterChain& c, std::size_t, std::uint32_t) {
            const std::string where = "blocks of " + std::to_string(block) + ", frame " + std::to_string(c.framePosition);
            // After any call the queue is never empty: tail, one past the newest entry, is always
            // above head.
            ASSERT_GT(c.peakTail, c.peakHead) << where;
            Snapshot snap{c.peakHead, c.peakTail, {}, {}};
            for (std::uint64_t q = c.peakHead; q != c.peakTail; ++q) {
                // Head and tail are running 64-bit counters. Masking with kDelaySlots - 1 gives
                // the ring slot that a counter refers to.
                const std::uint32_t slot = static_cast<std::uint32_t>(q) & (MasterChain::kDelaySlots - 1);
                snap.values.push_back(c.peakValue[slot]);
                snap.positions.push_back(c.peakPosition[slot]);
            }
            // Values must fall strictly while positions rise: an older entry survives only if it
            // is larger than every newer one. Equal estimates, as under DC or silence, must
            // therefore leave a single entry.
            for (std::size_t j = 1; j < snap.values.size(); ++j) {
                ASSERT_GT(snap.values[j - 1], snap.values[j]) << where;
                ASSERT_LT(snap.positions[j - 1], snap.positions[j]) << where;
            }
            // The newest entry is always the frame that was just processed.
            ASSERT_EQ(snap.positions.back(), c.framePosition - 1) << where;
            // The oldest entry is at most lookaheadSamples + 1 frames old. At 44.1 kHz the
            // look-ahead is 221, so at frame position 1000 the oldest position must be 778 or
            // later.
            ASSERT_GE(snap.positions.front() + c.lookaheadSamples + 1, c.framePosition) << where;
            // Only checkpoints that every block size reaches are kept for the cross-run
            // comparison.
            if (c.framePosition % kCheckEvery == 0) snapshots.push_back(snap);
        });
        runs.push_back(snapshots);
    }
    // Every run is compared against blocks of 1, the frame-by-frame case.
    for (std::size_t r = 1; r < runs.size(); ++r) {
        ASSERT_EQ(runs[r].size(), runs[0].size());
        for (std::size_t k = 0; k < runs[0].size(); ++k)
            EXPECT_TRUE(runs[r][k] == runs[0][k]) << "run " << r << " against blocks of 1, checkpoint " << k;
    }
}

// The tonal EQ runs both channels through its four sections a run at a time;
// its states must stay those of the sections run sample by sample, through a
// programme and the silence after it, where the states decay to the flush
// bound and are flushed.
TEST(MasterChainProcess, KeepsTheEqStatesOfSectionsRunSampleBySample)
{
    const double rate = 44100.0;
    // Bass, tone and air are nonzero so all four tonal sections filter, and low and harsh control
    // are set to 0.
    auto chain = preparedChain(rate, {{kBass, 6.0f}, {kTone, -3.0f}, {kAir, 4.0f}, {kLowControl, 0.0f},
                                      {kHarshControl, 0.0f}});
    settle(*chain);
    // The model starts from copies of the settled sections, coefficients and states alike, so both
    // follow the same recursion from here on.
    Biquad model[2][4];
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4; ++i) model[c][i] = chain->eq[c][i];
    Stereo input = busyProgramme(rate, 1.5);
    // Everything after the first fifth is silence: 0.3 s of programme, then 1.2 s over which the
    // states decay.
    for (std::size_t f = input.frames() / 5; f < input.frames(); ++f) input.left[f] = input.right[f] = 0.0f;
    std::size_t flushes = 0;
    // Blocks of 256. After each call the model catches up over exactly the frames that were just
    // processed.
    run(*chain, input, 256, [&](const MasterChain& c, std::size_t start, std::uint32_t count) {
        // The guard puts the model's arithmetic in the same flush mode as process, so flushed
        // subnormals come out the same.
        const DenormalGuard guard;
        for (std::size_t f = start; f < start + count; ++f)
            for (int ch = 0; ch < 2; ++ch) {
                double x = ch == 0 ? input.left[f] : input.right[f];
                for (Biquad& section : model[ch]) {
                    const double before = section.s2;
                    x = section.process(x);
                    // A state that drops from nonzero to exactly zero during the silence counts as
                    // a flush; the programme part is excluded from the count.
                    flushes += section.s2 == 0.0 && before != 0.0 && f > input.frames() / 5;
                }
            }
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 4; ++i) {
                // memcmp compares bit patterns, so even a different sign of zero or a last-bit
                // rounding difference fails.
                ASSERT_EQ(std::memcmp(&c.eq[ch][i].s1, &model[ch][i].s1, sizeof(double)), 0)
                    << "channel " << ch << ", section " << i << ", frame " << start + count;
                ASSERT_EQ(std::memcmp(&c.eq[ch][i].s2, &model[ch][i].s2, sizeof(double)), 0)
                    << "channel " << ch << ", section " << i << ", frame " << start + count;
            }
    });
    // Without at least one flush, the test would never have exercised the decay path it is meant
    // to cover.
    EXPECT_GT(flushes, 0u) << "the silence never took a state down to the flush";
}

// ------------------------------------------------------------------ ceiling

// Largest amount by which any output sample exceeded the ceiling in force (the
// smoothed ceiling glides, so each block is held to the larger of the ceilings
// at its two ends). 0 means never.
struct CeilingWatch {
    // Measured in linear amplitude; 1e30 marks an output that was not finite.
    double worstExcess = 0.0;
    // The frame at which the worst excess was first found.
    std::size_t worstFrame = 0;
};

CeilingWatch watchCeiling(MasterChain& chain, const Stereo& input, std::uint32_t block = 128)
{
    CeilingWatch watch;
    // The ceiling in force before the first block, converted from dB to linear amplitude.
    float ceilingBefore = static_cast<float>(std::pow(10.0, chain.smoothed[kCeiling] / 20.0));
    Stereo output(input.frames());
    for (std::size_t start = 0; start < input.frames(); start += block) {
        // The last block may be shorter than `block`.
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(block, input.frames() - start));
        const float* inputs[2] = {input.left.data() + start, input.right.data() + start};
        float* outputs[2] = {output.left.data() + start, output.right.data() + start};
        chain.process(inputs, outputs, count, 2);
        const float ceilingAfter = static_cast<float>(std::pow(10.0, chain.smoothed[kCeiling] / 20.0));
        // The smoothed ceiling can glide within a block, so each block is held to the higher of
        // its two ends. For example, in a glide from -1.3 to -3 dBFS, the first block may reach
        // 0.861.
        const float bound = std::max(ceilingBefore, ceilingAfter);
        for (std::size_t i = start; i < start + count; ++i)
            for (float v : {output.left[i], output.right[i]}) {
                const double excess = std::fabs(v) > bound ? std::fabs(v) - bound : 0.0;
                // Any non-finite sample overrides the excess with 1e30, so it is always reported.
                if (!std::isfinite(v) || excess > watch.worstExcess) {
                    watch.worstExcess = std::isfinite(v) ? excess : 1e30;
                    watch.worstFrame = i;
                }
            }
        // This block's closing ceiling is the next block's opening one.
        ceilingBefore = ceilingAfter;
    }
    return watch;
}

Stereo hostileInput(const std::string& kind, double rate)
{
    // Each kind lasts 0.6 s, and every call reseeds the generator, so the noise is reproducible.
    const std::size_t frames = static_cast<std::size_t>(0.6 * rate);
    Stereo s(frames);
    std::mt19937 rng(24);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        float l = 0.0f, r = 0.0f;
        if (kind == "full-scale square") {
            // A 110 Hz square wave between ±1.
            l = r = std::fmod(t * 110.0, 1.0) < 0.5 ? 1.0f : -1.0f;
        } else if (kind == "programme +24 dB") {
            // 15.85 is about +24 dB (20 log10 15.85 ≈ 24). The left channel carries an 80 Hz sine
            // and the right a 3 kHz sine, each with added noise.
            l = 15.85f * (0.6f * static_cast<float>(std::sin(2 * kPi * 80 * t)) + 0.4f * noise(rng));
            r = 15.85f * (0.6f * static_cast<float>(std::sin(2 * kPi * 3000 * t)) + 0.4f * noise(rng));
        } else if (kind == "NaN and Inf bursts") {
            l = 0.9f * noise(rng);
            r = 0.9f * noise(rng);
            // For the first 5 ms of every 100 ms, the left channel is NaN and the right an
            // infinity whose sign alternates from frame to frame.
            if (std::fmod(t, 0.1) < 0.005) {
                l = std::numeric_limits<float>::quiet_NaN();
                r = (i % 2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
            }
        } else if (kind == "DC") {
            l = r = 1.0f;
        } else if (kind == "isolated impulses") {
            // One sample of ±1 every 0.05 s, placed 100 frames into each period, with the sign set
            // by the frame's parity.
            if (i % static_cast<std::size_t>(0.05 * rate) == 100) l = r = (i % 2 ? -1.0f : 1.0f);
        } else if (kind == "silence after loud programme") {
            // Noise up to ±4 for the first 0.3 s, then 0.3 s of silence while the limiter
            // releases.
            if (t < 0.3) {
                l = 4.0f * noise(rng);
                r = 4.0f * noise(rng);
            }
        } else if (kind == "Nyquist alternation") {
            // ±1 alternating at the Nyquist rate, with the right channel inverted, so the whole
            // signal is side.
            l = (i % 2) ? 1.0f : -1.0f;
            r = -l;
        }
        s.left[i] = l;
        s.right[i] = r;
    }
    return s;
}

TEST(MasterChainCeiling, NoOutputSampleEverExceedsTheCeilingUnderHostileInput)
{
    const char* kinds[] = {"full-scale square", "programme +24 dB", "NaN and Inf bursts", "DC",
                           "isolated impulses", "silence after loud programme", "Nyquist alternation"};
    struct ControlCase {
        const char* name;
        Settings settings;
    };
    // Three control sets: the defaults; a hot set that adds gain before the ceiling and raises the
    // ceiling to -0.5 dBFS; and a low -3 dBFS ceiling at full maximize.
    const ControlCase controlCases[] = {
        {"defaults", {}},
        {"hot: input +18 dB, output +3 dB, IMPACTAR, maximize 0, character 100, ceiling -0.5",
         {{kInput, 18.0f}, {kOutput, 3.0f}, {kStyle, 2.0f}, {kMaximize, 0.0f}, {kCharacter, 100.0f},
          {kCeiling, -0.5f}, {kWidth, 130.0f}}},
        {"ceiling -3, CONSERVAR, maximize 100", {{kCeiling, -3.0f}, {kStyle, 0.0f}, {kMaximize, 100.0f}}},
    };
    // Every supported rate is crossed with every kind and every control set, and each case gets a
    // fresh chain.
    for (double rate : kSupportedRates)
        for (const char* kind : kinds)
            for (const ControlCase& controls : controlCases) {
                auto chain = preparedChain(rate, controls.settings);
                const CeilingWatch watch = watchCeiling(*chain, hostileInput(kind, rate));
                // The excess must be exactly zero: not even a rounding excess above the glided
                // ceiling is allowed.
                EXPECT_EQ(watch.worstExcess, 0.0) << rateName(rate) << ", " << kind << ", " << controls.name
                                                  << ": first at frame " << watch.worstFrame;
            }
}

// A ceiling set after prepare is reached by the 20 ms glide from the default
// (-1.3 dBFS), and from then on it is the ceiling the user asked for that
// holds, not one a hair above it: a glide that stalls short of a lower target
// would leave the output peaking above it for ever.
TEST(MasterChainCeiling, ACeilingReachedByTheGlideFromTheDefaultHoldsExactly)
{
    for (double rate : kSupportedRates)
        for (float ceilingDb : {-3.0f, -6.0f, -0.1f}) {
            std::ostringstream nameStream;
            nameStream << rateName(rate) << ", ceiling " << ceilingDb << " dBFS";
            const std::string name = nameStream.str();
            // The ceiling control is set, but right after prepare the smoothed ceiling still sits
            // at the default and must glide down to -3 or -6, or up to -0.1.
            auto chain = preparedChain(rate, {{kCeiling, ceilingDb}});
            ASSERT_EQ(chain->smoothed[kCeiling], -1.3f) << name << ": the glide starts at the default";
            const Stereo input = hostileInput("programme +24 dB", rate);
            const Stereo output = run(*chain, input);
            // Exact equality: the glide must land on its target, not merely approach it.
            EXPECT_EQ(chain->smoothed[kCeiling], ceilingDb) << name << ": the glide reaches its target";
            // After 0.3 s (15 time constants) the glide has long arrived.
            const float ceiling = static_cast<float>(std::pow(10.0, ceilingDb / 20.0));
            float peak = 0.0f;
            // Peaks are measured only from 0.3 s on, after the glide.
            for (std::size_t i = static_cast<std::size_t>(0.3 * rate); i < output.frames(); ++i)
                peak = std::max({peak, std::fabs(output.left[i]), std::fabs(output.right[i])});
            EXPECT_LE(peak, ceiling) << name << ": the output peaks at " << db(peak) << " dBFS";
            // The lower bound, 1% under the ceiling, shows that the +24 dB programme really drives
            // the limiter, so the upper bound is not met trivially.
            EXPECT_GT(peak, 0.99f * ceiling) << name << ": the programme drives the limiter to the ceiling";
        }
}

// --------------------------------------------------------- stage behaviour

struct GainCase {
    const char* name;
    Settings settings;
    double frequency;
    double expectedDb;
    double toleranceDb;
};

// Gain of the chain for a sine in both channels, measured after the glides
// and filters have settled.
double chainGainDb(double rate, const Settings& settings, double frequency, const TonalProfile* profile = nullptr)
{
    // The chain starts neutral, so only the given settings shape the response.
    auto chain = preparedChain(rate, neutralSettings());
    apply(*chain, settings);
    // A given profile replaces the active one, with the automatic trim marked done at 0 dB, so no
    // measured trim moves the gain during the run.
    if (profile) {
        chain->activeProfile = *profile;
        chain->autoTrimDb = 0.0f;
        chain->autoTrimDone = true;
    }
    settle(*chain);
    // A low level, about -26 dBFS, for a small-signal measurement.
    const double amplitude = 0.05;
    const Stereo output = run(*chain, sine(rate, 0.6, frequency, amplitude, amplitude));
    // The amplitude is read over whole periods in the last 0.2 s of the 0.6 s sine, on the left
    // channel only, and compared with the input amplitude.
    const std::size_t count = wholePeriods(rate, frequency, 0.2);
    const std::size_t from = output.frames() - count;
    return db(amplitudeAt(output.left, rate, frequency, from, count) / amplitude);
}

TEST(MasterChainStages, TheToneControlsShapeTheResponseAtTheirFrequencies)
{
    // A shelf reads half its gain at its midpoint, so +6 dB of bass gives 3 dB at 140 Hz. Tone
    // also puts 0.4 of its gain on the high shelf, giving 3.15 dB rather than 3 at 1900 Hz.
    const GainCase cases[] = {
        {"flat, 50 Hz", {}, 50, 0.0, 0.02},
        {"flat, 1 kHz", {}, 1000, 0.0, 0.02},
        {"flat, 0.29 fs", {}, 13900, 0.0, 0.05},
        {"bass +6 dB, 20 Hz (shelf plateau)", {{kBass, 6.0f}}, 20, 6.0, 0.15},
        {"bass +6 dB, 140 Hz (shelf midpoint)", {{kBass, 6.0f}}, 140, 3.0, 0.05},
        {"bass -6 dB, 140 Hz", {{kBass, -6.0f}}, 140, -3.0, 0.05},
        {"bass +6 dB, 5 kHz", {{kBass, 6.0f}}, 5000, 0.0, 0.05},
        {"air +6 dB, 6500 Hz (shelf midpoint)", {{kAir, 6.0f}}, 6500, 3.0, 0.05},
        {"air +6 dB, 13.5 kHz", {{kAir, 6.0f}}, 13500, 5.5, 0.4},
        {"air -6 dB, 200 Hz", {{kAir, -6.0f}}, 200, 0.0, 0.05},
        {"tone +3 dB, 1900 Hz (peak, plus 0.4 x on the high shelf)", {{kTone, 3.0f}}, 1900, 3.15, 0.15},
        {"tone -3 dB, 1900 Hz", {{kTone, -3.0f}}, 1900, -3.15, 0.15},
        {"tone +3 dB, 60 Hz", {{kTone, 3.0f}}, 60, 0.0, 0.1},
        {"width 0 keeps a centred signal", {{kWidth, 0.0f}}, 1000, 0.0, 0.02},
        {"input +6 dB", {{kInput, 6.0f}}, 1000, 6.0, 0.02},
        {"output -6 dB", {{kOutput, -6.0f}}, 1000, -6.0, 0.02},
    };
    for (const GainCase& c : cases)
        EXPECT_NEAR(chainGainDb(48000.0, c.settings, c.frequency), c.expectedDb, c.toleranceDb) << c.name;
}

TEST(MasterChainStages, TheProfileCorrectionsActInTheirBands)
{
    struct Case {
        const char* name;
        float amount;
        float corrections[4];
        double frequency, expectedDb, toleranceDb;
    };
    // Corrections scale with the amount: 50 halves -2.5 dB to -1.25 dB. A 2 dB shelf reads 1 dB at
    // its midpoint, and amount 0 leaves every band flat.
    const Case cases[] = {
        {"amount 100: 380 Hz peak -2.5 dB", 100, {0, -2.5f, 0, 0}, 380, -2.5, 0.05},
        {"amount 50: 380 Hz peak -1.25 dB", 50, {0, -2.5f, 0, 0}, 380, -1.25, 0.03},
        {"amount 100: 1900 Hz peak +1 dB", 100, {0, 0, 1.0f, 0}, 1900, 1.0, 0.05},
        {"amount 100: 140 Hz shelf +2 dB, at its midpoint", 100, {2.0f, 0, 0, 0}, 140, 1.0, 0.03},
        {"amount 100: 6500 Hz shelf -2 dB, at its midpoint", 100, {0, 0, 0, -2.0f}, 6500, -1.0, 0.03},
        {"amount 0: flat", 0, {2.0f, -2.5f, 1.0f, -2.0f}, 380, 0.0, 0.02},
    };
    for (const Case& c : cases) {
        TonalProfile profile;
        profile.valid = true;
        profile.integratedLufs = -12.0f;  // equal to the target: no loudness trim at style 1
        for (int i = 0; i < 4; ++i) profile.bandCorrectionDb[i] = c.corrections[i];
        // Amount is the only setting. The profile path of chainGainDb also marks the automatic
        // trim done at 0 dB.
        EXPECT_NEAR(chainGainDb(48000.0, {{kAmount, c.amount}}, c.frequency, &profile), c.expectedDb, c.toleranceDb)
            << c.name;
    }
}

// Low and harsh control: the reduction meters after 0.5 s of a sine.
TEST(MasterChainStages, LowAndHarshControlReduceOnlyWhatDominates)
{
    struct Case {
        const char* name;
        float lowControl, harshControl;
        double frequency;
        double lowDb, harshDb, tolerance;
    };
    // DC at 0.3 with low control at 100 gives 5 x 100 x 0.005 = 2.5 dB, and low control at 50
    // halves it to 1.25. A 60 Hz sine, mostly below 140 Hz, reads a little less (2.15 dB).
    const Case cases[] = {
        {"DC, low 100: all energy is low, 5 x 100 x 0.005", 100, 0, 0, 2.5, 0.0, 0.001},
        {"DC, low 50", 50, 0, 0, 1.25, 0.0, 0.001},
        {"DC, low 0", 0, 0, 0, 0.0, 0.0, 0.0},
        {"60 Hz, low 100: most energy is below 140 Hz", 100, 0, 60, 2.15, 0.0, 0.05},
        {"3 kHz, low 100: no low energy", 100, 0, 3000, 0.0, 0.0, 0.0},
        {"5 kHz, harsh 0", 100, 0, 5000, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        auto chain = preparedChain(48000.0, neutralSettings());
        apply(*chain, {{kLowControl, c.lowControl}, {kHarshControl, c.harshControl}});
        settle(*chain);
        Stereo input = sine(48000.0, 0.5, c.frequency, 0.3, 0.3);
        // Frequency 0 stands for DC: the comma expression replaces both channels with a constant
        // 0.3.
        if (c.frequency == 0) input.left.assign(input.frames(), 0.3f), input.right = input.left;
        run(*chain, input);
        // The meters are read after 0.5 s, by which time the reduction has had time to settle.
        EXPECT_NEAR(chain->meterValue(kLowGr), c.lowDb, c.tolerance) << c.name;
        EXPECT_NEAR(chain->meterValue(kHarshGr), c.harshDb, c.tolerance) << c.name;
    }
    // Harsh energy: a 5 kHz sine lies in the 2.5-8 kHz band; the reduction is
    // positive and within its 3.5 dB range, and it cuts the output there.
    auto harsh = preparedChain(48000.0, neutralSettings());
    // Run separately because only a sine inside the harsh band produces harsh energy for the meter
    // to report.
    apply(*harsh, {{kHarshControl, 100.0f}});
    settle(*harsh);
    run(*harsh, sine(48000.0, 0.5, 5000, 0.3, 0.3));
    EXPECT_GT(harsh->meterValue(kHarshGr), 0.5f);
    EXPECT_LE(harsh->meterValue(kHarshGr), 3.5f);
    // Gains measured at 3.8 kHz and at 60 Hz confirm that each reduction reaches the output and
    // not only the meter, with cuts of more than 0.4 dB and 1.5 dB respectively.
    EXPECT_LT(chainGainDb(48000.0, {{kHarshControl, 100.0f}}, 3800), -0.4);
    EXPECT_LT(chainGainDb(48000.0, {{kLowControl, 100.0f}}, 60), -1.5);
}

// Width and bass mono, measured on the side signal (L - R) / 2.
TEST(MasterChainStages, WidthScalesTheSideAndBassMonoRemovesItsLows)
{
    struct Case {
        const char* name;
        float width, bassMono;
        double frequency;
        double sideGainDb, tolerance;
    };
    // Width 130 scales the side by 1.3 (+2.28 dB) and width 50 by 0.5 (-6.02 dB). Bass mono cuts
    // the side by about 15 dB at 20 Hz and costs about 0.1 dB at 1 kHz.
    const Case cases[] = {
        {"width 100, 1 kHz", 100, 0, 1000, 0.0, 0.02},
        {"width 130, 1 kHz", 130, 0, 1000, db(1.3), 0.02},
        {"width 50, 1 kHz", 50, 0, 1000, db(0.5), 0.02},
        {"bass mono, 1 kHz side passes", 100, 1, 1000, -0.1, 0.05},
        {"bass mono, 20 Hz side removed", 100, 1, 20, -15.0, 2.0},
    };
    const double rate = 48000.0;
    for (const Case& c : cases) {
        auto chain = preparedChain(rate, neutralSettings());
        apply(*chain, {{kWidth, c.width}, {kBassMono, c.bassMono}});
        settle(*chain);
        // The left channel is 0.2 and the right -0.2, so the mid is zero and the side amplitude of
        // 0.2 is the reference for the dB figures.
        const Stereo output = run(*chain, sine(rate, 0.8, c.frequency, 0.2, -0.2));
        std::vector<float> side(output.frames());
        for (std::size_t i = 0; i < side.size(); ++i) side[i] = (output.left[i] - output.right[i]) * 0.5f;
        const std::size_t count = wholePeriods(rate, c.frequency, 0.3);
        EXPECT_NEAR(db(amplitudeAt(side, rate, c.frequency, side.size() - count, count) / 0.2), c.sideGainDb,
                    c.tolerance)
            << c.name;
    }
    auto mono = preparedChain(rate, neutralSettings());
    apply(*mono, {{kWidth, 0.0f}});
    settle(*mono);
    // The channels are unequal (0.2 and -0.1), so only the width stage can make them identical.
    const Stereo output = run(*mono, sine(rate, 0.5, 1300, 0.2, -0.1));
    // After the fade-in from the (stereo) dry signal that follows prepare.
    for (std::size_t i = static_cast<std::size_t>(0.1 * rate); i < output.frames(); ++i)
        ASSERT_EQ(output.left[i], output.right[i]) << "width 0, frame " << i;
}

// An alternation at the Nyquist rate passes the detector's 150 Hz high-pass
// almost whole, so the glue envelope settles near its amplitude: 0.501 is
// 10 dB above the -16 LUFS reference of a chain without profile.
Stereo nyquistAlternation(double rate, double seconds, float amplitude)
{
    Stereo s(static_cast<std::size_t>(rate * seconds));
    // Both channels carry the same samples, so the signal is all mid.
    for (std::size_t i = 0; i < s.frames(); ++i) s.left[i] = s.right[i] = (i % 2 ? -amplitude : amplitude);
    return s;
}

TEST(MasterChainStages, GlueSettlesAtItsRatioAndLimitPerStyle)
{
    struct Case {
        const char* name;
        float glue, style, amplitude;
        double expectedGain, tolerance;
    };
    // At 10 dB over with a ratio of 1.5, the reduction would be (1 - 1/1.5) x 10 = 3.33 dB, above
    // every style's limit. EQUILIBRAR therefore settles at 2.25 dB, CONSERVAR at 1.5 and IMPACTAR
    // at 3. Glue 50 halves 3.33 to about 1.67 dB, under the limit. An amplitude of 0.016 is about
    // 20 dB under the reference and gets no reduction.
    const Case cases[] = {
        {"glue 0", 0, 1, 0.501f, 1.0, 0.0},
        {"EQUILIBRAR, 10 dB over: min((1 - 1/1.5) x 10, 2.25)", 100, 1, 0.501f, std::pow(10.0, -2.25 / 20), 0.002},
        {"CONSERVAR, 10 dB over: limit 1.5 dB", 100, 0, 0.501f, std::pow(10.0, -1.5 / 20), 0.002},
        {"IMPACTAR, 10 dB over: limit 3 dB", 100, 2, 0.501f, std::pow(10.0, -3.0 / 20), 0.002},
        {"EQUILIBRAR, glue 50, 10 dB over: 1.67 dB", 50, 1, 0.501f, std::pow(10.0, -1.65 / 20), 0.004},
        {"EQUILIBRAR, 20 dB under the reference", 100, 1, 0.016f, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        auto chain = preparedChain(48000.0, neutralSettings());
        apply(*chain, {{kGlue, c.glue}, {kStyle, c.style}});
        settle(*chain);
        // One second of the alternation lets the envelope and the gain settle before glueGain is
        // read.
        run(*chain, nyquistAlternation(48000.0, 1.0, c.amplitude));
        EXPECT_NEAR(chain->glueGain, c.expectedGain, c.tolerance) << c.name;
    }
}

TEST(MasterChainStages, PunchSparesTransientsFromTheGlue)
{
    const double rate = 48000.0;
    float peakGain[2] = {0.0f, 0.0f};
    for (int punch = 0; punch < 2; ++punch) {
        auto chain = preparedChain(rate, neutralSettings());
        // The glue and ceiling are the same in both passes; only punch changes.
        apply(*chain, {{kGlue, 100.0f}, {kPunch, punch ? 100.0f : 0.0f}, {kCeiling, -0.5f}});
        Stereo input = nyquistAlternation(rate, 1.0, 0.501f);
        // Thirty ms at an amplitude of 2.0, 12 dB above 0.501.
        input.append(nyquistAlternation(rate, 0.03, 2.0f));  // a sudden onset 12 dB up
        // Blocks of 16 sample glueGain on a fine grid after the onset, which begins at frame
        // `rate`.
        run(*chain, input, 16, [&](const MasterChain& c, std::size_t start, std::uint32_t) {
            if (start >= static_cast<std::size_t>(rate)) peakGain[punch] = std::max(peakGain[punch], c.glueGain);
        });
    }
    // Without punch, the gain stays at its settled 2.25 dB reduction, about 0.772 in linear terms.
    EXPECT_NEAR(peakGain[0], std::pow(10.0, -2.25 / 20), 0.003) << "punch 0 keeps the whole reduction";
    EXPECT_GT(peakGain[1], peakGain[0] + 0.1f) << "punch 100 lets the onset through";
}

// --------------------------------------------------------------- trims

TEST(MasterChainStages, TheLoudnessTrimBringsTheProfileToTheTarget)
{
    struct Case {
        const char* name;
        bool valid;
        float measured, target, style;
        double trimDb;
    };
    // The trim is (style - 1) x 1.5 + target - measured, clamped to -18..+16 dB. From -20 to -12
    // it is 8; CONSERVAR gives 6.5 and IMPACTAR 9.5. From -40 it would be 28, clamped to 16; from
    // +10 to -18 it would be -28, clamped to -18.
    const Case cases[] = {
        {"-20 LUFS to -12", true, -20, -12, 1, 8.0},     {"CONSERVAR: 1.5 dB less", true, -20, -12, 0, 6.5},
        {"IMPACTAR: 1.5 dB more", true, -20, -12, 2, 9.5}, {"-40 LUFS: clamped to +16", true, -40, -12, 1, 16.0},
        {"+4 LUFS to -8", true, 4, -8, 1, -12.0}, {"+10 LUFS to -18", true, 10, -18, 1, -18.0},
        {"no valid profile", false, -20, -12, 1, 0.0},
    };
    for (const Case& c : cases) {
        auto chain = preparedChain(48000.0, neutralSettings());
        apply(*chain, {{kTarget, c.target}, {kStyle, c.style}});
        settle(*chain);
        chain->activeProfile.valid = c.valid;
        chain->activeProfile.integratedLufs = c.measured;
        // Marking the automatic trim done keeps it from being measured during this run, so trimDb
        // reflects the profile alone.
        chain->autoTrimDone = true;
        // A 0.002 sine, about -54 dBFS, is still only 0.0126 after +16 dB, so the output gain
        // shows the trim alone.
        const Stereo output = run(*chain, sine(48000.0, 0.5, 1000, 0.002, 0.002));
        EXPECT_NEAR(chain->trimDb, c.trimDb, 1e-3) << c.name;
        const std::size_t count = wholePeriods(48000.0, 1000, 0.1);
        EXPECT_NEAR(db(amplitudeAt(output.left, 48000.0, 1000, output.frames() - count, count) / 0.002), c.trimDb,
                    0.02)
            << c.name;
    }
}

// Feeds a meter a 997 Hz sine in both channels that measures about `lufs`.
void feedLoudness(LoudnessMeter& meter, double lufs, double seconds, double rate)
{
    const double amplitude = std::pow(10.0, (lufs + 0.0) / 20.0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
        const float x = static_cast<float>(amplitude * std::sin(2.0 * kPi * 997.0 * i / rate));
        // Both channels get the same sample. The meter is pushed directly, without the chain
        // processing any audio.
        meter.push(x, x, 2);
    }
}

void processNothing(MasterChain& chain)
{
    // A call with zero frames: no audio is processed, but the per-call measurements run, as the
    // tests below confirm by framePosition staying at 0.
    const float* inputs[2] = {nullptr, nullptr};
    float* outputs[2] = {nullptr, nullptr};
    chain.process(inputs, outputs, 0, 2);
}

TEST(MasterChainStages, TheAutomaticTrimIsMeasuredOnceAfterSixSeconds)
{
    struct Case {
        const char* name;
        double outputLufs, seconds;
        float style, compare, bypass;
        bool done;
        double autoTrimDb;
    };
    const double rate = 16000.0;
    // The automatic trim is (style - 1) x 1.5 + target - measured, clamped to ±3 dB. At target
    // -12, -13.5 LUFS gives 1.5; -8 gives -4, clamped to -3; IMPACTAR adds 1.5 for a total of 3.
    // It waits for 6 s of programme, a level above -65 LUFS, and both compare and bypass off.
    const Case cases[] = {
        {"-13.5 LUFS, EQUILIBRAR", -13.5, 6.5, 1, 0, 0, true, 1.5},
        {"-8 LUFS: -4 clamped to -3", -8.0, 6.5, 1, 0, 0, true, -3.0},
        {"-13.5 LUFS, IMPACTAR: +1.5 dB style offset", -13.5, 6.5, 2, 0, 0, true, 3.0},
        {"before 6 s", -13.5, 5.5, 1, 0, 0, false, 0.0},
        {"below -65 LUFS", -70.0, 6.5, 1, 0, 0, false, 0.0},
        {"compare on", -13.5, 6.5, 1, 1, 0, false, 0.0},
        {"bypass on", -13.5, 6.5, 1, 0, 1, false, 0.0},
    };
    for (const Case& c : cases) {
        auto chain = preparedChain(rate, {{kTarget, -12.0f}, {kStyle, c.style}, {kCompare, c.compare}, {kBypass, c.bypass}});
        chain->activeProfile.valid = true;
        // A rate of 16 kHz keeps the multi-second feeds short; the output meter is fed directly.
        feedLoudness(chain->outputMeter, c.outputLufs, c.seconds, rate);
        // The meter's own reading is the reference for the formula check, so the sine's exact
        // loudness does not matter there.
        const double measured = chain->outputMeter.measure().integratedLufs;
        processNothing(*chain);
        EXPECT_EQ(chain->framePosition, 0u) << c.name << ": a call of 0 frames only measures";
        EXPECT_EQ(chain->autoTrimDone, c.done) << c.name;
        if (c.done) {
            EXPECT_NEAR(chain->autoTrimDb, std::max(-3.0, std::min(3.0, (c.style - 1) * 1.5 - 12.0 - measured)), 1e-5)
                << c.name;
        }
        EXPECT_NEAR(chain->autoTrimDb, c.autoTrimDb, 0.1) << c.name;
    }
    // Once measured it stays until the owner clears it.
    auto chain = preparedChain(rate, {{kTarget, -12.0f}});
    chain->activeProfile.valid = true;
    feedLoudness(chain->outputMeter, -13.5, 6.5, rate);
    processNothing(*chain);
    // A further 60 s at -20 LUFS pulls the integrated reading down, but a trim that is already
    // done is not measured again.
    feedLoudness(chain->outputMeter, -20.0, 60.0, rate);
    processNothing(*chain);
    EXPECT_NEAR(chain->autoTrimDb, 1.5, 0.1) << "second measurement while done";
    chain->autoTrimDone = false;
    // Once cleared, the next call measures the combined 66.5 s, which now sits below -15 LUFS, so
    // the trim reaches its +3 dB limit.
    processNothing(*chain);
    EXPECT_NEAR(chain->autoTrimDb, 3.0, 0.1) << "measured again after the owner cleared it";
}

// The chain keeps what it read of the meters for as long as their histograms
// stay as they were; an owner's reset of the output meter (as on a change of
// target) still makes the automatic trim wait for six seconds of programme
// again, and then measure the new programme.
TEST(MasterChainStages, AfterTheOwnerResetsTheOutputMeterTheTrimWaitsForSixSecondsAgain)
{
    const double rate = 16000.0;
    auto chain = preparedChain(rate, {{kTarget, -12.0f}});
    chain->activeProfile.valid = true;
    feedLoudness(chain->outputMeter, -13.5, 6.5, rate);
    processNothing(*chain);
    ASSERT_TRUE(chain->autoTrimDone);
    chain->autoTrimDb = 0.0f;
    chain->autoTrimDone = false;
    // The meter's histogram now holds no programme, so the 6 s count starts again from zero.
    chain->outputMeter.reset(rate);
    processNothing(*chain);
    EXPECT_FALSE(chain->autoTrimDone) << "taken right after the reset";
    feedLoudness(chain->outputMeter, -14.5, 5.5, rate);
    processNothing(*chain);
    EXPECT_FALSE(chain->autoTrimDone) << "taken after 5.5 s";
    feedLoudness(chain->outputMeter, -14.5, 1.0, rate);
    processNothing(*chain);
    EXPECT_TRUE(chain->autoTrimDone) << "not taken after 6.5 s";
    // At target -12, -14.5 LUFS gives 2.5 dB.
    EXPECT_NEAR(chain->autoTrimDb, 2.5, 0.1) << "the new programme";
}

// A host keeps calling process with silence while the transport is stopped.
// However long that idle spell, the automatic trim waits for 6 s of programme
// and so comes out as it does without the spell; measured on the first moments
// of the music it would go to its +3 dB limit and make the bounce louder.
TEST(MasterChainStages, TheAutomaticTrimWaitsForSixSecondsOfProgrammeAfterAnIdleSpell)
{
    const double rate = 16000.0;
    // A 7 s programme, measured on its own, gives the loudness that the profile below misstates by
    // 2 dB.
    const Stereo programme = sine(rate, 7.0, 440.0, 0.1, 0.08);
    LoudnessMeter meter;
    meter.reset(rate);
    for (std::size_t i = 0; i < programme.frames(); ++i) meter.push(programme.left[i], programme.right[i], 2);
    const float programmeLufs = meter.measure().integratedLufs;

    struct Outcome {
        double programmeSeconds = 0.0;  // of programme heard when the trim was taken
        float autoTrimDb = 0.0f;
    };
    const auto bounce = [&](double idleSeconds) {
        // The profile claims 2 dB more than the programme has: its trim leaves
        // the output 2 dB under the target, for the automatic trim to make up.
        auto chain = preparedChain(rate, neutralSettings());
        apply(*chain, {{kTarget, -12.0f}});
        chain->activeProfile.valid = true;
        chain->activeProfile.integratedLufs = programmeLufs + 2.0f;
        Stereo input = silence(rate, idleSeconds);
        const std::size_t idleFrames = input.frames();
        input.append(programme);
        Outcome outcome;
        // -1 marks the trim as not yet taken; the first callback that sees autoTrimDone records
        // when it happened.
        outcome.programmeSeconds = -1.0;
        run(*chain, input, 512, [&](const MasterChain& c, std::size_t start, std::uint32_t) {
            if (c.autoTrimDone && outcome.programmeSeconds < 0.0) {
                // Seconds of programme heard by the start of the block after which the trim was
                // first seen done; a negative value would mean it was taken during the silence.
                outcome.programmeSeconds = (static_cast<double>(start) - static_cast<double>(idleFrames)) / rate;
                outcome.autoTrimDb = c.autoTrimDb;
            }
        });
        return outcome;
    };

    const Outcome without = bounce(0.0);
    // Even without an idle spell, the trim must wait past 6 s of programme.
    ASSERT_GT(without.programmeSeconds, 6.0);
    EXPECT_NEAR(without.autoTrimDb, 2.0f, 0.3f) << "no idle spell";
    for (double idle : {2.0, 4.0, 7.0, 12.0}) {
        const Outcome with = bounce(idle);
        const std::string name = "after " + std::to_string(static_cast<int>(idle)) + " s of silence";
        EXPECT_GE(with.programmeSeconds, 6.0) << name << ": taken after this much programme";
        // The upper bound leaves a margin over 6 s for the 512-frame blocks, 32 ms each at 16 kHz.
        EXPECT_LT(with.programmeSeconds, 6.6) << name << ": taken after this much programme";
        EXPECT_NEAR(with.autoTrimDb, without.autoTrimDb, 0.15f) << name;
    }
}

TEST(MasterChainStages, TheCompareGainMatchesTheInputToTheOutputLoudness)
{
    struct Case {
        const char* name;
        bool valid;
        double inputLufs, outputLufs, seconds;
        float compare;
        double gain;
    };
    const double rate = 16000.0;
    // The gain is 10^((output - input) / 20): 8 dB is about 2.51, and a 30 dB difference is
    // clamped to 24 dB, about 15.85. The gain is set only after 3 s, with the input above -65
    // LUFS, a valid profile and compare off; otherwise it stays at 1.
    const Case cases[] = {
        {"8 dB louder output", true, -20, -12, 3.5, 0, std::pow(10.0, 8.0 / 20)},
        {"30 dB louder: clamped to 24 dB", true, -40, -10, 3.5, 0, std::pow(10.0, 24.0 / 20)},
        {"6 dB quieter output", true, -10, -16, 3.5, 0, std::pow(10.0, -6.0 / 20)},
        {"before 3 s", true, -20, -12, 2.5, 0, 1.0},
        {"input below -65 LUFS", true, -70, -12, 3.5, 0, 1.0},
        {"no valid profile", false, -20, -12, 3.5, 0, 1.0},
        {"frozen while compare is on", true, -20, -12, 3.5, 1, 1.0},
    };
    for (const Case& c : cases) {
        auto chain = preparedChain(rate, {{kCompare, c.compare}});
        chain->activeProfile.valid = c.valid;
        feedLoudness(chain->inputMeter, c.inputLufs, c.seconds, rate);
        feedLoudness(chain->outputMeter, c.outputLufs, c.seconds, rate);
        processNothing(*chain);
        // The tolerance is 1% of the expected gain.
        EXPECT_NEAR(chain->compareGain, c.gain, 0.01 * c.gain) << c.name;
    }
}

// After the crossfade, compare plays the delayed input at the compare gain;
// without a valid profile at unity gain.
TEST(MasterChainStages, CompareOnPlaysTheDelayedInputAtTheMatchedLevel)
{
    const double rate = 48000.0;
    for (bool valid : {true, false}) {
        auto chain = preparedChain(rate, {{kCompare, 1.0f}});
        chain->activeProfile.valid = valid;
        chain->activeProfile.integratedLufs = -20.0f;
        chain->autoTrimDone = true;
        // The compare gain is forced to 2.5 to check that the output follows it only when the
        // profile is valid.
        chain->compareGain = 2.5f;
        const Stereo input = busyProgramme(rate, 0.5);
        const Stereo output = run(*chain, input);
        const std::uint32_t latency = latencyOf(*chain);
        const float gain = valid ? 2.5f : 1.0f;
        double worst = 0.0;
        // Checked from 0.25 s on, after the compare crossfade and the glides have settled.
        for (std::size_t i = static_cast<std::size_t>(0.25 * rate); i < output.frames(); ++i) {
            // The expected input is the delayed left sample clamped to ±32, as in bypass.
            const float x = std::max(-32.0f, std::min(input.left[i - latency], 32.0f));
            // The error is scaled by gain x 3.0, so one bound serves both gains.
            worst = std::max(worst, std::fabs(output.left[i] - gain * x) / (gain * 3.0));
        }
        EXPECT_LT(worst, 2e-5) << (valid ? "valid profile" : "no profile");
    }
}

// The bypass and compare fades, the loudness trim and the DC removal each step
// as y + (x - y) factor in double precision, rounded once to the 32-bit field;
// the factors of the bypass fade, the trim and the DC removal are rounded to
// 32-bit first, that of the compare fade is not. (The glue gain glides the
// same way; the frame-by-frame model test covers it.)
TEST(MasterChainGlides, FadesTrimAndDcRemovalStepInDoubleAndRoundOnce)
{
    const double rate = 44100.0;
    // The per-frame glide factor for time constant tau is 1 - exp(-1 / (tau x rate)); at 44.1 kHz
    // and 20 ms it is about 0.00113.
    const auto factor = [rate](double tau) { return 1.0 - std::exp(-1.0 / (tau * rate)); };
    // The 20 ms factor is rounded to float first, as the trim and the DC removal use it.
    const double k = static_cast<float>(factor(0.02));
    auto chain = preparedChain(rate, {{kCompare, 1.0f}, {kTarget, -9.0f}});
    chain->activeProfile.valid = true;
    chain->activeProfile.integratedLufs = -21.0f;
    chain->activeProfile.dcOffset[0] = 0.04f;
    chain->activeProfile.dcOffset[1] = -0.03f;
    chain->autoTrimDone = true;
    settle(*chain);
    // The trim's target is (style - 1) x 1.5 + target - measured, capped at 16; at style 1 that is
    // -9 + 21 = 12 dB.
    const float trimTarget = std::min((chain->smoothed[kStyle] - 1.0f) * 1.5f + -9.0f - -21.0f, 16.0f);
    // Only 0.02 s (882 frames), because every frame is compared.
    const Stereo input = busyProgramme(rate, 0.02);
    // The model's glides start where prepare leaves them: the bypass and compare fades, the trim
    // and both DC offsets all at 0.
    float wet = 0.0f, compare = 0.0f, trim = 0.0f, dc[2] = {0.0f, 0.0f};
    const auto step = [](float y, double x, double f) { return static_cast<float>(y + (x - y) * f); };
    for (std::size_t i = 0; i < input.frames(); ++i) {
        const float* in[2] = {&input.left[i], &input.right[i]};
        float l = 0.0f, r = 0.0f;
        float* out[2] = {&l, &r};
        chain->process(in, out, 1, 2);
        // The bypass fade uses the 5 ms factor rounded to float, and snaps to exactly 1 once
        // within 1e-4 of it.
        wet = step(wet, 1.0, static_cast<float>(factor(0.005)));
        if (std::fabs(wet - 1.0f) <= 1e-4f) wet = 1.0f;
        // The compare fade's 10 ms factor stays in double.
        compare = step(compare, 1.0, factor(0.01));
        trim = step(trim, trimTarget, k);
        dc[0] = step(dc[0], 0.04f, k);
        dc[1] = step(dc[1], -0.03f, k);
        const std::string frame = "frame " + std::to_string(i);
        // Exact equality on every frame: a different rounding order would drift apart in the last
        // bit.
        ASSERT_EQ(chain->wetMix, wet) << "bypass fade, " << frame;
        ASSERT_EQ(chain->compareMix, compare) << "compare fade, " << frame;
        ASSERT_EQ(chain->trimDb, trim) << "loudness trim, " << frame;
        ASSERT_EQ(chain->dcSmoothed[0], dc[0]) << "DC removal L, " << frame;
        ASSERT_EQ(chain->dcSmoothed[1], dc[1]) << "DC removal R, " << frame;
    }
}

// Settled after its owner's writes, a chain processes from its first frame
// at the settings: no glide moves afterwards, whatever the settings, while
// the detectors and the limiter start from rest as after any prepare.
TEST(MasterChainGlides, SettledGlidesStayWhereTheyWerePutFromTheFirstFrame)
{
    struct Case {
        const char* name;
        Settings settings;
        bool validProfile;
        float profileLufs;
        float autoTrimDb;
        float trim, wet, compare;  // where settleGlides puts them
    };
    // The trim is (style - 1) x 1.5 + target - profile + automatic trim, clamped to -18..+16. The
    // cases give: -9 + 21 = 12; -1.5 - 14 + 21 + 1.5 = 7; 1.5 - 8 + 21 + 3 = 17.5, clamped to 16;
    // -1.5 - 18 + 2 - 3 = -20.5, clamped to -18. With bypass and compare on, the default target
    // gives 9, with wet at 0 and compare at 1.
    const Case cases[] = {
        {"EQUILIBRAR turned up", {{kTarget, -9.0f}}, true, -21.0f, 0.0f, 12.0f, 1.0f, 0.0f},
        {"CONSERVAR with an automatic trim", {{kStyle, 0.0f}, {kTarget, -14.0f}}, true, -21.0f, 1.5f, 7.0f, 1.0f, 0.0f},
        {"IMPACTAR at the trim's upper limit", {{kStyle, 2.0f}, {kTarget, -8.0f}, {kInput, 6.0f}}, true, -21.0f, 3.0f,
         16.0f, 1.0f, 0.0f},
        {"CONSERVAR at the trim's lower limit", {{kStyle, 0.0f}, {kTarget, -18.0f}}, true, -2.0f, -3.0f, -18.0f, 1.0f,
         0.0f},
        {"bypass and compare on", {{kBypass, 1.0f}, {kCompare, 1.0f}}, true, -21.0f, 0.0f, 9.0f, 0.0f, 1.0f},
        {"no valid profile", {{kTarget, -9.0f}, {kBass, 4.0f}}, false, -21.0f, 0.0f, 0.0f, 1.0f, 0.0f},
    };
    const double rate = 48000.0;
    const Stereo input = busyProgramme(rate, 0.05);
    for (const Case& c : cases) {
        auto chain = preparedChain(rate, c.settings);
        chain->activeProfile.valid = c.validProfile;
        chain->activeProfile.integratedLufs = c.profileLufs;
        chain->activeProfile.dcOffset[0] = 0.04f;
        chain->activeProfile.dcOffset[1] = -0.03f;
        chain->autoTrimDb = c.autoTrimDb;
        chain->autoTrimDone = true;
        // settleGlides jumps every glide straight to its target, while the detectors, the limiter
        // and the frame count stay at rest.
        chain->settleGlides();
        EXPECT_EQ(chain->trimDb, c.trim) << c.name;
        EXPECT_EQ(chain->wetMix, c.wet) << c.name;
        EXPECT_EQ(chain->compareMix, c.compare) << c.name;
        EXPECT_EQ(chain->dcSmoothed[0], c.validProfile ? 0.04f : 0.0f) << c.name;
        EXPECT_EQ(chain->dcSmoothed[1], c.validProfile ? -0.03f : 0.0f) << c.name;
        EXPECT_EQ(chain->limiterGain, 1.0f) << c.name;
        EXPECT_EQ(chain->glueEnvelope, 0.0f) << c.name;
        EXPECT_EQ(chain->framePosition, 0u) << c.name;
        for (std::size_t i = 0; i < input.frames(); ++i) {
            const float* in[2] = {&input.left[i], &input.right[i]};
            float l = 0.0f, r = 0.0f;
            float* out[2] = {&l, &r};
            chain->process(in, out, 1, 2);
            const std::string frame = std::string(c.name) + ", frame " + std::to_string(i);
            // The smoothed controls must equal the controls bit for bit after every frame, so no
            // control glide moves.
            ASSERT_EQ(std::memcmp(chain->smoothed, chain->controls, sizeof chain->smoothed), 0) << frame;
            ASSERT_EQ(chain->trimDb, c.trim) << frame;
            ASSERT_EQ(chain->wetMix, c.wet) << frame;
            ASSERT_EQ(chain->compareMix, c.compare) << frame;
            ASSERT_EQ(chain->dcSmoothed[0], c.validProfile ? 0.04f : 0.0f) << frame;
            ASSERT_EQ(chain->dcSmoothed[1], c.validProfile ? -0.03f : 0.0f) << frame;
        }
    }
}

TEST(MasterChainStages, MonoListeningSendsTheMeanToBothOutputs)
{
    const double rate = 48000.0;
    auto stereoChain = preparedChain(rate, neutralSettings());
    // The two chains are identical except that this one has mono listening on.
    auto monoChain = preparedChain(rate, neutralSettings());
    apply(*monoChain, {{kMono, 1.0f}});
    // Signal on the left only, so the stereo outputs differ and their mean is a genuine mix.
    const Stereo input = sine(rate, 0.3, 1000, 0.3, 0.0);
    const Stereo processed = run(*stereoChain, input);
    const Stereo mono = run(*monoChain, input);
    for (std::size_t i = 0; i < mono.frames(); ++i) {
        ASSERT_EQ(mono.left[i], mono.right[i]) << "frame " << i;
        // The mean is formed in float as (L + R) x 0.5 and must match exactly.
        ASSERT_EQ(mono.left[i], (processed.left[i] + processed.right[i]) * 0.5f) << "frame " << i;
    }
}

TEST(MasterChainStages, OneInputChannelFeedsBothSidesAndOneOutputCarriesTheirMean)
{
    const double rate = 44100.0;
    const Stereo programme = busyProgramme(rate, 0.3);
    auto twoChannels = preparedChain(rate);
    // The reference is the mono programme copied into both channels of a two-channel run.
    Stereo doubled = programme;
    doubled.right = doubled.left;
    const Stereo expected = run(*twoChannels, doubled);

    auto oneChannel = preparedChain(rate);
    std::vector<float> output(programme.frames());
    for (std::size_t start = 0; start < programme.frames(); start += 256) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(256, programme.frames() - start));
        const float* inputs[1] = {programme.left.data() + start};
        float* outputs[1] = {output.data() + start};
        // A channel count of 1: one input pointer and one output pointer.
        oneChannel->process(inputs, outputs, count, 1);
    }
    for (std::size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ(output[i], (expected.left[i] + expected.right[i]) * 0.5f) << "frame " << i;
}

TEST(MasterChainProcess, MayWriteItsOutputOverItsInput)
{
    const double rate = 48000.0;
    Stereo buffer = busyProgramme(rate, 0.2);
    auto separate = preparedChain(rate);
    const Stereo expected = run(*separate, buffer);
    auto inPlace = preparedChain(rate);
    // The input and output pointers are the same arrays, and the whole buffer goes through in one
    // call.
    float* channels[2] = {buffer.left.data(), buffer.right.data()};
    inPlace->process(channels, channels, static_cast<std::uint32_t>(buffer.frames()), 2);
    EXPECT_EQ(buffer.left, expected.left);
    EXPECT_EQ(buffer.right, expected.right);
}

// ------------------------------------------------------------------ meters

TEST(MasterChainMeters, ReportPeaksReductionsAndCorrelation)
{
    auto chain = preparedChain(48000.0);
    // On silence, the input peak reads its -90 dB floor and the correlation reads 0, as do
    // loudness, progress and reduction; an index beyond the meters also reads 0.
    run(*chain, silence(48000.0, 0.1));
    EXPECT_NEAR(chain->meterValue(kInPeak), -90.0f, 1e-4f) << "silence";
    EXPECT_EQ(chain->meterValue(kCorrelation), 0.0f) << "silence";
    EXPECT_EQ(chain->meterValue(kInLufs), 0.0f);
    EXPECT_EQ(chain->meterValue(kProgress), 0.0f);
    EXPECT_EQ(chain->meterValue(kReduction), 0.0f) << "silence";
    EXPECT_EQ(chain->meterValue(1000), 0.0f);

    Stereo loud = silence(48000.0, 0.1);
    loud.left[10] = 40.0f;
    loud.right[11] = std::numeric_limits<float>::quiet_NaN();
    // One block covers the whole buffer, so the block maxima include both hostile samples.
    run(*chain, loud, static_cast<std::uint32_t>(loud.frames()));
    EXPECT_EQ(chain->blockInputPeak, 32.0f) << "+40 is processed as +32";
    // 20 log10 32 = 30.10 dB.
    EXPECT_NEAR(chain->meterValue(kInPeak), 30.1f, 0.01f);
    EXPECT_GT(chain->meterValue(kReduction), 20.0f) << "the limiter took 32 to the ceiling";
    // The output peak lands just under the default -1.3 dBFS ceiling.
    EXPECT_LE(chain->meterValue(kOutPeak), -1.3f);
    EXPECT_GT(chain->meterValue(kOutPeak), -1.4f);
    EXPECT_GT(chain->meterValue(kClipGr), 0.0f);

    auto correlated = preparedChain(48000.0);
    run(*correlated, sine(48000.0, 0.5, 300, 0.2, 0.2));
    EXPECT_NEAR(correlated->meterValue(kCorrelation), 1.0f, 1e-3f) << "identical channels";
    auto opposed = preparedChain(48000.0, neutralSettings());
    run(*opposed, sine(48000.0, 0.5, 300, 0.2, -0.2));
    EXPECT_NEAR(opposed->meterValue(kCorrelation), -1.0f, 1e-3f) << "opposed channels";
}

// ---------------------------------------------------------------- denormals

bool anySubnormal(const double* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (std::fpclassify(values[i]) == FP_SUBNORMAL) return true;
    return false;
}

TEST(MasterChainProcess, LeavesNoSubnormalStateAfterProgrammeFadesToSilence)
{
    // 0.5 s of programme is followed by 30 s of silence, long enough for every state to decay.
    auto chain = preparedChain(44100.0, {{kCharacter, 50.0f}});
    Stereo input = busyProgramme(44100.0, 0.5);
    input.append(silence(44100.0, 30.0));
    run(*chain, input);
    EXPECT_FALSE(anySubnormal(chain->lowSplit, 2));
    EXPECT_FALSE(anySubnormal(chain->harshTopSplit, 2));
    EXPECT_FALSE(anySubnormal(chain->harshBottomSplit, 2));
    EXPECT_FALSE(anySubnormal(&chain->sideLow, 1));
    EXPECT_FALSE(anySubnormal(chain->punchHighPass, 2));
    // Each accumulator must end as zero or as a normal number, never as a subnormal.
    const double energies[6] = {chain->fullEnergy, chain->lowEnergy, chain->harshEnergy,
                                chain->outputLR,   chain->outputLL,  chain->outputRR};
    EXPECT_FALSE(anySubnormal(energies, 6));
    EXPECT_FALSE(anySubnormal(&chain->clipStage.upHistory[0][0], sizeof chain->clipStage.upHistory / sizeof(double)));
    EXPECT_FALSE(anySubnormal(&chain->clipStage.downHistory[0][0], sizeof chain->clipStage.downHistory / sizeof(double)));
    EXPECT_NE(std::fpclassify(chain->glueEnvelope), FP_SUBNORMAL);
    EXPECT_NE(std::fpclassify(chain->glueGain), FP_SUBNORMAL);
    EXPECT_NE(std::fpclassify(chain->dcSmoothed[0]), FP_SUBNORMAL);
}

#ifdef VELMORA_HAS_MXCSR
TEST(DenormalGuard, FlushesWhileInScopeAndRestoresTheCallersMode)
{
    // volatile forces the product to be computed at run time under the live MXCSR mode. 1e-30 x
    // 1e-10 = 1e-40, which is below the smallest normal float (about 1.18e-38).
    volatile float tiny = 1e-30f;
    volatile float scale = 1e-10f;
    // Only the control bits: the low six are sticky exception flags that any
    // arithmetic may raise.
    const auto controlBits = [] { return _mm_getcsr() & ~0x3Fu; };
    const unsigned before = controlBits();
    {
        const DenormalGuard guard;
        EXPECT_EQ(tiny * scale, 0.0f);
        // 0x8040 covers the flush-to-zero bit (bit 15) and the denormals-are-zero bit (bit 6) of
        // MXCSR; both must be set inside the guard.
        EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    }
    // Leaving the scope must restore the caller's control bits exactly.
    EXPECT_EQ(controlBits(), before);
    EXPECT_NE(tiny * scale, 0.0f) << "the default mode keeps subnormals";

    auto chain = preparedChain(48000.0);
    run(*chain, silence(48000.0, 0.01));
    // process must leave the caller's floating-point mode as it found it.
    EXPECT_EQ(controlBits(), before) << "process restores the mode";
}
#endif

}  // namespace
