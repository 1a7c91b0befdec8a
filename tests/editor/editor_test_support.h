/*
 * Test doubles and helpers for driving EditorCore without a real host. FakeHost logs each call the
 * editor makes as a short text line, in order, and counts repaints apart from them. FakeProcessor
 * answers reads with values and texts the test sets, and counts how often it is asked.
 * EditorFixture wires one editor to that host and a RecordingPainter, and scales logical points to
 * the fake window's pixels. buttonsIn walks a recorded frame's shapes and texts to recover each
 * button from its fixed drawing pattern, and fails the test when a pattern is broken.
 */
#pragma once

// A fake kit for the editor core: it records every call the editor makes
// (edits, values, states, dialogs, repaints) as short lines, and plays a
// processor whose values and texts the test sets.

#include "editor/editor_core.h"
#include "editor/recording_painter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::editor::testing {

class FakeProcessor final : public ProcessorReader {
public:
    float values[kParameterCount] = {};
    // Returned as-is by infoText; tests replace it to vary what the editor is told.
    std::string info = "0 0 0 0 1 0 0 1 0 ";
    std::string jobReport = "informe del trabajo";
    std::string liveReport = "informe en vivo";
    // Mutable because the const reader methods count their calls, so tests can check how often the
    // editor polls.
    mutable int reportCalls = 0;
    mutable int infoCalls = 0;
    mutable int parameterCalls = 0;

    std::string buildReport(bool job) const override
    {
        ++reportCalls;
        return job ? jobReport : liveReport;
    }
    std::string infoText() const override
    {
        ++infoCalls;
        return info;
    }
    float parameterValue(std::uint32_t index) const override
    {
        ++parameterCalls;
        // An out-of-range index reads as 0 instead of past the array end.
        return index < kParameterCount ? values[index] : 0.0f;
    }
};

class FakeHost final : public EditorHost {
public:
    std::vector<std::string> calls;  // everything but repaints, in order
    int repaints = 0;
    std::vector<DialogRequest> dialogs;
    std::vector<std::string> dialogDefaultNames;  // "<none>" for none
    std::vector<std::string> dialogStartDirs;     // "<none>" for none
    bool dialogsOpen = true;  // what openFileBrowser answers
    unsigned width = 960;
    unsigned height = 700;
    FakeProcessor processor;
    bool reachable = true;

    // With reachable set to false, the editor gets a null processor.
    const ProcessorReader* processorInstance() override { return reachable ? &processor : nullptr; }
    void markParameterEdit(std::uint32_t index, bool started) override
    {
        // For example, markParameterEdit(3, true) logs "begin 3" and markParameterEdit(3, false)
        // logs "end 3".
        calls.push_back((started ? "begin " : "end ") + std::to_string(index));
    }
    void sendParameterValue(std::uint32_t index, float value) override
    {
        char line[64];
        // %g drops trailing zeros, so sendParameterValue(5, 0.5f) logs "value 5 0.5" and a value
        // of 2.0f logs "value 5 2".
        std::snprintf(line, sizeof line, "value %u %g", index, static_cast<double>(value));
        calls.push_back(line);
    }
    void sendState(const char* key, const char* value) override
    {
        calls.push_back(std::string("state ") + key + " " + value);
    }
    bool openFileBrowser(const DialogRequest& request) override
    {
        dialogs.push_back(request);
        // the request's texts live only as long as the call
        dialogDefaultNames.push_back(request.defaultName ? request.defaultName : "<none>");
        dialogStartDirs.push_back(request.startDir ? request.startDir : "<none>");
        calls.push_back(std::string("dialog ") + (request.saving ? "save" : "open"));
        // The request is recorded either way; dialogsOpen only picks the answer.
        return dialogsOpen;
    }
    // Repaints are only counted, so they never appear among the ordered calls.
    void requestRepaint() override { ++repaints; }
    unsigned windowWidth() const override { return width; }
    unsigned windowHeight() const override { return height; }
};

// One editor with its fake kit and a recording painter.
struct EditorFixture {
    FakeHost host;
    RecordingPainter painter;
    EditorCore editor{host, painter};

    // Window pixels for a logical point at the fake window's size.
    MouseButtonEvent press(float X, float Y, unsigned button = kMouseButtonLeft) const
    {
        MouseButtonEvent event;
        event.button = button;
        event.press = true;
        // At the default 960 by 700 window a point maps to itself; at 1920 by 1400 the point (100,
        // 50) becomes (200, 100).
        event.x = static_cast<double>(X) * host.width / 960.0;
        event.y = static_cast<double>(Y) * host.height / 700.0;
        return event;
    }
    // Only the button is set, so the release carries the event's default position and press flag.
    MouseButtonEvent release() const
    {
        MouseButtonEvent event;
        event.button = kMouseButtonLeft;
        return event;
    }
    const RecordingPainter& paint()
    {
        // Earlier records are dropped first, so the returned painter holds exactly this one frame.
        painter.clear();
        editor.paintEditor();
        return painter;
    }
};

// A button as the drawing lays it out: shadow, body, border and label.
struct DrawnButton {
    float x, y, width;
    std::string label;
    bool active;
    friend bool operator==(const DrawnButton& a, const DrawnButton& b)
    {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.label == b.label && a.active == b.active;
    }
};

inline std::ostream& operator<<(std::ostream& out, const DrawnButton& b)
{
    return out << "{" << b.x << ", " << b.y << ", " << b.width << ", \"" << b.label << "\", "
               << (b.active ? "active" : "inactive") << "}";
}

}  // namespace velmora::editor::testing

namespace velmora::editor::testing {

// A match needs a single path call, a rounded rectangle with exactly these x, y, width, height and
// radius; any extra path call fails it.
inline bool isRoundedRect(const DrawnShape& shape, float x, float y, float w, float h, float r)
{
    return shape.path.size() == 1 && shape.path[0].call == PaintCall::RoundedRect && shape.path[0].v[0] == x &&
           shape.path[0].v[1] == y && shape.path[0].v[2] == w && shape.path[0].v[3] == h && shape.path[0].v[4] == r;
}

// Every button in a recorded frame, in drawing order. A shadow that is not
// followed by a body, border and label exactly as a button draws them is a
// test failure.
inline std::vector<DrawnButton> buttonsIn(const RecordingPainter& painter)
{
    // The border colour of an active button.
    const Colour accent{172, 133, 255};
    std::vector<DrawnButton> buttons;
    const auto& shapes = painter.shapes;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const DrawnShape& shadow = shapes[i];
        // Candidate shadows are filled, flat-coloured, single rounded rectangles of height 32 in
        // the shadow colour; every other shape is skipped.
        if (!shadow.filled || shadow.gradient || shadow.colour != Colour{8, 9, 14} || shadow.path.size() != 1 ||
            shadow.path[0].call != PaintCall::RoundedRect || shadow.path[0].v[3] != 32)
            continue;
        // The shadow sits 3 pixels below the body, so a shadow at y 103 gives a button at y 100,
        // with the same x and width.
        const float x = shadow.path[0].v[0], y = shadow.path[0].v[1] - 3, w = shadow.path[0].v[2];
        const std::string where = "button shadow at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        // Body and border must be the next two shapes, which a shadow among the last two shapes
        // cannot have.
        if (i + 2 >= shapes.size()) {
            ADD_FAILURE() << where << ": no body and border";
            continue;
        }
        const DrawnShape& body = shapes[i + 1];
        const DrawnShape& border = shapes[i + 2];
        EXPECT_TRUE(shadow.path[0].v[4] == 7) << where;
        EXPECT_TRUE(body.filled && body.gradient && isRoundedRect(body, x, y, w, 32, 7)) << where << ": body";
        EXPECT_TRUE(body.gradientPoints[0] == x && body.gradientPoints[1] == y && body.gradientPoints[2] == x &&
                    body.gradientPoints[3] == y + 32)
            << where << ": vertical gradient";
        // The body's top gradient colour decides whether the button is active; the bottom colour
        // and the border colour are then checked against that same choice.
        const bool active = body.colour == Colour{95, 67, 148};
        if (active) {
            EXPECT_EQ(body.gradientTo, (Colour{57, 41, 88})) << where;
        } else {
            EXPECT_TRUE(body.colour == (Colour{44, 45, 58}) && body.gradientTo == (Colour{27, 28, 38})) << where;
        }
        EXPECT_TRUE(!border.filled && isRoundedRect(border, x, y, w, 32, 7) && border.strokeWidth == 1)
            << where << ": border";
        EXPECT_EQ(border.colour, (active ? accent : Colour{65, 66, 82})) << where << ": border colour";
        std::string label;
        // The label is the first text drawn at or after the border in paint order, and it must sit
        // at the button's centre: x 100 with width 80 gives (140, y + 16).
        for (const DrawnText& text : painter.texts) {
            if (text.order < border.order) continue;
            EXPECT_TRUE(text.x == x + w * 0.5f && text.y == y + 16 && text.size == 11 &&
                        text.colour == (Colour{236, 239, 241}) && text.align == kAlignCenterMiddle)
                << where << ": label \"" << text.text << "\"";
            label = text.text;
            break;
        }
        // A button with no text drawn after it gets an empty label.
        buttons.push_back({x, y, w, label, active});
        // Skips past the body and border so they are not examined as shadows.
        i += 2;
    }
    return buttons;
}

inline const DrawnText* findText(const RecordingPainter& painter, const std::string& text)
{
    // Returns the first match in drawing order, or null when none is drawn.
    for (const DrawnText& drawn : painter.texts)
        if (drawn.text == text) return &drawn;
    return nullptr;
}

inline const DrawnButton* findButton(const std::vector<DrawnButton>& buttons, const std::string& label)
{
    // Returns the first button with this label, or null.
    for (const DrawnButton& button : buttons)
        if (button.label == label) return &button;
    return nullptr;
}

}  // namespace velmora::editor::testing
