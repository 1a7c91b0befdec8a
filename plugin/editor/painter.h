#pragma once

// The drawing operations the editor uses, in the shape of the kit's NanoVG
// calls, so the layout code can draw into a real NanoVG context in the
// plug-in and into a recorder in the tests.

#include <cstdint>

namespace velmora::editor {

// An opaque colour from three integers 0-255; the kit's colour record is made
// from it by dividing each by 255.
struct Colour {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const Colour& a, const Colour& b) noexcept
    {
        return a.red == b.red && a.green == b.green && a.blue == b.blue;
    }
    friend bool operator!=(const Colour& a, const Colour& b) noexcept { return !(a == b); }
};

// NanoVG text alignment flags.
constexpr int kAlignLeft = 1 << 0;
constexpr int kAlignCenter = 1 << 1;
constexpr int kAlignRight = 1 << 2;
constexpr int kAlignMiddle = 1 << 4;
constexpr int kAlignLeftMiddle = kAlignLeft | kAlignMiddle;      // 17
constexpr int kAlignCenterMiddle = kAlignCenter | kAlignMiddle;  // 18
constexpr int kAlignRightMiddle = kAlignRight | kAlignMiddle;    // 20

// [UI thread] one NanoVG frame's drawing calls. Path calls add to the current
// path; beginPath starts a new one. arc always turns clockwise.
class Painter {
public:
    virtual void save() = 0;
    virtual void restore() = 0;
    virtual void scale(float x, float y) = 0;
    virtual void translate(float x, float y) = 0;
    virtual void fontFace(const char* face) = 0;

    virtual void beginPath() = 0;
    virtual void roundedRect(float x, float y, float width, float height, float radius) = 0;
    virtual void circle(float cx, float cy, float radius) = 0;
    virtual void arc(float cx, float cy, float radius, float startAngle, float endAngle) = 0;
    virtual void moveTo(float x, float y) = 0;
    virtual void lineTo(float x, float y) = 0;
    virtual void closePath() = 0;

    virtual void fillColor(Colour colour) = 0;
    // A linear gradient from `from` at (sx, sy) to `to` at (ex, ey).
    virtual void fillLinearGradient(float sx, float sy, float ex, float ey, Colour from, Colour to) = 0;
    virtual void fill() = 0;
    virtual void strokeColor(Colour colour) = 0;
    virtual void strokeWidth(float width) = 0;
    virtual void stroke() = 0;

    virtual void fontSize(float size) = 0;
    virtual void textAlign(int align) = 0;
    // text is never empty: the kit asserts on an empty string.
    virtual void text(float x, float y, const char* text) = 0;

protected:
    ~Painter() = default;
};

}  // namespace velmora::editor
