// The CLAP side of the test host.
#include "test_host.h"

#include "module_loader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "clap/entry.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/timer-support.h"
#include "clap/plugin-factory.h"

namespace velmora::testhost {
namespace {

// Input events the host sends in one process call (parameter values at
// frame 0, as automation read at block start).
struct InputEvents {
    std::vector<clap_event_param_value_t> events;
    // Reserved up front so a block's parameter changes don't reallocate. The list below stores
    // this object's address as ctx, so an InputEvents must stay at one address while the plug-in
    // holds its list.
    InputEvents() { events.reserve(1024); }
    // The static size and get functions recover this object from the list's ctx.
    clap_input_events_t list{this, &InputEvents::size, &InputEvents::get};

    static uint32_t size(const clap_input_events_t* list)
    {
        return static_cast<uint32_t>(static_cast<const InputEvents*>(list->ctx)->events.size());
    }
    static const clap_event_header_t* get(const clap_input_events_t* list, uint32_t index)
    {
        const auto* self = static_cast<const InputEvents*>(list->ctx);
        // Each entry is a full value event whose header comes first, so the header pointer leads
        // to the whole event; an index past the end yields null.
        return index < self->events.size() ? &self->events[index].header : nullptr;
    }
};

// Output events of one process call: the host keeps the parameter values
// and the edit gestures.
struct OutputEvents {
    std::vector<clap_event_param_value_t> values;
    std::vector<clap_event_param_gesture_t> gestures;
    // Events of any other kind are only counted.
    uint32_t otherEvents = 0;
    // room for every parameter several times over: pushing from the plug-in's
    // process call must not allocate
    OutputEvents()
    {
        values.reserve(1024);
        gestures.reserve(256);
    }
    clap_output_events_t list{this, &OutputEvents::tryPush};

    static bool tryPush(const clap_output_events_t* list, const clap_event_header_t* event)
    {
        auto* self = static_cast<OutputEvents*>(list->ctx);
        // Only core-space events of the exact struct size are copied, and that size check is what
        // makes the cast below read a whole value event.
        if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE
            && event->size == sizeof(clap_event_param_value_t)) {
            self->values.push_back(*reinterpret_cast<const clap_event_param_value_t*>(event));
            return true;
        }
        if (event->space_id == CLAP_CORE_EVENT_SPACE_ID
            && (event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || event->type == CLAP_EVENT_PARAM_GESTURE_END)
            && event->size == sizeof(clap_event_param_gesture_t)) {
            self->gestures.push_back(*reinterpret_cast<const clap_event_param_gesture_t*>(event));
            return true;
        }
        // Unknown events are still accepted, so the plug-in never sees a push fail.
        ++self->otherEvents;
        return true;
    }
};

struct ClapHostState;

// The host whose state.load runs on this thread, if any. A plug-in that calls
// back into the host from inside that call meets a host that is in the middle
// of restoring it: Qtractor restarts the plug-in right there, from inside its
// own state load, and crashes. Per thread, because the audio thread may call
// request_restart at any time, also while the main thread loads a state.
thread_local const ClapHostState* tlsInsideStateLoad = nullptr;

// One per instance. It holds the clap_host_t handed to the plug-in, the host extensions it may ask
// for, and the flags its callbacks set. host_data points back here, so each static callback
// recovers this object through from().
struct ClapHostState {
    clap_host_t host{};
    HostOptions options;
    // where the host's complaints go (the instance), and how
    void* owner = nullptr;
    void (*complain)(void* owner, const std::string& what) = nullptr;
    // the plug-in may call these from its audio thread
    std::atomic<bool> restartRequested{false};
    std::atomic<bool> callbackRequested{false};
    // Counts the latency.changed calls accepted outside state.load.
    std::atomic<int> latencyChanged{0};
    clap_host_latency_t latency{&ClapHostState::onLatencyChanged};
    clap_host_params_t params{&ClapHostState::onRescan, &ClapHostState::onClear, &ClapHostState::onRequestFlush};
    clap_host_state_t state{&ClapHostState::onMarkDirty};
    // the editor's side of the host: its size requests and its timers
    clap_host_gui_t gui{&ClapHostState::onResizeHintsChanged, &ClapHostState::onRequestResize,
                        &ClapHostState::onRequestShowOrHide, &ClapHostState::onRequestShowOrHide,
                        &ClapHostState::onGuiClosed};
    clap_host_timer_support_t timerSupport{&ClapHostState::onRegisterTimer, &ClapHostState::onUnregisterTimer};
    // The ids currently registered; nextTimer grows with each registration.
    std::vector<clap_id> timers;
    clap_id nextTimer = 1;
    // The last size the plug-in asked for; ClapEditor::idle copies it out.
    uint32_t requestedWidth = 0, requestedHeight = 0;

    static ClapHostState* from(const clap_host_t* host) { return static_cast<ClapHostState*>(host->host_data); }
    // A call back into the host from inside its state.load: refused and reported.
    static bool refused(const clap_host_t* host, const char* call)
    {
        ClapHostState* self = from(host);
        if (tlsInsideStateLoad != self)
            return false;
        if (self->complain != nullptr)
            self->complain(self->owner, std::string(call) + " from inside state.load");
        return true;
    }
    static void onLatencyChanged(const clap_host_t* host)
    {
        if (!refused(host, "latency.changed"))
            ++from(host)->latencyChanged;
    }
    // These parameter, state and resize-hint callbacks are accepted and ignored.
    static void onRescan(const clap_host_t*, clap_param_rescan_flags) {}
    static void onClear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    static void onRequestFlush(const clap_host_t*) {}
    static void onMarkDirty(const clap_host_t*) {}
    static void onResizeHintsChanged(const clap_host_t*) {}
    static bool onRequestResize(const clap_host_t* host, uint32_t width, uint32_t height)
    {
        // Every request is accepted and its size recorded; no window is resized here.
        from(host)->requestedWidth = width;
        from(host)->requestedHeight = height;
        return true;
    }
    // Both show and hide point here, so both requests are refused.
    static bool onRequestShowOrHide(const clap_host_t*) { return false; }
    static void onGuiClosed(const clap_host_t*, bool) {}
    // The period is ignored: registered timers fire only when ClapEditor::idle runs, once per id
    // per call.
    static bool onRegisterTimer(const clap_host_t* host, uint32_t, clap_id* id)
    {
        ClapHostState* self = from(host);
        *id = self->nextTimer++;
        self->timers.push_back(*id);
        return true;
    }
    static bool onUnregisterTimer(const clap_host_t* host, clap_id id)
    {
        auto& timers = from(host)->timers;
        const auto it = std::find(timers.begin(), timers.end(), id);
        // An id that is not registered, such as one already removed, returns false.
        if (it == timers.end())
            return false;
        timers.erase(it);
        return true;
    }

    static const void* getExtension(const clap_host_t* host, const char* id)
    {
        ClapHostState* self = from(host);
        if (std::strcmp(id, CLAP_EXT_LATENCY) == 0)
            return self->options.offerClapLatencyExtension ? &self->latency : nullptr;
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0)
            return &self->params;
        if (std::strcmp(id, CLAP_EXT_STATE) == 0)
            return &self->state;
        if (std::strcmp(id, CLAP_EXT_GUI) == 0)
            return &self->gui;
        if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0)
            return &self->timerSupport;
        return nullptr;
    }
    static void requestRestart(const clap_host_t* host)
    {
        if (!refused(host, "request_restart"))
            from(host)->restartRequested = true;
    }
    static void requestProcess(const clap_host_t*) {}
    // Not refused during state.load; the flag is answered only in ClapInstance::deactivate.
    static void requestCallback(const clap_host_t* host) { from(host)->callbackRequested = true; }

    // The strings are literals, so the pointers handed to the plug-in stay valid for the host's
    // whole life.
    explicit ClapHostState(const HostOptions& opts) : options(opts)
    {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "Velmora test host";
        host.vendor = "Velmora";
        host.url = "";
        host.version = "1";
        host.get_extension = &ClapHostState::getExtension;
        host.request_restart = &ClapHostState::requestRestart;
        host.request_process = &ClapHostState::requestProcess;
        host.request_callback = &ClapHostState::requestCallback;
    }
};

// The editor through the gui extension, embedded (not floating).
class ClapEditor final : public Editor {
#ifdef _WIN32
    // The window API that both the support check and set_parent use.
    static constexpr const char* kWindowApi = CLAP_WINDOW_API_WIN32;
#else
    static constexpr const char* kWindowApi = CLAP_WINDOW_API_X11;
#endif

public:
    ClapEditor(const clap_plugin_t* plugin, ClapHostState& host) : plugin_(plugin), host_(host)
    {
        // Both extensions are looked up once and either may be null; open reports which one is
        // missing.
        gui_ = static_cast<const clap_plugin_gui_t*>(plugin_->get_extension(plugin_, CLAP_EXT_GUI));
        timer_ = static_cast<const clap_plugin_timer_support_t*>(
            plugin_->get_extension(plugin_, CLAP_EXT_TIMER_SUPPORT));
    }

    // Follows CLAP's gui order: support check and create, then, only when embedding, scale, parent
    // and show. created_ and shown_ record how far it got, so the destructor undoes exactly the
    // steps that succeeded, even after a partial failure.
    bool open(const EditorOptions& options, std::string& error)
    {
        if (gui_ == nullptr) {
            error = "the plug-in offers no gui extension";
            return false;
        }
#ifndef _WIN32
        // On Windows the kit's editor runs on timers of its own window.
        if (timer_ == nullptr) {
            error = "the plug-in offers no timer-support extension";
            return false;
        }
#endif
        if (!gui_->is_api_supported(plugin_, kWindowApi, false)) {
            error = std::string("the plug-in does not embed in ") + kWindowApi + " windows";
            return false;
        }
        if (!gui_->create(plugin_, kWindowApi, false)) {
            error = "gui create failed";
            return false;
        }
        created_ = true;
        // Without embed, the gui is created but never scaled, parented or shown.
        if (!options.embed)
            return true;
        // the scale comes after create and before the window exists
        if (options.scale > 0 && !gui_->set_scale(plugin_, options.scale)) {
            error = "set_scale refused";
            return false;
        }
        clap_window_t window{};
        window.api = kWindowApi;
#ifdef _WIN32
        window.win32 = reinterpret_cast<clap_hwnd>(options.parentWindow);
#else
        window.x11 = options.parentWindow;
#endif
        if (!gui_->set_parent(plugin_, &window)) {
            error = "set_parent failed";
            return false;
        }
        if (!gui_->show(plugin_)) {
            error = "show failed";
            return false;
        }
        shown_ = true;
        return true;
    }

    ~ClapEditor() override
    {
        // Hide comes before destroy, and each runs only if its matching step succeeded.
        if (shown_)
            gui_->hide(plugin_);
        if (created_)
            gui_->destroy(plugin_);
    }

    bool size(uint32_t& width, uint32_t& height) override { return gui_->get_size(plugin_, &width, &height); }
    bool adjustSize(uint32_t& width, uint32_t& height) override
    {
        return gui_->adjust_size(plugin_, &width, &height);
    }
    bool aspectRatio(bool& keeps, uint32_t& width, uint32_t& height) override
    {
        clap_gui_resize_hints_t hints{};
        if (!gui_->get_resize_hints(plugin_, &hints))
            return false;
        // The aspect numbers are passed on whether or not the ratio is kept.
        keeps = hints.preserve_aspect_ratio;
        width = hints.aspect_ratio_width;
        height = hints.aspect_ratio_height;
        return true;
    }
    void idle() override
    {
        // a copy: a timer callback may register or unregister timers
        const std::vector<clap_id> timers = host_.timers;
        // On Windows open accepts a null timer_, and registered ids are then skipped.
        for (clap_id id : timers)
            if (timer_ != nullptr)
                timer_->on_timer(plugin_, id);
        // Read after the timers ran, so a resize asked for from a timer shows up in the same idle
        // call.
        requestedWidth = host_.requestedWidth;
        requestedHeight = host_.requestedHeight;
    }
    size_t timerCount() const override { return host_.timers.size(); }

private:
    const clap_plugin_t* plugin_;
    ClapHostState& host_;
    const clap_plugin_gui_t* gui_ = nullptr;
    const clap_plugin_timer_support_t* timer_ = nullptr;
    bool created_ = false;
    bool shown_ = false;
};

class ClapInstance final : public Instance {
public:
    // The host state is made and given its complaint callback before create_plugin, since the
    // plug-in keeps a pointer to host_->host and may call back from init. A null plug-in or a
    // failed init leaves plugin_ null, which valid() reports.
    ClapInstance(const clap_plugin_factory_t* factory, const std::string& id, const HostOptions& options)
        : host_(std::make_unique<ClapHostState>(options))
    {
        host_->owner = this;
        host_->complain = [](void* owner, const std::string& what) { static_cast<ClapInstance*>(owner)->complain(what); };
        plugin_ = factory->create_plugin(factory, &host_->host, id.c_str());
        if (plugin_ == nullptr || !plugin_->init(plugin_)) {
            if (plugin_ != nullptr)
                plugin_->destroy(plugin_);
            plugin_ = nullptr;
            return;
        }
        params_ = static_cast<const clap_plugin_params_t*>(plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
        state_ = static_cast<const clap_plugin_state_t*>(plugin_->get_extension(plugin_, CLAP_EXT_STATE));
        latency_ = static_cast<const clap_plugin_latency_t*>(plugin_->get_extension(plugin_, CLAP_EXT_LATENCY));
        // Parameters whose info can't be read are skipped, so an index into parameters_ may differ
        // from the plug-in's own index; hostId links the two.
        const uint32_t count = params_ != nullptr ? params_->count(plugin_) : 0;
        for (uint32_t i = 0; i < count; ++i) {
            clap_param_info_t info{};
            if (!params_->get_info(plugin_, i, &info))
                continue;
            ParameterInfo p;
            p.hostId = info.id;
            p.name = info.name;
            p.minimum = info.min_value;
            p.maximum = info.max_value;
            p.defaultValue = info.default_value;
            p.automatable = (info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0;
            p.readOnly = (info.flags & CLAP_PARAM_IS_READONLY) != 0;
            p.stepped = (info.flags & CLAP_PARAM_IS_STEPPED) != 0;
            // A stepped parameter from 0 to 5 gets stepCount 5.
            p.stepCount = p.stepped ? static_cast<int32_t>(info.max_value - info.min_value) : 0;
            p.bypass = (info.flags & CLAP_PARAM_IS_BYPASS) != 0;
            p.hidden = (info.flags & CLAP_PARAM_IS_HIDDEN) != 0;
            parameters_.push_back(p);
            double value = p.defaultValue;
            params_->get_value(plugin_, info.id, &value);
            // hostValues_ gets one entry per kept parameter, in the same order as parameters_.
            hostValues_.push_back(value);
        }
    }

    ~ClapInstance() override
    {
        if (plugin_ == nullptr)
            return;
        // CLAP requires deactivation before destroy.
        deactivate();
        plugin_->destroy(plugin_);
    }

    // The params and state extensions are required; latency is optional.
    bool valid() const { return plugin_ != nullptr && params_ != nullptr && state_ != nullptr; }

    bool activate(double sampleRate, uint32_t maxFrames) override
    {
        // Any earlier activation is ended first. activate is asked for at least 1 and at most
        // maxFrames frames. A failing start_processing returns false but leaves the plug-in active
        // until deactivate.
        deactivate();
        if (!plugin_->activate(plugin_, sampleRate, 1, maxFrames))
            return false;
        active_ = true;
        processing_ = plugin_->start_processing(plugin_);
        return processing_;
    }

    void deactivate() override
    {
        if (!active_)
            return;
        // Processing stops before deactivation, as CLAP requires.
        if (processing_)
            plugin_->stop_processing(plugin_);
        processing_ = false;
        plugin_->deactivate(plugin_);
        active_ = false;
        // a host answers the plug-in's main-thread callback request here
        if (host_->callbackRequested.exchange(false))
            plugin_->on_main_thread(plugin_);
    }

    uint32_t latency() override { return latency_ != nullptr ? latency_->get(plugin_) : 0; }

    void setParameter(uint32_t index, double plainValue) override
    {
        // Queued under the lock for the next process or flush call, while the host's copy is
        // updated at once; at() throws on an index past the list.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.events.push_back(valueEvent(parameters_.at(index).hostId, plainValue));
        setHostValue(index, plainValue);
    }

    static clap_event_param_value_t valueEvent(clap_id id, double plainValue)
    {
        clap_event_param_value_t event{};
        // Header fields in order: size, time 0 (start of block), core space, value type and no
        // flags.
        event.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        event.param_id = id;
        event.cookie = nullptr;
        // A value of -1 is CLAP's wildcard, so the event targets the parameter as a whole and not
        // one note, port, channel or key.
        event.note_id = -1;
        event.port_index = -1;
        event.channel = -1;
        event.key = -1;
        event.value = plainValue;
        return event;
    }

    double readParameter(uint32_t index) override
    {
        // Stays 0 when get_value writes nothing.
        double value = 0;
        params_->get_value(plugin_, parameters_.at(index).hostId, &value);
        return value;
    }

    bool process(const float* const* in, float* const* out, uint32_t frames) override
    {
        {
            // The pending queue is swapped into input_ under the lock, so another thread can keep
            // queueing while the plug-in reads input_ unlocked.
            std::lock_guard<std::mutex> lock(pendingMutex_);
            input_.events.swap(pending_.events);
            pending_.events.clear();
        }
        output_.values.clear();
        output_.gestures.clear();

        // One stereo input and one stereo output, 32-bit only (data64 null), with no latency and
        // no constant channels.
        clap_audio_buffer_t inputs{const_cast<float**>(in), nullptr, 2, 0, 0};
        clap_audio_buffer_t outputs{const_cast<float**>(out), nullptr, 2, 0, 0};
        clap_process_t process{};
        // A steady_time of -1 tells the plug-in there is no sample clock; a null transport gives
        // no tempo or position.
        process.steady_time = -1;
        process.frames_count = frames;
        process.transport = nullptr;
        process.audio_inputs = &inputs;
        process.audio_outputs = &outputs;
        process.audio_inputs_count = 1;
        process.audio_outputs_count = 1;
        process.in_events = &input_.list;
        process.out_events = &output_.list;
        // Optional hooks run immediately around the plug-in's process call only.
        const ProcessHooks hooks = processHooks();
        if (hooks.enter != nullptr)
            hooks.enter();
        const clap_process_status status = plugin_->process(plugin_, &process);
        if (hooks.leave != nullptr)
            hooks.leave();
        input_.events.clear();

        // Each value event the plug-in pushed reaches receive for every parameter with that id, in
        // push order; gestures follow afterwards.
        for (const clap_event_param_value_t& event : output_.values) {
            for (uint32_t i = 0; i < parameters_.size(); ++i) {
                if (parameters_[i].hostId != event.param_id)
                    continue;
                receive(i, event.value);
            }
        }
        receiveGestures();
        ++blockCount_;
        // Only CLAP_PROCESS_ERROR counts as failure.
        return status != CLAP_PROCESS_ERROR;
    }

    bool saveState(std::string& stream) override
    {
        stream.clear();
        // The plug-in's bytes are appended as they are written, and every write reports full
        // success.
        clap_ostream_t out{&stream, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
                               static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buffer), size);
                               return static_cast<int64_t>(size);
                           }};
        return state_->save(plugin_, &out);
    }

    bool loadState(const std::string& stream) override
    {
        // Serves the string in pieces no larger than asked for, and returns 0 once it is used up.
        struct Reader { const std::string* data; size_t pos; } reader{&stream, 0};
        clap_istream_t in{&reader, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
                              auto* r = static_cast<Reader*>(s->ctx);
                              // With 10 bytes left and a read of 4096, n is 10, and the next read
                              // returns 0.
                              const size_t n = std::min<size_t>(size, r->data->size() - r->pos);
                              std::memcpy(buffer, r->data->data() + r->pos, n);
                              r->pos += n;
                              return static_cast<int64_t>(n);
                          }};
        // Marks this host only for the length of the load and only on this thread, so refused()
        // drops this thread's nested callbacks while audio-thread calls still go through.
        tlsInsideStateLoad = host_.get();
        const bool loaded = state_->load(plugin_, &in);
        tlsInsideStateLoad = nullptr;
        if (!loaded)
            return false;
        // A load may change any parameter, so each host copy is read back from the plug-in.
        for (uint32_t i = 0; i < parameters_.size(); ++i)
            setHostValue(i, readParameter(i));
        return true;
    }

    std::string valueText(uint32_t hostId, double plainValue) override
    {
        char text[256] = {};
        // Empty text when the plug-in can't format the value.
        if (!params_->value_to_text(plugin_, hostId, plainValue, text, sizeof(text)))
            return {};
        return text;
    }

    // This host offers no controller parameters or program list for CLAP.
    bool setControllerParameter(uint32_t, double) override { return false; }
    std::vector<std::string> programList() override { return {}; }

    // Same exchange as process, but through params.flush, so queued values reach the plug-in and
    // its output events come back without audio.
    bool flush() override
    {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            input_.events.swap(pending_.events);
            pending_.events.clear();
        }
        output_.values.clear();
        output_.gestures.clear();
        params_->flush(plugin_, &input_.list, &output_.list);
        input_.events.clear();
        for (const clap_event_param_value_t& event : output_.values)
            for (uint32_t i = 0; i < parameters_.size(); ++i)
                if (parameters_[i].hostId == event.param_id)
                    receive(i, event.value);
        receiveGestures();
        return true;
    }

    void receiveGestures()
    {
        // A begin event starts a gesture; an end event, the only other kind kept, ends it.
        for (const clap_event_param_gesture_t& event : output_.gestures)
            for (uint32_t i = 0; i < parameters_.size(); ++i)
                if (parameters_[i].hostId == event.param_id)
                    receiveGesture(i, event.header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN);
    }

    double readControllerParameter(uint32_t hostId) override
    {
        double value = 0;
        params_->get_value(plugin_, hostId, &value);
        return value;
    }

    // Always NaN for this format.
    double kitHostValue(uint32_t) override { return std::nan(""); }

    // Calls each params entry that takes an id, with the given id, then queues a value event for
    // it, so a test can use an id the plug-in never listed. The results are ignored.
    void useUnknownParameterId(uint32_t hostId) override
    {
        double value = 0;
        params_->get_value(plugin_, hostId, &value);
        char text[64] = {};
        params_->value_to_text(plugin_, hostId, 0.5, text, sizeof(text));
        params_->text_to_value(plugin_, hostId, "1", &value);
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.events.push_back(valueEvent(hostId, 0.5));
    }

    std::unique_ptr<Editor> openEditor(const EditorOptions& options, std::string& error) override
    {
        // A failed open destroys the editor here, so its destructor undoes create if that step
        // ran.
        auto editor = std::make_unique<ClapEditor>(plugin_, *host_);
        if (!editor->open(options, error))
            return nullptr;
        return editor;
    }

    int latencyChangedCalls() const { return host_->latencyChanged; }

private:
    // Kept on the heap so its address, which the plug-in holds, stays fixed.
    std::unique_ptr<ClapHostState> host_;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_params_t* params_ = nullptr;
    const clap_plugin_state_t* state_ = nullptr;
    const clap_plugin_latency_t* latency_ = nullptr;
    bool active_ = false;
    bool processing_ = false;
    // Guards pending_, which setParameter and useUnknownParameterId fill and which process and
    // flush drain.
    std::mutex pendingMutex_;
    InputEvents pending_;
    InputEvents input_;
    OutputEvents output_;
};

class ClapModule final : public Module {
public:
    ~ClapModule() override
    {
        // entry_ is non-null only after init succeeded, so deinit always pairs with a successful
        // init.
        if (entry_ != nullptr)
            entry_->deinit();
        // The module is not unloaded: the sanitizers keep their records of a
        // module's memory after dlclose(), and a module mapped later at the
        // same place would inherit them. A test process loads each binary a
        // few times only (dlopen() of a loaded path returns the same module).
    }

    bool open(const std::string& path, std::string& error)
    {
        handle_ = openModule(path, error);
        if (handle_ == nullptr)
            return false;
        entry_ = static_cast<const clap_plugin_entry_t*>(moduleSymbol(handle_, "clap_entry"));
        if (entry_ == nullptr) {
            error = "no clap_entry in " + path;
            return false;
        }
        if (!entry_->init(path.c_str())) {
            entry_ = nullptr;
            error = "clap_entry.init failed";
            return false;
        }
        factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        // Exactly one plug-in per factory is expected, and its descriptor at index 0 is the one
        // used.
        if (factory_ == nullptr || factory_->get_plugin_count(factory_) != 1) {
            error = "expected a CLAP factory with one plug-in";
            return false;
        }
        const clap_plugin_descriptor_t* d = factory_->get_plugin_descriptor(factory_, 0);
        description_.id = d->id;
        // Missing optional strings become empty.
        description_.name = d->name ? d->name : "";
        description_.vendor = d->vendor ? d->vendor : "";
        description_.version = d->version ? d->version : "";
        description_.url = d->url ? d->url : "";
        // Features are joined with '|', so {"audio-effect", "stereo"} becomes
        // "audio-effect|stereo".
        for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f)
            description_.categories += (description_.categories.empty() ? "" : "|") + std::string(*f);
        return true;
    }

    Format format() const override { return Format::Clap; }
    const PluginDescription& description() const override { return description_; }

    std::unique_ptr<Instance> createInstance(const HostOptions& options) override
    {
        auto instance = std::make_unique<ClapInstance>(factory_, description_.id, options);
        // An instance whose creation or init failed, or that lacks params or state, is discarded
        // and null is returned.
        if (!instance->valid())
            return nullptr;
        return instance;
    }

private:
    void* handle_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    PluginDescription description_;
};

}  // namespace

// Returns null with the error filled in when the module can't be opened, has no clap_entry, fails
// init or does not hold exactly one plug-in.
std::unique_ptr<Module> loadClapModule(const std::string& path, std::string& error)
{
    auto module = std::make_unique<ClapModule>();
    if (!module->open(path, error))
        return nullptr;
    return module;
}

}  // namespace velmora::testhost
