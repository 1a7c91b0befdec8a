/*
 * Tests buildTonalProfile, which turns a LoudnessStats measurement into a TonalProfile, along with
 * the genreShares table and genreRow. Each test builds its input with measurement or shape, runs
 * buildTonalProfile with or without a target shape, and reads back fields of the result. The first
 * test checks that a measurement without usable programme gives the same profile as a
 * default-constructed one. The others cover the -65 validity threshold, the clamped loudness
 * target, the DC dead zone and limit, the halved and clamped band corrections, and how the genre
 * index is truncated and clamped.
 */
#include "dsp/tonal_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

// A measurement with programme in it: loudness, frames and a band balance.
LoudnessStats measurement(float lufs, double e0, double e1, double e2, double e3)
{
    // The frame count is non-zero and crest and correlation are set to values other than the
    // defaults (12 and 1), so a valid profile can be told apart from a default one by these
    // fields.
    LoudnessStats s;
    s.integratedLufs = lufs;
    s.frameCount = 48000;
    s.bandEnergy[0] = e0;
    s.bandEnergy[1] = e1;
    s.bandEnergy[2] = e2;
    s.bandEnergy[3] = e3;
    s.crestDb = 9.5f;
    s.stereoCorrelation = 0.75;
    return s;
}

// Builds target shapes; only the four band energies matter here, since a later test shows the
// target's loudness, frame count and DC are never read.
LoudnessStats shape(double a, double b, double c, double d) { return measurement(-20.0f, a, b, c, d); }

// Checks every field against the default profile's values; valid must be false, so callers can
// tell "no measurement" from a measured flat balance.
void expectDefaults(const TonalProfile& p, const char* name)
{
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.bandShare[i], 0.0f) << name;
        EXPECT_EQ(p.bandCorrectionDb[i], 0.0f) << name;
    }
    EXPECT_EQ(p.dcOffset[0], 0.0f) << name;
    EXPECT_EQ(p.dcOffset[1], 0.0f) << name;
    EXPECT_EQ(p.targetLufs, -16.0f) << name;
    EXPECT_EQ(p.integratedLufs, -90.0f) << name;
    EXPECT_EQ(p.crestDb, 12.0f) << name;
    EXPECT_EQ(p.stereoCorrelation, 1.0f) << name;
    EXPECT_FALSE(p.valid) << name;
}

TEST(TonalProfile, AMeasurementWithoutProgrammeGivesTheDefaultProfile)
{
    expectDefaults(TonalProfile{}, "default-constructed");
    expectDefaults(buildTonalProfile(LoudnessStats{}, nullptr), "default measurement");

    LoudnessStats noFrames = measurement(-20.0f, 1, 1, 1, 1);
    noFrames.frameCount = 0;
    expectDefaults(buildTonalProfile(noFrames, nullptr), "no frames");
    // std::nextafter gives the float just below -65, so the threshold is inclusive: -65 exactly is
    // valid (next test) and anything lower is not.
    expectDefaults(buildTonalProfile(measurement(std::nextafter(-65.0f, -90.0f), 1, 1, 1, 1), nullptr), "just below -65");
    expectDefaults(buildTonalProfile(measurement(-65.1f, 1, 1, 1, 1), nullptr), "-65.1");
}

TEST(TonalProfile, LoudnessOfExactlyMinus65BuildsAValidProfile)
{
    const TonalProfile p = buildTonalProfile(measurement(-65.0f, 1, 1, 1, 1), nullptr);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.integratedLufs, -65.0f);
    EXPECT_EQ(p.crestDb, 9.5f);
    EXPECT_EQ(p.stereoCorrelation, 0.75f);
}

TEST(TonalProfile, TargetIsTwoBelowTheMeasuredLoudnessWithinMinus32ToMinus10)
{
    struct Case {
        float measured, target;
    } cases[] = {{-5.0f, -10.0f}, {-12.0f, -14.0f}, {-20.0f, -22.0f}, {-30.0f, -32.0f}, {-40.0f, -32.0f}, {-8.0f, -10.0f}};
    for (const Case& c : cases)
        EXPECT_EQ(buildTonalProfile(measurement(c.measured, 1, 1, 1, 1), nullptr).targetLufs, c.target) << c.measured;
}

TEST(TonalProfile, DcOffsetIsRemovedOnlyAbove0Point002AndLimitedTo0Point05)
{
    struct Case {
        double measured;
        float profile;
    } cases[] = {
        {0.002, 0.0f},  {-0.002, 0.0f}, {0.0020001, 0.0020001f}, {-0.01, -0.01f},
        {0.05, 0.05f},  {0.3, 0.05f},   {-0.3, -0.05f},          {0.0, 0.0f},
    };
    for (const Case& c : cases) {
        LoudnessStats s = measurement(-20.0f, 1, 1, 1, 1);
        s.dcOffset[0] = c.measured;
        s.dcOffset[1] = -c.measured;
        const TonalProfile p = buildTonalProfile(s, nullptr);
        EXPECT_EQ(p.dcOffset[0], c.profile) << c.measured;
        EXPECT_EQ(p.dcOffset[1], -c.profile) << -c.measured;
    }
}

TEST(TonalProfile, CorrectionsMoveHalfWayInDbTowardsTheTargetShapeWithinPlusMinus2Point5)
{
    const LoudnessStats allZero = shape(0, 0, 0, 0);
    const LoudnessStats equalTwos = shape(2, 2, 2, 2);
    const LoudnessStats genrePop = shape(0.23, 0.25, 0.35, 0.17);
    // Each correction is 5 log10(target share / measured share), which is half the dB difference,
    // clamped to ±2.5. With all energy in band 0 the share is 1 against 0.24, so 5 log10(0.24) ≈
    // -3.1, clamped to -2.5. A share of 0 clamps to +2.5. An all-zero target falls back on row 0,
    // and 2,2,2,2 is normalised to quarters.
    struct Case {
        const char* name;
        LoudnessStats measured;
        const LoudnessStats* target;
        float shares[4];
        float corrections[4];
    } cases[] = {
        {"balance equal to the default shape", measurement(-20, 0.24, 0.26, 0.35, 0.15), nullptr,
         {0.24f, 0.26f, 0.35f, 0.15f}, {0, 0, 0, 0}},
        {"all energy in the lowest band", measurement(-20, 3.0, 0, 0, 0), nullptr,
         {1, 0, 0, 0}, {-2.5f, 2.5f, 2.5f, 2.5f}},
        {"an all-zero shape falls back on the default shape", measurement(-20, 0.24, 0.26, 0.35, 0.15), &allZero,
         {0.24f, 0.26f, 0.35f, 0.15f}, {0, 0, 0, 0}},
        {"a shape of 2,2,2,2 acts as a quarter each", measurement(-20, 1, 1, 1, 1), &equalTwos,
         {0.25f, 0.25f, 0.25f, 0.25f}, {0, 0, 0, 0}},
        {"genre POP against a flat balance", measurement(-20, 1, 1, 1, 1), &genrePop,
         {0.25f, 0.25f, 0.25f, 0.25f},
         {static_cast<float>(5 * std::log10(0.23 / 0.25)), 0.0f, static_cast<float>(5 * std::log10(0.35 / 0.25)),
          static_cast<float>(5 * std::log10(0.17 / 0.25))}},
        {"no band energy at all", measurement(-20, 0, 0, 0, 0), nullptr, {0, 0, 0, 0}, {2.5f, 2.5f, 2.5f, 2.5f}},
    };
    for (const Case& c : cases) {
        const TonalProfile p = buildTonalProfile(c.measured, c.target);
        EXPECT_TRUE(p.valid) << c.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(p.bandShare[i], c.shares[i], 1e-6) << c.name << ", band " << i;
            EXPECT_NEAR(p.bandCorrectionDb[i], c.corrections[i], 1e-5) << c.name << ", band " << i;
        }
    }
}

TEST(TonalProfile, OnlyTheBandEnergiesOfTheTargetShapeAreRead)
{
    LoudnessStats target = shape(0.3, 0.2, 0.3, 0.2);
    const TonalProfile a = buildTonalProfile(measurement(-20, 1, 2, 3, 4), &target);
    target.integratedLufs = -90.0f;
    target.frameCount = 0;
    target.dcOffset[0] = 0.4;
    const TonalProfile b = buildTonalProfile(measurement(-20, 1, 2, 3, 4), &target);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.bandCorrectionDb[i], b.bandCorrectionDb[i]) << i;
}

TEST(TonalProfile, GenreRowsSumToOneAndTheIndexIsTruncatedAndClamped)
{
    for (int row = 0; row < kGenreCount; ++row) {
        const double* r = genreShares[row];
        EXPECT_NEAR(r[0] + r[1] + r[2] + r[3], 1.0, 1e-12) << "row " << row;
    }
    // buildTonalProfile uses these row 0 values as the target when no target shape is given, as
    // the default-shape case above shows.
    EXPECT_EQ(genreShares[0][0], 0.24);  // row 0 is the default shape
    EXPECT_EQ(genreShares[0][3], 0.15);

    struct Case {
        float genre;
        int row;
    } cases[] = {{0.0f, 0}, {2.9f, 2}, {3.0f, 3}, {-0.5f, 0}, {-7.0f, 0}, {5.0f, 5}, {5.5f, 5}, {99.0f, 5},
                 {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 5}};
    // genreRow truncates toward zero (2.9 gives 2, -0.5 gives 0) and clamps to rows 0 to 5; NaN
    // goes to row 0 and +infinity to row 5.
    for (const Case& c : cases) EXPECT_EQ(genreRow(c.genre), c.row) << c.genre;
}

}  // namespace
}  // namespace velmora
