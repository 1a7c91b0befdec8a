// The whole window drawn into the recorder: geometry, colours and texts by
// mode, knob page, overlay and flags.

#include "editor_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace velmora::editor;
using velmora::editor::testing::buttonsIn;
using velmora::editor::testing::DrawnButton;
using velmora::editor::testing::EditorFixture;
using velmora::editor::testing::findButton;
using velmora::editor::testing::findText;
using velmora::editor::testing::isRoundedRect;

// Colours the painter is expected to use, compared exactly against what the recorder captured.
// kText and kMuted are the two text shades, kAccent marks highlighted or recommended items, kGold
// the limiter value and kRule the one-unit separator lines.
constexpr Colour kText{236, 239, 241};
constexpr Colour kMuted{146, 159, 171};
constexpr Colour kAccent{172, 133, 255};
constexpr Colour kGold{240, 203, 132};
constexpr Colour kRule{42, 54, 66};
// Status text expected when both the editor message and the processor line are empty.
const char* const kStatusPlaceholder =
    "Conservar, Equilibrar o Impactar: tres resultados para comparar a igual volumen.";

// Builds a string of n copies of c; the tests use it to make texts of exact byte lengths around
// each cut limit.
std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

// The window size in each case differs from the logical 960 by 700 space, so the Scale op must
// carry width/960 and height/700 separately. For example, 840 by 612 gives 0.875 and 612/700, not
// one shared factor.
TEST(PaintFrame, scalesTheLogicalSpaceOverTheWindowPerAxisAndRestoresAtTheEnd)
{
    struct Case {
        unsigned width, height;
        float sx, sy;
    } cases[] = {{840, 612, 0.875f, 612.0f / 700.0f}, {720, 525, 0.75f, 0.75f}, {960, 700, 1, 1}, {1080, 787, 1.125f, 787.0f / 700.0f}};
    for (const Case& c : cases) {
        EditorFixture f;
        f.host.width = c.width;
        f.host.height = c.height;
        // f.paint() runs one full frame into a fresh recorder, and ops is every painter call in
        // the order made.
        const auto& ops = f.paint().ops;
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // At least three ops are required so the fixed indexes below stay in range.
        ASSERT_GE(ops.size(), 3u);
        EXPECT_EQ(ops[0].call, PaintCall::Save);
        // Scale must be the second op, directly after Save, so every later coordinate the tests
        // check is in logical units.
        EXPECT_TRUE(ops[1].call == PaintCall::Scale && ops[1].v[0] == c.sx && ops[1].v[1] == c.sy);
        EXPECT_TRUE(ops[2].call == PaintCall::FontFace && ops[2].text == "__dpf_dejavusans_ttf__");
        // The frame ends on Restore so the scale does not stay applied after the frame.
        EXPECT_EQ(ops.back().call, PaintCall::Restore);
    }
}

TEST(PaintFrame, drawsBackgroundPanelHeaderAndRuleFirst)
{
    EditorFixture f;
    const RecordingPainter& p = f.paint();
    ASSERT_GE(p.shapes.size(), 4u);
    // The first shape is the window background at the full logical size and the second is the
    // inset panel, both rounded with radius 7.
    EXPECT_TRUE(isRoundedRect(p.shapes[0], 0, 0, 960, 700, 7) && p.shapes[0].colour == (Colour{10, 10, 16}));
    EXPECT_TRUE(isRoundedRect(p.shapes[1], 18, 16, 924, 668, 7) && p.shapes[1].colour == (Colour{18, 18, 27}));
    // Shapes 2 and 3 are the logo, checked by colour only.
    EXPECT_EQ(p.shapes[2].colour, kText) << "logo letter";
    EXPECT_EQ(p.shapes[3].colour, kAccent) << "logo drop";
    struct Expected {
        const char* text;
        float x, y, size;
        Colour colour;
        int align;
    } header[] = {{"Velmora", 100, 42, 25, kText, kAlignLeftMiddle},
                  {"MASTER / STUDIO ENGINE", 100, 66, 9, kMuted, kAlignLeftMiddle},
                  {"0.3.0 BETA", 913, 43, 11, kMuted, kAlignRightMiddle}};
    // The three header texts are the first texts drawn, so indexes 0 to 2 address them directly.
    for (int i = 0; i < 3; ++i) {
        const DrawnText& t = p.texts[i];
        EXPECT_EQ(t.text, header[i].text);
        EXPECT_TRUE(t.x == header[i].x && t.y == header[i].y && t.size == header[i].size &&
                    t.colour == header[i].colour && t.align == header[i].align)
            << header[i].text;
    }
    const DrawnShape& rule = p.shapes[4];
    // The header rule is an unfilled two-point path: a horizontal line at y 90 from x 45 to x 915.
    EXPECT_TRUE(!rule.filled && rule.colour == kRule && rule.strokeWidth == 1 && rule.path.size() == 2 &&
                rule.path[0].v[0] == 45 && rule.path[0].v[1] == 90 && rule.path[1].v[0] == 915 && rule.path[1].v[1] == 90);
}

// One state of the editor and the complete list of buttons it must draw; set changes a fresh
// EditorCore before painting.
struct ButtonsCase {
    const char* name;
    std::function<void(EditorCore&)> set;
    std::vector<DrawnButton> buttons;  // all buttons, in drawing order
};

TEST(PaintButtons, everyButtonWithItsPlaceLabelAndHighlightByState)
{
    // Comparing whole vectors checks count, order, place, label and highlight at once, so any
    // added, moved or relabelled button fails its case.
    const std::vector<ButtonsCase> cases = {
        {"fresh editor",
         [](EditorCore&) {},
         {{48, 107, 265, "CANAL MASTER", false},
          {328, 107, 265, "ARCHIVO WAV", true},
          {718, 107, 194, "ACTIVO", true},
          {48, 155, 155, "CARGAR MEZCLA", false},
          {215, 155, 155, "ANALIZAR", false},
          {382, 155, 155, "REFERENCIA WAV", false},
          {549, 155, 172, "CREAR 3 MASTERS", false},
          {733, 155, 179, "EXPORTAR WAV", false},
          {48, 245, 280, "CONSERVAR", false},
          {340, 245, 280, "EQUILIBRAR", true},
          {632, 245, 280, "IMPACTAR", false},
          {500, 199, 150, "GENERAL", false},
          {665, 199, 120, "DIAGNOSTICO", false},
          {797, 199, 115, "DINAMICA", false},
          {48, 608, 145, "ESCUCHAR WAV", false},
          {207, 608, 130, "REPETIR", false},
          {351, 608, 247, "ORIGINAL IGUALADO", false}}},
        {"live page, dynamics, learning, bypassed, comparing, masters with IMPACTAR recommended",
         [](EditorCore& e) {
             // This case flips nearly every flag. The live page replaces the WAV row with DETENER
             // ANALISIS, REFERENCIA WAV and SIN REF., and the dynamics page adds three toggles at
             // y 455. A set bypass shows BYPASS / ORIGINAL unhighlighted, genre 3 names POP, and
             // style 2 with masters and suggestion 2 both highlights and marks IMPACTAR.
             e.editorMode = LiveChannel;
             e.dynamicsPage = true;
             e.parameterCache[kLearn] = 1;
             e.parameterCache[kBypass] = 1;
             e.parameterCache[kCompare] = 1;
             e.parameterCache[kStyle] = 2;
             e.parameterCache[kGenre] = 3;
             e.parameterCache[kMono] = 1;
             e.parameterCache[kReferenceUse] = 0;
             e.mastersPresent = true;
             e.suggestedProposal = 2;
         },
         {{48, 107, 265, "CANAL MASTER", true},
          {328, 107, 265, "ARCHIVO WAV", false},
          {718, 107, 194, "BYPASS / ORIGINAL", false},
          {48, 155, 265, "DETENER ANALISIS", true},
          {334, 155, 178, "REFERENCIA WAV", false},
          {525, 155, 100, "SIN REF.", false},
          {48, 245, 280, "CONSERVAR", false},
          {340, 245, 280, "EQUILIBRAR", false},
          {632, 245, 280, "IMPACTAR / SUGERIDA", true},
          {500, 199, 150, "POP", false},
          {665, 199, 120, "DIAGNOSTICO", false},
          {797, 199, 115, "TONO / NIVEL", true},
          {80, 455, 245, "SUBGRAVE AL CENTRO", true},
          {352, 455, 245, "USAR REF. TONAL", false},
          {624, 455, 245, "ESCUCHAR MONO", true},
          {48, 608, 300, "ORIGINAL IGUALADO (estimado)", true}}},
        {"wav page playing and looping with a reference, the report open, EQUILIBRAR recommended",
         [](EditorCore& e) {
             // A non-empty reference path makes the WAV page add SIN REF. at x 382, y 199. Play
             // and loop turn ESCUCHAR WAV into a highlighted PAUSAR WAV and highlight REPETIR.
             e.shownReferencePath = "/r/ref.wav";
             e.parameterCache[kPlay] = 1;
             e.parameterCache[kLoop] = 1;
             e.mastersPresent = true;
             e.suggestedProposal = 1;
             // With the report open, DIAGNOSTICO is highlighted and the overlay's two buttons come
             // last in the list, after the transport.
             e.reportOpen = true;
         },
         {{48, 107, 265, "CANAL MASTER", false},
          {328, 107, 265, "ARCHIVO WAV", true},
          {718, 107, 194, "ACTIVO", true},
          {48, 155, 155, "CARGAR MEZCLA", false},
          {215, 155, 155, "ANALIZAR", false},
          {382, 155, 155, "REFERENCIA WAV", false},
          {549, 155, 172, "CREAR 3 MASTERS", false},
          {733, 155, 179, "EXPORTAR WAV", false},
          {382, 199, 100, "SIN REF.", false},
          {48, 245, 280, "CONSERVAR", false},
          {340, 245, 280, "EQUILIBRAR / SUGERIDA", true},
          {632, 245, 280, "IMPACTAR", false},
          {500, 199, 150, "GENERAL", false},
          {665, 199, 120, "DIAGNOSTICO", true},
          {797, 199, 115, "DINAMICA", false},
          {48, 608, 145, "PAUSAR WAV", true},
          {207, 608, 130, "REPETIR", true},
          {351, 608, 247, "ORIGINAL IGUALADO", false},
          {610, 154, 170, "GUARDAR INFORME", false},
          {795, 154, 105, "CERRAR", false}}},
        {"live page with the report open",
         [](EditorCore& e) {
             // On the live page the open report's first button reads INFORME EN WAV instead of
             // GUARDAR INFORME, and the analysis button reads ANALIZAR 20 s while not learning.
             // SIN REF. is drawn here although no reference path is set.
             e.editorMode = LiveChannel;
             e.reportOpen = true;
         },
         {{48, 107, 265, "CANAL MASTER", true},
          {328, 107, 265, "ARCHIVO WAV", false},
          {718, 107, 194, "ACTIVO", true},
          {48, 155, 265, "ANALIZAR 20 s", false},
          {334, 155, 178, "REFERENCIA WAV", false},
          {525, 155, 100, "SIN REF.", false},
          {48, 245, 280, "CONSERVAR", false},
          {340, 245, 280, "EQUILIBRAR", true},
          {632, 245, 280, "IMPACTAR", false},
          {500, 199, 150, "GENERAL", false},
          {665, 199, 120, "DIAGNOSTICO", true},
          {797, 199, 115, "DINAMICA", false},
          {48, 608, 300, "ORIGINAL IGUALADO (estimado)", false},
          {610, 154, 170, "INFORME EN WAV", false},
          {795, 154, 105, "CERRAR", false}}},
    };
    for (const ButtonsCase& c : cases) {
        EditorFixture f;
        // Each case starts from a new fixture, so no state from an earlier case carries over.
        c.set(f.editor);
        SCOPED_TRACE(c.name);
        // buttonsIn rebuilds the drawn buttons from the recorder so they can be compared as plain
        // values.
        const std::vector<DrawnButton> buttons = buttonsIn(f.paint());
        EXPECT_EQ(buttons, c.buttons);
    }
}

TEST(PaintButtons, proposalHighlightAndRecommendationFollowStyleAndMasters)
{
    // style is the raw kStyle value, suggested the recommended proposal index, and active the one
    // proposal expected to be highlighted.
    struct Case {
        float style;
        bool masters;
        int suggested;
        const char* labels[3];
        int active;  // -1: none
    } cases[] = {
        {2, false, 2, {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"}, 2},
        {1, true, 1, {"CONSERVAR", "EQUILIBRAR / SUGERIDA", "IMPACTAR"}, 1},
        {0.9f, true, 0, {"CONSERVAR / SUGERIDA", "EQUILIBRAR", "IMPACTAR"}, 0},  // truncated
        {1, false, 0, {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"}, 1},
        {1, true, 5, {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"}, 1},
        {3, true, -1, {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"}, -1},
    };
    // The highlight follows the style truncated to an index: 0.9 picks CONSERVAR and 3 picks none.
    // "/ SUGERIDA" is appended only when masters are present and the suggestion is 0 to 2, so
    // suggestion 5, or masters absent, adds no mark.
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.parameterCache[kStyle] = c.style;
        f.editor.mastersPresent = c.masters;
        f.editor.suggestedProposal = c.suggested;
        const std::vector<DrawnButton> buttons = buttonsIn(f.paint());
        for (int i = 0; i < 3; ++i) {
            // Lookup is by the full label, so a missing or extra "/ SUGERIDA" suffix fails the
            // assertion here.
            const DrawnButton* b = findButton(buttons, c.labels[i]);
            ASSERT_NE(b, nullptr) << c.labels[i] << " style " << c.style;
            // The three proposal buttons sit 292 apart starting at 48, giving x 48, 340 and 632.
            EXPECT_EQ(b->x, 48.0f + 292.0f * i);
            EXPECT_EQ(b->active, i == c.active) << c.labels[i] << " style " << c.style;
        }
    }
}

TEST(PaintButtons, genreButtonNamesTheTruncatedGenreLimitedToTheList)
{
    struct Case {
        float genre;
        const char* label;
    } cases[] = {{0, "GENERAL"}, {1.7f, "URBANO"}, {2, "TRAP / RAP"}, {4, "ACUSTICO"}, {5, "ELECTRONICA"},
                 {9, "ELECTRONICA"}, {-3, "GENERAL"}};
    // The genre value is truncated and held to the list: 1.7 gives index 1, 9 gives the last entry
    // and -3 the first.
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.parameterCache[kGenre] = c.genre;
        const std::vector<DrawnButton> buttons = buttonsIn(f.paint());
        ASSERT_GE(buttons.size(), 12u);
        // On a fresh WAV page without a reference, the genre button is the twelfth button drawn,
        // so index 11 addresses it.
        EXPECT_EQ(buttons[11], (DrawnButton{500, 199, 150, c.label, false})) << "genre " << c.genre;
    }
}

// The text drawn at a point, or null.
const DrawnText* textAt(const RecordingPainter& p, float x, float y)
{
    // Matches exact coordinates in drawing order, so the first text drawn at that point is
    // returned.
    for (const DrawnText& t : p.texts)
        if (t.x == x && t.y == y) return &t;
    return nullptr;
}

TEST(PaintFileRow, sourceAndReferenceLinesAreCutAtTheirLimits)
{
    struct Case {
        std::string source;
        std::string reference;
        std::string sourceLine;
        std::string referenceLine;
    } cases[] = {
        {"", "", "Carga tu mezcla estereo o mono (WAV).", "Referencia: Perfil tonal equilibrado"},
        {"/m/" + bytes(42), "", bytes(42), "Referencia: Perfil tonal equilibrado"},
        {"C:\\m\\" + bytes(43), "", bytes(39) + "...", "Referencia: Perfil tonal equilibrado"},
        {bytes(60, 'b'), "/r/" + bytes(38), bytes(39, 'b') + "...", "Referencia: " + bytes(38)},
        {"/m/x.wav", "/r/" + bytes(39), "x.wav", "Referencia: " + bytes(35) + "..."},
        {"/m/x.wav", "D:\\refs\\", "x.wav", "Referencia: "},
    };
    // The source line shows the name after the last slash or backslash and keeps at most 42 bytes,
    // cutting longer names to 39 bytes plus "...". The reference line keeps "Referencia: " plus up
    // to 38 bytes (50 in all), otherwise 35 bytes plus "...". A 60-byte path without a separator
    // counts whole.
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.shownSourcePath = c.source;
        f.editor.shownReferencePath = c.reference;
        const RecordingPainter& p = f.paint();
        SCOPED_TRACE(c.source + " | " + c.reference);
        const DrawnText* source = textAt(p, 48, 207);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->text, c.sourceLine);
        EXPECT_TRUE(source->size == 11 && source->colour == kText && source->align == kAlignLeftMiddle);
        const DrawnText* reference = textAt(p, 48, 225);
        ASSERT_NE(reference, nullptr);
        EXPECT_EQ(reference->text, c.referenceLine);
        EXPECT_TRUE(reference->size == 10 && reference->colour == kMuted && reference->align == kAlignLeftMiddle);
        // SIN REF. appears on the WAV page whenever the reference path is non-empty, even when it
        // ends in a separator and its shown name is empty.
        EXPECT_EQ(findButton(buttonsIn(p), "SIN REF.") != nullptr, !c.reference.empty());
    }
}

TEST(PaintCutTexts, aCharacterAcrossTheCutIsDroppedWholeSoTheDotsStay)
{
    // Each text is long enough to be cut; the character written at `at`
    // bytes into it lies across, or next to, the place of the cut.
    enum Line { Source, Reference, Status };
    struct Case {
        Line line;
        std::size_t at;         // where the character begins, in bytes
        const char* character;  // UTF-8
        std::size_t kept;       // bytes drawn before "..."
    } cases[] = {
        {Source, 38, "\xc3\xa9", 38},          // e acute over bytes 38-39 of the 39 kept
        {Source, 37, "\xc3\xa9", 39},          // ends at the limit: kept whole
        {Source, 39, "\xc3\xa9", 39},          // begins at the limit: dropped whole
        {Source, 37, "\xe4\xb8\xad", 37},      // a Chinese character over bytes 37-39
        {Source, 36, "\xf0\x9f\x8e\xb5", 36},  // an emoji over bytes 36-39
        {Reference, 46, "\xc3\xa9", 46},       // after "Referencia: ", over bytes 46-47 of the 47 kept
        {Reference, 45, "\xc3\xa9", 47},
        {Status, 114, "\xc3\xa9", 114},        // over bytes 114-115 of the 115 kept
        {Status, 113, "\xc3\xb1", 115},
    };
    const char* const names[] = {"source", "reference", "status"};
    for (const Case& c : cases) {
        EditorFixture f;
        // The reference line counts its "Referencia: " prefix toward the cut. So at is measured
        // from the start of the drawn line, and the name gets at minus 12 filler bytes before the
        // character.
        const std::string prefix = c.line == Reference ? "Referencia: " : "";
        std::string text = prefix + bytes(c.at - prefix.size()) + c.character;
        // Padding with z up to 130 bytes makes every line longer than its limit, so each case is
        // cut.
        text += bytes(130 - text.size(), 'z');
        // name strips the prefix again; it is what the editor state receives. Source and reference
        // get a directory in front, which the file row removes.
        const std::string name = text.substr(prefix.size());
        if (c.line == Source) f.editor.shownSourcePath = "/m/" + name;
        if (c.line == Reference) f.editor.shownReferencePath = "/r/" + name;
        if (c.line == Status) f.editor.editorMessage = name;
        // Source, reference and status texts are all found at x 48 with these y values.
        const float y = c.line == Source ? 207 : c.line == Reference ? 225 : 673;
        const DrawnText* drawn = textAt(f.paint(), 48, y);
        ASSERT_NE(drawn, nullptr) << names[c.line] << " at " << c.at;
        // The expected text is the first kept bytes of the built line plus "...". A character
        // split by the cut is therefore dropped whole instead of being drawn as a partial byte
        // sequence.
        EXPECT_EQ(drawn->text, text.substr(0, c.kept) + "...")
            << names[c.line] << " with a character of " << std::strlen(c.character) << " bytes at " << c.at;
    }
}

TEST(PaintFileRow, aSourcePathEndingInASeparatorDrawsNoSourceText)
{
    EditorFixture f;
    f.editor.shownSourcePath = "D:\\mixes\\";
    const RecordingPainter& p = f.paint();
    // A path ending in a separator has an empty name. The painter must skip that text instead of
    // drawing an empty string, which the recorder would count in emptyTexts.
    EXPECT_EQ(textAt(p, 48, 207), nullptr);
    EXPECT_EQ(p.emptyTexts, 0);
}

TEST(PaintLiveRow, profileTextAndHintFollowTheChannelProfile)
{
    // Both values of channelProfileReady are checked on the same layout; only the profile text and
    // its colour change.
    for (bool ready : {false, true}) {
        EditorFixture f;
        f.editor.editorMode = LiveChannel;
        f.editor.channelProfileReady = ready;
        const RecordingPainter& p = f.paint();
        const DrawnText* profile = textAt(p, 646, 171);
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->text, ready ? "PERFIL DEL CANAL LISTO" : "Analiza verso y coro.");
        EXPECT_EQ(profile->colour, ready ? kAccent : kMuted);
        EXPECT_TRUE(profile->size == 12 && profile->align == kAlignLeftMiddle);
        const DrawnText* hint = textAt(p, 48, 211);
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(hint->text, "Referencia opcional: orienta el tono tras analizar el canal.");
        EXPECT_TRUE(hint->size == 11 && hint->colour == kMuted);
        // The source-line point stays empty because the live page draws its hint at y 211 instead.
        EXPECT_EQ(textAt(p, 48, 207), nullptr) << "no source line on the live page";
    }
}

TEST(PaintKnobPage, theToneLevelPageShowsElevenKnobsTheDynamicsPageFourWithToggles)
{
    for (bool dynamics : {false, true}) {
        EditorFixture f;
        f.editor.dynamicsPage = dynamics;
        // The expected summary shows how each value is written: 1.25 as -1.2, 0.5 as -0.5, clip 2
        // as 2.0 with no sign, and correlation -0.333 as -0.33.
        f.editor.parameterCache[kLowGr] = 1.25f;
        f.editor.parameterCache[kHarshGr] = 0.5f;
        f.editor.parameterCache[kClipGr] = 2;
        f.editor.parameterCache[kCorrelation] = -0.333f;
        const RecordingPainter& p = f.paint();
        // ToneLevelKnobs and DynamicsKnobs are the layout tables the painter reads, so label
        // places are derived from them instead of repeating coordinates.
        const KnobSpec* knobs = dynamics ? DynamicsKnobs : ToneLevelKnobs;
        const std::size_t count = dynamics ? 4 : 11;
        int labels = 0;
        for (const DrawnText& t : p.texts)
            for (std::size_t k = 0; k < count; ++k)
                if (t.text == knobs[k].label && t.x == knobs[k].x && t.y == knobs[k].y + knobs[k].radius + 25) ++labels;
        EXPECT_EQ(labels, static_cast<int>(count)) << (dynamics ? "dynamics" : "tone/level");
        // every knob draws one track arc: count them
        int tracks = 0;
        for (const DrawnShape& s : p.shapes)
            if (!s.path.empty() && s.path[0].call == PaintCall::Arc && s.path[0].v[4] == 7.0685835f) ++tracks;
        EXPECT_EQ(tracks, static_cast<int>(count));
        const DrawnText* reduction = textAt(p, 480, 510);
        const std::vector<DrawnButton> buttons = buttonsIn(p);
        // Only the dynamics page draws the reduction summary at 480,510 and the three toggles; the
        // tone/level page draws none of them.
        if (dynamics) {
            ASSERT_NE(reduction, nullptr);
            EXPECT_EQ(reduction->text, "Graves -1.2 dB | Dureza -0.5 dB | Recorte 2.0 dB | Correlacion -0.33");
            EXPECT_TRUE(reduction->size == 12 && reduction->colour == kMuted && reduction->align == kAlignCenterMiddle);
            EXPECT_NE(findButton(buttons, "ESCUCHAR MONO"), nullptr);
        } else {
            EXPECT_EQ(reduction, nullptr);
            EXPECT_EQ(findButton(buttons, "SUBGRAVE AL CENTRO"), nullptr);
            EXPECT_EQ(findButton(buttons, "USAR REF. TONAL"), nullptr);
            EXPECT_EQ(findButton(buttons, "ESCUCHAR MONO"), nullptr);
        }
    }
}

TEST(PaintMeters, showInputAndOutputPeaksLoudnessAndTheLimiterReduction)
{
    EditorFixture f;
    // The meter values show one-decimal formatting: -14.25 reads -14.2 and 3.46 reads 3.5.
    f.editor.parameterCache[kInPeak] = -30;
    f.editor.parameterCache[kInLufs] = -14.25f;
    f.editor.parameterCache[kOutPeak] = -1;
    f.editor.parameterCache[kOutLufs] = -9;
    f.editor.parameterCache[kReduction] = 3.46f;
    const RecordingPainter& p = f.paint();
    // The input and output readouts share y 565, at x 48 and x 408.
    const DrawnText* in = textAt(p, 48, 565);
    const DrawnText* out = textAt(p, 408, 565);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->text, "ENTRADA  -30.0 dBFS  /  -14.2 LUFS");
    EXPECT_EQ(out->text, "SALIDA  -1.0 dBFS  /  -9.0 LUFS");
    const DrawnText* label = textAt(p, 837, 558);
    const DrawnText* value = textAt(p, 837, 579);
    ASSERT_TRUE(label && value);
    EXPECT_EQ(label->text, "LIMITADOR");
    EXPECT_TRUE(label->size == 10 && label->colour == kMuted && label->align == kAlignCenterMiddle);
    EXPECT_EQ(value->text, "3.5 dB");
    EXPECT_TRUE(value->size == 14 && value->colour == kGold && value->align == kAlignCenterMiddle);
    // Scans every shape for the meter separator: an unfilled line at y 535 from x 48 to x 912.
    bool rule = false;
    for (const DrawnShape& s : p.shapes)
        rule = rule || (!s.filled && s.path.size() == 2 && s.path[0].v[0] == 48 && s.path[0].v[1] == 535 &&
                        s.path[1].v[0] == 912 && s.colour == kRule && s.strokeWidth == 1);
    EXPECT_TRUE(rule);
}

TEST(PaintTransport, positionTextAndBarOnTheWavPage)
{
    struct Case {
        float position, duration, dirty;
        const char* text;
        float end;
    } cases[] = {{0, 0, 1, "0% / 0.0 s / GENERAR", 48}, {50, 183.26f, 0, "50% / 183.3 s", 480},
                 {100, 12, 0, "100% / 12.0 s", 912}, {33.4f, 9.95f, 0.5f, "33% / 9.9 s", 48 + 33.4f * 864 * 0.01f}};
    // Position is a percentage of the 864-unit bar from 48 to 912: 50 ends at 48 + 432 = 480, and
    // 33.4 ends at 48 + 288.576 = 336.576. The text shows the percent without decimals and seconds
    // to one decimal. As a float, 9.95 lies just below 9.95, so it reads 9.9. "/ GENERAR" appears
    // for dirty 1 but not for 0.5.
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.parameterCache[kPosition] = c.position;
        f.editor.parameterCache[kDuration] = c.duration;
        f.editor.parameterCache[kDirty] = c.dirty;
        const RecordingPainter& p = f.paint();
        SCOPED_TRACE(c.text);
        const DrawnText* t = textAt(p, 912, 623);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text, c.text);
        EXPECT_TRUE(t->size == 11 && t->colour == kMuted && t->align == kAlignRightMiddle);
        std::vector<const DrawnShape*> bars;
        for (const DrawnShape& s : p.shapes)
            if (!s.filled && s.strokeWidth == 5 && s.path.size() == 2 && s.path[0].v[1] == 651) bars.push_back(&s);
        ASSERT_EQ(bars.size(), 2u);
        EXPECT_TRUE(bars[0]->colour == kRule && bars[0]->path[0].v[0] == 48 && bars[0]->path[1].v[0] == 912);
        EXPECT_EQ(bars[1]->colour, kAccent);
        EXPECT_EQ(bars[1]->path[0].v[0], 48);
        // EXPECT_FLOAT_EQ is used because 48 + 33.4 * 8.64 is not exactly representable.
        EXPECT_FLOAT_EQ(bars[1]->path[1].v[0], c.end);
    }
}

TEST(PaintTransport, theLivePageShowsTheAnalysisLineAndNoPositionBar)
{
    EditorFixture f;
    f.editor.editorMode = LiveChannel;
    // Progress 42.6 shows as 43%, so the live analysis percentage is rounded.
    f.editor.parameterCache[kProgress] = 42.6f;
    const RecordingPainter& p = f.paint();
    const DrawnText* t = textAt(p, 376, 624);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->text, "Analisis: 43%  |  Latencia 5 ms + 16 muestras  |  Picos de muestra");
    EXPECT_TRUE(t->size == 11 && t->colour == kMuted && t->align == kAlignLeftMiddle);
    // The live page draws no position text at 912,623 and no line at y 651.
    EXPECT_EQ(textAt(p, 912, 623), nullptr);
    for (const DrawnShape& s : p.shapes) EXPECT_FALSE(s.path.size() == 2 && s.path[0].v[1] == 651);
}

TEST(PaintStatusLine, showsTheEditorMessageElseTheProcessorLineCutAt119Bytes)
{
    struct Case {
        std::string message;
        std::string line;
        std::string shown;
    } cases[] = {
        {"", "", kStatusPlaceholder},
        {"", "Fuente preparada.", "Fuente preparada."},
        {"Mezcla cargada.", "Fuente preparada.", "Mezcla cargada."},
        {"", bytes(118), bytes(118)},
        {"", bytes(119), bytes(115) + "..."},
        {bytes(200, 'm'), "x", bytes(115, 'm') + "..."},
    };
    // The editor message wins over the processor line, and both empty give the placeholder. The
    // status keeps at most 118 bytes: 119 or more become 115 bytes plus "...".
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.editorMessage = c.message;
        f.editor.processorLine = c.line;
        // The status line is drawn at 48,673.
        const DrawnText* t = textAt(f.paint(), 48, 673);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text, c.shown) << "message \"" << c.message << "\" line \"" << c.line << "\"";
        EXPECT_TRUE(t->size == 10 && t->colour == kMuted && t->align == kAlignLeftMiddle);
    }
}

TEST(ReportWrap, splitsAtLineFeedsAndWrapsLongLinesAtTheLastSpaceWithin112Bytes)
{
    // withSpace has one space at byte 100. spaces has spaces at 50, 111 and 112, so the wrap must
    // pick the later one and then meet a leading space.
    std::string withSpace = bytes(112, 'x');
    withSpace[100] = ' ';
    std::string spaces = bytes(250, 'y');
    spaces[50] = ' ';
    spaces[111] = ' ';
    spaces[112] = ' ';
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> lengths;
    } cases[] = {
        {"empty", "", {}},
        {"one line feed", "\n", {0}},
        {"final line feed adds none", "ab\n", {2}},
        {"empty line kept", "ab\n\ncd", {2, 0, 2}},
        {"111 bytes", bytes(111), {111}},
        {"112 bytes with a space at 100", withSpace, {100, 11}},
        {"300 bytes without a space", bytes(300), {111, 111, 78}},
        {"last space at 111 wins", spaces, {111, 0, 111, 26}},
    };
    // An empty text gives no lines, "\n" one empty line, a final line feed adds none, and an inner
    // empty line stays. Lines over 111 bytes break at the last space within the first 112 and drop
    // that space, so withSpace gives 100 and 11. Without a space the break is forced after 111
    // bytes: 300 gives 111, 111, 78. In spaces, the space at 111 wins over 50. The rest then
    // starts with the space at 112, which breaks at once into an empty line and leaves 137 bytes
    // as 111 and 26.
    for (const Case& c : cases) {
        const std::vector<std::string> lines = wrapReportText(c.text);
        std::vector<std::size_t> lengths;
        std::size_t total = 0;
        for (const std::string& line : lines) {
            lengths.push_back(line.size());
            total += line.size();
        }
        EXPECT_EQ(lengths, c.lengths) << c.name;
    }
    // Distinct letters per block show the forced break neither repeats nor loses a byte: the
    // second line holds exactly the b block.
    const std::vector<std::string> noSpace = wrapReportText(bytes(111, 'a') + bytes(111, 'b') + bytes(78, 'c'));
    ASSERT_EQ(noSpace.size(), 3u);
    EXPECT_EQ(noSpace[1], bytes(111, 'b')) << "the second line begins with the 112th byte";
    EXPECT_EQ(wrapReportText(withSpace)[1], bytes(11, 'x'));
}

// Each line ends in a line feed, and a final line feed adds no line, so wrapping yields exactly
// count lines, "linea 0" onward.
std::string numberedLines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += "linea " + std::to_string(i) + "\n";
    return text;
}

TEST(ReportOverlay, drawsPanelTitleLinesAndFooterOverEverything)
{
    EditorFixture f;
    f.editor.reportOpen = true;
    f.editor.reportText = numberedLines(3);
    const RecordingPainter& p = f.paint();
    // panel starts out of range so the assertion catches a missing panel; the loop keeps the last
    // matching rounded rect.
    std::size_t panel = p.shapes.size();
    for (std::size_t i = 0; i < p.shapes.size(); ++i)
        if (isRoundedRect(p.shapes[i], 40, 145, 880, 515, 7)) panel = i;
    ASSERT_LT(panel, p.shapes.size());
    EXPECT_EQ(p.shapes[panel].colour, (Colour{24, 23, 35}));
    // Six shapes follow the panel, which the message attributes to the overlay's two buttons, so
    // the overlay is drawn after everything else.
    EXPECT_EQ(panel + 1 + 6, p.shapes.size()) << "only the overlay's two buttons follow the panel";
    const DrawnText* title = textAt(p, 62, 171);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text, "DIAGNOSTICO / ANTES Y DESPUES");
    EXPECT_TRUE(title->size == 16 && title->colour == kText);
    const DrawnText* footer = textAt(p, 62, 642);
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text, "Rueda: desplazar informe. Los objetivos medidos no certifican calidad artistica.");
    EXPECT_TRUE(footer->size == 10 && footer->colour == kMuted);
    // The footer must be the last text of the frame.
    EXPECT_EQ(p.texts.back().text, footer->text);
}

TEST(ReportOverlay, scrollIsClampedToTheTextAndTheTopLineIsHighlighted)
{
    struct Case {
        int lines;
        std::int32_t scroll;
        std::int32_t clamped;
    } cases[] = {{30, 0, 0}, {30, 9, 9}, {30, 25, 9}, {21, 3, 0}, {22, 3, 1}, {5, 2, 0}, {0, 4, 0}, {30, -4, 0}};
    // 21 report rows are visible, so scroll is held to lines minus 21 and never below 0. So 30
    // lines allow 9, 22 allow 1, 21 or fewer allow 0, and -4 becomes 0.
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.reportOpen = true;
        f.editor.reportText = numberedLines(c.lines);
        f.editor.reportScroll = c.scroll;
        const RecordingPainter& p = f.paint();
        SCOPED_TRACE(std::to_string(c.lines) + " lines, scroll " + std::to_string(c.scroll));
        // Painting writes the held value back into reportScroll, so the stored scroll changes as a
        // side effect of drawing.
        EXPECT_EQ(f.editor.reportScroll, c.clamped);
        std::vector<const DrawnText*> shown;
        for (const DrawnText& t : p.texts)
            if (t.x == 62 && t.text.rfind("linea ", 0) == 0) shown.push_back(&t);
        const int visible = std::max(0, std::min(21, c.lines - c.clamped));
        ASSERT_EQ(static_cast<int>(shown.size()), visible);
        for (int k = 0; k < visible; ++k) {
            EXPECT_EQ(shown[k]->text, "linea " + std::to_string(c.clamped + k));
            // The top row sits at 210, then rows step by 19 from 229, so row 20 lands at 229 + 19
            // * 19 = 590.
            EXPECT_EQ(shown[k]->y, k == 0 ? 210.0f : 229.0f + 19.0f * (k - 1));
            // The top visible row is always in accent and the rest muted, whatever the scroll.
            EXPECT_EQ(shown[k]->colour, k == 0 ? kAccent : kMuted);
            EXPECT_TRUE(shown[k]->size == 12 && shown[k]->align == kAlignLeftMiddle);
        }
        if (visible == 21) {
            EXPECT_EQ(shown.back()->y, 590.0f);
        }
    }
}

TEST(ReportOverlay, anEmptyReportDrawsOnlyPanelTitleButtonsAndFooter)
{
    EditorFixture f;
    f.editor.reportOpen = true;
    const RecordingPainter& p = f.paint();
    std::size_t after = 0;
    for (std::size_t i = 0; i < p.texts.size(); ++i)
        if (p.texts[i].text == "DIAGNOSTICO / ANTES Y DESPUES") after = i;
    // The count starts at the title itself: title, two button labels and footer make 4, so an
    // empty report draws no rows.
    ASSERT_EQ(p.texts.size() - after, 4u) << "title, two button labels, footer";
}

TEST(PaintEverywhere, noStateDrawsAnEmptyTextAndSavesAreBalanced)
{
    // Covers 32 combinations of mode, knob page, overlay and two flag bits.
    for (int mode = 0; mode < 2; ++mode)
        for (int page = 0; page < 2; ++page)
            for (int overlay = 0; overlay < 2; ++overlay)
                for (int flags = 0; flags < 4; ++flags) {
                    EditorFixture f;
                    // mode 0 selects LiveChannel and mode 1 selects WavFile.
                    f.editor.editorMode = mode ? WavFile : LiveChannel;
                    f.editor.dynamicsPage = page != 0;
                    f.editor.reportOpen = overlay != 0;
                    // Flag bit 0 fills the report with blank lines and a 112-space line that wraps
                    // on spaces, sets masters, and drives every parameter to its table maximum,
                    // otherwise its minimum. Bit 1 gives paths ending in a separator, so their
                    // shown names are empty.
                    f.editor.reportText = flags & 1 ? "\n\nuno\n\n" + bytes(112, ' ') : "";
                    f.editor.shownSourcePath = flags & 2 ? "/ruta/" : "";
                    f.editor.shownReferencePath = flags & 2 ? "C:\\ref\\" : "";
                    f.editor.mastersPresent = flags & 1;
                    for (std::uint32_t i = 0; i < kParameterCount; ++i)
                        f.editor.parameterCache[i] = flags & 1 ? parameterTable[i].maximum : parameterTable[i].minimum;
                    const RecordingPainter& p = f.paint();
                    // emptyTexts counts texts the recorder received with no characters; no state
                    // may draw one.
                    EXPECT_EQ(p.emptyTexts, 0) << "mode " << mode << " page " << page << " overlay " << overlay
                                               << " flags " << flags;
                    int depth = 0;
                    for (const PaintOp& op : p.ops) {
                        // Save and Restore must nest: the running depth never drops below zero and
                        // returns to zero at the end.
                        depth += op.call == PaintCall::Save ? 1 : op.call == PaintCall::Restore ? -1 : 0;
                        EXPECT_GE(depth, 0);
                    }
                    EXPECT_EQ(depth, 0);
                }
}

}  // namespace
