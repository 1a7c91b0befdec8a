// The plug-in's editor window through our own host, as a DAW opens it: the
// CLAP gui extension and the VST3 view, embedded in an X window of the
// host's under a private Xvfb with Mesa's software GL. The probe's editor
// shows the kit's paths in a plug-in small enough to point at the kit; the
// deliverables' editor is opened, ticked and closed the same way.
//
// Every test fails on an X error and on a kit assertion line on stderr.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gui_support.h"
#include "probe_ui_layout.h"
#include "processor/parameter_tables.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {

struct EditorCase {
    const char* name;
    Format format;
    const char* binary;
    Rgb background;   // the editor's background colour, read in a corner
};

const EditorCase kProbeEditors[] = {
    {"ProbeVST3", Format::Vst3, VELMORA_PROBE_VST3, {18, 22, 27}},
    {"ProbeCLAP", Format::Clap, VELMORA_PROBE_CLAP, {18, 22, 27}},
};
const EditorCase kShippedEditors[] = {
    {"MasterVST3", Format::Vst3, VELMORA_VST3_BINARY, {VELMORA_EDITOR_BACKGROUND}},
    {"MasterCLAP", Format::Clap, VELMORA_CLAP_BINARY, {VELMORA_EDITOR_BACKGROUND}},
};

void PrintTo(const EditorCase& c, std::ostream* os) { *os << c.name; }

constexpr LogicalSpace kLogical{960.0f, 700.0f};
constexpr uint32_t kHostWidth = 1400, kHostHeight = 1000;

Rgb rgb(probeui::Rgb c) { return {c.r, c.g, c.b}; }

class EditorWindow : public testing::TestWithParam<EditorCase> {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(startPrivateXServer(error)) << error;
    }

    void SetUp() override
    {
        xErrorsBefore_ = xErrorCount();
        std::string error;
        module_ = Module::load(GetParam().format, GetParam().binary, error);
        ASSERT_NE(module_, nullptr) << GetParam().binary << ": " << error;
        instance_ = module_->createInstance();
        ASSERT_NE(instance_, nullptr);
        ASSERT_TRUE(instance_->activate(48000, 512));
        window_ = std::make_unique<HostWindow>(kHostWidth, kHostHeight);
        ASSERT_TRUE(window_->valid());
    }

    void TearDown() override
    {
        window_.reset();
        instance_.reset();
        module_.reset();
        const std::vector<std::string> asserts = kitAssertionLines(watch_.finish());
        EXPECT_TRUE(asserts.empty()) << GetParam().name << ": the kit printed " << asserts.size()
                                     << " assertion line(s), the first: " << (asserts.empty() ? "" : asserts[0]);
        EXPECT_EQ(xErrorCount(), xErrorsBefore_) << GetParam().name << ": X errors";
    }

    std::unique_ptr<Editor> open(double scale = 0)
    {
        EditorOptions options;
        options.parentWindow = window_->id();
        options.scale = scale;
        std::string error;
        auto editor = instance_->openEditor(options, error);
        EXPECT_NE(editor, nullptr) << GetParam().name << ": " << error;
        return editor;
    }

    // one block of a constant signal through the plug-in
    void process(float level)
    {
        std::vector<float> inL(512, level), inR(512, level), outL(512), outR(512);
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        ASSERT_TRUE(instance_->process(in, out, 512));
    }

    // ticks until every check holds; the failures of the last look otherwise.
    // The size is read on every tick: a window the editor resizes itself (at
    // a host scale) takes that size only after a few of them on a busy machine.
    std::vector<std::string> waitForPixels(Editor& editor, const std::vector<PixelCheck>& checks)
    {
        std::vector<std::string> failures;
        tickUntil(editor, *window_, [&] {
            uint32_t w = 0, h = 0;
            editor.size(w, h);
            failures = checkPixels(window_->capture(), w, h, kLogical, checks);
            return failures.empty();
        });
        return failures;
    }

    StderrWatch watch_;
    int xErrorsBefore_ = 0;
    std::unique_ptr<Module> module_;
    std::unique_ptr<Instance> instance_;
    std::unique_ptr<HostWindow> window_;
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

TEST_P(EditorWindow, OpensAtItsSizeDrawsOnIdleTicksAndClosesCleanly)
{
    auto editor = open();
    ASSERT_NE(editor, nullptr);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(editor->size(w, h));
    EXPECT_EQ(w, 840u);
    EXPECT_EQ(h, 612u);
    EXPECT_EQ(window_->childCount(), 1) << "the editor's window is embedded in the host's";
    EXPECT_GE(editor->timerCount(), 1u) << "the editor runs on the host's timer";
    const auto failures = waitForPixels(*editor, {{"background, top left", 4, 4, GetParam().background},
                                                  {"background, bottom right", 956, 696, GetParam().background}});
    EXPECT_TRUE(failures.empty()) << GetParam().name << joined(failures);
    editor.reset();
    window_->pump();
    EXPECT_EQ(window_->childCount(), 0) << "closing the editor removes its window";
}

// The shipped editors: opened and closed as often as a user does in a session.
using ShippedEditor = EditorWindow;

TEST_P(ShippedEditor, OpensAndClosesFiftyTimesInARow)
{
    for (int i = 0; i < 50; ++i) {
        auto editor = open();
        ASSERT_NE(editor, nullptr) << "opening " << i;
        for (int tick = 0; tick < 2; ++tick) {
            editor->idle();
            window_->pump();
        }
        editor.reset();
        window_->pump();
        ASSERT_EQ(window_->childCount(), 0) << "after closing " << i;
    }
}

TEST_P(EditorWindow, AtScaleOneAndAHalfOpensAtTheScaledSizeNeverBelowItsMinimum)
{
    auto editor = open(1.5);
    ASSERT_NE(editor, nullptr);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(editor->size(w, h));
    EXPECT_EQ(w, 1260u);
    EXPECT_EQ(h, 918u);
    // the minimum the editor sets at this scale: trunc(720 x 1.5) x trunc(525 x 1.5)
    uint32_t aw = 640, ah = 480;
    ASSERT_TRUE(editor->adjustSize(aw, ah));
    EXPECT_EQ(aw, 1080u);
    EXPECT_EQ(ah, 787u);
    EXPECT_GE(w, aw);
    EXPECT_GE(h, ah);
    // and the editor draws over the whole of the larger window
    const auto failures = waitForPixels(*editor, {{"background, bottom right", 956, 696, GetParam().background}});
    EXPECT_TRUE(failures.empty()) << GetParam().name << joined(failures);
}

TEST_P(EditorWindow, AtScaleOneTheMinimumIsTheUnscaledOne)
{
    auto editor = open();
    ASSERT_NE(editor, nullptr);
    uint32_t aw = 100, ah = 100;
    ASSERT_TRUE(editor->adjustSize(aw, ah));
    EXPECT_EQ(aw, 720u);
    EXPECT_EQ(ah, 525u);
}

TEST_P(EditorWindow, AHostAskingForASizeWithTheEditorsOwnAspectRatioGetsThatSize)
{
    struct Case {
        double scale;                   // the host's scale factor; 0: none
        uint32_t width, height;         // what the host asks for
        uint32_t givenWidth, givenHeight;  // what the plug-in answers
    } cases[] = {
        {0, 840, 612, 840, 612},      // its own size
        {0, 1680, 1224, 1680, 1224},  // twice its size
        {0, 1260, 918, 1260, 918},
        {0, 1000, 612, 840, 612},     // too wide: the width follows the height
        {0, 840, 700, 840, 612},      // too tall: the height follows the width
        {1.5, 1260, 918, 1260, 918},  // its size at that scale
        {1.5, 2520, 1836, 2520, 1836},
        {1.5, 1000, 700, 1080, 787},  // never below the minimum
    };
    for (const Case& c : cases) {
        auto editor = open(c.scale);
        ASSERT_NE(editor, nullptr);
        uint32_t w = c.width, h = c.height;
        ASSERT_TRUE(editor->adjustSize(w, h));
        EXPECT_EQ(w, c.givenWidth) << GetParam().name << " at scale " << c.scale << ", asked " << c.width << " x " << c.height;
        EXPECT_EQ(h, c.givenHeight) << GetParam().name << " at scale " << c.scale << ", asked " << c.width << " x " << c.height;
        // a host that applies the aspect ratio itself (CLAP resize hints) gets the same one
        bool keeps = false;
        uint32_t aw = 0, ah = 0;
        if (editor->aspectRatio(keeps, aw, ah)) {
            EXPECT_TRUE(keeps) << GetParam().name;
            EXPECT_EQ(static_cast<uint64_t>(aw) * 612, static_cast<uint64_t>(ah) * 840)
                << GetParam().name << " at scale " << c.scale << ": aspect ratio " << aw << ":" << ah;
        }
    }
}

// The probe's editor, whose layout the tests know.
using ProbeEditor = EditorWindow;

TEST_P(ProbeEditor, ShowsAParameterTheHostChanged)
{
    using namespace probeui;
    auto editor = open();
    ASSERT_NE(editor, nullptr);
    const float cx = kGainBox.x + kGainBox.w / 2, cy = kGainBox.y + kGainBox.h / 2;
    auto failures = waitForPixels(*editor, {{"gain box at gain 1", cx, cy, rgb(kGainHigh)}});
    EXPECT_TRUE(failures.empty()) << joined(failures);
    instance_->setParameter(static_cast<uint32_t>(instance_->indexOf("Gain")), 0.2);
    process(0.5f);
    failures = waitForPixels(*editor, {{"gain box at gain 0.2", cx, cy, rgb(kGainLow)}});
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

TEST_P(ProbeEditor, PixelsInsideItsElementsHaveTheirColours)
{
    using namespace probeui;
    auto editor = open();
    ASSERT_NE(editor, nullptr);
    process(0.5f);  // the meter shows the output peak: 0.5
    const float meterY = kMeterTrack.y + kMeterTrack.h / 2;
    const std::vector<PixelCheck> checks = {
        {"background", 20, 650, rgb(kBackground)},
        {"gain box", kGainBox.x + 20, kGainBox.y + 20, rgb(kGainHigh)},
        {"meter bar, a quarter in", kMeterTrack.x + kMeterTrack.w * 0.25f, meterY, rgb(kMeterBarColour)},
        {"meter track, three quarters in", kMeterTrack.x + kMeterTrack.w * 0.75f, meterY, rgb(kMeterTrackColour)},
        {"dialog box before any dialog", kDialogBox.x + 10, kDialogBox.y + 10, rgb(kDialogNone)},
        {"save button, off its text", kSaveButton.x + 6, kSaveButton.y + 6, rgb(kButtonColour)},
    };
    const auto failures = waitForPixels(*editor, checks);
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

// The deliverables' editor: points well inside its elements (off every edge
// and label) in its 960 x 700 layout, and the colours drawn there.
namespace shipped {
constexpr Rgb kBackground{VELMORA_EDITOR_BACKGROUND};
constexpr Rgb kPanel{18, 18, 27};
constexpr Rgb kAccent{172, 133, 255};
constexpr Rgb kKnobTrack{43, 42, 58};
constexpr Rgb kMeterTrack{38, 48, 58};
// a button's body halfway down its vertical gradient
constexpr Rgb kActiveButton{76, 54, 118};    // (95, 67, 148) -> (57, 41, 88)
constexpr Rgb kInactiveButton{36, 36, 48};  // (44, 45, 58) -> (27, 28, 38)

// The mode row's buttons (y 107), left of their centred labels.
constexpr float kModeRowMiddle = 107 + 16;
const PixelCheck kFileModeButton{"\"ARCHIVO WAV\", active in a fresh editor", 340, kModeRowMiddle, kActiveButton};
const PixelCheck kLiveModeButton{"\"CANAL MASTER\", inactive", 60, kModeRowMiddle, kInactiveButton};
// The proposal row (y 245): buttons 280 wide from x 48, 340 and 632.
constexpr float kProposalRowMiddle = 245 + 16;
// The "bass" knob, centre (112, 340), radius 35: its arc's stroke (5 wide) at
// the travel's left (angle pi, lit from the default 0 up) and right (angle 0,
// lit only near the maximum).
const PixelCheck kBassArcLeft{"bass knob arc, left", 112 - 35, 340, kAccent};
const PixelCheck kBassArcRight{"bass knob arc, right", 112 + 35, 340, kKnobTrack};
// The input meter's bar: 320 x 5 from (48, 580).
constexpr float kMeterMiddle = 580 + 2.5f;
}  // namespace shipped

using ShippedPixels = EditorWindow;

TEST_P(ShippedPixels, PixelsInsideItsElementsHaveTheirColours)
{
    using namespace shipped;
    auto editor = open();
    ASSERT_NE(editor, nullptr);
    const std::vector<PixelCheck> checks = {
        {"background, left of the panel", 9, 350, kBackground},
        {"panel, between the knob rows", 30, 400, kPanel},
        kFileModeButton,
        kLiveModeButton,
        {"\"EQUILIBRAR\", the default proposal, active", 352, kProposalRowMiddle, kActiveButton},
        {"\"CONSERVAR\", inactive", 60, kProposalRowMiddle, kInactiveButton},
        kBassArcLeft,
        kBassArcRight,
        // a constant 0.5 in: the input peak is -6 dBFS, a bar of 288 units
        {"input meter bar, near its start", 100, kMeterMiddle, kAccent},
        {"input meter track, past the bar", 355, kMeterMiddle, kMeterTrack},
    };
    std::vector<std::string> failures;
    tickUntil(*editor, *window_, [&] {
        process(0.5f);
        uint32_t w = 0, h = 0;
        editor->size(w, h);
        failures = checkPixels(window_->capture(), w, h, kLogical, checks);
        return failures.empty();
    });
    EXPECT_TRUE(failures.empty()) << GetParam().name << joined(failures);
}

TEST_P(ShippedPixels, ClosingTheEditorDuringAKnobDragEndsTheHostsEditGesture)
{
    auto editor = open();
    ASSERT_NE(editor, nullptr);
    // drawn, and so mapped, before it is pressed
    auto failures = waitForPixels(*editor, {{"\"ARCHIVO WAV\", active", 340, shipped::kModeRowMiddle,
                                             shipped::kActiveButton}});
    ASSERT_TRUE(failures.empty()) << GetParam().name << joined(failures);
    uint32_t w = 0, h = 0;
    editor->size(w, h);
    const auto ceiling = std::to_string(kCeiling);
    int x = 0, y = 0;
    logicalToWindow(661, 465, w, h, kLogical, x, y);  // the centre of the ceiling knob
    window_->press(x, y);
    // CLAP hands the editor's gestures over with the next process call
    const bool begun = tickUntil(*editor, *window_, [&] {
        process(0.0f);
        return instance_->gestures() == std::vector<std::string>{"begin " + ceiling};
    });
    EXPECT_TRUE(begun) << GetParam().name << ": the press began no edit of the ceiling";
    editor.reset();  // the host closes the window with the button still down
    window_->release();
    window_->pump();
    process(0.0f);
    EXPECT_EQ(instance_->gestures(), (std::vector<std::string>{"begin " + ceiling, "end " + ceiling}))
        << GetParam().name;
}

struct HostChange {
    const char* name;
    uint32_t parameter;
    double value;
    std::vector<PixelCheck> checks;
};

TEST_P(ShippedPixels, ShowsParametersTheHostChanged)
{
    using namespace shipped;
    const HostChange changes[] = {
        {"bass at its maximum lights the whole arc",
         kBass,
         6.0,
         {{"bass knob arc, right", kBassArcRight.x, kBassArcRight.y, kAccent}, kBassArcLeft}},
        {"bass at its minimum leaves the arc dark",
         kBass,
         -6.0,
         {{"bass knob arc, left", kBassArcLeft.x, kBassArcLeft.y, kKnobTrack}, kBassArcRight}},
        {"style 2 highlights IMPACTAR",
         kStyle,
         2.0,
         {{"\"IMPACTAR\", active", 644, kProposalRowMiddle, kActiveButton},
          {"\"EQUILIBRAR\", inactive", 352, kProposalRowMiddle, kInactiveButton}}},
        {"bypass darkens the bypass button",
         kBypass,
         1.0,
         {{"\"BYPASS / ORIGINAL\", inactive", 730, kModeRowMiddle, kInactiveButton}}},
    };
    auto editor = open();
    ASSERT_NE(editor, nullptr);
    auto failures = waitForPixels(*editor, {{"\"ACTIVO\", active at first", 730, kModeRowMiddle, kActiveButton}});
    EXPECT_TRUE(failures.empty()) << GetParam().name << joined(failures);
    for (const HostChange& change : changes) {
        instance_->setParameter(change.parameter, change.value);
        process(0.0f);
        failures = waitForPixels(*editor, change.checks);
        EXPECT_TRUE(failures.empty()) << GetParam().name << ", " << change.name << joined(failures);
    }
}

std::string editorName(const testing::TestParamInfo<EditorCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Probe, EditorWindow, testing::ValuesIn(kProbeEditors), editorName);
INSTANTIATE_TEST_SUITE_P(Shipped, EditorWindow, testing::ValuesIn(kShippedEditors), editorName);
INSTANTIATE_TEST_SUITE_P(Shipped, ShippedEditor, testing::ValuesIn(kShippedEditors), editorName);
INSTANTIATE_TEST_SUITE_P(Shipped, ShippedPixels, testing::ValuesIn(kShippedEditors), editorName);
INSTANTIATE_TEST_SUITE_P(Probe, ProbeEditor, testing::ValuesIn(kProbeEditors), editorName);

}  // namespace
}  // namespace velmora::testhost
