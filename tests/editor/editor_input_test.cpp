// Presses, drags, wheel steps and file dialogs, and what each sends to the kit.

#include "editor_test_support.h"
#include "jobs/comma_locale.h"

#include <gtest/gtest.h>

#include "../jobs/jobs_test_support.h"

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace velmora::editor;
using velmora::editor::testing::EditorFixture;

using Calls = std::vector<std::string>;

// One row of a press table for runPresses: a name for the failure trace, an optional setup run on
// the fresh editor, the press position, the exact calls the kit must record and an optional check
// on the editor afterwards.
struct PressCase {
    const char* name;
    std::function<void(EditorCore&)> set;  // state before the press
    // Press position. The fixture window is 960 x 700, so these window pixels are the editor's
    // logical units.
    float X, Y;
    Calls calls;                                 // what the kit receives, in order
    std::function<void(const EditorCore&)> then;  // the members afterwards
};

// Runs each row on its own fresh EditorFixture, so no cached value, page or message carries over
// from one row into the next.
void runPresses(const std::vector<PressCase>& cases)
{
    for (const PressCase& c : cases) {
        EditorFixture f;
        // A null setup leaves the editor as constructed, on the wav page with the tone knobs
        // shown.
        if (c.set) c.set(f.editor);
        // Labels every failure below with the row's name. It comes after the setup, so failures
        // inside the setup are not labelled.
        SCOPED_TRACE(c.name);
        // Every row expects the press to be taken, gaps included. Places that return false are
        // covered by aPressOnNothingIsNotHandled.
        EXPECT_TRUE(f.editor.handleMouseButton(f.press(c.X, c.Y)));
        // The whole list is compared, so a missing, extra or reordered call fails the row.
        EXPECT_EQ(f.host.calls, c.calls);
        if (c.then) c.then(f.editor);
    }
}

// Shared setups for the live-channel page and the dynamics knob page. Each leaves everything else
// at its construction default.
auto onLivePage = [](EditorCore& e) { e.editorMode = LiveChannel; };
auto onDynamicsPage = [](EditorCore& e) { e.dynamicsPage = true; };

// These rows rely on the default wav page, because the same spot can be a different button on the
// live page. The last three trace the seek value (X - 48) / 864 over the bar from X 48 to 912: X
// 480 gives 432 / 864 = 0.5, written with eight decimals. SIN REF. sends the reference state with
// an empty path.
TEST(LeftPress, buttonsOfTheWavPageSendTheirRequests)
{
    runPresses({
        {"CARGAR MEZCLA opens the mix dialog", nullptr, 100, 170, {"dialog open"},
         [](const EditorCore& e) { EXPECT_EQ(e.dialogPurpose, LoadMix); }},
        {"ANALIZAR requests an analysis and opens the report", nullptr, 215, 155, {"state analysis 1"},
         [](const EditorCore& e) {
             // The analysis result comes later through the poll, so the overlay opens scrolled to
             // the top on a placeholder text.
             EXPECT_TRUE(e.reportOpen);
             EXPECT_EQ(e.reportText, "Analizando...");
             EXPECT_EQ(e.reportScroll, 0);
         }},
        {"REFERENCIA WAV opens the reference dialog", nullptr, 537, 187, {"dialog open"},
         [](const EditorCore& e) { EXPECT_EQ(e.dialogPurpose, Reference); }},
        {"CREAR 3 MASTERS requests a generation and clears the message",
         [](EditorCore& e) { e.editorMessage = "algo"; }, 600, 170, {"state generate 1"},
         [](const EditorCore& e) { EXPECT_EQ(e.editorMessage, ""); }},
        {"EXPORTAR WAV opens the save dialog", nullptr, 950, 170, {"dialog save"},
         [](const EditorCore& e) { EXPECT_EQ(e.dialogPurpose, ExportWav); }},
        {"a gap in the second row only clears the message", [](EditorCore& e) { e.editorMessage = "algo"; }, 208, 170,
         {}, [](const EditorCore& e) { EXPECT_EQ(e.editorMessage, ""); }},
        {"SIN REF. drops the reference even where none is drawn", nullptr, 382, 199, {"state reference "}, nullptr},
        {"SIN REF. empties the shown reference", [](EditorCore& e) { e.shownReferencePath = "/r.wav"; }, 482, 231,
         {"state reference "}, [](const EditorCore& e) { EXPECT_EQ(e.shownReferencePath, ""); }},
        {"ESCUCHAR WAV toggles play", nullptr, 48, 608, {"begin 15", "value 15 1", "end 15"}, nullptr},
        {"PAUSAR WAV toggles play off", [](EditorCore& e) { e.parameterCache[kPlay] = 1; }, 193, 640,
         {"begin 15", "value 15 0", "end 15"}, nullptr},
        {"REPETIR toggles loop", nullptr, 300, 620, {"begin 16", "value 16 1", "end 16"}, nullptr},
        {"ORIGINAL IGUALADO toggles compare", nullptr, 598, 620, {"begin 12", "value 12 1", "end 12"}, nullptr},
        {"the transport gap does nothing but is taken", nullptr, 200, 620, {}, nullptr},
        {"position bar start", nullptr, 48, 650, {"state seek 0.00000000"}, nullptr},
        {"position bar middle", nullptr, 480, 643, {"state seek 0.50000000"}, nullptr},
        {"position bar end", nullptr, 912, 660, {"state seek 1.00000000"}, nullptr},
    });
}

// On the live page the left button of the second row toggles learning instead of opening the mix
// dialog. The wav page's export spot is empty here but is still taken.
TEST(LeftPress, buttonsOfTheLivePageSendTheirRequests)
{
    runPresses({
        {"ANALIZAR 20 s toggles learning", onLivePage, 100, 170, {"begin 14", "value 14 1", "end 14"}, nullptr},
        {"REFERENCIA WAV opens the reference dialog", onLivePage, 334, 155, {"dialog open"},
         [](const EditorCore& e) { EXPECT_EQ(e.dialogPurpose, Reference); }},
        {"SIN REF. drops the reference",
         [](EditorCore& e) {
             // Both members are set, because onLivePage alone would leave no reference path to
             // clear.
             e.editorMode = LiveChannel;
             e.shownReferencePath = "/r.wav";
         },
         625, 170, {"state reference "}, [](const EditorCore& e) { EXPECT_EQ(e.shownReferencePath, ""); }},
        {"nothing at the wav page's EXPORTAR place", onLivePage, 800, 170, {}, nullptr},
        {"band 1 has no reference clear on the live page", onLivePage, 400, 210, {}, nullptr},
        {"ORIGINAL IGUALADO (estimado) toggles compare", onLivePage, 348, 625, {"begin 12", "value 12 1", "end 12"},
         nullptr},
        {"compare reaches the left edge", onLivePage, 0, 625, {"begin 12", "value 12 1", "end 12"}, nullptr},
    });
}

// Switching page sends a lone value 0 for parameter 15, which stops playback, with no begin or end
// around it. The genre button steps the cached genre by one and wraps from 5 to 0. X 48 to 335
// selects proposal 0, 340 selects 1 and 912 selects 2, so the gap after the first proposal belongs
// to it.
TEST(LeftPress, modePageGenreReportAndProposalButtons)
{
    runPresses({
        {"CANAL MASTER switches to the live page and stops playback", nullptr, 48, 107, {"value 15 0"},
         [](const EditorCore& e) { EXPECT_EQ(e.editorMode, LiveChannel); }},
        {"ARCHIVO WAV switches to the wav page and stops playback", onLivePage, 593, 139, {"value 15 0"},
         [](const EditorCore& e) { EXPECT_EQ(e.editorMode, WavFile); }},
        {"the bypass button toggles bypass", nullptr, 960, 120, {"begin 13", "value 13 1", "end 13"}, nullptr},
        {"the mode row gap does nothing", nullptr, 650, 120, {}, [](const EditorCore& e) { EXPECT_EQ(e.editorMode, WavFile); }},
        {"the page button flips the knob page", nullptr, 797, 215, {}, [](const EditorCore& e) { EXPECT_TRUE(e.dynamicsPage); }},
        {"the page button flips back", onDynamicsPage, 900, 215, {}, [](const EditorCore& e) { EXPECT_FALSE(e.dynamicsPage); }},
        {"DIAGNOSTICO opens the report", [](EditorCore& e) { e.reportScroll = 7; }, 665, 215, {},
         [](const EditorCore& e) {
             // DIAGNOSTICO resets the scroll from 7 to the top and shows a placeholder until a
             // poll brings the report.
             EXPECT_TRUE(e.reportOpen);
             EXPECT_EQ(e.reportScroll, 0);
             EXPECT_EQ(e.reportText, "Midiendo...");
         }},
        {"genre 2 steps to 3", [](EditorCore& e) { e.parameterCache[kGenre] = 2; }, 500, 215,
         {"begin 24", "value 24 3", "end 24"},
         [](const EditorCore& e) {
             // The new genre is only sent to the kit. The message asks for a new generation to
             // apply the profile.
             EXPECT_EQ(e.editorMessage, "Genero orientativo. Vuelve a generar para aplicar el perfil.");
         }},
        {"genre 5 wraps to 0", [](EditorCore& e) { e.parameterCache[kGenre] = 5; }, 664, 215,
         {"begin 24", "value 24 0", "end 24"}, nullptr},
        {"band 1 left of the genre button does nothing", nullptr, 490, 215, {}, nullptr},
        {"first proposal", nullptr, 48, 260, {"begin 11", "value 11 0", "end 11"}, nullptr},
        {"the gap right of the first proposal still selects it", nullptr, 335, 260,
         {"begin 11", "value 11 0", "end 11"}, nullptr},
        {"second proposal", nullptr, 340, 245, {"begin 11", "value 11 1", "end 11"}, nullptr},
        {"third proposal up to the right edge", nullptr, 912, 277, {"begin 11", "value 11 2", "end 11"}, nullptr},
    });
}

// These toggles are placed only on the dynamics page; on the tone page the same spot is a knob.
// SUBGRAVE and USAR REF. send 0 from the construction defaults, so their table defaults read as
// on.
TEST(LeftPress, dynamicsTogglesActOnlyOnTheDynamicsPage)
{
    runPresses({
        {"SUBGRAVE AL CENTRO", onDynamicsPage, 80, 455, {"begin 22", "value 22 0", "end 22"}, nullptr},
        {"USAR REF. TONAL", onDynamicsPage, 597, 487, {"begin 23", "value 23 0", "end 23"}, nullptr},
        {"ESCUCHAR MONO on", onDynamicsPage, 700, 470, {"begin 21", "value 21 1", "end 21"},
         [](const EditorCore& e) {
             EXPECT_EQ(e.editorMessage, "MONO es escucha: apaga este boton antes del bounce estereo en tu DAW.");
         }},
        {"ESCUCHAR MONO off sets the message too",
         [](EditorCore& e) {
             // Both members are set: the page for the hit test, and a cached 1 so the toggle turns
             // mono off.
             e.dynamicsPage = true;
             e.parameterCache[kMono] = 1;
         },
         869, 470, {"begin 21", "value 21 0", "end 21"},
         [](const EditorCore& e) { EXPECT_FALSE(e.editorMessage.empty()); }},
        {"a gap between the toggles is taken", onDynamicsPage, 340, 470, {}, nullptr},
        {"on the tone page the same place is the input knob", nullptr, 112, 470, {"begin 9"},
         [](const EditorCore& e) { EXPECT_EQ(e.dragParameter, static_cast<std::int32_t>(kInput)); }},
    });
}

// A cached value of exactly 0.5 makes the toggle send 1, so one half counts as off. X 250 lies
// inside the REPETIR button, like the 300 used above.
TEST(LeftPress, aToggleWithACachedValueOfExactlyHalfSendsOne)
{
    EditorFixture f;
    f.editor.parameterCache[kLoop] = 0.5f;
    f.editor.handleMouseButton(f.press(250, 620));
    EXPECT_EQ(f.host.calls, (Calls{"begin 16", "value 16 1", "end 16"}));
}

// At X 10 these heights miss every control, so the press returns false and nothing reaches the
// kit.
TEST(LeftPress, aPressOnNothingIsNotHandled)
{
    for (float Y : {95.0f, 300.0f, 690.0f}) {
        EditorFixture f;
        EXPECT_FALSE(f.editor.handleMouseButton(f.press(10, Y))) << Y;
        EXPECT_TRUE(f.host.calls.empty());
    }
    // The live page has no position bar, so the spot that seeks 0.5 on the wav page is not taken
    // there.
    EditorFixture live;
    live.editor.editorMode = LiveChannel;
    EXPECT_FALSE(live.editor.handleMouseButton(live.press(480, 650))) << "no position bar on the live page";
}

TEST(LeftPress, positionsAreConvertedFromTheWindowSize)
{
    EditorFixture f;
    // The window is smaller than the 960 x 700 logical layout: 840 / 960 = 0.875 across and 612 /
    // 700 ≈ 0.874 down.
    f.host.width = 840;
    f.host.height = 612;
    // (420, 569.1) px is (480, ~651) logical: the middle of the position bar.
    MouseButtonEvent event;
    event.button = kMouseButtonLeft;
    event.press = true;
    event.x = 420;
    event.y = 569.1;
    EXPECT_TRUE(f.editor.handleMouseButton(event));
    EXPECT_EQ(f.host.calls, (Calls{"state seek 0.50000000"}));
}

// Seek values go out as text, and a locale with a decimal comma must not turn 0.5 into 0,5. X 264
// traces (264 - 48) / 864 = 0.25.
TEST(LeftPress, thePositionBarSendsADecimalPointUnderADecimalCommaLocale)
{
    struct Case {
        float X;
        const char* seek;
    } cases[] = {{48, "0.00000000"}, {264, "0.25000000"}, {480, "0.50000000"}, {912, "1.00000000"}};
    velmora::test::CommaLocaleScope comma;
    // Stops the test if the comma locale is not in effect, so the checks below cannot pass without
    // it.
    ASSERT_TRUE(velmora::test::CommaLocaleScope::active());
    for (const Case& c : cases) {
        EditorFixture f;
        EXPECT_TRUE(f.editor.handleMouseButton(f.press(c.X, 650)));
        EXPECT_EQ(f.host.calls, (Calls{std::string("state seek ") + c.seek})) << "X " << c.X;
    }
}

// The band is closed at both ends: Y 643 and 660 are taken, but 642.9 and 660.1 are not. Across,
// the bar runs from X 48 to 912 inclusive.
TEST(LeftPress, thePositionBarTakesOnlyPressesInsideItsBand)
{
    struct Case {
        const char* name;
        float X, Y;
        bool handled;
    } cases[] = {
        {"above the band, below the transport buttons", 480, 642, false},
        {"just above the band", 480, 642.9f, false},
        {"the band's top", 480, 643, true},
        {"the band's bottom", 480, 660, true},
        {"just below the band", 480, 660.1f, false},
        {"left of the bar", 47.9f, 650, false},
        {"right of the bar", 912.1f, 650, false},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        EXPECT_EQ(f.editor.handleMouseButton(f.press(c.X, c.Y)), c.handled) << c.name;
        // A taken press sends exactly one seek call, and a missed one sends none.
        EXPECT_EQ(f.host.calls.size(), c.handled ? 1u : 0u) << c.name;
    }
}

// A drag edit spans three handlers. The press sends begin and records the start, each motion sends
// a value, and the release sends end.
TEST(KnobDrag, aLeftPressBeginsAnEditMotionSendsValuesAndTheReleaseEndsIt)
{
    EditorFixture f;
    f.editor.parameterCache[kCeiling] = -1.3f;
    f.editor.editorMessage = "algo";
    ASSERT_TRUE(f.editor.handleMouseButton(f.press(661, 465)));
    EXPECT_EQ(f.editor.dragParameter, static_cast<std::int32_t>(kCeiling));
    // Each motion computes its value from this start point and start value, not from the last
    // motion.
    EXPECT_EQ(f.editor.dragStartY, 465.0f);
    EXPECT_EQ(f.editor.dragStartValue, -1.3f);
    MotionEvent motion;
    motion.x = 0;  // the x position is not used
    // Up means smaller y. 38 units up is a fifth of the 190-unit sweep, which moves the ceiling by
    // 0.5, from -1.3 to -0.8.
    motion.y = 465 - 38;
    EXPECT_TRUE(f.editor.handleMotion(motion));
    EXPECT_FLOAT_EQ(f.editor.parameterCache[kCeiling], -0.8f);
    // Moving a knob clears the status message.
    EXPECT_EQ(f.editor.editorMessage, "");
    EXPECT_TRUE(f.editor.handleMouseButton(f.release()));
    EXPECT_EQ(f.editor.dragParameter, -1);
    // One begin and one end wrap the whole drag, however many motions it has.
    EXPECT_EQ(f.host.calls, (Calls{"begin 7", "value 7 -0.8", "end 7"}));
    // After the release dragParameter is -1, so neither a second release nor a motion is taken.
    EXPECT_FALSE(f.editor.handleMouseButton(f.release())) << "a release without a drag";
    EXPECT_FALSE(f.editor.handleMotion(motion)) << "a motion without a drag";
}

// The new value is start + span * dy / 190, where span is the width of the parameter's range, and
// the result is limited to that range. For example, kAmount from 70 by 19 gives 70 + 100 * 19 /
// 190 = 80.
TEST(KnobDrag, valuesFollowTheFormulaAndAreLimitedToTheRange)
{
    struct Case {
        std::uint32_t parameter;
        float start;
        float dy;  // logical units up
        float expected;
    } cases[] = {
        {kAmount, 70, 19, 80},       // 100 * 19 / 190
        {kAmount, 70, 190, 100},     // full sweep, limited
        {kAmount, 70, -500, 0},      // limited below
        {kBass, 0, -95, -6},         // 12 * -95 / 190
        {kTarget, -12, 38, -10},     // 10 * 38 / 190
        {kWidth, 100, 95, 130},      // limited at 130
        {kMaximize, 65, 0, 65},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        // Parameters from kLowControl on are knobs of the dynamics page. The page is set first so
        // that the press lands on the right page's knob.
        f.editor.dynamicsPage = c.parameter >= kLowControl;
        f.editor.parameterCache[c.parameter] = c.start;
        const KnobSpec* knobs = f.editor.dynamicsPage ? DynamicsKnobs : ToneLevelKnobs;
        const KnobSpec* knob = nullptr;
        // The dynamics table has 4 knobs and the tone and level table has 11.
        for (int i = 0; i < (f.editor.dynamicsPage ? 4 : 11); ++i)
            if (knobs[i].parameter == c.parameter) knob = &knobs[i];
        ASSERT_NE(knob, nullptr);
        // A press at the knob's centre starts the drag on it.
        ASSERT_TRUE(f.editor.handleMouseButton(f.press(knob->x, knob->y)));
        MotionEvent motion;
        // Subtracting dy moves the pointer up by dy logical units.
        motion.y = knob->y - c.dy;
        f.editor.handleMotion(motion);
        EXPECT_FLOAT_EQ(f.editor.parameterCache[c.parameter], c.expected)
            << parameterTable[c.parameter].symbol << " from " << c.start << " by " << c.dy;
    }
}

// Halves round away from zero. From 0, 47.5 units is half a step and gives 1, while 47 gives 0.
// From 1, -47.5 reaches 0.5 and stays 1, while -48 reaches about 0.49 and gives 0.
TEST(KnobDrag, aDiscreteParameterIsRoundedHalvesAwayFromZero)
{
    // The knob pages hold no discrete parameter; a drag of one still rounds.
    struct Case {
        float start, dy, expected;
    } cases[] = {{0, 47.5f, 1}, {0, 47, 0}, {1, 95, 2}, {1, -47.5f, 1}, {1, -48, 0}};
    for (const Case& c : cases) {
        // The drag state is set by hand because no knob carries kStyle. Without a press, no begin
        // call is sent, so only the value call is expected.
        EditorFixture f;
        f.editor.dragParameter = kStyle;  // range 0..2: 95 units is one step
        f.editor.dragStartY = 300;
        f.editor.dragStartValue = c.start;
        MotionEvent motion;
        motion.y = 300 - c.dy;
        f.editor.handleMotion(motion);
        EXPECT_EQ(f.editor.parameterCache[kStyle], c.expected) << c.start << " by " << c.dy;
        char sent[32];
        // The expected value is written with %g so that 1.0 reads as 1, the way the other rows
        // show values.
        std::snprintf(sent, sizeof sent, "value 11 %g", static_cast<double>(c.expected));
        EXPECT_EQ(f.host.calls, (Calls{sent}));
    }
}

// Destroying the editor closes an edit that a drag left open. After a release or a reset it adds
// nothing.
TEST(KnobDrag, closingTheEditorEndsTheEditOfADragThatIsStillOpen)
{
    // The fake window is 960 x 700: window pixels are logical units.
    const auto button = [](unsigned which, bool press) {
        MouseButtonEvent event;
        event.button = which;
        event.press = press;
        event.x = 661;  // the ceiling knob
        event.y = 465;
        return event;
    };
    using Step = std::function<void(EditorCore&)>;
    const Step pressCeiling = [&](EditorCore& e) { e.handleMouseButton(button(kMouseButtonLeft, true)); };
    // In the reset row a right press writes the default -1.3 inside its own begin and end, so no
    // edit is left open when the window closes.
    struct Case {
        const char* name;
        std::vector<Step> before;  // what the user did before the window closed
        Calls calls;               // everything the kit received, the closing included
    } cases[] = {
        {"closed during a drag", {pressCeiling}, {"begin 7", "end 7"}},
        {"closed during a drag that moved",
         {pressCeiling,
          [](EditorCore& e) {
              MotionEvent motion;
              // From -2, 38 units up adds 0.5 (a fifth of the sweep), giving -1.5.
              motion.y = 465 - 38;
              e.handleMotion(motion);
          }},
         {"begin 7", "value 7 -1.5", "end 7"}},
        {"closed after the release",
         {pressCeiling, [&](EditorCore& e) { e.handleMouseButton(button(kMouseButtonLeft, false)); }},
         {"begin 7", "end 7"}},
        {"closed after a reset", {[&](EditorCore& e) { e.handleMouseButton(button(kMouseButtonRight, true)); }},
         {"begin 7", "value 7 -1.3", "end 7"}},
        {"closed without an edit", {}, {}},
    };
    for (const Case& c : cases) {
        // The host and painter are declared before the editor, so they outlive it and still hold
        // the calls its destructor sends.
        velmora::editor::testing::FakeHost host;
        RecordingPainter painter;
        auto editor = std::make_unique<EditorCore>(host, painter);
        editor->parameterCache[kCeiling] = -2;
        // Each step stands for one user action before the window closes.
        for (const Step& step : c.before) step(*editor);
        editor.reset();  // the window closes
        EXPECT_EQ(host.calls, c.calls) << c.name;
    }
}

// A right press on a knob writes the parameter's default inside one begin, value and end, and
// starts no drag. The hit circle's radius lies between 54.9 and 55.1 units from the centre. Button
// 3 resets nothing, on either page.
TEST(KnobReset, aRightPressSetsTheDefaultInsideOneEditAndAMiddlePressDoesNothing)
{
    struct Case {
        const char* name;
        bool dynamics;
        float X, Y;
        unsigned button;
        bool handled;
        Calls calls;
    } cases[] = {
        {"right press on maximize", true, 805, 355, kMouseButtonRight, true, {"begin 20", "value 20 65", "end 20"}},
        {"right press at the edge of the hit circle", true, 805 + 54.9f, 355, kMouseButtonRight, true,
         {"begin 20", "value 20 65", "end 20"}},
        {"right press beyond the hit circle", true, 805 + 55.1f, 355, kMouseButtonRight, false, {}},
        {"right press on the ceiling knob", false, 661, 465, kMouseButtonRight, true, {"begin 7", "value 7 -1.3", "end 7"}},
        {"right press on a button is no reset", false, 100, 170, kMouseButtonRight, false, {}},
        {"middle press on a knob", true, 805, 355, 3, false, {}},
        {"middle press on a tone knob", false, 112, 340, 3, false, {}},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.dynamicsPage = c.dynamics;
        // Both cached values are set away from their defaults (65 and -1.3), so the reset shows in
        // the value call.
        f.editor.parameterCache[kMaximize] = 12;
        f.editor.parameterCache[kCeiling] = -2;
        EXPECT_EQ(f.editor.handleMouseButton(f.press(c.X, c.Y, c.button)), c.handled) << c.name;
        EXPECT_EQ(f.host.calls, c.calls) << c.name;
        // No case, taken or not, leaves a drag open.
        EXPECT_EQ(f.editor.dragParameter, -1) << c.name;
    }
}

TEST(WheelStep, oneUnitMovesTheKnobUnderThePointerByOnePercentOfItsRange)
{
    struct Case {
        std::uint32_t parameter;
        float start;
        double dy;
        float expected;
    } cases[] = {{kAmount, 70, 1, 71}, {kAmount, 70, -2, 68}, {kAmount, 99.5f, 1, 100}, {kBass, 0, 1, 0.12f},
                 {kWidth, 0, -1, 0}, {kTarget, -12, 0.5, -11.95f}};
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.parameterCache[c.parameter] = c.start;
        const KnobSpec* knob = nullptr;
        // Only the tone and level table is searched, because the dynamics page is off after
        // construction.
        for (const KnobSpec& k : ToneLevelKnobs)
            if (k.parameter == c.parameter) knob = &k;
        ASSERT_NE(knob, nullptr);
        ScrollEvent wheel;
        wheel.x = knob->x;
        wheel.y = knob->y;
        wheel.dy = c.dy;
        const std::string name = std::string(parameterTable[c.parameter].symbol) + " by " + std::to_string(c.dy);
        EXPECT_TRUE(f.editor.handleScroll(wheel)) << name;
        EXPECT_FLOAT_EQ(f.editor.parameterCache[c.parameter], c.expected) << name;
        // The middle value call is not compared as text; only its place between begin and end is
        // checked.
        ASSERT_EQ(f.host.calls.size(), 3u) << name;
        EXPECT_EQ(f.host.calls[0], "begin " + std::to_string(c.parameter)) << name;
        EXPECT_EQ(f.host.calls[2], "end " + std::to_string(c.parameter)) << name;
    }
    // A wheel step away from every knob is not taken and sends nothing.
    EditorFixture f;
    ScrollEvent outside;
    outside.x = 10;
    outside.y = 10;
    outside.dy = 1;
    EXPECT_FALSE(f.editor.handleScroll(outside));
    EXPECT_TRUE(f.host.calls.empty());
}

// The scroll moves by 3 * dy lines truncated toward zero, and positive dy moves toward the top.
// From 4, dy -0.4 gives 1.2, truncated to 1, so 5; dy 0.2 gives 0.6, truncated to 0, so 4. From 1,
// dy 1 would give -2, which stops at 0.
TEST(ReportOverlayInput, theWheelScrollsByThreeLinesPerUnitNeverBelowZero)
{
    struct Case {
        std::int32_t scroll;
        double dy;
        std::int32_t expected;
    } cases[] = {{1, 1, 0}, {5, 1, 2}, {0, -1, 3}, {4, 0.2, 4}, {4, -0.4, 5}, {4, -0.2, 4}, {10, 2.9, 2}};
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.reportOpen = true;
        f.editor.reportScroll = c.scroll;
        ScrollEvent wheel;
        wheel.x = 112;
        wheel.y = 340;  // over a knob: the overlay takes it
        wheel.dy = c.dy;
        // With the overlay open the wheel does not reach the knob below, so nothing is sent, and
        // each step repaints once.
        EXPECT_TRUE(f.editor.handleScroll(wheel));
        EXPECT_EQ(f.editor.reportScroll, c.expected) << c.scroll << " by " << c.dy;
        EXPECT_TRUE(f.host.calls.empty());
        EXPECT_EQ(f.host.repaints, 1);
    }
}

// While the overlay is open every press is taken. Only its buttons act; presses elsewhere, right
// presses included, send nothing and leave the page as it was.
TEST(ReportOverlayInput, takesEveryPressButOnlyItsButtonsAct)
{
    struct Case {
        const char* name;
        EditorMode mode;
        float X, Y;
        unsigned button;
        bool stillOpen;
        Calls calls;
    } cases[] = {
        {"CERRAR closes", WavFile, 795, 154, kMouseButtonLeft, false, {}},
        {"CERRAR to the right edge", LiveChannel, 960, 188, kMouseButtonLeft, false, {}},
        {"GUARDAR INFORME opens the save dialog", WavFile, 610, 170, kMouseButtonLeft, true, {"dialog save"}},
        {"INFORME EN WAV does nothing on the live page", LiveChannel, 700, 170, kMouseButtonLeft, true, {}},
        {"left of the buttons", WavFile, 500, 170, kMouseButtonLeft, true, {}},
        {"below the buttons, over a knob", WavFile, 112, 340, kMouseButtonLeft, true, {}},
        {"right press on CERRAR", WavFile, 850, 170, kMouseButtonRight, true, {}},
        {"right press over a knob", WavFile, 112, 340, kMouseButtonRight, true, {}},
        {"over the mode row", WavFile, 100, 120, kMouseButtonLeft, true, {}},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.editorMode = c.mode;
        f.editor.reportOpen = true;
        EXPECT_TRUE(f.editor.handleMouseButton(f.press(c.X, c.Y, c.button))) << c.name;
        EXPECT_EQ(f.editor.reportOpen, c.stillOpen) << c.name;
        EXPECT_EQ(f.host.calls, c.calls) << c.name;
        EXPECT_EQ(f.editor.editorMode, c.mode) << c.name;
    }
}

// Open dialogs carry no default name, while save dialogs get one. Opening any dialog also clears
// the status message.
TEST(FileDialogs, eachPurposeOpensItsKindWithItsTitleAndDefaultName)
{
    struct Case {
        DialogPurpose purpose;
        bool saving;
        const char* title;
        const char* defaultName;
    } cases[] = {
        {LoadMix, false, "Cargar mezcla WAV", nullptr},
        {Reference, false, "Referencia WAV (orienta tono; no copia al artista)", nullptr},
        {ExportWav, true, "Exportar master WAV 24 bits", "Velmora-Master.wav"},
        {SaveReport, true, "Guardar diagnostico y verificacion", "Velmora-Master-Informe.txt"},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.openDialog(c.purpose);
        EXPECT_EQ(f.editor.dialogPurpose, c.purpose);
        ASSERT_EQ(f.host.dialogs.size(), 1u);
        // The fake host keeps each request it was asked to show.
        const DialogRequest& r = f.host.dialogs[0];
        EXPECT_EQ(r.saving, c.saving) << c.title;
        EXPECT_STREQ(r.title, c.title);
        if (c.defaultName == nullptr) {
            EXPECT_EQ(r.defaultName, nullptr) << c.title;
        } else {
            EXPECT_STREQ(r.defaultName, c.defaultName);
        }
        EXPECT_EQ(f.editor.editorMessage, "");
    }
}

// Export paths get .wav added and report paths get .txt, unless the path already ends with exactly
// that text. The check is case-sensitive, so mix.WAV becomes mix.WAV.wav, and .wav alone is kept.
// With purpose None nothing is sent, but the repaint still happens.
TEST(FileDialogs, aChosenPathIsSentAsTheStateOfTheDialogsPurpose)
{
    struct Case {
        DialogPurpose purpose;
        const char* path;
        Calls calls;
        const char* message;  // null: unchanged
    } cases[] = {
        {LoadMix, "/m/mezcla.wav", {"state source /m/mezcla.wav"},
         "Mezcla cargada. Pulsa ANALIZAR para revisar el diagnostico."},
        {Reference, "C:\\r\\ref.wav", {"state reference C:\\r\\ref.wav"}, "Analizando referencia tonal para canal y WAV."},
        {ExportWav, "/o/a.wav", {"state export /o/a.wav"}, nullptr},
        {ExportWav, "/o/mix.WAV", {"state export /o/mix.WAV.wav"}, nullptr},
        {ExportWav, "wav", {"state export wav.wav"}, nullptr},
        {ExportWav, ".wav", {"state export .wav"}, nullptr},
        {ExportWav, "/o/master", {"state export /o/master.wav"}, nullptr},
        {SaveReport, "notes", {"state report_export notes.txt"}, nullptr},
        {SaveReport, "/o/informe.txt", {"state report_export /o/informe.txt"}, nullptr},
        {None, "/o/x.wav", {}, nullptr},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.dialogPurpose = c.purpose;
        f.editor.editorMessage = "antes";
        f.editor.acceptChosenFile(c.path);
        EXPECT_EQ(f.host.calls, c.calls) << c.path;
        // Only loading a mix and choosing a reference change the message.
        EXPECT_EQ(f.editor.editorMessage, c.message ? c.message : "antes") << c.path;
        EXPECT_EQ(f.host.repaints, 1) << c.path;
    }
    // Loading a mix and choosing a reference also set the paths the editor shows, without waiting
    // for takeStatePath.
    EditorFixture f;
    f.editor.dialogPurpose = LoadMix;
    f.editor.acceptChosenFile("/m/mezcla.wav");
    EXPECT_EQ(f.editor.shownSourcePath, "/m/mezcla.wav");
    f.editor.dialogPurpose = Reference;
    f.editor.acceptChosenFile("/r/ref.wav");
    EXPECT_EQ(f.editor.shownReferencePath, "/r/ref.wav");
}

// If completing the chosen name adds an extension and a file of the completed name exists, the
// save dialog is shown again in the same folder, with the completed name, so the replacement is
// asked about. A name that already had its extension, or a completed name that is free, is sent at
// once.
TEST(FileDialogs, aSaveTargetCompletedToTheNameOfAnExistingFileIsAskedAboutAgainInItsFolder)
{
    const velmora::test::ScratchDir scratch;
    // The folder name holds a non-ASCII letter and is created through fsPath.
    const std::string folder = scratch.file("Música") + "/";
    std::filesystem::create_directory(velmora::test::fsPath(folder));
    // The files are empty because only their names matter. The bare file master shows that a file
    // with the chosen name itself does not cause a second asking.
    for (const char* name : {"master.wav", "mix.WAV.wav", "notas.txt", "master"})
        velmora::test::writeBytes(folder + name, {});
    struct Case {
        DialogPurpose purpose;
        const char* chosen;  // in the folder
        const char* sent;    // null: the dialog is shown again
        const char* askedName;
        const char* state;
        const char* title;
    } cases[] = {
        // the dialog asked about "master", the completed name would replace "master.wav"
        {ExportWav, "master", nullptr, "master.wav", "export", "Exportar master WAV 24 bits"},
        {ExportWav, "mix.WAV", nullptr, "mix.WAV.wav", "export", "Exportar master WAV 24 bits"},
        {SaveReport, "notas", nullptr, "notas.txt", "report_export", "Guardar diagnostico y verificacion"},
        // the name the dialog asked about is the name written
        {ExportWav, "master.wav", "master.wav", nullptr, "export", nullptr},
        // no file of the completed name: nothing to ask
        {ExportWav, "nuevo", "nuevo.wav", nullptr, "export", nullptr},
        {SaveReport, "master", "master.txt", nullptr, "report_export", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        EditorFixture f;
        f.editor.dialogPurpose = c.purpose;
        f.editor.acceptChosenFile((folder + c.chosen).c_str());
        if (c.sent != nullptr) {
            EXPECT_EQ(f.host.calls, Calls{std::string("state ") + c.state + " " + folder + c.sent});
            continue;
        }
        EXPECT_EQ(f.host.calls, Calls{"dialog save"});
        ASSERT_EQ(f.host.dialogs.size(), 1u);
        EXPECT_STREQ(f.host.dialogs[0].title, c.title);
        EXPECT_EQ(f.host.dialogDefaultNames[0], c.askedName);
        EXPECT_EQ(f.host.dialogStartDirs[0], folder);
        // The purpose is kept, so the answer from the second dialog is completed and sent the same
        // way.
        EXPECT_EQ(f.editor.dialogPurpose, c.purpose);
        // confirmed in the dialog shown again (which asked about replacing it): written
        f.editor.acceptChosenFile((folder + c.askedName).c_str());
        EXPECT_EQ(f.host.calls.back(), std::string("state ") + c.state + " " + folder + c.askedName);
    }
}

// A null path means the dialog was cancelled.
TEST(FileDialogs, aCancelledDialogSendsAndChangesNothing)
{
    for (DialogPurpose purpose : {LoadMix, Reference, ExportWav, SaveReport}) {
        EditorFixture f;
        f.editor.openDialog(purpose);
        // The calls from openDialog itself are dropped, so only the effects of the cancel are
        // checked.
        f.host.calls.clear();
        const int repaints = f.host.repaints;
        f.editor.acceptChosenFile(nullptr);
        EXPECT_TRUE(f.host.calls.empty()) << purpose;
        EXPECT_EQ(f.host.repaints, repaints) << purpose;
        // The purpose stays, so a later result would still be read for it.
        EXPECT_EQ(f.editor.dialogPurpose, purpose) << "the purpose is kept";
        EXPECT_TRUE(f.editor.shownSourcePath.empty() && f.editor.shownReferencePath.empty());
    }
}

// When the kit cannot show a dialog, the purpose is still set and the message is painted on the
// status line at y 673. X 800 lies inside EXPORTAR WAV, like the 950 used above.
TEST(FileDialogs, aDialogTheKitCannotShowIsReportedInTheStatusLine)
{
    EditorFixture f;
    f.host.dialogsOpen = false;
    f.editor.handleMouseButton(f.press(800, 170));  // EXPORTAR WAV
    EXPECT_EQ(f.editor.dialogPurpose, ExportWav);
    EXPECT_EQ(f.editor.editorMessage, kDialogUnavailableMessage);
    // Cleared so that only the texts of the next paint are searched.
    f.painter.clear();
    f.editor.paintEditor();
    bool shown = false;
    for (const DrawnText& t : f.painter.texts) shown = shown || (t.y == 673 && t.text == kDialogUnavailableMessage);
    EXPECT_TRUE(shown);
}

// Opening a second dialog replaces the purpose. The result is read as an export, so .wav is added.
TEST(FileDialogs, theLastOpenedDialogDecidesWhatAResultMeans)
{
    EditorFixture f;
    f.editor.openDialog(LoadMix);
    f.editor.openDialog(ExportWav);
    f.host.calls.clear();
    f.editor.acceptChosenFile("/o/x");
    EXPECT_EQ(f.host.calls, (Calls{"state export /o/x.wav"}));
}

}  // namespace
