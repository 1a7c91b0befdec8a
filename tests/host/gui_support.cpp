/*
 * Wraps a test process around a private Xvfb display: startPrivateXServer spawns the server,
 * points DISPLAY at it and keeps a GL-loaded connection open, and every later XOpenDisplay here,
 * HostWindow's included, connects to that display. HostWindow embeds the editor, drains its
 * events, reads its pixels back and fakes pointer input through XTest, while tickUntil alternates
 * editor idle ticks with those event drains. generateMasters drives a plug-in through its "source"
 * and "generate" states until it reports status 3. StderrWatch redirects descriptor 2 into a
 * temporary file for its lifetime, and checkPixels and writePng judge or store the captured
 * pixels.
 */
#include "gui_support.h"

#include "jobs/mix_generator.h"
#include "jobs/wav_writer.h"
#include "processor/parameter_tables.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawnp so that Xvfb runs with the test's own environment.
extern char** environ;

// Under LeakSanitizer: Mesa's GL dispatch (libglapi) keeps copies of names it
// makes at the first context made current in the process and never frees
// them (once per process, not per editor). Nothing else is excused.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__glDispatchMakeCurrent\nleak:libglapi.so\n";
}

namespace velmora::testhost {
namespace {

// Process id of the spawned Xvfb, or -1 while none runs; start and stop both test it, so repeated
// calls do nothing.
pid_t g_server = -1;
// Counted for the life of the process; nothing resets it.
int g_xErrors = 0;
Display* g_glDriverKeeper = nullptr;  // kept open for the whole process

// Returning instead of leaving Xlib's default handler in place keeps an X error from ending the
// test process; each error is printed and counted.
int recordXError(Display* display, XErrorEvent* event)
{
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof(text));
    std::fprintf(stderr, "X error: %s (request %d.%d)\n", text, event->request_code, event->minor_code);
    ++g_xErrors;
    return 0;
}

}  // namespace

bool startPrivateXServer(std::string& error)
{
    // A second call keeps the first server and the DISPLAY it set.
    if (g_server > 0)
        return true;
    // Xvfb writes its display number into the write end, whose descriptor number it gets through
    // -displayfd.
    int fds[2];
    if (pipe(fds) != 0) {
        error = "pipe failed";
        return false;
    }
    const std::string fd = std::to_string(fds[1]);
    // 24-bit colour, so the pixels read back are the colours drawn
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2048x1536x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child drops the read end, so only this process reads the number.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Not the test's own output: a server left behind by a test that died
    // must not hold the test runner's pipe open (it would wait for it).
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the read below sees end of file if Xvfb exits without
    // writing, instead of blocking forever.
    close(fds[1]);
    // posix_spawnp returns the error number itself rather than setting errno, hence strerror(rc).
    if (rc != 0) {
        close(fds[0]);
        error = "could not start Xvfb (scripts/setup installs it): " + std::string(std::strerror(rc));
        return false;
    }
    // Xvfb writes the display number it took once it accepts connections
    std::string number;
    char c;
    // Reads one byte at a time up to the newline; for example "99\n" gives "99" and DISPLAY ":99".
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    close(fds[0]);
    // Nothing read means the pipe closed first, so the server is stopped and reaped before
    // failing.
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        error = "Xvfb did not start";
        return false;
    }
    g_server = pid;
    // Overwriting DISPLAY sends every later connection of this process, host window and editor
    // alike, to the private server.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    // Mesa's software rasteriser: the same pixels on every machine; drawing
    // on the test's own thread keeps an editor's open and close short
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // The last argument 0 keeps a value already present in the environment.
    setenv("LP_NUM_THREADS", "0", 0);
    // The handler is process-wide, so errors on any connection of this process are counted.
    XSetErrorHandler(&recordXError);
    // Registered once, since the early return above skips this on later calls.
    std::atexit(&stopPrivateXServer);
    // A connection of our own that has loaded Mesa's GL driver and keeps it
    // for the process, as a host with GL windows of its own does; otherwise
    // every editor's first GL call loads and relocates the driver again.
    g_glDriverKeeper = XOpenDisplay(nullptr);
    if (g_glDriverKeeper != nullptr) {
        int count = 0;
        // A config query with no attributes is enough to load the driver; the list itself is freed
        // at once.
        if (GLXFBConfig* configs = glXChooseFBConfig(g_glDriverKeeper, DefaultScreen(g_glDriverKeeper), nullptr, &count))
            XFree(configs);
        // closed at exit, before the server stops and before the leak check
        std::atexit([] {
            XCloseDisplay(g_glDriverKeeper);
            g_glDriverKeeper = nullptr;
        });
    }
    // Mesa's GLX libraries stay mapped after the last display closes, so a
    // leak report can name them (see the suppressions above).
    for (const char* library : {"libGLX_mesa.so.0", "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
    return true;
}

void stopPrivateXServer()
{
    if (g_server <= 0)
        return;
    kill(g_server, SIGTERM);
    waitpid(g_server, nullptr, 0);
    g_server = -1;
}

int xErrorCount() { return g_xErrors; }

// ---------------------------------------------------------------------------------------------

HostWindow::HostWindow(uint32_t width, uint32_t height) : width_(width), height_(height)
{
    // Needs DISPLAY set, normally by startPrivateXServer; without a connection window_ stays 0 and
    // valid() reports false.
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr)
        return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display_, screen);
    // These are the events pump() later drains.
    attributes.event_mask = StructureNotifyMask | ExposureMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XMapWindow(display_, window_);
    // The sync makes the server create and map the window before an editor is embedded in it.
    XSync(display_, False);
}

HostWindow::~HostWindow()
{
    // A constructor that could not connect left nothing to destroy.
    if (display_ == nullptr)
        return;
    if (window_ != 0)
        XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

// The stored size is what capture() reads, so it must follow the window.
void HostWindow::resize(uint32_t width, uint32_t height)
{
    width_ = width;
    height_ = height;
    XResizeWindow(display_, window_, width, height);
    XSync(display_, False);
}

void HostWindow::pump()
{
    // Events are discarded; draining them keeps the queue from growing between ticks.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

Image HostWindow::capture()
{
    Image image;
    // Flushes pending requests so the image shows what was already drawn.
    XSync(display_, False);
    XImage* x = XGetImage(display_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    if (x == nullptr)
        return image;
    image.width = width_;
    image.height = height_;
    image.pixels.resize(static_cast<size_t>(width_) * height_);
    for (uint32_t yy = 0; yy < height_; ++yy)
        for (uint32_t xx = 0; xx < width_; ++xx) {
            const unsigned long p = XGetPixel(x, static_cast<int>(xx), static_cast<int>(yy));
            // Red, green and blue sit in bits 16 to 23, 8 to 15 and 0 to 7 of the 24-bit screen's
            // pixel; for example 0xFF8000 gives (255, 128, 0).
            image.pixels[static_cast<size_t>(yy) * width_ + xx] = {static_cast<uint8_t>((p >> 16) & 0xff),
                                                                   static_cast<uint8_t>((p >> 8) & 0xff),
                                                                   static_cast<uint8_t>(p & 0xff)};
        }
    XDestroyImage(x);
    return image;
}

int HostWindow::childCount()
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // -1 tells a failed query apart from a window with no children.
    if (!XQueryTree(display_, window_, &root, &parent, &children, &count))
        return -1;
    if (children != nullptr)
        XFree(children);
    return static_cast<int>(count);
}

void HostWindow::click(int x, int y, int button)
{
    press(x, y, button);
    release(button);
}

void HostWindow::press(int x, int y, int button)
{
    int rootX = 0, rootY = 0;
    Window child = 0;
    // XTest moves the pointer in root coordinates, so the window pixel is translated first.
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child);
    // The motion comes first so the press lands at the translated point.
    XTestFakeMotionEvent(display_, DefaultScreen(display_), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, CurrentTime);
    // Syncing makes the server take the fake events before the next tick.
    XSync(display_, False);
}

void HostWindow::release(int button)
{
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
    XSync(display_, False);
}

bool tickUntil(Editor& editor, HostWindow& window, const std::function<bool()>& done,
               std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Idle runs before the event drain, and done() is checked after both, so a condition
        // already true returns after one tick without sleeping.
        editor.idle();
        window.pump();
        if (done())
            return true;
        // The deadline is tested after done(), so the last tick before it still counts.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

bool generateMasters(Instance& instance, const std::string& mixPath, double seconds, std::string& error,
                     std::chrono::milliseconds limit)
{
    // The WAV writer reports failure by throwing, turned here into the error text.
    try {
        writeWav24(mixPath, test::makeMusicLikeMix({seconds, 44100, true}), 1.0f);
    } catch (const std::exception& e) {
        error = std::string("could not write the mix: ") + e.what();
        return false;
    }
    // Each call sends a state blob holding one key, as a host restoring state would.
    const auto send = [&](const char* key, const std::string& value) {
        KitState state;
        state.states[key] = value;
        return instance.loadState(state.serialize());
    };
    if (!send("source", mixPath) || !send("generate", "")) {
        error = "the plug-in refused the source or the request";
        return false;
    }
    std::vector<float> silence(512, 0.0f), outL(512), outR(512);
    const float* in[2] = {silence.data(), silence.data()};
    float* out[2] = {outL.data(), outR.data()};
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        // A block of silence each round lets a format that updates its outputs only while
        // processing report the current status.
        instance.process(in, out, 512);
        instance.takeEvents();
        status = static_cast<int>(instance.readParameter(kStatus));
        if (status == 3)
            return true;
        // 0, 1 and 2 keep waiting; any larger status ends the wait, and the last status read goes
        // into the error.
        if (status > 3)  // the generation failed
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "the generation did not finish: status " + std::to_string(status);
    return false;
}

// ---------------------------------------------------------------------------------------------

StderrWatch::StderrWatch()
{
    // mkstemp replaces the six X characters and opens the file.
    char name[] = "/tmp/velmora-stderr-XXXXXX";
    const int fd = mkstemp(name);
    // On failure savedFd_ stays -1, nothing is redirected and finish() returns empty text.
    if (fd < 0)
        return;
    path_ = name;
    // Flushing first sends text already buffered to the real stderr rather than into the file.
    std::fflush(stderr);
    savedFd_ = dup(STDERR_FILENO);
    // After dup2, descriptor 2 refers to the file, so the separate descriptor is no longer needed.
    dup2(fd, STDERR_FILENO);
    close(fd);
}

// The destructor restores stderr even if the test never called finish().
StderrWatch::~StderrWatch() { finish(); }

std::string StderrWatch::finish()
{
    // A second call returns the text captured the first time.
    if (finished_ || savedFd_ < 0)
        return text_;
    finished_ = true;
    // Text still buffered in stdio must reach the file before descriptor 2 is switched back.
    std::fflush(stderr);
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    text_ = text.str();
    std::remove(path_.c_str());
    // passed on, so a failing test still shows what the kit said
    if (!text_.empty())
        std::fwrite(text_.data(), 1, text_.size(), stderr);
    return text_;
}

std::vector<std::string> kitAssertionLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find("assertion failure") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------------------------

void logicalToWindow(float x, float y, uint32_t editorWidth, uint32_t editorHeight, LogicalSpace space, int& px,
                     int& py)
{
    // Scales then floors; for example x 100 in a logical width of 400 with an editor 800 wide
    // gives pixel 200.
    px = static_cast<int>(std::floor(x * static_cast<float>(editorWidth) / space.width));
    py = static_cast<int>(std::floor(y * static_cast<float>(editorHeight) / space.height));
}

std::vector<std::string> checkPixels(const Image& image, uint32_t editorWidth, uint32_t editorHeight,
                                     LogicalSpace space, const std::vector<PixelCheck>& checks)
{
    std::vector<std::string> failures;
    for (const PixelCheck& check : checks) {
        int px = 0, py = 0;
        logicalToWindow(check.x, check.y, editorWidth, editorHeight, space, px, py);
        // A point off the image counts as a failure rather than being skipped.
        if (px < 0 || py < 0 || static_cast<uint32_t>(px) >= image.width || static_cast<uint32_t>(py) >= image.height) {
            failures.push_back(std::string(check.element) + ": outside the window");
            continue;
        }
        const Rgb got = image.at(static_cast<uint32_t>(px), static_cast<uint32_t>(py));
        // Each channel may differ by at most the tolerance; with 6, an expected 100 read as 107
        // fails.
        const auto off = [&](int a, int b) { return std::abs(a - b) > check.tolerance; };
        if (off(got.r, check.colour.r) || off(got.g, check.colour.g) || off(got.b, check.colour.b)) {
            char text[256];
            std::snprintf(text, sizeof(text), "%s at (%d, %d): got (%d, %d, %d), expected (%d, %d, %d) +-%d",
                          check.element, px, py, got.r, got.g, got.b, check.colour.r, check.colour.g,
                          check.colour.b, check.tolerance);
            failures.push_back(text);
        }
    }
    return failures;
}

// ---------------------------------------------------------------------------------------------
// PNG: 8-bit RGB, no filter, the image data in stored (uncompressed) deflate
// blocks: a little larger than a compressed file, and no library needed.

namespace {

// CRC-32 as PNG chunks use it; the table is built on the first call, and crc lets a checksum
// continue over more data.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0)
{
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    // Inverting on entry and exit makes a returned value usable as the next call's crc.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    // Most significant byte first, PNG's byte order.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data)
{
    put32(file, static_cast<uint32_t>(data.size()));
    // The CRC covers the chunk type and data but not the length.
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    put32(file, crc32(body.data(), body.size()));
}

}  // namespace

bool writePng(const Image& image, const std::string& path, std::string& error)
{
    // A zero-sized image is refused before any file is written.
    if (image.width == 0 || image.height == 0) {
        error = "empty image";
        return false;
    }
    std::vector<uint8_t> raw;
    // Each row is one filter byte plus three per pixel; a 2x2 image gives 14 bytes.
    raw.reserve((static_cast<size_t>(image.width) * 3 + 1) * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        raw.push_back(0);  // filter: none
        for (uint32_t x = 0; x < image.width; ++x) {
            const Rgb p = image.at(x, y);
            raw.insert(raw.end(), {p.r, p.g, p.b});
        }
    }
    // The IDAT data must be a zlib stream, so this header precedes the deflate blocks.
    std::vector<uint8_t> z{0x78, 0x01};
    // Stored blocks hold at most 65535 bytes; a 2048x1536 image gives 9438720 bytes, so 144 full
    // blocks and a last one of 1680.
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        const bool last = pos + n == raw.size();
        // Only the last block has its final bit set; the other header bits mark the block as
        // stored.
        z.push_back(last ? 1 : 0);
        // Length, then its one's complement, each low byte first.
        z.push_back(static_cast<uint8_t>(n & 0xff));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n & 0xff));
        z.push_back(static_cast<uint8_t>((~n >> 8) & 0xff));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
        if (last)
            break;
    }
    // Adler-32 of the uncompressed bytes, appended most significant byte first as the zlib
    // trailer.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::vector<uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    put32(header, image.width);
    put32(header, image.height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
    chunk(file, "IHDR", header);
    chunk(file, "IDAT", z);
    chunk(file, "IEND", {});
    // A failed open or write leaves the stream failed, which the check below reports.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) {
        error = "could not write " + path;
        return false;
    }
    return true;
}

}  // namespace velmora::testhost
