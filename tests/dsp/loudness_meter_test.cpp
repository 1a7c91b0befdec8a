#include "dsp/loudness_meter.h"

#include "dsp/four_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The meter is about 24 kB; keep instances off the test's stack.
std::unique_ptr<LoudnessMeter> freshMeter(double rate)
{
    auto meter = std::make_unique<LoudnessMeter>();
    meter->reset(rate);
    return meter;
}

struct Tone {
    double frequency;   // Hz
    double amplitudeL;  // linear peak of the left channel
    double amplitudeR;  // linear peak of the right channel
    double seconds;
};

// Pushes consecutive tones with a continuous phase.
void pushTones(LoudnessMeter& meter, double rate, const std::vector<Tone>& tones, std::uint32_t channels = 2)
{
    std::uint64_t n = 0;
    for (const Tone& t : tones) {
        const auto frames = static_cast<std::uint64_t>(std::llround(t.seconds * rate));
        for (std::uint64_t i = 0; i < frames; ++i, ++n) {
            const double s = std::sin(2.0 * kPi * t.frequency * static_cast<double>(n) / rate);
            meter.push(static_cast<float>(t.amplitudeL * s), static_cast<float>(t.amplitudeR * s), channels);
        }
    }
}

double dbfs(double db) { return std::pow(10.0, db / 20.0); }

// Field by field, exactly (a memcmp would also compare padding).
void expectIdentical(const LoudnessStats& a, const LoudnessStats& b, const char* what)
{
    EXPECT_EQ(a.integratedLufs, b.integratedLufs) << what;
    EXPECT_EQ(a.samplePeakDb, b.samplePeakDb) << what;
    EXPECT_EQ(a.crestDb, b.crestDb) << what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.bandEnergy[i], b.bandEnergy[i]) << what << ", band " << i;
    EXPECT_EQ(a.dcOffset[0], b.dcOffset[0]) << what;
    EXPECT_EQ(a.dcOffset[1], b.dcOffset[1]) << what;
    EXPECT_EQ(a.stereoCorrelation, b.stereoCorrelation) << what;
    EXPECT_EQ(a.frameCount, b.frameCount) << what;
    EXPECT_EQ(a.nearFullScaleCount, b.nearFullScaleCount) << what;
}

TEST(LoudnessMeter, KWeightingAt48kHzEqualsThePublishedCoefficientTable)
{
    auto meter = freshMeter(48000.0);
    for (int c = 0; c < 2; ++c) {
        const Biquad& shelf = meter->weighting[c].preFilter;
        EXPECT_NEAR(shelf.b0, 1.53512485958697, 1e-10);
        EXPECT_NEAR(shelf.b1, -2.69169618940638, 1e-10);
        EXPECT_NEAR(shelf.b2, 1.19839281085285, 1e-10);
        EXPECT_NEAR(shelf.a1, -1.69065929318241, 1e-10);
        EXPECT_NEAR(shelf.a2, 0.73248077421585, 1e-10);
        const Biquad& highPass = meter->weighting[c].highPass;
        EXPECT_EQ(highPass.b0, 1.0);
        EXPECT_EQ(highPass.b1, -2.0);
        EXPECT_EQ(highPass.b2, 1.0);
        EXPECT_NEAR(highPass.a1, -1.99004745483398, 1e-10);
        EXPECT_NEAR(highPass.a2, 0.99007225036621, 1e-10);
    }
}

TEST(LoudnessMeter, FullScale997HzSineReadsZeroLufsAndOnOneChannelMinus3Point01)
{
    struct Case {
        const char* name;
        double left, right;
        double lufs, correlation;
    } cases[] = {
        {"both channels", 1.0, 1.0, 0.00, 1.0},
        {"left only", 1.0, 0.0, -3.01, 0.0},
    };
    for (const Case& c : cases) {
        auto meter = freshMeter(48000.0);
        pushTones(*meter, 48000.0, {{997.0, c.left, c.right, 5.0}});
        const LoudnessStats s = meter->measure();
        EXPECT_NEAR(s.integratedLufs, c.lufs, 0.01) << c.name;
        EXPECT_NEAR(s.stereoCorrelation, c.correlation, 1e-9) << c.name;
        EXPECT_NEAR(s.samplePeakDb, 0.0, 0.001) << c.name;
    }
}

TEST(LoudnessMeter, SubBlockLengthIsATenthOfASecondAndTheRateIsClampedToTheSupportedRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        double expectedRate;
        std::uint64_t subBlock;
    } cases[] = {
        {16000.0, 16000.0, 1600},   {44100.0, 44100.0, 4410},   {48000.0, 48000.0, 4800},
        {192000.0, 192000.0, 19200}, {22050.5, 22050.5, 2205},   // 2205.05 rounds to 2205
        {0.0, 16000.0, 1600},        {-44100.0, 16000.0, 1600},  {8000.0, 16000.0, 1600},
        {384000.0, 192000.0, 19200}, {inf, 192000.0, 19200},     {-inf, 16000.0, 1600},
        {std::nan(""), 48000.0, 4800},
    };
    for (const Case& c : cases) {
        auto meter = freshMeter(c.rate);
        EXPECT_EQ(meter->sampleRate, c.expectedRate) << "rate " << c.rate;
        EXPECT_EQ(meter->subBlockLength, c.subBlock) << "rate " << c.rate;
        // An invalid rate must still give a working meter.
        pushTones(*meter, meter->sampleRate, {{997.0, 1.0, 1.0, 1.0}});
        EXPECT_NEAR(meter->measure().integratedLufs, 0.0, 0.05) << "rate " << c.rate;
    }
}

TEST(LoudnessMeter, AbsoluteGateAndHistogramBinsOfABlock)
{
    struct Case {
        double loudness;
        int bin;
    } cases[] = {
        {-70.0, 200},                            // exactly -70 passes
        {std::nextafter(-70.0, -100.0), -1},     // anything below is dropped
        {-90.0, -1},
        {-69.95, 200},                           // same 0.1 LU bin as -70
        {-20.0, 700},
        {-0.05, 899},
        {9.99, 1000 - 1},
        {10.0, 1000},
        {60.0, 1000},                            // everything from +10 up shares the top bin
        {std::nan(""), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoudnessMeter::histogramBin(c.loudness), c.bin) << "loudness " << c.loudness;
}

TEST(LoudnessMeter, RelativeGateWorksOnWholeBins)
{
    // Ten blocks at -20 LUFS plus one quieter block. The gate lands near -30.37.
    // A block at -30.32 is above the gate but its bin (lower edge -30.4) is not,
    // so it takes no part; a block at -30.25 sits in a bin whose edge (-30.3)
    // clears the gate, so it does.
    auto energyOf = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); };
    struct Case {
        double quietBlock;
        bool included;
    } cases[] = {{-30.32, false}, {-30.25, true}};
    for (const Case& c : cases) {
        auto meter = freshMeter(48000.0);
        const int loudBin = LoudnessMeter::histogramBin(-20.0);
        const int quietBin = LoudnessMeter::histogramBin(c.quietBlock);
        meter->histogramEnergy[loudBin] = 10.0 * energyOf(-20.0);
        meter->histogramCount[loudBin] = 10;
        meter->histogramEnergy[quietBin] += energyOf(c.quietBlock);
        meter->histogramCount[quietBin] += 1;

        const double gate = 10.0 * std::log10((10.0 * energyOf(-20.0) + energyOf(c.quietBlock)) / 11.0) - 0.691 - 10.0;
        ASSERT_GT(c.quietBlock, gate) << "the quiet block must lie above the gate for this case to mean anything";
        ASSERT_LT(-90.0 + 0.1 * quietBin, gate + 0.1);

        const double expected = c.included
                                    ? 10.0 * std::log10((10.0 * energyOf(-20.0) + energyOf(c.quietBlock)) / 11.0) - 0.691
                                    : -20.0;
        EXPECT_NEAR(meter->measure().integratedLufs, expected, 1e-4) << "quiet block " << c.quietBlock;
    }
}

TEST(LoudnessMeter, TooLittleAudioOrDigitalSilenceMeasuresMinus90)
{
    struct Case {
        const char* name;
        double amplitude;
        double seconds;
        float lufs;
    } cases[] = {
        {"399 ms of full scale", 1.0, 0.399, -90.0f},
        {"10 s of silence", 0.0, 10.0, -90.0f},
        {"400 ms closes the first block", 1.0, 0.4, 0.0f},
    };
    for (const Case& c : cases) {
        auto meter = freshMeter(48000.0);
        pushTones(*meter, 48000.0, {{997.0, c.amplitude, c.amplitude, c.seconds}});
        EXPECT_NEAR(meter->measure().integratedLufs, c.lufs, 0.02) << c.name;
    }
}

TEST(LoudnessMeter, BlocksLouderThanPlus10LufsKeepTheirExactEnergy)
{
    // At +15 LUFS the gate (+5) lies below the top bin's edge; at +25 it lies
    // above it, and the top bin must still count rather than gate out everything.
    for (double lufs : {15.0, 25.0}) {
        auto meter = freshMeter(48000.0);
        pushTones(*meter, 48000.0, {{997.0, dbfs(lufs), dbfs(lufs), 1.0}});
        EXPECT_EQ(meter->histogramCount[1000], 7u) << lufs;  // ten sub-blocks close seven 400 ms blocks
        EXPECT_NEAR(meter->measure().integratedLufs, lufs, 0.02) << lufs;
    }
}

TEST(LoudnessMeter, ResetMeterThatHeardNothingMeasuresTheEmptyRecord)
{
    auto meter = freshMeter(44100.0);
    const LoudnessStats s = meter->measure();
    EXPECT_EQ(s.integratedLufs, -90.0f);
    EXPECT_NEAR(s.samplePeakDb, -90.0f, 0.001);
    EXPECT_EQ(s.crestDb, 0.0f);
    for (double e : s.bandEnergy) EXPECT_EQ(e, 0.0);
    EXPECT_EQ(s.dcOffset[0], 0.0);
    EXPECT_EQ(s.dcOffset[1], 0.0);
    EXPECT_EQ(s.stereoCorrelation, 0.0);
    EXPECT_EQ(s.frameCount, 0u);

    const LoudnessStats record;  // the value a record holds before any measurement
    EXPECT_EQ(record.integratedLufs, -90.0f);
    EXPECT_EQ(record.samplePeakDb, -90.0f);
    EXPECT_EQ(record.stereoCorrelation, 1.0);
}

TEST(LoudnessMeter, NonFiniteSamplesCountAsSilenceAndNearFullScaleStartsAtExactly0Point999)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float justBelow = std::nextafter(0.999f, 0.0f);
    auto meter = freshMeter(48000.0);
    meter->push(nan, inf, 2);
    meter->push(-inf, 0.999f, 2);      // right counts
    meter->push(-0.999f, justBelow, 2);  // left counts, right does not
    meter->push(1.0f, -nan, 2);        // left counts
    const LoudnessStats s = meter->measure();
    EXPECT_EQ(s.frameCount, 4u);
    EXPECT_EQ(s.nearFullScaleCount, 3u);
    EXPECT_NEAR(s.samplePeakDb, 0.0f, 1e-6);  // the infinities did not become the peak
    EXPECT_NEAR(s.dcOffset[0], (-0.999 + 1.0) / 4.0, 1e-7);
    for (double e : s.bandEnergy) EXPECT_TRUE(std::isfinite(e));
    EXPECT_TRUE(std::isfinite(s.stereoCorrelation));
    EXPECT_TRUE(std::isfinite(s.crestDb));

    // A stream full of NaN measures exactly like silence of the same length.
    auto nanMeter = freshMeter(48000.0);
    auto silentMeter = freshMeter(48000.0);
    for (int i = 0; i < 48000; ++i) {
        nanMeter->push(nan, nan, 2);
        silentMeter->push(0.0f, 0.0f, 2);
    }
    const LoudnessStats a = nanMeter->measure();
    const LoudnessStats b = silentMeter->measure();
    EXPECT_EQ(a.integratedLufs, b.integratedLufs);
    EXPECT_EQ(a.samplePeakDb, b.samplePeakDb);
    EXPECT_EQ(a.nearFullScaleCount, 0u);
    EXPECT_EQ(a.frameCount, b.frameCount);
}

TEST(LoudnessMeter, ChannelCountOneMeasuresTheLeftAloneButStillCorrelatesWithTheRight)
{
    auto mono = freshMeter(48000.0);
    auto leftOnly = freshMeter(48000.0);
    const double rate = 48000.0;
    for (int n = 0; n < 96000; ++n) {
        const float s = static_cast<float>(0.5 * std::sin(2.0 * kPi * 997.0 * n / rate) + 0.01);
        mono->push(s, 0.9f, 1);          // the right value is not audio here
        leftOnly->push(s, 0.0f, 2);
    }
    const LoudnessStats m = mono->measure();
    const LoudnessStats l = leftOnly->measure();
    EXPECT_EQ(m.integratedLufs, l.integratedLufs);  // K-weighted energy of the left only, either way
    EXPECT_NEAR(m.samplePeakDb, 20.0 * std::log10(0.51), 0.01);  // 0.9 on the right is not the peak
    EXPECT_NEAR(m.crestDb, l.crestDb - 3.0103f, 0.01);  // RMS divides by 1 x frames, not 2 x frames
    EXPECT_NEAR(m.dcOffset[0], 0.01, 1e-4);
    EXPECT_EQ(m.dcOffset[1], 0.0);
    for (int b = 0; b < 4; ++b) EXPECT_NEAR(m.bandEnergy[b], 2.0 * l.bandEnergy[b], 1e-12) << "band " << b;
    EXPECT_NEAR(m.stereoCorrelation, 0.01 / std::sqrt(0.125 + 0.0001), 1e-3);  // right still enters sumLR, sumRR
}

TEST(LoudnessMeter, BandEnergiesSplitAt150And600And4000Hz)
{
    struct Case {
        double frequency;
        int band;
    } cases[] = {{50.0, 0}, {300.0, 1}, {1500.0, 2}, {12000.0, 3}};
    for (const Case& c : cases) {
        auto meter = freshMeter(48000.0);
        pushTones(*meter, 48000.0, {{c.frequency, 0.5, 0.5, 2.0}});
        const LoudnessStats s = meter->measure();
        int loudest = 0;
        for (int b = 1; b < 4; ++b)
            if (s.bandEnergy[b] > s.bandEnergy[loudest]) loudest = b;
        EXPECT_EQ(loudest, c.band) << c.frequency << " Hz";
    }
}

TEST(LoudnessMeter, MeasureChangesNothingAndIntegrationContinuesAfterIt)
{
    auto measured = freshMeter(48000.0);
    auto untouched = freshMeter(48000.0);
    pushTones(*measured, 48000.0, {{440.0, 0.3, 0.2, 1.3}});
    pushTones(*untouched, 48000.0, {{440.0, 0.3, 0.2, 1.3}});
    const LoudnessStats first = measured->measure();
    const LoudnessStats second = measured->measure();
    expectIdentical(first, second, "measured twice");

    pushTones(*measured, 48000.0, {{1000.0, 0.7, 0.7, 1.0}});
    pushTones(*untouched, 48000.0, {{1000.0, 0.7, 0.7, 1.0}});
    const LoudnessStats a = measured->measure();
    const LoudnessStats b = untouched->measure();
    expectIdentical(a, b, "measured in between versus not");
}

// EBU Tech 3341-style conformance signals: 1 kHz stereo sines in sequences.
// "published" is the value the signal must read (+-0.1 LU); "previous" is the
// exact value this meter gave when the test was written, to catch drift.
TEST(LoudnessMeter, ConformanceSignalsReadTheirPublishedLoudness)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> sequence;  // (dBFS per channel, seconds)
        double published;
        double previous44k, previous48k;
    } cases[] = {
        {"1 kHz at -23 dBFS", {{-23.0, 20.0}}, -23.0, -22.9905, -22.9933},
        {"1 kHz at -33 dBFS", {{-33.0, 20.0}}, -33.0, -32.9905, -32.9933},
        {"-36/-23/-36 dBFS for 10/60/10 s", {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}}, -23.0, -23.0111, -23.0139},
        {"-72/-36/-23/-36/-72 dBFS for 10/10/20/10/10 s",
         {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 20.0}, {-36.0, 10.0}, {-72.0, 10.0}}, -23.0, -23.0519, -23.0547},
    };
    for (double rate : {44100.0, 48000.0}) {
        for (const Case& c : cases) {
            std::vector<Tone> tones;
            for (auto [level, seconds] : c.sequence) tones.push_back({1000.0, dbfs(level), dbfs(level), seconds});
            auto meter = freshMeter(rate);
            pushTones(*meter, rate, tones);
            const float lufs = meter->measure().integratedLufs;
            EXPECT_NEAR(lufs, c.published, 0.1) << c.name << " at " << rate;
            EXPECT_NEAR(lufs, rate == 44100.0 ? c.previous44k : c.previous48k, 0.001) << c.name << " at " << rate;
        }
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Every sum, filter state, histogram bin and counter of two meters, exactly.
void expectSameState(const LoudnessMeter& one, const LoudnessMeter& other, const std::string& what)
{
    const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(same(one.weighting[ch].preFilter, other.weighting[ch].preFilter)) << what;
        EXPECT_TRUE(same(one.weighting[ch].highPass, other.weighting[ch].highPass)) << what;
    }
    EXPECT_TRUE(same(one.subBlockEnergy, other.subBlockEnergy)) << what;
    EXPECT_TRUE(same(one.subBlockSum, other.subBlockSum)) << what;
    EXPECT_EQ(one.subBlockFill, other.subBlockFill) << what;
    EXPECT_EQ(one.subBlocksDone, other.subBlocksDone) << what;
    EXPECT_EQ(one.ringIndex, other.ringIndex) << what;
    EXPECT_TRUE(same(one.histogramEnergy, other.histogramEnergy)) << what;
    EXPECT_TRUE(same(one.histogramCount, other.histogramCount)) << what;
    EXPECT_TRUE(same(one.sumSquares, other.sumSquares)) << what;
    EXPECT_TRUE(same(one.peak, other.peak)) << what;
    EXPECT_TRUE(same(one.dcSum, other.dcSum)) << what;
    EXPECT_TRUE(same(one.bandSum, other.bandSum)) << what;
    EXPECT_TRUE(same(one.bandState, other.bandState)) << what;
    EXPECT_TRUE(same(one.sumLR, other.sumLR) && same(one.sumLL, other.sumLL) && same(one.sumRR, other.sumRR))
        << what;
    EXPECT_EQ(one.frameCount, other.frameCount) << what;
    EXPECT_EQ(one.nearFullScaleCount, other.nearFullScaleCount) << what;
    EXPECT_EQ(one.channelCount, other.channelCount) << what;
}

// The block form of push must leave exactly the state that frame-by-frame
// pushes leave: every sum, filter state, histogram bin and counter.
TEST(LoudnessMeter, PushingABlockOfFramesEqualsPushingThemOneByOneBitForBit)
{
    struct Case {
        const char* name;
        double rate;
        std::uint32_t channels;
        std::vector<std::size_t> blocks;  // sizes of the successive block pushes
    };
    const Case cases[] = {
        {"stereo at 44.1 kHz in uneven blocks across sub-block ends", 44100.0, 2, {1, 4409, 4411, 3, 20000, 7777}},
        {"stereo at 16 kHz in one block", 16000.0, 2, {40000}},
        {"one channel at 48 kHz", 48000.0, 1, {5000, 19000}},
    };
    for (const Case& c : cases) {
        std::size_t total = 0;
        for (std::size_t b : c.blocks) total += b;
        std::vector<float> x(2 * total);
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < total; ++i) {
            const double t = static_cast<double>(i) / c.rate;
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.3;
            const double level = std::fmod(t, 0.7) < 0.1 ? 1.2 : (std::fmod(t, 2.0) < 0.5 ? 1e-4 : 0.5);
            x[2 * i] = static_cast<float>(level * (std::sin(2 * 3.14159265358979 * 70 * t) + noise));
            x[2 * i + 1] = static_cast<float>(level * (0.7 * std::sin(2 * 3.14159265358979 * 3000 * t) - noise));
            if (i % 9000 == 5) x[2 * i] = std::numeric_limits<float>::quiet_NaN();
            if (i % 9000 == 6) x[2 * i + 1] = -std::numeric_limits<float>::infinity();
            if (i % 9000 == 7) x[2 * i + 1] = 0.999f;
        }
        auto one = std::make_unique<LoudnessMeter>();
        auto block = std::make_unique<LoudnessMeter>();
        one->reset(c.rate);
        block->reset(c.rate);
        for (std::size_t i = 0; i < total; ++i) one->push(x[2 * i], x[2 * i + 1], c.channels);
        std::size_t start = 0;
        for (std::size_t b : c.blocks) {
            block->push(x.data() + 2 * start, b, c.channels);
            start += b;
        }
        expectSameState(*one, *block, c.name);
        const LoudnessStats a = one->measure(), b = block->measure();
        EXPECT_EQ(a.integratedLufs, b.integratedLufs) << c.name;
        EXPECT_EQ(a.nearFullScaleCount, b.nearFullScaleCount) << c.name;
        EXPECT_EQ(a.frameCount, b.frameCount) << c.name;
        EXPECT_GT(a.integratedLufs, -30.0f) << c.name;
    }
}

// The chain feeds its input and output meters in one pass: each meter must
// end up exactly as if it had been fed alone, frame by frame, whatever their
// rates and wherever their sub-blocks close, silence (and its flushed filter
// states) and samples that are not finite included.
TEST(LoudnessMeter, TwoMetersFedTogetherHoldWhatEachHoldsFedAlone)
{
    struct Case {
        const char* name;
        double firstRate, secondRate;
        std::size_t firstAlone;            // frames the first meter hears before the shared pushes
        std::vector<std::size_t> runs;     // sizes of the successive shared pushes, repeated to the end
    };
    const Case cases[] = {
        {"same rate in step, 64-frame runs", 48000.0, 48000.0, 0, {64}},
        {"same rate, sub-blocks closing at different frames", 44100.0, 44100.0, 1234, {64, 17, 64}},
        {"different rates in uneven runs", 16000.0, 96000.0, 5, {1, 7, 4000, 333}},
    };
    constexpr std::size_t kFrames = 70000;
    std::vector<bool> kernels = {false};
    if (fourLanesAvailable()) kernels.push_back(true);
    for (const bool wide : kernels)
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + (wide ? ", four lanes" : ", two lanes");
            // Programme, then silence long enough for the filter states to decay to the flush.
            std::vector<float> x(2 * (c.firstAlone + kFrames)), y(2 * kFrames);
            std::uint32_t state = 777;
            for (std::size_t i = 0; i < x.size() / 2; ++i) {
                state = state * 1664525u + 1013904223u;
                const double noise = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
                const double level = i < 10000 ? (i % 6000 < 500 ? 1.1 : 0.4) : 0.0;
                x[2 * i] = static_cast<float>(level * std::sin(0.05 * static_cast<double>(i)) + 0.1 * level * noise);
                x[2 * i + 1] = static_cast<float>(level * noise);
                if (i < kFrames) {
                    y[2 * i] = static_cast<float>(0.8 * level * noise);
                    y[2 * i + 1] = static_cast<float>(level * std::cos(0.3 * static_cast<double>(i)));
                }
            }
            x[2 * 3001] = std::numeric_limits<float>::quiet_NaN();
            x[2 * 3002 + 1] = 0.999f;
            y[2 * 4001 + 1] = std::numeric_limits<float>::infinity();
            y[2 * 4002] = -1.0f;

            auto aloneFirst = freshMeter(c.firstRate), aloneSecond = freshMeter(c.secondRate);
            auto first = freshMeter(c.firstRate), second = freshMeter(c.secondRate);
            for (std::size_t i = 0; i < c.firstAlone + kFrames; ++i) aloneFirst->push(x[2 * i], x[2 * i + 1], 2);
            for (std::size_t i = 0; i < kFrames; ++i) aloneSecond->push(y[2 * i], y[2 * i + 1], 2);
            first->push(x.data(), c.firstAlone, 2);
            const float* firstFrames = x.data() + 2 * c.firstAlone;
            for (std::size_t done = 0, r = 0; done < kFrames; ++r) {
                const std::size_t count = std::min(c.runs[r % c.runs.size()], kFrames - done);
                LoudnessMeter::pushBoth(*first, firstFrames + 2 * done, *second, y.data() + 2 * done, count, wide);
                done += count;
            }
            expectSameState(*aloneFirst, *first, what + ", first meter");
            expectSameState(*aloneSecond, *second, what + ", second meter");
            // The silence took the filter states down to where the flush works on them.
            EXPECT_LT(std::fabs(first->weighting[0].highPass.s1), 1e-23) << what;
            EXPECT_LT(std::fabs(first->weighting[1].preFilter.s2), 1e-23) << what;
            expectIdentical(aloneFirst->measure(), first->measure(), what.c_str());
            expectIdentical(aloneSecond->measure(), second->measure(), what.c_str());
        }
}

}  // namespace
}  // namespace velmora
