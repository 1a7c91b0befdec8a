/*
 * Tests the text forms used for processor state. formatNumber writes six significant digits in
 * general notation. parseLeadingNumber reads a leading float, refusing overflow but accepting
 * underflow and nan. formatInfoText writes nine fields and then the status text. formatProfileText
 * and parseProfileText must round trip; the parser validates and clamps, and leaves its target
 * untouched when it refuses a text. The comma-locale fixture checks that none of this follows the
 * C locale's decimal point.
 */
#include "processor/state_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>

namespace velmora {
namespace {

TEST(StateNumbers, AreWrittenInGeneralNotationWithSixSignificantDigits)
{
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.25f, "0.25"}, {100.0f / 3.0f, "33.3333"}, {-90.0f, "-90"}, {1e-5f, "1e-05"},
        {1234567.0f, "1.23457e+06"}, {100000.0f, "100000"}, {0.0001f, "0.0001"}, {0.0f, "0"},
        {1.0f, "1"}, {-1.3f, "-1.3"}, {-16.0f, "-16"}, {12.5f, "12.5"},
    };
    // For example, 100/3 prints as 33.3333, and 1234567 rounds to 1.23457e+06.
    for (const auto& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << "value " << c.value;
}

TEST(StateNumbers, LeadingNumbersAreReadTheWayTheSeekStateNeeds)
{
    const struct {
        const char* text;
        bool read;
        float value;
    } cases[] = {
        {"0.5", true, 0.5f},       {"  -3", true, -3.0f},   {"+1.7", true, 1.7f},
        {"0.25abc", true, 0.25f},  {"2e-1", true, 0.2f},    {"\t.75 ", true, 0.75f},
        {"abc", false, 0},         {"", false, 0},          {"+-1", false, 0},
        {"- 1", false, 0},         {"1e999", false, 0},     {"-1e50", false, 0},
        // Too small for a float: the usual conversion gives 0 (a number), a
        // subnormal stays what it is.
        {"1e-50", true, 0.0f},     {"-1e-50x", true, -0.0f}, {"1e-400", true, 0.0f},
        {"0.000001e-99999999999999999999", true, 0.0f},       {"1e-40", true, 1e-40f},
    };
    for (const auto& c : cases) {
        // Preset so that a read which wrote nothing would show; the value is compared only when
        // the read succeeds.
        float value = -123.0f;
        EXPECT_EQ(parseLeadingNumber(c.text, value), c.read) << "text '" << c.text << "'";
        if (c.read) {
            EXPECT_FLOAT_EQ(value, c.value) << "text '" << c.text << "'";
        }
    }
    float value = 0;
    ASSERT_TRUE(parseLeadingNumber("nan", value));
    EXPECT_TRUE(std::isnan(value)) << "nan is read as such so that callers can refuse it";
    EXPECT_FALSE(parseLeadingNumber(nullptr, value));
}

TEST(InfoText, OfAFreshProcessorIsNineValuesAndAnEmptyStatusText)
{
    // The fields are written in order: status, progress, position, duration, dirty, play, profile
    // valid, recommended and masters ready. By default dirty and recommended are 1, and the ninth
    // separator remains even when the status text is empty.
    EXPECT_EQ(formatInfoText(InfoFields{}, ""), "0 0 0 0 1 0 0 1 0 ");
}

TEST(InfoText, KeepsTheStatusTextUnchangedAfterTheNinthSeparator)
{
    InfoFields fields;
    fields.status = 3;
    fields.progress = 100.0f / 3.0f;
    fields.position = 12.5f;
    fields.duration = 183.25f;
    fields.dirty = false;
    fields.play = 1;
    fields.profileValid = true;
    fields.recommended = 0;
    fields.mastersReady = true;
    EXPECT_EQ(formatInfoText(fields, "Tres propuestas listas. Recomendada: CONSERVAR."),
              "3 33.3333 12.5 183.25 0 1 1 0 1 Tres propuestas listas. Recomendada: CONSERVAR.");
}

TEST(ProfileText, OfTheBusyBlockIsTheDefaultProfile)
{
    // Fifteen values in order: valid flag, loudness, crest, correlation, four corrections, four
    // shares, two offsets and target.
    EXPECT_EQ(formatProfileText(TonalProfile{}), "0 -90 12 1 0 0 0 0 0 0 0 0 0 0 -16");
}

struct ParseCase {
    const char* name;
    const char* text;
    bool stored;
    // stored is what the parser returns; valid is the flag it stored, which can be false in a
    // stored profile.
    bool valid;
    float corrections[4];
    float target;
};

TEST(ProfileParser, FollowsTheTableOfCases)
{
    // The first eight values are required. The flag must be an integer, loudness between -90 and
    // 6, crest finite and not negative, and correlation at most 1. Corrections are clamped to
    // ±2.5. With no target item the cases show the target as loudness minus 2, so -14 gives -16
    // and -20 gives -22. A given target of -40 is clamped to -32.
    const ParseCase cases[] = {
        {"eight values, one correction clamped", "1 -14 9.5 0.8 1 -0.5 0 3", true, true, {1, -0.5f, 0, 2.5f}, -16},
        {"loudness below -90", "1 -95 9.5 0.8 0 0 0 0", false, false, {}, 0},
        {"loudness above 6", "1 7 9.5 0.8 0 0 0 0", false, false, {}, 0},
        {"flag 0 stores a profile that is not valid", "0 -14 9.5 0.8 0 0 0 0", true, false, {0, 0, 0, 0}, -16},
        {"seven values only", "1 -14 9.5 0.8 1 -0.5 0", false, false, {}, 0},
        {"empty text", "", false, false, {}, 0},
        {"letters", "valid yes", false, false, {}, 0},
        {"a correction that is not a number", "1 -14 9.5 0.8 nan 0 0 0", false, false, {}, 0},
        {"an infinite correction", "1 -14 9.5 0.8 inf 0 0 0", false, false, {}, 0},
        {"an infinite crest", "1 -14 inf 0.8 0 0 0 0", false, false, {}, 0},
        {"a crest that is not a number", "1 -14 nan 0.8 0 0 0 0", false, false, {}, 0},
        {"a negative crest", "1 -14 -3 0.8 0 0 0 0", false, false, {}, 0},
        {"a correlation above 1", "1 -14 9.5 1.5 0 0 0 0", false, false, {}, 0},
        {"a correlation that is not a number", "1 -14 9.5 nan 0 0 0 0", false, false, {}, 0},
        {"an optional share that is not finite", "1 -14 9.5 0.8 0 0 0 0 inf", false, false, {}, 0},
        {"a number too large for a float", "1 -14 9.5 0.8 1e999 0 0 0", false, false, {}, 0},
        {"a number too small for a float reads as 0", "1 -14 9.5 0.8 1e-50 0 0 0", true, true, {0, 0, 0, 0}, -16},
        {"a flag that is not an integer", "1.5 -14 9.5 0.8 0 0 0 0", false, false, {}, 0},
        {"target given and clamped", "1 -14 9.5 0.8 0 0 0 0 0.1 0.2 0.3 0.4 0.01 -0.01 -40", true, true, {0, 0, 0, 0}, -32},
        {"trailing words after the optional items are ignored", "1 -20 9 0.5 0 0 0 0 0.1 junk 0.3", true, true, {0, 0, 0, 0}, -22},
    };
    for (const ParseCase& c : cases) {
        TonalProfile out;
        out.integratedLufs = 123.0f;  // marks "untouched"
        const bool stored = parseProfileText(c.text, out);
        EXPECT_EQ(stored, c.stored) << c.name;
        if (!stored) {
            EXPECT_EQ(out.integratedLufs, 123.0f) << c.name << ": a refused text leaves the target untouched";
            continue;
        }
        EXPECT_EQ(out.valid, c.valid) << c.name;
        for (int b = 0; b < 4; ++b) EXPECT_FLOAT_EQ(out.bandCorrectionDb[b], c.corrections[b]) << c.name << " band " << b;
        EXPECT_FLOAT_EQ(out.targetLufs, c.target) << c.name;
    }
}

TEST(ProfileParser, ClampsTheOptionalItemsAndStopsAtTheFirstWord)
{
    TonalProfile out;
    // Shares are clamped to 0..1 (2 → 1, -1 → 0) and offsets to ±0.05 (0.2 → 0.05). A target of
    // -12 inside the range is kept.
    ASSERT_TRUE(parseProfileText("1 -20 9 0.5 0 0 0 0 2 -1 0.25 0.5 0.2 -0.2 -12", out));
    EXPECT_FLOAT_EQ(out.bandShare[0], 1.0f);
    EXPECT_FLOAT_EQ(out.bandShare[1], 0.0f);
    EXPECT_FLOAT_EQ(out.bandShare[2], 0.25f);
    EXPECT_FLOAT_EQ(out.dcOffset[0], 0.05f);
    EXPECT_FLOAT_EQ(out.dcOffset[1], -0.05f);
    EXPECT_FLOAT_EQ(out.targetLufs, -12.0f);

    // Parsing the optional items stops at the first word. Items after it read as 0, not as the
    // values written there.
    ASSERT_TRUE(parseProfileText("1 -20 9 0.5 0 0 0 0 0.1 junk 0.3 0.4", out));
    EXPECT_FLOAT_EQ(out.bandShare[0], 0.1f);
    EXPECT_FLOAT_EQ(out.bandShare[1], 0.0f) << "items after a word count as missing";
    EXPECT_FLOAT_EQ(out.bandShare[2], 0.0f);
}

TEST(ProfileText, SurvivesARoundTripToSixSignificantDigits)
{
    TonalProfile profile;
    profile.valid = true;
    profile.integratedLufs = -13.456789f;
    profile.crestDb = 8.123456f;
    profile.stereoCorrelation = 0.7654321f;
    const float corrections[4] = {1.234567f, -0.5f, 2.5f, -2.345678f};
    const float shares[4] = {0.123456f, 0.3f, 0.4f, 0.176544f};
    for (int b = 0; b < 4; ++b) {
        profile.bandCorrectionDb[b] = corrections[b];
        profile.bandShare[b] = shares[b];
    }
    profile.dcOffset[0] = 0.001234f;
    profile.dcOffset[1] = -0.0004f;
    profile.targetLufs = -15.5f;

    TonalProfile back;
    ASSERT_TRUE(parseProfileText(formatProfileText(profile).c_str(), back));
    EXPECT_TRUE(back.valid);
    // A relative tolerance of 5e-6, scaled by the larger of 1 and |a|, matches six significant
    // digits.
    const auto near6 = [](float a, float b) { return std::fabs(a - b) <= 5e-6f * std::max(1.0f, std::fabs(a)); };
    EXPECT_TRUE(near6(back.integratedLufs, profile.integratedLufs));
    EXPECT_TRUE(near6(back.crestDb, profile.crestDb));
    EXPECT_TRUE(near6(back.stereoCorrelation, profile.stereoCorrelation));
    for (int b = 0; b < 4; ++b) {
        EXPECT_TRUE(near6(back.bandCorrectionDb[b], profile.bandCorrectionDb[b])) << "band " << b;
        EXPECT_TRUE(near6(back.bandShare[b], profile.bandShare[b])) << "band " << b;
    }
    EXPECT_TRUE(near6(back.dcOffset[0], profile.dcOffset[0]));
    EXPECT_TRUE(near6(back.dcOffset[1], profile.dcOffset[1]));
    EXPECT_TRUE(near6(back.targetLufs, profile.targetLufs));
    // Reformatting the parsed profile gives the same text, so the round trip is stable.
    EXPECT_EQ(formatProfileText(back), formatProfileText(profile));
}

// A locale with a decimal comma, built for this test with the C library's own
// tool (scripts/setup installs it), so the test runs on machines that have
// only the C locale.
class CommaLocale : public ::testing::Test {
protected:
#ifdef _WIN32
    // Windows has the German locale built in.
    void SetUp() override
    {
        ASSERT_NE(std::setlocale(LC_ALL, "German_Germany.1252"), nullptr) << "the comma locale did not load";
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
#else
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-locale-XXXXXX";
        // mkdtemp replaces the X's in place, and pattern then names the new directory.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + directory + "/de_DE.UTF-8' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "localedef could not build de_DE.UTF-8 (run scripts/setup)";
        // LOCPATH points setlocale at the locale just built in that directory.
        ASSERT_EQ(setenv("LOCPATH", directory.c_str(), 1), 0);
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the comma locale did not load";
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        // Removes the built locale after the locale and LOCPATH have been reset.
        std::system(("rm -rf '" + directory + "'").c_str());
    }
    std::string directory;
#endif
};

TEST_F(CommaLocale, ChangesNeitherTheWrittenNorTheReadNumbers)
{
    EXPECT_EQ(formatNumber(0.25f), "0.25");
    EXPECT_EQ(formatNumber(1234567.0f), "1.23457e+06");
    float value = 0;
    ASSERT_TRUE(parseLeadingNumber("0.75", value));
    EXPECT_FLOAT_EQ(value, 0.75f);
    TonalProfile out;
    ASSERT_TRUE(parseProfileText("1 -14.5 9.5 0.8 1.25 -0.5 0 0", out));
    EXPECT_FLOAT_EQ(out.integratedLufs, -14.5f);
    EXPECT_FLOAT_EQ(out.bandCorrectionDb[0], 1.25f);
    // The target -16.5 follows from the loudness -14.5, and the point survives the comma locale.
    EXPECT_EQ(formatProfileText(out), "1 -14.5 9.5 0.8 1.25 -0.5 0 0 0 0 0 0 0 0 -16.5");
}

}  // namespace
}  // namespace velmora
