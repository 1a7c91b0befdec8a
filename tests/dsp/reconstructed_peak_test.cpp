#include "dsp/reconstructed_peak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using velmora::estimateTruePeak;
using velmora::estimateTruePeakOfFrames;

constexpr double kPi = 3.14159265358979323846;

// One interpolated point of the plain algorithm: frame u, channel c, p = 0.25 (q + 1).
struct Point {
    float magnitude;
    std::size_t frame;
    int q;
};

// The estimate written the plain way: kernels, bounds test per tap, sums in
// tap order. Gives every interpolated point so that tests can ask where the
// maximum lies.
std::vector<Point> interpolatedPoints(const std::vector<float>& samples)
{
    double kernel[3][48];
    for (int q = 0; q < 3; ++q) {
        const double p = 0.25 * (q + 1);
        double sum = 0.0;
        for (int j = 0; j < 48; ++j) {
            const double t = p - (j - 23);
            const double w = 0.42 + 0.5 * std::cos(kPi * t / 25.0) + 0.08 * std::cos(2.0 * kPi * t / 25.0);
            const double x = kPi * t;
            kernel[q][j] = w * (std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x);
            sum += kernel[q][j];
        }
        for (double& tap : kernel[q]) tap /= sum;
    }
    const std::size_t frames = samples.size() / 2;
    std::vector<Point> points;
    for (std::size_t u = 0; u < frames; ++u)
        for (int c = 0; c < 2; ++c)
            for (int q = 0; q < 3; ++q) {
                double y = 0.0;
                for (int j = 0; j < 48; ++j) {
                    const long index = static_cast<long>(u) - 23 + j;
                    if (index < 0 || index >= static_cast<long>(frames)) continue;
                    float x = samples[2 * index + c];
                    if (!std::isfinite(x)) x = 0.0f;
                    y += static_cast<double>(x) * kernel[q][j];
                }
                points.push_back({static_cast<float>(std::fabs(y)), u, q});
            }
    return points;
}

float plainEstimate(const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (float x : samples)
        if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
    if (samples.size() < 2) return peak;
    for (const Point& point : interpolatedPoints(samples)) peak = std::max(peak, point.magnitude);
    return peak;
}

// Largest interpolated magnitude at least `margin` frames from both ends, for one p (q) or all (q < 0).
float interiorMaximum(const std::vector<float>& samples, std::size_t margin, int q = -1)
{
    const std::size_t frames = samples.size() / 2;
    float peak = 0.0f;
    for (const Point& point : interpolatedPoints(samples))
        if (point.frame >= margin && point.frame + margin < frames && (q < 0 || point.q == q))
            peak = std::max(peak, point.magnitude);
    return peak;
}

ensemble::Audio stereo(const std::vector<float>& samples)
{
    ensemble::Audio audio;
    audio.sampleRate = 48000;
    audio.samples = samples;
    return audio;
}

std::vector<float> bothChannels(std::size_t frames, double (*signal)(std::size_t))
{
    std::vector<float> samples(2 * frames);
    for (std::size_t u = 0; u < frames; ++u) samples[2 * u] = samples[2 * u + 1] = static_cast<float>(signal(u));
    return samples;
}

TEST(ReconstructedPeak, AnEmptyBufferGivesZero)
{
    EXPECT_EQ(estimateTruePeak(stereo({})), 0.0f);
}

TEST(ReconstructedPeak, ABufferWithoutAWholeFrameGivesItsSamplePeak)
{
    EXPECT_EQ(estimateTruePeak(stereo({-0.25f})), 0.25f);
}

TEST(ReconstructedPeak, OneFrameGivesTheLargerOfItsTwoMagnitudes)
{
    // A single frame is its own neighbourhood: only its own sample lies under
    // the kernels, whose centre taps are below 1, so the sample peak wins.
    EXPECT_EQ(estimateTruePeak(stereo({0.3f, -0.7f})), 0.7f);
}

TEST(ReconstructedPeak, AConstantInterpolatesExactlyAwayFromTheEnds)
{
    const auto samples = bothChannels(400, [](std::size_t) { return 0.5; });
    EXPECT_EQ(interiorMaximum(samples, 24), 0.5f);
    EXPECT_NEAR(estimateTruePeak(stereo(samples)), 0.568, 0.0005);
}

TEST(ReconstructedPeak, AConstantPeaksAtTheFirstAndTheSecondToLastFrame)
{
    // The end where the kernel is cut shortest on its heavier side overshoots
    // most: at p = 0.5 of frame 0 and of frame 398 of 400 (frame 398 is the
    // second-to-last; the interpolated point lies between 398 and 399).
    const auto samples = bothChannels(400, [](std::size_t) { return 0.5; });
    const auto points = interpolatedPoints(samples);
    const float peak = estimateTruePeak(stereo(samples));
    bool atSecondToLast = false;
    for (const Point& point : points) {
        if (point.magnitude != peak) continue;
        EXPECT_EQ(point.q, 1) << "frame " << point.frame;
        atSecondToLast |= point.frame == 398;
        EXPECT_TRUE(point.frame == 0 || point.frame == 398) << "maximum at frame " << point.frame;
    }
    EXPECT_TRUE(atSecondToLast);
    EXPECT_NEAR(points[1].magnitude, peak, 1e-6f) << "frame 0, p = 0.5";
}

TEST(ReconstructedPeak, AQuarterRateSineSampledAt45DegreesReachesFullScaleBetweenSamples)
{
    const auto samples = bothChannels(400, [](std::size_t u) { return std::sin(kPi / 2.0 * u + kPi / 4.0); });
    EXPECT_NEAR(std::fabs(samples[0]), 0.7071f, 1e-4f);
    EXPECT_NEAR(interiorMaximum(samples, 40), 1.0f, 1e-4f);
    EXPECT_NEAR(estimateTruePeak(stereo(samples)), 1.011f, 0.0005f);
}

TEST(ReconstructedPeak, AnAlternationOfPlusAndMinusOneOvershootsOnlyAtTheEnds)
{
    const auto samples = bothChannels(400, [](std::size_t u) { return u % 2 == 0 ? 1.0 : -1.0; });
    EXPECT_NEAR(interiorMaximum(samples, 40, 0), 0.7071f, 1e-4f) << "p = 0.25";
    EXPECT_NEAR(interiorMaximum(samples, 40, 2), 0.7071f, 1e-4f) << "p = 0.75";
    EXPECT_LT(interiorMaximum(samples, 40, 1), 1e-6f) << "p = 0.5";
    const float peak = estimateTruePeak(stereo(samples));
    EXPECT_NEAR(peak, 1.447f, 0.0005f);
    const auto points = interpolatedPoints(samples);
    for (const Point& point : points)
        if (point.magnitude == peak) {
            EXPECT_EQ(point.frame, 399u);
            EXPECT_EQ(point.q, 0);
        }
}

TEST(ReconstructedPeak, NonFiniteSamplesCountAsZero)
{
    auto samples = bothChannels(200, [](std::size_t u) { return 0.4 * std::sin(0.05 * u); });
    auto withHoles = samples;
    withHoles[2 * 50] = std::numeric_limits<float>::quiet_NaN();
    withHoles[2 * 120 + 1] = std::numeric_limits<float>::infinity();
    withHoles[2 * 121] = -std::numeric_limits<float>::infinity();
    samples[2 * 50] = samples[2 * 120 + 1] = samples[2 * 121] = 0.0f;
    EXPECT_EQ(estimateTruePeak(stereo(withHoles)), estimateTruePeak(stereo(samples)));
}

// The fast path (interior frames two at a time) against the plain algorithm,
// for lengths around the kernel's reach and for random signals; and the
// estimate is never below the sample peak.
TEST(ReconstructedPeak, EqualsThePlainAlgorithmAndNeverFallsBelowTheSamplePeak)
{
    std::mt19937 rng(48);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    for (std::size_t frames : {1u, 2u, 3u, 23u, 24u, 47u, 48u, 49u, 50u, 51u, 52u, 53u, 54u, 97u, 1000u, 1001u, 1002u,
                               1003u}) {
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<float> samples(2 * frames);
            for (float& x : samples) x = level(rng) * (trial == 2 ? 0.01f : 1.0f);
            if (trial == 1) samples[rng() % samples.size()] = 1.0f;  // an isolated full-scale sample
            const std::string name = std::to_string(frames) + " frames, trial " + std::to_string(trial);
            const float estimate = estimateTruePeak(stereo(samples));
            EXPECT_EQ(estimate, plainEstimate(samples)) << name;
            float samplePeak = 0.0f;
            for (float x : samples) samplePeak = std::max(samplePeak, std::fabs(x));
            EXPECT_GE(estimate, samplePeak) << name;
        }
    }
}

// The interior runs two or four frames at a time; a spike at each position
// of such a group (and in each channel) puts the maximum there.
TEST(ReconstructedPeak, EqualsThePlainAlgorithmWhereverInAGroupOfFramesThePeakFalls)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> level(-0.05f, 0.05f);
    std::vector<float> base(2 * 300);
    for (float& x : base) x = level(rng);
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<float> samples = base;
            samples[2 * (100 + offset) + channel] = 0.9f;
            samples[2 * (101 + offset) + channel] = -0.8f;
            const std::string name = "spike at frame " + std::to_string(100 + offset) + ", channel " + std::to_string(channel);
            EXPECT_EQ(estimateTruePeak(stereo(samples)), plainEstimate(samples)) << name;
        }
}

// Ranges of a few frames take the interior's narrower steps (two frames, then
// one) where whole buffers take the widest: each range against the plain
// algorithm's points of its frames, and together against the whole buffer.
TEST(ReconstructedPeak, EachRangeOfFramesEqualsThePlainAlgorithmAndTogetherTheyMakeTheWholeEstimate)
{
    struct Case {
        const char* name;
        std::size_t hole;  // a frame whose left sample is not a number, or none
    };
    const Case cases[] = {{"finite samples", 0}, {"a sample that is not a number", 150}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(-0.5f, 0.5f);
    const std::size_t frames = 300;
    for (const Case& c : cases) {
        std::vector<float> samples(2 * frames);
        for (float& x : samples) x = level(rng);
        if (c.hole != 0) samples[2 * c.hole] = std::numeric_limits<float>::quiet_NaN();
        const std::vector<Point> points = interpolatedPoints(samples);
        const ensemble::Audio audio = stereo(samples);
        for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 64u}) {
            float largest = 0.0f;
            for (std::size_t first = 0; first < frames; first += length) {
                const std::size_t end = std::min(first + length, frames);
                float expected = 0.0f;
                for (std::size_t i = 2 * first; i < 2 * end; ++i)
                    if (std::isfinite(samples[i])) expected = std::max(expected, std::fabs(samples[i]));
                for (const Point& point : points)
                    if (point.frame >= first && point.frame < end) expected = std::max(expected, point.magnitude);
                const float estimate = estimateTruePeakOfFrames(audio, first, end);
                ASSERT_EQ(estimate, expected) << c.name << ", ranges of " << length << " frames, frames " << first
                                              << " to " << end;
                largest = std::max(largest, estimate);
            }
            EXPECT_EQ(largest, estimateTruePeak(audio)) << c.name << ", ranges of " << length << " frames";
        }
    }
}

}  // namespace
