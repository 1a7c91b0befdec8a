// The kit's file dialogs as the probe's editor opens them, through our host
// under a private Xvfb and a private session bus. The kit is built with its
// desktop-portal dialog: a fake portal on the bus answers the FileChooser
// requests as xdg-desktop-portal does (a request handle, then a Response
// signal sent to the caller), so these tests see what the editor asks for and
// what comes back, the answer coming on its own a few ticks after the
// request's reply. Without a portal, a save dialog cannot be shown on X11 and
// the editor must be told so.
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui_support.h"
#include "probe_ui_layout.h"
#include "test_host.h"

extern char** environ;

namespace velmora::testhost {
namespace {

constexpr LogicalSpace kLogical{960.0f, 700.0f};
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

Rgb rgb(probeui::Rgb c) { return {c.r, c.g, c.b}; }

// A private session bus for the process; DBUS_SESSION_BUS_ADDRESS points at it.
pid_t g_bus = -1;
void stopBus()
{
    if (g_bus > 0) {
        kill(g_bus, SIGTERM);
        waitpid(g_bus, nullptr, 0);
        g_bus = -1;
    }
}
bool startBus(std::string& error)
{
    if (g_bus > 0)
        return true;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", printAddress.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Not the test's own output: a server left behind by a test that died
    // must not hold the test runner's pipe open (it would wait for it).
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&g_bus, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        error = "could not start dbus-daemon (scripts/setup installs it)";
        return false;
    }
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        address.push_back(c);
    close(fds[0]);
    if (address.empty()) {
        error = "dbus-daemon gave no address";
        return false;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::atexit(&stopBus);
    return true;
}

// The FileChooser side of a desktop portal, on a connection of its own.
class FakePortal {
public:
    struct Request {
        std::string method, parentWindow, title, currentName;
        bool hasCurrentName = false;
    };

    bool start(std::string& error)
    {
        DBusError e;
        dbus_error_init(&e);
        connection_ = dbus_connection_open_private(std::getenv("DBUS_SESSION_BUS_ADDRESS"), &e);
        if (connection_ == nullptr || !dbus_bus_register(connection_, &e)) {
            error = e.message != nullptr ? e.message : "no bus";
            dbus_error_free(&e);
            return false;
        }
        if (dbus_bus_request_name(connection_, kPortalName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e)
            != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            error = "could not own the portal's name";
            dbus_error_free(&e);
            return false;
        }
        return true;
    }

    ~FakePortal()
    {
        if (pendingResponse_ != nullptr)
            dbus_message_unref(pendingResponse_);
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }

    // How the next request is answered: 0 with the uri (chosen), 1 (cancelled).
    void answerWith(uint32_t response, std::string uri)
    {
        response_ = response;
        uri_ = std::move(uri);
    }

    // Takes and answers what arrived; call between editor ticks.
    void poll()
    {
        // the Response comes a few ticks after the reply, on its own, as when a user chooses
        if (pendingResponse_ != nullptr && --ticksToResponse_ <= 0) {
            dbus_connection_send(connection_, pendingResponse_, nullptr);
            dbus_message_unref(pendingResponse_);
            pendingResponse_ = nullptr;
            ++responsesSent;
        }
        dbus_connection_read_write(connection_, 0);
        while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
            if (dbus_message_is_method_call(message, "org.freedesktop.portal.FileChooser", "SaveFile")
                || dbus_message_is_method_call(message, "org.freedesktop.portal.FileChooser", "OpenFile"))
                answer(message);
            dbus_message_unref(message);
        }
        dbus_connection_flush(connection_);
    }

    std::vector<Request> requests;
    int responsesSent = 0;

private:
    void answer(DBusMessage* call)
    {
        Request request;
        request.method = dbus_message_get_member(call);
        DBusMessageIter args;
        dbus_message_iter_init(call, &args);
        const char* text = nullptr;
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&args, &text);
            request.parentWindow = text;
            dbus_message_iter_next(&args);
        }
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&args, &text);
            request.title = text;
            dbus_message_iter_next(&args);
        }
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            DBusMessageIter options;
            dbus_message_iter_recurse(&args, &options);
            for (; dbus_message_iter_get_arg_type(&options) == DBUS_TYPE_DICT_ENTRY;
                 dbus_message_iter_next(&options)) {
                DBusMessageIter entry, value;
                dbus_message_iter_recurse(&options, &entry);
                const char* key = nullptr;
                dbus_message_iter_get_basic(&entry, &key);
                dbus_message_iter_next(&entry);
                dbus_message_iter_recurse(&entry, &value);
                if (std::strcmp(key, "current_name") == 0
                    && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
                    dbus_message_iter_get_basic(&value, &text);
                    request.currentName = text;
                    request.hasCurrentName = true;
                }
            }
        }
        requests.push_back(request);

        const std::string handle = "/org/freedesktop/portal/desktop/request/velmora/" + std::to_string(requests.size());
        const char* handlePath = handle.c_str();
        DBusMessage* reply = dbus_message_new_method_return(call);
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &handlePath, DBUS_TYPE_INVALID);
        dbus_connection_send(connection_, reply, nullptr);
        dbus_message_unref(reply);

        // the portal's Response goes to the caller only
        DBusMessage* signal = dbus_message_new_signal(handlePath, "org.freedesktop.portal.Request", "Response");
        dbus_message_set_destination(signal, dbus_message_get_sender(call));
        DBusMessageIter out, results, entry, variant, uris;
        dbus_message_iter_init_append(signal, &out);
        dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &response_);
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
        if (response_ == 0) {
            const char* key = "uris";
            const char* uri = uri_.c_str();
            dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
            dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
            dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &uri);
            dbus_message_iter_close_container(&variant, &uris);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&results, &entry);
        }
        dbus_message_iter_close_container(&out, &results);
        pendingResponse_ = signal;
        ticksToResponse_ = 5;
    }

    DBusConnection* connection_ = nullptr;
    DBusMessage* pendingResponse_ = nullptr;
    int ticksToResponse_ = 0;
    uint32_t response_ = 1;
    std::string uri_;
};

struct DialogCase {
    const char* name;
    Format format;
    const char* binary;
};
const DialogCase kProbes[] = {
    {"ProbeVST3", Format::Vst3, VELMORA_PROBE_VST3},
    {"ProbeCLAP", Format::Clap, VELMORA_PROBE_CLAP},
};
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class EditorDialog : public testing::TestWithParam<DialogCase> {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(startPrivateXServer(error)) << error;
        ASSERT_TRUE(startBus(error)) << error;
    }

    void SetUp() override
    {
        xErrorsBefore_ = xErrorCount();
        std::string error;
        module_ = Module::load(GetParam().format, GetParam().binary, error);
        ASSERT_NE(module_, nullptr) << error;
        window_ = std::make_unique<HostWindow>(1000, 800);
        ASSERT_TRUE(openInstanceAndEditor(error)) << error;
    }

    // A new instance (no path chosen yet) with its editor in the window.
    bool openInstanceAndEditor(std::string& error)
    {
        editor_.reset();
        instance_ = module_->createInstance();
        if (instance_ == nullptr) {
            error = "no instance";
            return false;
        }
        EditorOptions options;
        options.parentWindow = window_->id();
        editor_ = instance_->openEditor(options, error);
        if (editor_ == nullptr)
            return false;
        editor_->size(width_, height_);
        return true;
    }

    void TearDown() override
    {
        editor_.reset();
        window_.reset();
        instance_.reset();
        module_.reset();
        const std::vector<std::string> asserts = kitAssertionLines(watch_.finish());
        EXPECT_TRUE(asserts.empty()) << asserts.size() << " kit assertion line(s), the first: "
                                     << (asserts.empty() ? "" : asserts[0]);
        EXPECT_EQ(xErrorCount(), xErrorsBefore_) << "X errors";
    }

    void press(probeui::Box button)
    {
        int x = 0, y = 0;
        logicalToWindow(button.x + 10, button.y + 10, width_, height_, kLogical, x, y);
        // the editor must have drawn (and so be mapped) before it is clicked
        ASSERT_TRUE(waitForDialogBox(probeui::kDialogNone)) << "the editor never drew its dialog box";
        window_->click(x, y);
    }

    // ticks (answering the portal, if any) until the dialog box shows `colour`
    bool waitForDialogBox(probeui::Rgb colour, FakePortal* portal = nullptr)
    {
        const std::vector<PixelCheck> check = {
            {"dialog box", probeui::kDialogBox.x + 10, probeui::kDialogBox.y + 10, rgb(colour)}};
        return tickUntil(*editor_, *window_, [&] {
            if (portal != nullptr)
                portal->poll();
            return checkPixels(window_->capture(), width_, height_, kLogical, check).empty();
        });
    }

    std::string dialogBoxText()
    {
        int x = 0, y = 0;
        logicalToWindow(probeui::kDialogBox.x + 10, probeui::kDialogBox.y + 10, width_, height_, kLogical, x, y);
        const Rgb p = window_->capture().at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
    }

    std::string statePath()
    {
        std::string stream;
        KitState state;
        if (!instance_->saveState(stream) || !state.parse(stream))
            return "<no state>";
        return state.states["path"];
    }

    StderrWatch watch_;
    int xErrorsBefore_ = 0;
    std::unique_ptr<Module> module_;
    std::unique_ptr<Instance> instance_;
    std::unique_ptr<HostWindow> window_;
    std::unique_ptr<Editor> editor_;
    uint32_t width_ = 0, height_ = 0;
};

TEST_P(EditorDialog, WithoutAPortalTheSaveDialogIsRefusedSoTheEditorCanSaySo)
{
    press(probeui::kSaveButton);
    EXPECT_TRUE(waitForDialogBox(probeui::kDialogRefused)) << "openFileBrowser answers false when saving";
}

TEST_P(EditorDialog, ThroughThePortalTheSaveDialogStartsWithTheDefaultNameAndSendsThePathChosen)
{
    FakePortal portal;
    std::string error;
    ASSERT_TRUE(portal.start(error)) << error;
    portal.answerWith(0, "file:///tmp/Mis%20masters/Velmora-Master.wav");
    press(probeui::kSaveButton);
    ASSERT_TRUE(waitForDialogBox(probeui::kDialogChosen, &portal))
        << portal.requests.size() << " portal request(s); dialog box " << dialogBoxText();
    ASSERT_EQ(portal.requests.size(), 1u);
    const FakePortal::Request& request = portal.requests[0];
    EXPECT_EQ(request.method, "SaveFile");
    EXPECT_EQ(request.title, probeui::kSaveTitle);
    EXPECT_TRUE(request.hasCurrentName);
    EXPECT_EQ(request.currentName, probeui::kSaveDefaultName);
    EXPECT_EQ(request.parentWindow.rfind("x11:", 0), 0u) << request.parentWindow;
    EXPECT_EQ(statePath(), "/tmp/Mis masters/Velmora-Master.wav");
}

TEST_P(EditorDialog, ThroughThePortalACancelledSaveDialogSendsNothing)
{
    FakePortal portal;
    std::string error;
    ASSERT_TRUE(portal.start(error)) << error;
    portal.answerWith(1, "");
    press(probeui::kSaveButton);
    ASSERT_TRUE(tickUntil(*editor_, *window_, [&] {
        portal.poll();
        return !portal.requests.empty();
    }));
    // the kit reports the cancel on a later tick: the box goes back to none
    EXPECT_TRUE(waitForDialogBox(probeui::kDialogNone, &portal));
    EXPECT_EQ(statePath(), "");
}

TEST_P(EditorDialog, ThroughThePortalAnOpenDialogHasItsTitleAndNoDefaultName)
{
    FakePortal portal;
    std::string error;
    ASSERT_TRUE(portal.start(error)) << error;
    portal.answerWith(0, "file:///tmp/mezcla.wav");
    press(probeui::kOpenButton);
    ASSERT_TRUE(waitForDialogBox(probeui::kDialogChosen, &portal))
        << portal.requests.size() << " portal request(s); dialog box " << dialogBoxText();
    ASSERT_EQ(portal.requests.size(), 1u);
    EXPECT_EQ(portal.requests[0].method, "OpenFile");
    EXPECT_EQ(portal.requests[0].title, probeui::kOpenTitle);
    EXPECT_FALSE(portal.requests[0].hasCurrentName);
    EXPECT_EQ(statePath(), "/tmp/mezcla.wav");
}

// The portal names the chosen file by a URI in which every byte outside the
// URI's plain characters is escaped as %XX, the UTF-8 of a non-ASCII name
// included. Null path: the answer names no local file and counts as no choice.
struct PortalUriCase {
    const char* name;
    const char* uri;
    const char* path;
};
const PortalUriCase kPortalUris[] = {
    {"accented folder and name", "file:///home/user/M%C3%BAsica/canci%C3%B3n.wav", "/home/user/Música/canción.wav"},
    {"Chinese names", "file:///tmp/%E9%9F%B3%E4%B9%90/%E6%AF%8D%E5%B8%A6.wav", "/tmp/音乐/母带.wav"},
    {"an emoji and a space", "file:///tmp/mezcla%20%F0%9F%8E%A7.wav", "/tmp/mezcla 🎧.wav"},
    {"lower-case escapes", "file:///tmp/m%c3%basica.wav", "/tmp/música.wav"},
    {"escaped percent signs decoded once", "file:///tmp/100%25%2541.wav", "/tmp/100%%41.wav"},
    {"the local host named", "file://localhost/tmp/a.wav", "/tmp/a.wav"},
    {"another scheme", "sftp://host/tmp/a.wav", nullptr},
    {"another host", "file://server/tmp/a.wav", nullptr},
    {"a file URI inside another URI", "https://example.org/?u=file:///tmp/a.wav", nullptr},
    {"a fragment", "file:///tmp/a.wav#b", nullptr},
    {"a broken escape", "file:///tmp/a%2.wav", nullptr},
    {"an escaped NUL", "file:///tmp/a.wav%00.txt", nullptr},
    {"an escaped slash", "file:///tmp/a%2Fb.wav", nullptr},
};

TEST_P(EditorDialog, ThroughThePortalTheChosenFileUriReachesTheProcessorAsItsDecodedPath)
{
    FakePortal portal;
    std::string error;
    ASSERT_TRUE(portal.start(error)) << error;
    for (const PortalUriCase& c : kPortalUris) {
        for (const bool save : {true, false}) {
            // a refusal is the same for both kinds; it matters most where the path would be written
            if (c.path == nullptr && !save)
                continue;
            const std::string name = std::string(c.name) + (save ? ", save dialog" : ", open dialog");
            ASSERT_TRUE(openInstanceAndEditor(error)) << name << ": " << error;
            portal.answerWith(0, c.uri);
            const int answered = portal.responsesSent;
            press(save ? probeui::kSaveButton : probeui::kOpenButton);
            if (c.path != nullptr) {
                ASSERT_TRUE(waitForDialogBox(probeui::kDialogChosen, &portal))
                    << name << ": dialog box " << dialogBoxText();
                EXPECT_EQ(statePath(), c.path) << name;
            } else {
                ASSERT_TRUE(tickUntil(*editor_, *window_, [&] {
                    portal.poll();
                    return portal.responsesSent > answered;
                })) << name << ": the portal never answered";
                // taken as a cancel: the box goes back to none and no path is sent
                EXPECT_TRUE(waitForDialogBox(probeui::kDialogNone, &portal)) << name << ": dialog box " << dialogBoxText();
                EXPECT_EQ(statePath(), "") << name;
            }
            EXPECT_EQ(portal.requests.back().method, save ? "SaveFile" : "OpenFile") << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Probe, EditorDialog, testing::ValuesIn(kProbes),
                         [](const testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testhost
