#pragma once

// A Painter that draws nothing and records every call, with the shapes
// filled or stroked and the texts drawn, each with the state it was drawn
// in. The tests and the benchmark draw the editor into it.

#include "editor/painter.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace velmora::editor {

enum class PaintCall {
    Save, Restore, Scale, Translate, FontFace,
    BeginPath, RoundedRect, Circle, Arc, MoveTo, LineTo, ClosePath,
    FillColor, FillGradient, Fill, StrokeColor, StrokeWidth, Stroke,
    FontSize, TextAlign, Text,
};

struct PaintOp {
    PaintCall call = PaintCall::Save;
    float v[6] = {0, 0, 0, 0, 0, 0};  // the call's numbers in argument order
    Colour from{};                     // FillColor, StrokeColor, FillGradient
    Colour to{};                       // FillGradient
    int align = 0;                     // TextAlign
    std::string text;                  // Text, FontFace
};

// A filled or stroked path: the path calls since its beginPath.
struct DrawnShape {
    std::vector<PaintOp> path;
    bool filled = false;         // else stroked
    bool gradient = false;       // filled with a linear gradient
    Colour colour{};             // fill or stroke colour; the gradient's start
    Colour gradientTo{};
    float gradientPoints[4] = {0, 0, 0, 0};  // sx, sy, ex, ey
    float strokeWidth = 1;
    std::size_t order = 0;  // index of the fill or stroke call in ops
};

struct DrawnText {
    float x = 0;
    float y = 0;
    std::string text;
    float size = 0;
    Colour colour{};
    int align = 0;
    std::size_t order = 0;  // index of the text call in ops
};

class RecordingPainter final : public Painter {
public:
    std::vector<PaintOp> ops;
    std::vector<DrawnShape> shapes;
    std::vector<DrawnText> texts;
    int emptyTexts = 0;  // text calls with an empty or null string

    void clear()
    {
        ops.clear();
        shapes.clear();
        texts.clear();
        emptyTexts = 0;
        path.clear();
    }

    void save() override { add(PaintCall::Save); }
    void restore() override { add(PaintCall::Restore); }
    void scale(float x, float y) override { add(PaintCall::Scale, {x, y}); }
    void translate(float x, float y) override { add(PaintCall::Translate, {x, y}); }
    void fontFace(const char* face) override { add(PaintCall::FontFace).text = face != nullptr ? face : ""; }

    void beginPath() override
    {
        add(PaintCall::BeginPath);
        path.clear();
    }
    void roundedRect(float x, float y, float w, float h, float r) override { addPath(PaintCall::RoundedRect, {x, y, w, h, r}); }
    void circle(float cx, float cy, float r) override { addPath(PaintCall::Circle, {cx, cy, r}); }
    void arc(float cx, float cy, float r, float a0, float a1) override { addPath(PaintCall::Arc, {cx, cy, r, a0, a1}); }
    void moveTo(float x, float y) override { addPath(PaintCall::MoveTo, {x, y}); }
    void lineTo(float x, float y) override { addPath(PaintCall::LineTo, {x, y}); }
    void closePath() override { addPath(PaintCall::ClosePath, {}); }

    void fillColor(Colour colour) override
    {
        add(PaintCall::FillColor).from = colour;
        fillIsGradient = false;
        fillFrom = colour;
    }
    void fillLinearGradient(float sx, float sy, float ex, float ey, Colour from, Colour to) override
    {
        PaintOp& op = add(PaintCall::FillGradient, {sx, sy, ex, ey});
        op.from = from;
        op.to = to;
        fillIsGradient = true;
        fillFrom = from;
        fillTo = to;
        for (int i = 0; i < 4; ++i) gradientPoints[i] = op.v[i];
    }
    void fill() override
    {
        add(PaintCall::Fill);
        DrawnShape shape;
        shape.path = path;
        shape.filled = true;
        shape.order = ops.size() - 1;
        shape.gradient = fillIsGradient;
        shape.colour = fillFrom;
        if (fillIsGradient) {
            shape.gradientTo = fillTo;
            for (int i = 0; i < 4; ++i) shape.gradientPoints[i] = gradientPoints[i];
        }
        shapes.push_back(std::move(shape));
    }
    void strokeColor(Colour colour) override
    {
        add(PaintCall::StrokeColor).from = colour;
        strokeFrom = colour;
    }
    void strokeWidth(float width) override
    {
        add(PaintCall::StrokeWidth, {width});
        currentStrokeWidth = width;
    }
    void stroke() override
    {
        add(PaintCall::Stroke);
        DrawnShape shape;
        shape.path = path;
        shape.colour = strokeFrom;
        shape.strokeWidth = currentStrokeWidth;
        shape.order = ops.size() - 1;
        shapes.push_back(std::move(shape));
    }

    void fontSize(float size) override
    {
        add(PaintCall::FontSize, {size});
        currentFontSize = size;
    }
    void textAlign(int align) override
    {
        add(PaintCall::TextAlign).align = align;
        currentAlign = align;
    }
    void text(float x, float y, const char* string) override
    {
        PaintOp& op = add(PaintCall::Text, {x, y});
        op.text = string != nullptr ? string : "";
        if (op.text.empty()) ++emptyTexts;
        texts.push_back({x, y, op.text, currentFontSize, fillFrom, currentAlign, ops.size() - 1});
    }

private:
    PaintOp& add(PaintCall call, std::initializer_list<float> numbers = {})
    {
        PaintOp op;
        op.call = call;
        int i = 0;
        for (float number : numbers) op.v[i++] = number;
        ops.push_back(std::move(op));
        return ops.back();
    }
    void addPath(PaintCall call, std::initializer_list<float> numbers) { path.push_back(add(call, numbers)); }

    std::vector<PaintOp> path;
    bool fillIsGradient = false;
    Colour fillFrom{};
    Colour fillTo{};
    float gradientPoints[4] = {0, 0, 0, 0};
    Colour strokeFrom{};
    float currentStrokeWidth = 1;
    float currentFontSize = 16;
    int currentAlign = 0;
};

}  // namespace velmora::editor
