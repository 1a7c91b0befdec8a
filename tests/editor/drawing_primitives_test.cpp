// Buttons, knobs, meters, the logo and path base names, drawn one at a time.

#include "editor_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace velmora::editor;
using velmora::editor::testing::buttonsIn;
using velmora::editor::testing::DrawnButton;
using velmora::editor::testing::EditorFixture;
using velmora::editor::testing::isRoundedRect;

// Colours the tests use to recognise text, muted labels, lit ticks and value arcs, and the gold
// arc of the loudness target knob.
constexpr Colour kText{236, 239, 241};
constexpr Colour kMuted{146, 159, 171};
constexpr Colour kAccent{172, 133, 255};
constexpr Colour kGold{240, 203, 132};

// The button is drawn at y 107, but its shadow is a rounded rect at y 110 with height 32 and
// corner radius 7. buttonsIn reconstructs each button from the recorded shapes and texts.
TEST(DrawButton, anActiveButtonHasTheVioletGradientAndAnAccentBorder)
{
    EditorFixture f;
    f.editor.drawButton(48, 107, 265, "CANAL MASTER", true);
    f.editor.drawButton(328, 107, 265, "ARCHIVO WAV", false);
    const std::vector<DrawnButton> buttons = buttonsIn(f.painter);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0], (DrawnButton{48, 107, 265, "CANAL MASTER", true}));
    EXPECT_EQ(buttons[1], (DrawnButton{328, 107, 265, "ARCHIVO WAV", false}));
    EXPECT_EQ(f.painter.shapes.size(), 6u) << "shadow, body and border each";
    EXPECT_TRUE(isRoundedRect(f.painter.shapes[0], 48, 110, 265, 32, 7)) << "shadow 3 units lower";
}

// What a knob drawing holds, read back from the recorder.
struct KnobDrawing {
    // One entry per tick, in drawing order: true where the tick has the accent colour. valueArcEnd
    // and pointerAngle are angles in radians.
    std::vector<bool> lit;  // 21 ticks
    bool valueArc = false;
    float valueArcEnd = 0;
    Colour valueArcColour{};
    float pointerAngle = 0;
    std::string value;
    std::string label;
};

// Walks the shapes in the order drawKnob records them: ticks 0 to 20, the track at 21, an optional
// value arc at 22 (absent for 28 shapes), then shadow, body, rim, cap, pointer and value box. The
// texts are the value and then the label. It returns an empty drawing when fewer than 28 shapes
// exist, so the indexing below stays in range.
KnobDrawing readKnob(const RecordingPainter& p, const KnobSpec& k)
{
    KnobDrawing d;
    const auto& s = p.shapes;
    const float x = k.x, y = k.y, r = k.radius;
    EXPECT_TRUE(s.size() == 29u || s.size() == 28u) << "shapes: " << s.size();
    if (s.size() < 28) return d;
    for (int i = 0; i <= 20; ++i) {
        const DrawnShape& tick = s[i];
        // The travel starts at 2.3561945 rad (135 degrees) and spans 4.712389 rad (270 degrees) in
        // 20 equal steps, so tick 10 lies at 4.712389 rad, halfway along.
        const float a = static_cast<float>(i) * 4.712389f / 20.0f + 2.3561945f;
        EXPECT_FALSE(tick.filled);
        EXPECT_EQ(tick.strokeWidth, 1.0f);
        EXPECT_EQ(tick.path.size(), 2u);
        // Each tick is a two-point stroke running radially from r + 6 to r + 9, just outside the
        // knob.
        EXPECT_NEAR(tick.path[0].v[0], x + std::cos(a) * (r + 6), 1e-4) << "tick " << i;
        EXPECT_NEAR(tick.path[0].v[1], y + std::sin(a) * (r + 6), 1e-4) << "tick " << i;
        EXPECT_NEAR(tick.path[1].v[0], x + std::cos(a) * (r + 9), 1e-4) << "tick " << i;
        EXPECT_TRUE(tick.colour == kAccent || tick.colour == (Colour{53, 54, 68})) << "tick " << i;
        d.lit.push_back(tick.colour == kAccent);
    }
    const DrawnShape& track = s[21];
    EXPECT_EQ(track.path[0].call, PaintCall::Arc);
    // The track is the whole travel, from 2.3561945 to 2.3561945 + 4.712389 = 7.0685835 rad, at
    // radius r.
    EXPECT_TRUE(track.path[0].v[0] == x && track.path[0].v[1] == y && track.path[0].v[2] == r &&
                track.path[0].v[3] == 2.3561945f && track.path[0].v[4] == 7.0685835f);
    EXPECT_EQ(track.colour, (Colour{43, 42, 58}));
    EXPECT_EQ(track.strokeWidth, 5.0f);
    std::size_t next = 22;
    if (s.size() == 29) {
        const DrawnShape& arc = s[next++];
        d.valueArc = true;
        EXPECT_EQ(arc.path[0].call, PaintCall::Arc);
        EXPECT_EQ(arc.path[0].v[3], 2.3561945f);
        EXPECT_EQ(arc.strokeWidth, 5.0f);
        d.valueArcEnd = arc.path[0].v[4];
        d.valueArcColour = arc.colour;
    }
    const DrawnShape& shadow = s[next++];
    EXPECT_TRUE(shadow.filled && shadow.path[0].call == PaintCall::Circle && shadow.path[0].v[1] == y + 3 &&
                shadow.path[0].v[2] == r - 6 && shadow.colour == (Colour{7, 8, 13}));
    const DrawnShape& body = s[next++];
    EXPECT_TRUE(body.gradient && body.path[0].v[2] == r - 7 && body.colour == (Colour{86, 86, 108}) &&
                body.gradientTo == (Colour{22, 23, 32}) && body.gradientPoints[0] == x - r &&
                body.gradientPoints[3] == y + r);
    const DrawnShape& rim = s[next++];
    EXPECT_TRUE(!rim.filled && rim.path[0].v[2] == r - 7 && rim.colour == (Colour{94, 93, 116}) && rim.strokeWidth == 1);
    const DrawnShape& cap = s[next++];
    EXPECT_TRUE(cap.gradient && cap.path[0].v[2] == r - 12 && cap.colour == (Colour{39, 39, 54}) &&
                cap.gradientTo == (Colour{18, 19, 28}) && cap.gradientPoints[0] == x && cap.gradientPoints[1] == y - r);
    const DrawnShape& pointer = s[next++];
    EXPECT_TRUE(!pointer.filled && pointer.colour == (Colour{224, 209, 255}) && pointer.strokeWidth == 3);
    // The pointer's direction comes from its two endpoints, which the checks below place at r - 19
    // and r - 10 from the centre.
    d.pointerAngle = std::atan2(pointer.path[1].v[1] - pointer.path[0].v[1], pointer.path[1].v[0] - pointer.path[0].v[0]);
    EXPECT_NEAR(std::hypot(pointer.path[0].v[0] - x, pointer.path[0].v[1] - y), r - 19, 1e-3);
    EXPECT_NEAR(std::hypot(pointer.path[1].v[0] - x, pointer.path[1].v[1] - y), r - 10, 1e-3);
    const DrawnShape& box = s[next++];
    // The value box is 62 wide and centred on x (x - 31), starting just below the centre at y + 1.
    EXPECT_TRUE(isRoundedRect(box, x - 31, y + 1, 62, 22, 7) && box.colour == (Colour{12, 13, 21}));
    EXPECT_EQ(p.texts.size(), 2u);
    if (p.texts.size() == 2) {
        const DrawnText& value = p.texts[0];
        EXPECT_TRUE(value.x == x && value.y == y + 12 && value.size == 14 && value.colour == kText &&
                    value.align == kAlignCenterMiddle);
        d.value = value.text;
        const DrawnText& label = p.texts[1];
        EXPECT_TRUE(label.x == x && label.y == y + r + 25 && label.size == 11 && label.colour == kMuted &&
                    label.align == kAlignCenterMiddle);
        d.label = label.text;
    }
    return d;
}

// Lit ticks run from tick 0 up to 20 × position: position 0.68 gives 13.6, so ticks 0 to 13 (14)
// are lit, and position 0 still lights tick 0. Values beyond the range pin the position at 0 or 1,
// but the text prints the value as given.
TEST(DrawKnob, ticksArcPointerAndValueFollowTheCachedValue)
{
    struct Case {
        std::uint32_t parameter;
        float value;
        int litTicks;       // ticks 0..litTicks-1 lit
        float position;     // 0..1 along the travel
        const char* text;
        Colour arcColour;
    } cases[] = {
        {kBass, -6, 1, 0, "-6.0", kAccent},
        {kBass, 6, 21, 1, "+6.0", kAccent},
        {kBass, 0, 11, 0.5f, "+0.0", kAccent},
        {kBass, 9, 21, 1, "+9.0", kAccent},     // beyond the maximum: at the end, printed as it is
        {kBass, -12, 1, 0, "-12.0", kAccent},   // below the minimum
        {kTarget, -12, 13, 0.6f, "-12.0", kGold},
        {kAmount, 70, 15, 0.7f, "70", kAccent},
        {kCeiling, -1.3f, 14, 0.68f, "-1.3", kAccent},
        {kWidth, 130, 21, 1, "130", kAccent},
        {kMaximize, 60, 13, 0.6f, "60", kAccent},
        {kInput, 0, 11, 0.5f, "+0.0", kAccent},
    };
    for (const Case& c : cases) {
        EditorFixture f;
        const KnobSpec knob{c.parameter, 400, 300, 35, "PRUEBA"};
        // drawKnob reads the value from parameterCache, so it must be set before drawing.
        f.editor.parameterCache[c.parameter] = c.value;
        f.editor.drawKnob(knob);
        SCOPED_TRACE(std::string(parameterTable[c.parameter].symbol) + " at " + std::to_string(c.value));
        const KnobDrawing d = readKnob(f.painter, knob);
        ASSERT_EQ(d.lit.size(), 21u);
        for (int i = 0; i <= 20; ++i) EXPECT_EQ(d.lit[i], i < c.litTicks) << "tick " << i;
        // The value arc is drawn only when the position is above 0, which is why readKnob accepts
        // 28 or 29 shapes.
        EXPECT_EQ(d.valueArc, c.position > 0);
        if (d.valueArc) {
            EXPECT_NEAR(d.valueArcEnd, c.position * 4.712389f + 2.3561945f, 1e-5);
            EXPECT_EQ(d.valueArcColour, c.arcColour);
        }
        // atan2 returns angles in -π to π while the expected angle reaches 7.07 rad, so the
        // difference is compared modulo 2π.
        EXPECT_NEAR(std::remainder(d.pointerAngle - (c.position * 4.712389f + 2.3561945f), 6.2831853), 0, 1e-4);
        EXPECT_EQ(d.value, c.text);
        EXPECT_EQ(d.label, "PRUEBA");
    }
}

TEST(DrawKnob, ticksCirclesAndGradientsSitWhereTheKnobsCentreAndRadiusPutThem)
{
    // Three knobs that differ in every coordinate, so that no point is right
    // by the accident of one knob's numbers.
    const KnobSpec knobs[] = {
        {kBass, 112, 340, 35, "GRAVES"},
        {kMaximize, 805, 355, 43, "MAXIMIZACION"},
        {kOutput, 842, 465, 32, "SALIDA"},
    };
    for (const KnobSpec& k : knobs) {
        EditorFixture f;
        f.editor.drawKnob(k);
        SCOPED_TRACE(k.label);
        const auto& s = f.painter.shapes;
        // Asserting 29 shapes requires each knob's cached value to draw a value arc, so shadow,
        // body, rim and cap sit at fixed indices 23 to 26.
        ASSERT_EQ(s.size(), 29u) << "ticks, track, value arc, shadow, body, rim, cap, pointer, value box";
        const float x = k.x, y = k.y, r = k.radius;
        for (int i = 0; i <= 20; ++i) {
            const float a = static_cast<float>(i) * 4.712389f / 20.0f + 2.3561945f;
            const DrawnShape& tick = s[i];
            ASSERT_EQ(tick.path.size(), 2u) << "tick " << i;
            const float expected[4] = {x + std::cos(a) * (r + 6), y + std::sin(a) * (r + 6), x + std::cos(a) * (r + 9),
                                       y + std::sin(a) * (r + 9)};
            const float drawn[4] = {tick.path[0].v[0], tick.path[0].v[1], tick.path[1].v[0], tick.path[1].v[1]};
            for (int n = 0; n < 4; ++n) EXPECT_NEAR(drawn[n], expected[n], 1e-4) << "tick " << i << ", coordinate " << n;
        }
        // Holds references into s, which lives until the end of the loop body, past every use.
        struct Circle {
            const char* name;
            const DrawnShape& shape;
            float cx, cy, radius;
        } circles[] = {
            {"shadow", s[23], x, y + 3, r - 6},
            {"body", s[24], x, y, r - 7},
            {"rim", s[25], x, y, r - 7},
            {"cap", s[26], x, y, r - 12},
        };
        for (const Circle& c : circles) {
            ASSERT_EQ(c.shape.path.size(), 1u) << c.name;
            const PaintOp& op = c.shape.path[0];
            EXPECT_TRUE(op.call == PaintCall::Circle && op.v[0] == c.cx && op.v[1] == c.cy && op.v[2] == c.radius)
                << c.name << ": (" << op.v[0] << ", " << op.v[1] << ") radius " << op.v[2];
        }
        struct Gradient {
            const char* name;
            const DrawnShape& shape;
            float points[4];
        } gradients[] = {
            {"body, diagonal", s[24], {x - r, y - r, x + r, y + r}},
            {"cap, vertical", s[26], {x, y - r, x, y + r}},
        };
        for (const Gradient& g : gradients) {
            EXPECT_TRUE(g.shape.gradient) << g.name;
            for (int n = 0; n < 4; ++n) EXPECT_EQ(g.shape.gradientPoints[n], g.points[n]) << g.name << ", point " << n;
        }
    }
}

TEST(DrawMeter, theBarShowsThePeakFromMinus60To0AndTheTextBothValues)
{
    struct Case {
        float peak;
        // Width is 320 × (peak + 60) / 60, clamped to 0 to 320: -30 gives 160, -12.34 gives about
        // 254.2, +6 stays 320, and -90 or -60 give no level shape.
        float width;
    } cases[] = {{-90, 0},   {-60, 0},   {-59.99f, 320 * 0.01f / 60}, {-30, 160}, {0, 320}, {6, 320},
                 {-12.34f, 320 * 47.66f / 60}};
    for (const Case& c : cases) {
        EditorFixture f;
        f.editor.drawMeter(48, "ENTRADA", c.peak, -18);
        SCOPED_TRACE(c.peak);
        // An empty bar draws no level at all: even a fill of no width lights
        // a column of pixels with its anti-aliased edge.
        ASSERT_EQ(f.painter.shapes.size(), c.width > 0 ? 2u : 1u);
        // The track is a rounded rect at y 580, 320 wide, 5 high, with corner radius 7; the level
        // fill starts at the same x and y.
        EXPECT_TRUE(isRoundedRect(f.painter.shapes[0], 48, 580, 320, 5, 7));
        EXPECT_EQ(f.painter.shapes[0].colour, (Colour{38, 48, 58}));
        if (c.width == 0) continue;
        const DrawnShape& level = f.painter.shapes[1];
        EXPECT_EQ(level.colour, kAccent);
        EXPECT_NEAR(level.path[0].v[2], c.width, 1e-3);
        EXPECT_TRUE(level.path[0].v[0] == 48 && level.path[0].v[1] == 580 && level.path[0].v[3] == 5);
        ASSERT_EQ(f.painter.texts.size(), 1u);
        // The caption sits 15 units above the bar at y 565, left-aligned at the meter's x.
        const DrawnText& line = f.painter.texts[0];
        EXPECT_TRUE(line.x == 48 && line.y == 565 && line.size == 11 && line.colour == kMuted &&
                    line.align == kAlignLeftMiddle);
    }
    EditorFixture f;
    f.editor.drawMeter(408, "ENTRADA", -12.34f, -18);
    // The peak and loudness are each printed with one decimal, with the dBFS and LUFS units.
    EXPECT_EQ(f.painter.texts[0].text, "ENTRADA  -12.3 dBFS  /  -18.0 LUFS");
}

// The logo is drawn inside save and restore, translated to (50, 22) and scaled by 0.25. The
// extents below are therefore in unscaled units: the first shape's 124-unit width covers 31 units
// on screen.
TEST(DrawLogo, drawsTwoClosedPolygonsInsideTheirExtentsAtAQuarterSize)
{
    EditorFixture f;
    f.editor.drawLogo();
    const auto& ops = f.painter.ops;
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[0].call, PaintCall::Save);
    EXPECT_TRUE(ops[1].call == PaintCall::Translate && ops[1].v[0] == 50 && ops[1].v[1] == 22);
    EXPECT_TRUE(ops[2].call == PaintCall::Scale && ops[2].v[0] == 0.25f && ops[2].v[1] == 0.25f);
    EXPECT_EQ(ops.back().call, PaintCall::Restore);
    ASSERT_EQ(f.painter.shapes.size(), 2u);
    struct Extent {
        Colour colour;
        float minX, maxX, minY, maxY;
    } extents[] = {{kText, 0, 124, 0, 169}, {kAccent, -15, 43, 114, 217}};
    for (int s = 0; s < 2; ++s) {
        const DrawnShape& shape = f.painter.shapes[s];
        EXPECT_TRUE(shape.filled && !shape.gradient);
        EXPECT_EQ(shape.colour, extents[s].colour);
        ASSERT_EQ(shape.path.size(), 15u) << "14 points and a close";
        EXPECT_EQ(shape.path.front().call, PaintCall::MoveTo);
        EXPECT_EQ(shape.path.back().call, PaintCall::ClosePath);
        float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
        // Only the 14 points are scanned: the final element is the ClosePath, whose coordinates
        // are not read.
        for (std::size_t i = 0; i < 14; ++i) {
            minX = std::min(minX, shape.path[i].v[0]);
            maxX = std::max(maxX, shape.path[i].v[0]);
            minY = std::min(minY, shape.path[i].v[1]);
            maxY = std::max(maxY, shape.path[i].v[1]);
        }
        EXPECT_EQ(minX, extents[s].minX) << "shape " << s;
        EXPECT_EQ(maxX, extents[s].maxX) << "shape " << s;
        EXPECT_EQ(minY, extents[s].minY) << "shape " << s;
        EXPECT_EQ(maxY, extents[s].maxY) << "shape " << s;
    }
}

TEST(PathBaseName, givesWhatFollowsTheLastSeparatorOfEitherKind)
{
    struct Case {
        const char* path;
        const char* base;
    } cases[] = {
        {"D:\\mixes\\song.wav", "song.wav"}, {"/home/u/song.wav", "song.wav"}, {"a/b\\song.wav", "song.wav"},
        {"a\\b/song.wav", "song.wav"},       {"song.wav", "song.wav"},         {"D:\\mixes\\", ""},
        {"", ""},                            {"/", ""},
    };
    // Either separator ends a directory, and the last one wins. A path that ends with a separator,
    // or is empty, gives an empty base name.
    for (const Case& c : cases) EXPECT_EQ(pathBaseName(c.path), c.base) << c.path;
}

}  // namespace
