#include "dsp/clip_stage.h"

#include "dsp/four_lanes.h"
#include "dsp/master_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using velmora::ClipStage;

constexpr double kPi = 3.14159265358979323846;

// A clip stage as prepare leaves it.
std::unique_ptr<ClipStage> freshStage()
{
    auto stage = std::make_unique<ClipStage>();
    stage->reset();
    stage->buildKernel();
    return stage;
}

// Fades from a constant `from` to a constant `level` over 200 frames (a raised
// cosine, so that the interpolator does not ring beyond them) and holds it
// until both filters have settled; returns the last output (left).
float settledOutput(ClipStage& stage, float level, float ceiling, float style, float maximize, float character,
                    float from = 0.0f)
{
    float pair[2] = {0.0f, 0.0f};
    for (int i = 0; i < 500; ++i) {
        const double fade = i < 200 ? 0.5 - 0.5 * std::cos(kPi * i / 200.0) : 1.0;
        pair[0] = pair[1] = static_cast<float>(from + (level - from) * fade);
        stage.process(pair, ceiling, style, maximize, character);
    }
    return pair[0];
}

// The decimator adds the samples of taps j and 64 - j before weighting them
// with kernel[j], which is only the same filter if the taps are equal to the
// last bit.
TEST(ClipStage, TheKernelIsSymmetricToTheLastBit)
{
    auto stage = freshStage();
    for (std::uint32_t j = 0; j < ClipStage::kTaps; ++j)
        EXPECT_EQ(stage->kernel[j], stage->kernel[ClipStage::kTaps - 1 - j]) << "tap " << j;
}

TEST(ClipStage, WithoutClippingOrSaturationPassesTheSignalSixteenFramesLate)
{
    auto stage = freshStage();
    std::vector<float> input(2000), output(2000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(3.0 * std::sin(2 * kPi * i / 48.0));
    for (std::size_t i = 0; i < input.size(); ++i) {
        float pair[2] = {input[i], -input[i]};
        stage->process(pair, 0.861f, 1.0f, 0.0f, 0.0f);
        output[i] = pair[0];
        ASSERT_EQ(pair[1], -pair[0]) << "frame " << i;
        ASSERT_LT(stage->historyIndex, 65u) << "frame " << i;
    }
    for (std::size_t i = 100; i < input.size(); ++i)
        ASSERT_NEAR(output[i], input[i - 16], 3e-4) << "frame " << i;
    EXPECT_EQ(stage->blockClipReduction, 0.0f) << "a level far above the ceiling, but maximize 0";
}

// The soft clipper starts at T = 0.8 U, with U = ceiling x 10^((5 - 2 style) / 20):
// 5 dB above the ceiling for CONSERVAR, 3 dB for EQUILIBRAR, 1 dB for IMPACTAR.
TEST(ClipStage, ReducesNothingBelowTheKneeOfEachStyle)
{
    const float ceiling = 0.861f;
    for (float style : {0.0f, 1.0f, 2.0f}) {
        const double knee = 0.8 * ceiling * std::pow(10.0, (5.0 - 2.0 * style) / 20.0);
        auto below = freshStage();
        settledOutput(*below, static_cast<float>(0.99 * knee), ceiling, style, 100.0f, 0.0f);
        EXPECT_EQ(below->blockClipReduction, 0.0f) << "style " << style << ", 0.99 x knee";
        auto above = freshStage();
        settledOutput(*above, static_cast<float>(1.02 * knee), ceiling, style, 100.0f, 0.0f);
        EXPECT_GT(above->blockClipReduction, 0.0f) << "style " << style << ", 1.02 x knee";
    }
}

// A constant at twice U: the soft clip gives nearly U, and the clip mix
// g = (0.35 + 0.325 style) x maximize / 100 blends it with the input, so the
// ratio is 1 - g / 2 and the reduction -20 log10 of it.
TEST(ClipStage, MixesTheSoftClipByStyleAndMaximize)
{
    struct Case {
        float style, maximize;
        double limitFactor;  // U / ceiling
        double ratio;
    };
    const Case cases[] = {
        {2, 100, 1.1220185, 0.5},    {1, 100, 1.4125375, 1 - 0.675 / 2},
        {0, 100, 1.7782794, 1 - 0.35 / 2}, {2, 50, 1.1220185, 0.75},
    };
    const float ceiling = 0.8f;
    for (const Case& c : cases) {
        auto stage = freshStage();
        const double U = ceiling * c.limitFactor;
        const float out = settledOutput(*stage, static_cast<float>(2.0 * U), ceiling, c.style, c.maximize, 0.0f);
        EXPECT_NEAR(out, 2.0 * U * c.ratio, 2e-5 * U) << "style " << c.style << ", maximize " << c.maximize;
        EXPECT_NEAR(stage->blockClipReduction, -20.0 * std::log10(c.ratio), 1e-3)
            << "style " << c.style << ", maximize " << c.maximize;
    }
    // At full mix the output approaches U and never reaches it.
    auto stage = freshStage();
    const float out = settledOutput(*stage, 30.0f, ceiling, 2.0f, 100.0f, 0.0f);
    EXPECT_LT(out, ceiling * 1.1220185);
    EXPECT_GT(out, ceiling * 1.1220185 * (1 - 1e-6));
}

TEST(ClipStage, SaturationShapesWithoutCountingAsReduction)
{
    auto stage = freshStage();
    const float out = settledOutput(*stage, 1.0f, 0.861f, 1.0f, 0.0f, 100.0f);
    // t = 0.7 s + 0.3 tanh(1.8 s) / 1.8 at s = 1.
    EXPECT_NEAR(out, 0.7 + 0.3 * std::tanh(1.8) / 1.8, 1e-6);
    EXPECT_EQ(stage->blockClipReduction, 0.0f);
    auto quiet = freshStage();
    EXPECT_NEAR(settledOutput(*quiet, 0.01f, 0.861f, 1.0f, 0.0f, 100.0f), 0.01, 1e-5) << "unit gain at low level";
}

TEST(ClipStage, TheReductionOnlyGrowsUntilTheOwnerClearsIt)
{
    auto stage = freshStage();
    settledOutput(*stage, 3.0f, 0.861f, 1.0f, 100.0f, 0.0f);
    const float deep = stage->blockClipReduction;
    settledOutput(*stage, 1.5f, 0.861f, 1.0f, 100.0f, 0.0f, 3.0f);
    EXPECT_EQ(stage->blockClipReduction, deep) << "a shallower clip keeps the maximum";
    stage->blockClipReduction = 0.0f;
    settledOutput(*stage, 1.5f, 0.861f, 1.0f, 100.0f, 0.0f, 1.5f);
    EXPECT_GT(stage->blockClipReduction, 0.0f) << "after the owner cleared it";
    EXPECT_LT(stage->blockClipReduction, deep);
}

// A run must leave exactly what one frame at a time leaves: the outputs to
// the last bit and the whole state, whatever the run's length against the
// 65-slot ring (shorter, just longer, longer than one piece) and whether the
// controls stand still or move every frame.
TEST(ClipStage, ARunGivesTheSameBitsAndStateAsOneFrameAtATime)
{
    struct Case {
        const char* name;
        std::uint32_t run;  // frames per processRun call
        bool moving;        // a row of controls and a ceiling per frame, or one for all
    };
    const Case cases[] = {
        {"single frames", 1, false},
        {"runs of 7, shorter than the ring", 7, false},
        {"runs of 17, just longer than the ring", 17, false},
        {"runs of 64, as the chain hands them", 64, false},
        {"runs of 150, taken in pieces", 150, false},
        {"runs of 5 with moving controls", 5, true},
        {"runs of 64 with moving controls", 64, true},
        {"runs of 150 with moving controls", 150, true},
    };
    std::vector<bool> kernels = {false};
    if (velmora::fourLanesAvailable()) kernels.push_back(true);

    constexpr std::uint32_t kFrames = 3000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> left(kFrames), right(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const double burst = i % 400 < 40 ? 1.8 : 0.6;  // past the knee now and then
        left[i] = static_cast<float>(burst * std::sin(2 * kPi * i / 37.0)) + noise(rng);
        right[i] = static_cast<float>(burst * std::sin(2 * kPi * i / 53.0)) + noise(rng);
    }
    // Per frame: style, maximize, character; and the ceiling.
    std::vector<float> rows(3 * kFrames), ceilings(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const float x = static_cast<float>(i) / kFrames;
        rows[3 * i] = 2.0f * x;
        rows[3 * i + 1] = 40.0f + 60.0f * x;
        rows[3 * i + 2] = i < kFrames / 2 ? 70.0f * x : 0.0f;
        ceilings[i] = 0.9f - 0.4f * x;
    }
    const float steadyRow[3] = {1.3f, 80.0f, 40.0f};

    for (const bool wide : kernels)
        for (const Case& c : cases) {
            const std::string where = std::string(c.name) + (wide ? ", four-lane kernels" : ", two-lane kernels");
            auto single = freshStage(), runs = freshStage();
            single->useWideKernels = runs->useWideKernels = wide;
            std::vector<float> steadyCeilings(kFrames, 0.8f);
            const float* ceiling = c.moving ? ceilings.data() : steadyCeilings.data();
            std::uint32_t mismatches = 0, first = kFrames;
            for (std::uint32_t start = 0; start < kFrames; start += c.run) {
                const std::uint32_t count = std::min(c.run, kFrames - start);
                std::vector<float> expected(2 * count), pairs(2 * count);
                for (std::uint32_t f = 0; f < count; ++f) {
                    const float* row = c.moving ? &rows[3 * (start + f)] : steadyRow;
                    float pair[2] = {left[start + f], right[start + f]};
                    single->process(pair, ceiling[start + f], row[0], row[1], row[2]);
                    expected[2 * f] = pair[0];
                    expected[2 * f + 1] = pair[1];
                    pairs[2 * f] = left[start + f];
                    pairs[2 * f + 1] = right[start + f];
                }
                const float* row = c.moving ? &rows[3 * start] : steadyRow;
                runs->processRun(reinterpret_cast<float(*)[2]>(pairs.data()), ceiling + start, row, row + 1, row + 2,
                                 c.moving ? 3 : 0, count);
                for (std::uint32_t f = 0; f < 2 * count; ++f)
                    if (std::memcmp(&pairs[f], &expected[f], sizeof(float)) != 0) {
                        ++mismatches;
                        first = std::min(first, start + f / 2);
                    }
                if (start % 600 < c.run) single->blockClipReduction = runs->blockClipReduction = 0.0f;
            }
            EXPECT_EQ(mismatches, 0u) << where << ": first differing frame " << first;
            EXPECT_EQ(std::memcmp(single->upHistory, runs->upHistory, sizeof single->upHistory), 0) << where;
            EXPECT_EQ(std::memcmp(single->downHistory, runs->downHistory, sizeof single->downHistory), 0) << where;
            EXPECT_EQ(single->historyIndex, runs->historyIndex) << where;
            EXPECT_EQ(single->blockClipReduction, runs->blockClipReduction) << where;
            EXPECT_GT(runs->blockClipReduction, 0.0f) << where << ": the bursts were soft-clipped";
            EXPECT_EQ(single->cachedStyle, runs->cachedStyle) << where;
            EXPECT_EQ(single->cachedLimitFactor, runs->cachedLimitFactor) << where;
            EXPECT_EQ(single->cachedRatio, runs->cachedRatio) << where;
            EXPECT_EQ(single->cachedReductionDb, runs->cachedReductionDb) << where;
        }
}

}  // namespace
