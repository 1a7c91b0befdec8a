/*
 * Drives the plugin through a KitHarness, which wraps it in the kit object a host talks to, and
 * checks what a host would see: identity strings, stereo ports, the 39 parameters against
 * parameterTable, programs, the ten states, latency per sample rate, a save-and-restore round
 * trip, the timed end of learning, and the meter outputs. Each test builds its own harness, so no
 * test depends on another. Tests that process audio call activate with a rate before feeding
 * blocks through run. Parameter changes the plugin asks the host for are read back as (index,
 * value) pairs from harness.requested.
 */
#include "kit_harness.h"

#include "processor/parameter_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::KitHarness;

TEST(VelmoraPlugin, ReportsItsIdentityToTheKit)
{
    KitHarness harness;
    auto& kit = harness.kit();
    EXPECT_STREQ(kit.getName(), "Velmora Master");
    EXPECT_STREQ(kit.getLabel(), "VelmoraMaster");
    EXPECT_STREQ(kit.getDescription(),
                 "Adaptive mastering: live master bus analysis and offline WAV mastering. Not a trained AI model. "
                 "0.3.0 beta.");
    EXPECT_STREQ(kit.getMaker(), "Velmora");
    // Only the scheme prefix is checked, so any https address passes; the full value is printed if
    // it fails.
    EXPECT_EQ(std::strncmp(kit.getHomePage(), "https://", 8), 0) << kit.getHomePage();
    EXPECT_GT(std::strlen(kit.getLicense()), 0u);
    EXPECT_EQ(kit.getVersion(), 0x300u);
    // The expected id packs four character codes, with the first in the top byte.
    EXPECT_EQ(kit.getUniqueId(), ('V' << 24) | ('e' << 16) | ('m' << 8) | '1');
#ifdef DISTRHO_PLUGIN_BRAND_ID
    EXPECT_STREQ(DISTRHO_MACRO_AS_STRING(DISTRHO_PLUGIN_BRAND_ID), "Velm");
#else
    // An undefined brand macro is recorded as a failure rather than silently skipping the check.
    ADD_FAILURE() << "the build settings name no brand id";
#endif
}

TEST(VelmoraPlugin, DescribesItsStereoPorts)
{
    KitHarness harness;
    auto& kit = harness.kit();
    // Both directions have two channels each; names and symbols count from 1 while the index
    // counts from 0, so i = 0 expects "Audio Input 1" and "audio_in_1".
    for (bool input : {true, false}) {
        for (std::uint32_t i = 0; i < 2; ++i) {
            const DISTRHO::AudioPortWithBusId& port = kit.getAudioPort(input, i);
            const std::string number = std::to_string(i + 1);
            EXPECT_EQ(std::string(port.name.buffer()), (input ? "Audio Input " : "Audio Output ") + number);
            EXPECT_EQ(std::string(port.symbol.buffer()), (input ? "audio_in_" : "audio_out_") + number);
            EXPECT_EQ(port.groupId, DISTRHO::kPortGroupStereo);
        }
    }
    ASSERT_EQ(kit.getPortGroupCount(), 1u);
    EXPECT_STREQ(kit.getPortGroupByIndex(0).name.buffer(), "Stereo");
    EXPECT_STREQ(kit.getPortGroupByIndex(0).symbol.buffer(), "dpf_stereo");
}

TEST(VelmoraPlugin, DescribesThe39ParametersFromTheTable)
{
    KitHarness harness;
    auto& kit = harness.kit();
    ASSERT_EQ(kit.getParameterCount(), 39u);
    for (std::uint32_t i = 0; i < 39; ++i) {
        const ParameterSpec& row = parameterTable[i];
        // Hints come first from the index position (below 25 or not). They are then overridden for
        // kStyle and kGenre, and for two inclusive enum ranges, so these checks rely on the enum
        // order.
        std::uint32_t hints = i < 25 ? 0x01u : 0x10u;
        if (i == kStyle || i == kGenre) hints = 0x05;
        if ((i >= kCompare && i <= kLoop) || (i >= kMono && i <= kReferenceUse)) hints = 0x07;
        EXPECT_EQ(kit.getParameterHints(i), hints) << row.symbol;
        EXPECT_STREQ(kit.getParameterName(i).buffer(), row.name) << row.symbol;
        EXPECT_STREQ(kit.getParameterSymbol(i).buffer(), row.symbol);
        EXPECT_STREQ(kit.getParameterUnit(i).buffer(), row.unit) << row.symbol;
        EXPECT_EQ(kit.getParameterRanges(i).min, row.minimum) << row.symbol;
        EXPECT_EQ(kit.getParameterRanges(i).max, row.maximum) << row.symbol;
        EXPECT_EQ(kit.getParameterRanges(i).def, row.defaultValue) << row.symbol;
        EXPECT_EQ(kit.getParameterDesignation(i),
                  i == kBypass ? DISTRHO::kParameterDesignationBypass : DISTRHO::kParameterDesignationNull)
            << row.symbol;
        // A fresh instance reports every parameter at its table default, except kDirty, which
        // starts at 1.
        EXPECT_EQ(kit.getParameterValue(i), i == kDirty ? 1.0f : row.defaultValue) << row.symbol;
    }
    // EXPECT_EQ compares floats exactly, so the default must be exactly the float -1.3f.
    EXPECT_EQ(kit.getParameterDefault(kCeiling), -1.3f);
}

TEST(VelmoraPlugin, DescribesItsProgramsAndLoadsThemAsProposalChoices)
{
    KitHarness harness;
    auto& kit = harness.kit();
    ASSERT_EQ(kit.getProgramCount(), 3u);
    EXPECT_STREQ(kit.getProgramName(0).buffer(), "CONSERVAR");
    EXPECT_STREQ(kit.getProgramName(1).buffer(), "EQUILIBRAR");
    EXPECT_STREQ(kit.getProgramName(2).buffer(), "IMPACTAR");
    // Loading program index 2 both sets kStyle to 2 and leaves 2 as the core's pending proposal.
    kit.loadProgram(2);
    EXPECT_EQ(kit.getParameterValue(kStyle), 2.0f);
    EXPECT_EQ(harness.plugin().core().pendingProposalValue(), 2);
}

TEST(VelmoraPlugin, DescribesItsTenStatesWithTheirHints)
{
    KitHarness harness;
    auto& kit = harness.kit();
    ASSERT_EQ(kit.getStateCount(), 10u);
    const struct {
        const char* key;
        std::uint32_t hints;
    } expected[] = {{"source", 7},  {"reference", 7}, {"generate", 0},  {"export", 0},   {"info", 0x21},
                    {"profile", 1}, {"seek", 0},      {"analysis", 0}, {"report", 0x21}, {"report_export", 0}};
    for (std::uint32_t i = 0; i < 10; ++i) {
        EXPECT_STREQ(kit.getStateKey(i).buffer(), expected[i].key);
        EXPECT_STREQ(kit.getStateLabel(i).buffer(), expected[i].key);
        EXPECT_EQ(kit.getStateHints(i), expected[i].hints) << expected[i].key;
        // Every state's label equals its key, and every default value is empty.
        EXPECT_STREQ(kit.getStateDefaultValue(i).buffer(), "") << expected[i].key;
    }
}

TEST(VelmoraPlugin, GivesTheInfoAndProfileTextsOfAFreshInstance)
{
    KitHarness harness;
    auto& kit = harness.kit();
    EXPECT_STREQ(kit.getStateValue("info").buffer(), "0 0 0 0 1 0 0 1 0 ");
    EXPECT_STREQ(kit.getStateValue("profile").buffer(), "0 -90 0 0 0 0 0 0 0 0 0 0 0 0 0");
    // The plugin's infoText matches the state value byte for byte, including the trailing space.
    EXPECT_EQ(harness.plugin().infoText(), "0 0 0 0 1 0 0 1 0 ");
    EXPECT_EQ(harness.plugin().parameterValue(kDirty), 1.0f);
}

TEST(VelmoraPlugin, ReportsTheLatencyThroughTheKitAtEachRate)
{
    const struct {
        double rate;
        std::uint32_t latency;
    } cases[] = {{44100.0, 237}, {48000.0, 256}, {96000.0, 496}};
    KitHarness harness;
    for (const auto& c : cases) {
        // The same harness is activated again at each rate, so each latency must follow the
        // current rate and not the first one.
        harness.activate(c.rate);
        EXPECT_EQ(harness.kit().getLatency(), c.latency) << c.rate << " Hz";
    }
    // A rate change while active passes through sampleRateChanged as well.
    harness.kit().setSampleRate(48000.0, true);
    // The rate was last 96000, so getting 256 back shows the latency is recomputed on the change.
    EXPECT_EQ(harness.kit().getLatency(), 256u);
}

// What a host saves (every state as getState gives it, the parameters), loaded
// into a new instance in the kit's restore order: states alphabetically, then
// the parameters.
TEST(VelmoraPlugin, RestoresASavedProjectWithItsUtf8PathsAndProfile)
{
    // Both paths contain multi-byte UTF-8 sequences, so the restore must pass the bytes through
    // unchanged.
    const char* path = "C:\\Users\\Jos\xc3\xa9\\mezcla.wav";
    const char* reference = "/home/m\xc3\xbcller/referencia \xe2\x99\xaa.wav";
    KitHarness saved;
    saved.kit().setState("source", path);
    saved.kit().setState("reference", reference);
    // Fifteen space-separated numbers. Check 170 compares against the saved instance's output, not
    // this input, so it does not depend on how the numbers are formatted.
    saved.kit().setState("profile", "1 -14 9.5 0.8 1 -0.5 0 2 0.25 0.25 0.25 0.25 0.001 -0.002 -15");
    saved.kit().setParameterValue(kAmount, 55.0f);
    saved.kit().setParameterValue(kGenre, 3.0f);

    std::vector<std::pair<std::string, std::string>> states;
    for (std::uint32_t i = 0; i < saved.kit().getStateCount(); ++i) {
        // The key pointer is only used until emplace_back copies it into a std::string.
        const char* key = saved.kit().getStateKey(i).buffer();
        states.emplace_back(key, saved.kit().getStateValue(key).buffer());
    }
    // Sorting the pairs orders them by key, which gives the alphabetical restore order; keys are
    // unique, so values never decide the order.
    std::sort(states.begin(), states.end());
    std::vector<float> values;
    // Only input parameters are saved and restored; the output meters are left out.
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) values.push_back(saved.kit().getParameterValue(i));

    KitHarness loaded;
    for (const auto& [key, value] : states) loaded.kit().setState(key.c_str(), value.c_str());
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) loaded.kit().setParameterValue(i, values[i]);

    EXPECT_STREQ(loaded.kit().getStateValue("source").buffer(), path);
    EXPECT_STREQ(loaded.kit().getStateValue("reference").buffer(), reference);
    EXPECT_STREQ(loaded.kit().getStateValue("profile").buffer(), saved.kit().getStateValue("profile").buffer());
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i)
        EXPECT_EQ(loaded.kit().getParameterValue(i), values[i]) << parameterTable[i].symbol;
    // Restoring states and parameters does not clear kDirty.
    EXPECT_EQ(loaded.kit().getParameterValue(kDirty), 1.0f) << "a reloaded project has no fresh master";
}

TEST(VelmoraPlugin, EndsTheLearnAfterTwentySecondsAndAsksTheHostToShowLearnOff)
{
    KitHarness harness;
    harness.activate(48000.0);
    harness.kit().setParameterValue(kLearn, 1.0f);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    // 960000 frames is 20 s at 48000 Hz, which is exactly 1875 blocks of 512.
    const std::uint32_t block = 512;
    std::vector<float> left(block), right(block), outLeft(block), outRight(block);
    std::uint64_t frames = 0;
    while (frames < 960000) {
        for (std::uint32_t i = 0; i < block; ++i) {
            left[i] = noise(random);
            right[i] = noise(random);
        }
        harness.run(left.data(), right.data(), outLeft.data(), outRight.data(), block);
        frames += block;
        // Any request before the final block fails the test. After block 1875, frames equals
        // 960000 and the check is skipped, so the request must come in that block.
        if (frames < 960000) {
            ASSERT_TRUE(harness.requested.empty()) << "learn reported early at frame " << frames;
        }
    }
    // Exactly one request is expected: kLearn set back to 0.
    ASSERT_EQ(harness.requested.size(), 1u);
    EXPECT_EQ(harness.requested[0].first, static_cast<std::uint32_t>(kLearn));
    EXPECT_EQ(harness.requested[0].second, 0.0f);
    EXPECT_EQ(harness.kit().getParameterValue(kLearn), 0.0f);
    EXPECT_EQ(harness.kit().getParameterValue(kProgress), 100.0f);
    // After learning, the profile text starts with "1 ", while a fresh instance gives "0 ".
    EXPECT_EQ(std::string(harness.kit().getStateValue("profile").buffer()).substr(0, 2), "1 ");
}

TEST(VelmoraPlugin, PublishesMetersAsOutputParametersWithinTheirRanges)
{
    KitHarness harness;
    harness.activate(44100.0);
    // 441 frames is 10 ms at 44100 Hz, so 400 blocks cover 4 s.
    const std::uint32_t block = 441;
    std::vector<float> left(block), right(block), outLeft(block), outRight(block);
    for (int b = 0; b < 400; ++b) {
        for (std::uint32_t i = 0; i < block; ++i) {
            // Time comes from the absolute frame index, so each sine stays continuous across
            // blocks; 6.2831853 is 2π. The two channels use different tones at the same 0.5
            // amplitude.
            const float t = static_cast<float>(b * block + i) / 44100.0f;
            left[i] = 0.5f * std::sin(6.2831853f * 997.0f * t);
            right[i] = 0.5f * std::sin(6.2831853f * 440.0f * t);
        }
        harness.run(left.data(), right.data(), outLeft.data(), outRight.data(), block);
        // Every output parameter is checked after every block, so a value that leaves its range
        // even briefly is caught.
        for (std::uint32_t i = kInputParameterCount; i < kParameterCount; ++i) {
            ASSERT_TRUE(harness.kit().isParameterOutput(i));
            const float v = harness.kit().getParameterValue(i);
            const auto& ranges = harness.kit().getParameterRanges(i);
            ASSERT_TRUE(v >= ranges.min && v <= ranges.max) << parameterTable[i].symbol << " = " << v;
        }
    }
}

}  // namespace
}  // namespace velmora
