// The editor's members at construction, the host callbacks and the idle poll.

#include "editor_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace velmora::editor;
using velmora::editor::testing::EditorFixture;

// A fresh editor holds each parameter's table default, sits on the wav page with no drag, dialog
// or overlay, and sends nothing.
TEST(EditorConstruction, startsOnTheWavPageWithTheTableDefaultsAndNothingOpen)
{
    EditorFixture f;
    const EditorCore& e = f.editor;
    for (std::uint32_t i = 0; i < kParameterCount; ++i)
        EXPECT_EQ(e.parameterCache[i], parameterTable[i].defaultValue) << parameterTable[i].symbol;
    // A few defaults are also checked by value, so a change in the table shows up here.
    EXPECT_EQ(e.parameterCache[kDirty], 1.0f);
    EXPECT_EQ(e.parameterCache[kCorrelation], 1.0f);
    EXPECT_EQ(e.parameterCache[kInPeak], -90.0f);
    EXPECT_EQ(e.parameterCache[kOutLufs], -90.0f);
    EXPECT_EQ(e.parameterCache[kStyle], 1.0f);
    EXPECT_EQ(e.editorMode, WavFile);
    EXPECT_EQ(e.dialogPurpose, None);
    EXPECT_EQ(e.dragParameter, -1);
    EXPECT_EQ(e.suggestedProposal, 1);
    EXPECT_FALSE(e.mastersPresent);
    EXPECT_FALSE(e.reportOpen);
    EXPECT_FALSE(e.dynamicsPage);
    EXPECT_FALSE(e.channelProfileReady);
    EXPECT_TRUE(e.shownSourcePath.empty() && e.shownReferencePath.empty() && e.editorMessage.empty() &&
                e.processorLine.empty() && e.reportText.empty());
    EXPECT_EQ(e.accentColour, (Colour{172, 133, 255}));
    EXPECT_EQ(e.toneLevelKnobs[7].parameter, kAmount);
    EXPECT_STREQ(e.dynamicsKnobs[3].label, "MAXIMIZACION");
    EXPECT_TRUE(f.host.calls.empty()) << "construction sends nothing";
}

// The minimum is 720 x 525 times the scale, with the fraction dropped: 525 * 1.5 = 787.5 gives
// 787, and 525 * 1.25 = 656.25 gives 656.
TEST(EditorConstruction, windowMinimumIsTheScaledMinimumTruncated)
{
    struct Case {
        double scale;
        unsigned width, height;
    } cases[] = {{1.0, 720, 525}, {1.5, 1080, 787}, {2.0, 1440, 1050}, {1.25, 900, 656}};
    for (const Case& c : cases) {
        const WindowSize minimum = minimumWindowSize(c.scale);
        EXPECT_EQ(minimum.width, c.width) << "scale " << c.scale;
        EXPECT_EQ(minimum.height, c.height) << "scale " << c.scale;
    }
}

// Indices from 39 up leave the cache untouched. Each call, kept or ignored, repaints once, so
// three calls give three repaints.
TEST(EditorCallbacks, aParameterChangeIsCachedAndRepaintedButIndicesAbove38AreIgnored)
{
    EditorFixture f;
    f.editor.cacheParameter(kGlue, 55);
    EXPECT_EQ(f.editor.parameterCache[kGlue], 55.0f);
    EXPECT_EQ(f.host.repaints, 1);
    f.editor.cacheParameter(39, 7);
    f.editor.cacheParameter(1000, 7);
    for (std::uint32_t i = 0; i < kParameterCount; ++i)
        if (i != kGlue) {
            EXPECT_EQ(f.editor.parameterCache[i], parameterTable[i].defaultValue);
        }
    EXPECT_EQ(f.host.repaints, 3) << "every call repaints";
}

// Program 2 writes 2 into the cached proposal and repaints once.
TEST(EditorCallbacks, aProgramLoadSelectsTheProposalOfTheSameIndex)
{
    EditorFixture f;
    f.editor.showProgram(2);
    EXPECT_EQ(f.editor.parameterCache[kStyle], 2.0f);
    EXPECT_EQ(f.host.repaints, 1);
}

// Other state keys are ignored. The two kept paths are stored without a repaint, and an empty
// reference path clears the shown one.
TEST(EditorCallbacks, onlyTheSourceAndReferenceStatesSetThePathsWithoutRepainting)
{
    EditorFixture f;
    f.editor.takeStatePath("source", "/m/mezcla.wav");
    f.editor.takeStatePath("reference", "C:\\ref.wav");
    f.editor.takeStatePath("seek", "0.5");
    f.editor.takeStatePath("export", "/x.wav");
    f.editor.takeStatePath("info", "3 0 0 0 0 0 0 1 1 x");
    EXPECT_EQ(f.editor.shownSourcePath, "/m/mezcla.wav");
    EXPECT_EQ(f.editor.shownReferencePath, "C:\\ref.wav");
    EXPECT_EQ(f.host.repaints, 0);
    f.editor.takeStatePath("reference", "");
    EXPECT_EQ(f.editor.shownReferencePath, "");
}

// One poll reads each of the 39 parameters, asks for info once, skips the report while the overlay
// is closed, and repaints once.
TEST(EditorPoll, readsAll39ParametersIntoTheCache)
{
    EditorFixture f;
    for (std::uint32_t i = 0; i < kParameterCount; ++i) f.host.processor.values[i] = 0.25f * static_cast<float>(i);
    f.editor.pollProcessor();
    for (std::uint32_t i = 0; i < kParameterCount; ++i) EXPECT_EQ(f.editor.parameterCache[i], 0.25f * i);
    EXPECT_EQ(f.host.processor.parameterCalls, 39);
    EXPECT_EQ(f.host.processor.infoCalls, 1);
    EXPECT_EQ(f.host.processor.reportCalls, 0) << "no report while the overlay is closed";
    EXPECT_EQ(f.host.repaints, 1);
}

// The info text holds nine space-separated values, then the status line cut at the first newline.
// A nonzero seventh value sets the profile flag, the eighth is the recommended proposal, and the
// ninth is the masters flag. In the second row, 1, 2 and 1 give profile, proposal 2 and masters.
// One space after the ninth value is dropped, so two spaces leave one.
TEST(EditorPoll, takesTheRecommendationTheMastersTheProfileFlagAndTheStatusLineFromInfo)
{
    struct Case {
        const char* info;
        int suggested;
        bool masters;
        bool profile;
        const char* line;
    } cases[] = {
        {"0 0 0 0 1 0 0 1 0 ", 1, false, false, ""},
        {"3 100 0 12.5 0 0 1 2 1 Tres propuestas listas. Recomendada: IMPACTAR.", 2, true, true,
         "Tres propuestas listas. Recomendada: IMPACTAR."},
        {"1 0 0 0 1 0 0 0 0 Primera linea\nsegunda linea", 0, false, false, "Primera linea"},
        {"6 0.25 1e-05 1.23457e+06 1 1 5 0 1  dos espacios", 0, true, true, " dos espacios"},
        {"0 0 0 0 1 0 0 1 0", 1, false, false, ""},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        // The earlier line is set so that the test sees an empty status replace it.
        f.editor.processorLine = "antes";
        f.host.processor.info = c.info;
        f.editor.pollProcessor();
        SCOPED_TRACE(c.info);
        EXPECT_EQ(f.editor.suggestedProposal, c.suggested);
        EXPECT_EQ(f.editor.mastersPresent, c.masters);
        EXPECT_EQ(f.editor.channelProfileReady, c.profile);
        EXPECT_EQ(f.editor.processorLine, c.line);
    }
}

// Values from the seventh on are taken one by one, up to the first one that cannot be read. The
// line is taken only after all nine have been read.
TEST(EditorPoll, anInfoTextWithoutNineValuesKeepsWhatItCannotRead)
{
    EditorFixture f;
    f.editor.suggestedProposal = 2;
    f.editor.mastersPresent = true;
    f.editor.channelProfileReady = true;
    f.editor.processorLine = "antes";
    for (const char* info : {"", "3 1 2", "0 0 0 0 1 0 x 1 0 texto"}) {
        f.host.processor.info = info;
        f.editor.pollProcessor();
        EXPECT_EQ(f.editor.suggestedProposal, 2) << info;
        EXPECT_TRUE(f.editor.mastersPresent) << info;
        EXPECT_EQ(f.editor.processorLine, "antes") << info;
    }
    // The seventh value 0 is read and clears the flag, and x stops the read before the proposal.
    f.host.processor.info = "0 0 0 0 1 0 0 x";
    f.editor.pollProcessor();
    EXPECT_FALSE(f.editor.channelProfileReady) << "the seventh value was read";
    EXPECT_EQ(f.editor.suggestedProposal, 2);
    // The ninth value 7 is neither 0 nor 1, so the masters flag and the line stay as they were.
    f.host.processor.info = "0 0 0 0 1 0 1 0 7 texto";
    f.editor.pollProcessor();
    EXPECT_TRUE(f.editor.channelProfileReady);
    EXPECT_EQ(f.editor.suggestedProposal, 0) << "the eighth value was read";
    EXPECT_TRUE(f.editor.mastersPresent) << "7 is no masters-present value";
    EXPECT_EQ(f.editor.processorLine, "antes");
}

// The fetched report follows the page shown: the live report on the live page and the job report
// on the wav page.
TEST(EditorPoll, theOpenOverlayShowsTheReportOfThePageShown)
{
    EditorFixture f;
    f.editor.reportOpen = true;
    f.editor.editorMode = LiveChannel;
    f.editor.pollProcessor();
    EXPECT_EQ(f.editor.reportText, "informe en vivo");
    f.editor.editorMode = WavFile;
    f.editor.pollProcessor();
    EXPECT_EQ(f.editor.reportText, "informe del trabajo");
    EXPECT_EQ(f.host.processor.reportCalls, 2);
}

// With the processor unreachable, the poll reads nothing and leaves the cache, report text and
// status line as they were. It still repaints, giving a second repaint after the one from
// cacheParameter.
TEST(EditorPoll, withoutAProcessorOnlyRepaints)
{
    EditorFixture f;
    f.host.reachable = false;
    f.editor.cacheParameter(kGlue, 55);
    f.editor.reportOpen = true;
    f.editor.reportText = "Midiendo...";
    f.editor.pollProcessor();
    EXPECT_EQ(f.editor.parameterCache[kGlue], 55.0f);
    EXPECT_EQ(f.editor.reportText, "Midiendo...");
    EXPECT_EQ(f.editor.processorLine, "");
    EXPECT_EQ(f.host.repaints, 2);
    EXPECT_EQ(f.host.processor.parameterCalls + f.host.processor.infoCalls + f.host.processor.reportCalls, 0);
}

}  // namespace
