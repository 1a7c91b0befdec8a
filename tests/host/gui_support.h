// What the editor tests need around the test host: a private X server
// (Xvfb with Mesa's software GL), a host window to embed an editor in, its
// pixels, pointer clicks, a watch on the kit's diagnostics on stderr, and a
// PNG writer for looking at the pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_host.h"

typedef struct _XDisplay Display;

namespace velmora::testhost {

// A private Xvfb for this process; DISPLAY points at it while it runs.
// Starting it again is a no-op; the server ends with the process (or stop()).
bool startPrivateXServer(std::string& error);
void stopPrivateXServer();
// X protocol errors seen by the host's connection and reported through our
// handler (the kit's own connection uses the process-wide handler too).
int xErrorCount();

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// An RGB image, rows from the top.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
bool writePng(const Image& image, const std::string& path, std::string& error);

// A top-level window of the host's own, mapped at (0, 0) of the screen, that
// an editor is embedded in.
class HostWindow {
public:
    HostWindow(uint32_t width, uint32_t height);
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool valid() const { return window_ != 0; }
    unsigned long id() const { return window_; }
    void resize(uint32_t width, uint32_t height);
    // Answers the server's events for this window; call between editor ticks.
    void pump();
    // The window's pixels as the screen shows them (the editor's included).
    Image capture();
    // How many windows the editor has embedded in this one.
    int childCount();
    // A left click (press and release) at window pixel (x, y), as the
    // pointer device makes it.
    void click(int x, int y, int button = 1);
    // The two halves of a click, for a button held down in between (a drag).
    void press(int x, int y, int button = 1);
    void release(int button = 1);

private:
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    uint32_t width_, height_;
};

// Runs the editor's idle ticks (16 ms apart) until `done` holds or the time is
// up; answers the host window's events between ticks. The default limit is
// long enough for a sanitizer build on two busy cores; a passing check ends
// the wait at once.
bool tickUntil(Editor& editor, HostWindow& window, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// Brings a plug-in to "masters ready", as a user does from the editor: writes
// a short music-like mix of `seconds` to mixPath, sends it as the "source"
// state, requests "generate" and waits (processing silence, so that every
// format brings its outputs up to date) until the status reads 3.
bool generateMasters(Instance& instance, const std::string& mixPath, double seconds, std::string& error,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// Captures what the process writes to stderr (the kit prints its assertion
// failures and warnings there) while it lives; the text is also passed on.
class StderrWatch {
public:
    StderrWatch();
    ~StderrWatch();
    // Stops capturing and returns what was written.
    std::string finish();

private:
    int savedFd_ = -1;
    std::string path_;
    bool finished_ = false;
    std::string text_;
};

// Lines of `text` that are kit assertion failures.
std::vector<std::string> kitAssertionLines(const std::string& text);

// One element of an editor to read back: a point in the editor's logical
// space (scaled to the window like the editor scales), its expected colour
// and how far each channel may be off.
struct PixelCheck {
    const char* element;
    float x, y;
    Rgb colour;
    int tolerance = 6;
};
struct LogicalSpace {
    float width, height;
};
// Messages for every element whose pixel is off; empty when all match.
std::vector<std::string> checkPixels(const Image& image, uint32_t editorWidth, uint32_t editorHeight,
                                     LogicalSpace space, const std::vector<PixelCheck>& checks);
// Window pixel of a logical point.
void logicalToWindow(float x, float y, uint32_t editorWidth, uint32_t editorHeight, LogicalSpace space, int& px,
                     int& py);

}  // namespace velmora::testhost
