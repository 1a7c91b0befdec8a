// The whole-mix analysis and the buffer measurement: segments, spread,
// balance, progress and cancellation.
#include "jobs/source_analysis.h"

#include "jobs/jobs_test_support.h"
#include "jobs/mix_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A stereo buffer of `seconds` of a sine at `amplitude`, with per-second
// amplitudes when `steps` is given (one entry per 3 s segment).
ensemble::Audio sine(double seconds, float amplitude, int rate = 48000, const std::vector<float>& steps = {})
{
    ensemble::Audio audio;
    audio.sampleRate = rate;
    // The frame count is rounded rather than truncated, so 3.5 s at 48000 Hz gives exactly 168000
    // frames. Each frame takes two interleaved samples, left then right.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    audio.samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float a = amplitude;
        // Each step covers 3 * rate frames, and the index is clamped to the last entry. At 16000
        // Hz, frame 48000 is the first one to take steps[1], and frames past the list keep the
        // final amplitude.
        if (!steps.empty()) a = steps[std::min(steps.size() - 1, i / (3 * static_cast<std::size_t>(rate)))];
        // A 997 Hz sine with the same value written to both channels, so every buffer from this
        // helper is mono content in stereo form.
        const float x = a * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 997.0 * i / rate));
        audio.samples[2 * i] = x;
        audio.samples[2 * i + 1] = x;
    }
    return audio;
}

using test::failureOf;

// Progress starts at -1, so a test can tell whether a measurement wrote any progress at all.
struct Flags {
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{-1.0f};
};

TEST(SourceAnalysis, CountsSegmentsOfThreeSecondsAndTheShortLastOne)
{
    struct Case {
        const char* name;
        double seconds;
        float amplitude;
        int audible;
    };
    // None of these cases has more than two audible segments, so the expected spread is 0 in every
    // row. The 0.3 s row also has no audible segment at all.
    const Case cases[] = {
        {"exactly 3 s", 3.0, 0.3f, 1},
        {"3.5 s: a 3 s segment and a loud 0.5 s one", 3.5, 0.3f, 2},
        {"shorter than 400 ms", 0.3, 0.3f, 0},
        {"quiet: every segment at -60 LUFS or below", 6.0, 0.0005f, 0},
    };
    for (const Case& c : cases) {
        Flags flags;
        const SourceAnalysis a = analyseSource(sine(c.seconds, c.amplitude), flags.cancel, flags.progress);
        EXPECT_EQ(a.audibleSegments, c.audible) << c.name;
        EXPECT_EQ(a.segmentSpread, 0.0f) << c.name;
        EXPECT_DOUBLE_EQ(a.durationSeconds, c.seconds) << c.name;
    }
    Flags flags;
    // A buffer with no audible segment reports -90 LUFS integrated loudness rather than an
    // unbounded value.
    EXPECT_EQ(analyseSource(sine(0.3, 0.3f), flags.cancel, flags.progress).overall.integratedLufs, -90.0f);
}

TEST(SourceAnalysis, SpreadIsTheTenthToNinetiethPercentileOfTheSortedSegments)
{
    // Twenty 3 s segments, 1 dB apart: sorted entries 17 and 1 are 16 dB apart.
    std::vector<float> steps;
    // Each amplitude is 10^(-1/20) times the one before, so neighbouring segments differ by
    // exactly 1 dB, from 0.5 downwards.
    for (int i = 0; i < 20; ++i) steps.push_back(0.5f * std::pow(10.0f, -static_cast<float>(i) / 20.0f));
    Flags flags;
    // The amplitude argument 0 is ignored because steps are given. 60 s at 16000 Hz makes exactly
    // 20 segments of 3 s each.
    const SourceAnalysis a = analyseSource(sine(60.0, 0, 16000, steps), flags.cancel, flags.progress);
    ASSERT_EQ(a.audibleSegments, 20);
    EXPECT_NEAR(a.segmentSpread, 16.0f, 0.05f);

    // Two audible segments give no spread.
    Flags two;
    // Two segments 20 dB apart still give a spread of 0, because two audible segments are too few
    // for a spread.
    EXPECT_EQ(analyseSource(sine(6.0, 0, 16000, {0.5f, 0.05f}), two.cancel, two.progress).segmentSpread, 0.0f);
}

TEST(SourceAnalysis, BalanceAndMeansFollowTheChannelSums)
{
    Flags flags;
    // Both channels are identical, so the balance is exactly 0 and the correlation exactly 1.
    ensemble::Audio mono = sine(4.0, 0.25f);
    const SourceAnalysis same = analyseSource(mono, flags.cancel, flags.progress);
    EXPECT_EQ(same.balanceDb, 0.0);
    EXPECT_DOUBLE_EQ(same.overall.stereoCorrelation, 1.0);

    double sumLeftSquares = 0.0;
    for (std::size_t i = 0; i < mono.frameCount(); ++i) {
        mono.samples[2 * i + 1] = 0.0f;
        sumLeftSquares += static_cast<double>(mono.samples[2 * i]) * mono.samples[2 * i];
    }
    const SourceAnalysis silentRight = analyseSource(mono, flags.cancel, flags.progress);
    // The expected balance treats the silent right channel as -200 dB, so the result stays finite
    // instead of dividing by zero energy.
    EXPECT_NEAR(silentRight.balanceDb, 10.0 * std::log10(sumLeftSquares) + 200.0, 1e-9);

    ensemble::Audio offset;
    offset.sampleRate = 48000;
    offset.samples = {0.5f, -0.25f, 0.5f, -0.25f, 0.5f};  // two whole frames and a lone sample
    const SourceAnalysis dc = analyseSource(offset, flags.cancel, flags.progress);
    // A mean of 0.5 and not (0.5 * 3) / 3 shows that the lone fifth sample is ignored: only whole
    // frames count.
    EXPECT_DOUBLE_EQ(dc.channelMean[0], 0.5);
    EXPECT_DOUBLE_EQ(dc.channelMean[1], -0.25);

    // Samples that are not finite count as 0 in the means and the balance too.
    ensemble::Audio broken = offset;
    // Six samples make three frames. Left is 0.5, 0.5 and then infinity counted as 0, giving a
    // mean of 1/3. Right is NaN counted as 0, then -0.25 and -0.25, giving -0.5/3.
    broken.samples = {0.5f, std::nanf(""), 0.5f, -0.25f, std::numeric_limits<float>::infinity(), -0.25f};
    const SourceAnalysis bad = analyseSource(broken, flags.cancel, flags.progress);
    EXPECT_DOUBLE_EQ(bad.channelMean[0], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(bad.channelMean[1], -0.5 / 3.0);
    EXPECT_TRUE(std::isfinite(bad.balanceDb));

    // An empty buffer must give zeros everywhere rather than NaN from dividing by zero frames.
    const SourceAnalysis empty = analyseSource(ensemble::Audio{}, flags.cancel, flags.progress);
    EXPECT_EQ(empty.durationSeconds, 0.0);
    EXPECT_EQ(empty.channelMean[0], 0.0);
    EXPECT_EQ(empty.balanceDb, 0.0);
    EXPECT_EQ(empty.audibleSegments, 0);
    EXPECT_EQ(empty.overall.frameCount, 0u);
}

TEST(SourceAnalysis, ProgressEndsJustBelowTheRangeOverOneHundredThousandFrames)
{
    const ensemble::Audio audio = sine(100000.0 / 48000.0, 0.2f);
    ASSERT_EQ(audio.frameCount(), 100000u);
    Flags flags;
    analyseSource(audio, flags.cancel, flags.progress);
    // The expected values put the last progress report at frame 98304, the sixth multiple of 16384
    // frames. Over the analysis range of 0 to 20, that gives 98304 / 100000 * 20 = 19.6608, short
    // of the range end.
    EXPECT_FLOAT_EQ(flags.progress.load(), 19.6608f);
    measureBuffer(audio, flags.cancel, flags.progress, 0.0f, 25.0f);
    // The same last report over the range 0 to 25 gives 98304 / 100000 * 25 = 24.576.
    EXPECT_FLOAT_EQ(flags.progress.load(), 24.576f);
    measureBuffer(audio, flags.cancel, flags.progress, 40.0f, 44.0f);
    EXPECT_FLOAT_EQ(flags.progress.load(), 40.0f + 98304.0f * 4.0f / 100000.0f);
}

TEST(SourceAnalysis, ACancelAlreadySetStopsBothMeasurementsWithTheirTexts)
{
    const ensemble::Audio audio = sine(1.0, 0.2f);
    Flags flags;
    flags.cancel = true;
    // The two entry points fail with different texts. failureOf returns the text of the failure
    // thrown inside the lambda.
    EXPECT_EQ(failureOf([&] { analyseSource(audio, flags.cancel, flags.progress); }), "Analisis cancelado.");
    EXPECT_EQ(failureOf([&] { measureBuffer(audio, flags.cancel, flags.progress, 0, 25); }), "Trabajo cancelado.");
    EXPECT_EQ(flags.progress.load(), -1.0f) << "a cancelled measurement writes no progress";
}

// Every field is compared with exact equality, not a tolerance, so this helper checks bit-for-bit
// sameness.
void expectSameAnalysis(const SourceAnalysis& a, const SourceAnalysis& b, const std::string& what)
{
    test::expectSameStats(a.overall, b.overall, what);
    EXPECT_EQ(a.durationSeconds, b.durationSeconds) << what;
    EXPECT_EQ(a.channelMean[0], b.channelMean[0]) << what;
    EXPECT_EQ(a.channelMean[1], b.channelMean[1]) << what;
    EXPECT_EQ(a.balanceDb, b.balanceDb) << what;
    EXPECT_EQ(a.audibleSegments, b.audibleSegments) << what;
    EXPECT_EQ(a.segmentSpread, b.segmentSpread) << what;
}

TEST(SourceAnalysis, TwoThreadsGiveTheOneThreadAnalysisBitForBit)
{
    ensemble::Audio broken = test::makeMusicLikeMix({7.0, 48000, true});
    // A NaN goes into the left channel of frame 40000 and an infinity into the right channel of
    // frame 150000. The threads must then treat non-finite samples identically.
    broken.samples[2 * 40000] = std::nanf("");
    broken.samples[2 * 150000 + 1] = std::numeric_limits<float>::infinity();
    ensemble::Audio lone = test::makeMusicLikeMix({3.5, 44100, false});
    // The extra sample leaves a half frame at the end, which every thread count must ignore in the
    // same way.
    lone.samples.push_back(0.5f);
    const std::vector<float> steps = {0.5f, 0.05f, 0.3f, 0.0001f, 0.2f, 0.4f, 0.1f};
    struct Case {
        const char* name;
        ensemble::Audio audio;
    };
    const Case cases[] = {
        {"a 20 s mix at 44.1 kHz", test::makeMusicLikeMix({20.0, 44100, true})},
        {"segments of very different loudness", sine(20.0, 0, 16000, steps)},
        {"non-finite samples", broken},
        {"a short last segment and a lone sample", lone},
        {"exactly two cancel intervals", sine(32768.0 / 48000.0, 0.2f)},
        {"one frame more than a cancel interval", sine(16385.0 / 48000.0, 0.2f)},
        {"shorter than one cancel interval", sine(0.2, 0.2f)},
    };
    for (const Case& c : cases) {
        Flags one, two;
        // The fourth argument is the thread count. The two runs must also leave the same final
        // progress value.
        const SourceAnalysis a = analyseSource(c.audio, one.cancel, one.progress, 1);
        const SourceAnalysis b = analyseSource(c.audio, two.cancel, two.progress, 2);
        expectSameAnalysis(a, b, c.name);
        EXPECT_EQ(one.progress.load(), two.progress.load()) << c.name;
    }

    // A cancel found by either side stops the analysis with its text.
    for (unsigned threads : {1u, 2u, 4u}) {
        Flags flags;
        flags.cancel = true;
        EXPECT_EQ(failureOf([&] { analyseSource(cases[0].audio, flags.cancel, flags.progress, threads); }),
                  "Analisis cancelado.")
            << threads << " threads";
        EXPECT_EQ(flags.progress.load(), -1.0f) << threads << " threads";
    }
}

TEST(SourceAnalysis, MeasureBufferMatchesTheWholeMeterOfTheAnalysis)
{
    const ensemble::Audio mix = test::makeMusicLikeMix({4.0, 44100, true});
    Flags flags;
    const SourceAnalysis a = analyseSource(mix, flags.cancel, flags.progress);
    // The overall meter of the analysis and the standalone buffer measurement must agree exactly
    // on the same mix.
    const LoudnessStats m = measureBuffer(mix, flags.cancel, flags.progress, 0, 25);
    EXPECT_EQ(a.overall.integratedLufs, m.integratedLufs);
    EXPECT_EQ(a.overall.samplePeakDb, m.samplePeakDb);
    EXPECT_EQ(a.overall.frameCount, m.frameCount);
}

}  // namespace
}  // namespace velmora
