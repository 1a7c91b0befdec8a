// A small plug-in host of our own for tests: it dlopen()s a built VST3 or CLAP
// binary and drives it as a DAW does, through the format's own C interface
// (the CLAP headers and the VST3-compatible "travesty" headers the kit ships).
//
// Threads: every call of an Instance is made by the thread the test chooses;
// process() is the "audio thread" call, the rest are "main thread" calls, and a
// test that wants them on different threads must not overlap process() with
// activate()/deactivate() (as in a real host).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::testhost {

enum class Format { Vst3, Clap };
const char* formatName(Format format);

// What the host learns about the plug-in before creating an instance.
struct PluginDescription {
    std::string id;        // CLAP id, or the VST3 class id in hex
    std::string name;
    std::string vendor;
    std::string version;
    std::string url;       // CLAP descriptor url; VST3 factory url
    std::string categories;  // CLAP features joined by '|', VST3 sub-categories
};

// One parameter as the host sees it, in plain (unnormalised) units.
struct ParameterInfo {
    uint32_t hostId = 0;      // the format's parameter id
    std::string name;
    std::string unit;         // VST3 only; CLAP has no unit field
    double minimum = 0, maximum = 1, defaultValue = 0;
    bool automatable = false;
    bool readOnly = false;    // an output (meter) parameter
    bool stepped = false;     // integer steps (CLAP stepped, VST3 step count > 0)
    int32_t stepCount = 0;    // VST3 step count; CLAP: max - min when stepped
    bool bypass = false;      // the host's bypass switch
    bool hidden = false;
    bool programChange = false;  // VST3: selects the plug-in's programs
};

// A value the plug-in sent to the host during a process call: a meter
// (output parameter) or a change the plug-in made to an input parameter.
struct ParameterEvent {
    uint32_t index;   // plug-in parameter index (position in parameters())
    double value;     // plain value
    uint64_t block;   // number of the process call that carried it (from 0)
};

// Called by the host right before and right after it calls the plug-in's
// own process function, on the thread that calls process(). Lets a test tell
// the plug-in's work apart from the host's bookkeeping around it.
struct ProcessHooks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
};
void setProcessHooks(ProcessHooks hooks);  // before any process() call
ProcessHooks processHooks();

struct HostOptions {
    // CLAP: offer the host latency extension. A host may lack it; the plug-in
    // must then not call it.
    bool offerClapLatencyExtension = true;
    // VST3: give process() a list for the plug-in's output parameter changes.
    // A host may pass none; the plug-in must then keep its changes quietly.
    bool offerVst3OutputParameterList = true;
};

// How the host opens the plug-in's editor: embedded in a window of the host's
// own (X11; on Windows an HWND), as a DAW shows it.
struct EditorOptions {
    uintptr_t parentWindow = 0;  // the window the editor is embedded in
    double scale = 0;            // the host's scale factor, given before the editor exists; 0: none
    // false: the editor is only created (CLAP gui create, VST3 create_view)
    // and never embedded, so no window is made.
    bool embed = true;
};

// The plug-in's editor while it is open. Destroying it closes the editor
// (CLAP: hide and destroy; VST3: removed and released). Main-thread calls.
class Editor {
public:
    virtual ~Editor() = default;
    // The size in pixels the plug-in reports now.
    virtual bool size(uint32_t& width, uint32_t& height) = 0;
    // The plug-in's answer to a host that wants the size width x height
    // (CLAP adjust_size, VST3 check_size_constraint).
    virtual bool adjustSize(uint32_t& width, uint32_t& height) = 0;
    // One tick of the host's run loop: every timer the plug-in registered fires.
    virtual void idle() = 0;
    // CLAP get_resize_hints: whether the plug-in keeps its aspect ratio and
    // the ratio it gives as width:height; false when it gives no hints (and
    // in VST3, which has none).
    virtual bool aspectRatio(bool& keeps, uint32_t& width, uint32_t& height) = 0;
    // The last size the plug-in asked the host for; 0 x 0 when it asked none.
    uint32_t requestedWidth = 0, requestedHeight = 0;
    // How many timers the plug-in has registered now.
    virtual size_t timerCount() const = 0;
};

class Instance {
public:
    virtual ~Instance() = default;

    // The plug-in's own parameters in its index order (the kit's hidden
    // VST3 parameters left out; see kitParameters()).
    const std::vector<ParameterInfo>& parameters() const { return parameters_; }
    // VST3: the parameters the kit adds before the plug-in's own ones.
    const std::vector<ParameterInfo>& kitParameters() const { return kitParameters_; }

    virtual bool activate(double sampleRate, uint32_t maxFrames) = 0;
    virtual void deactivate() = 0;
    virtual uint32_t latency() = 0;

    // Host automation: the change reaches the plug-in at the start of the
    // next process call, as a DAW sends it.
    virtual void setParameter(uint32_t index, double plainValue) = 0;
    // The value as the plug-in reports it now through the format's interface.
    virtual double readParameter(uint32_t index) = 0;
    // The value the host holds: what it last sent, or what the plug-in last
    // reported for that parameter.
    double hostValue(uint32_t index) const
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        return hostValues_.at(index);
    }

    // One block; in and out are two channels each.
    virtual bool process(const float* const* in, float* const* out, uint32_t frames) = 0;

    virtual bool saveState(std::string& stream) = 0;
    virtual bool loadState(const std::string& stream) = 0;

    // The text the host shows for a parameter value (VST3: also program names
    // for the kit's program parameter).
    virtual std::string valueText(uint32_t hostId, double plainValue) = 0;
    // VST3: the program list a host offers as the plug-in's presets (unit
    // information interface); empty when there is none.
    virtual std::vector<std::string> programList() = 0;
    // VST3: set a parameter through the edit controller as a host's generic
    // editor does (used for the kit's program parameter).
    virtual bool setControllerParameter(uint32_t hostId, double plainValue) = 0;

    // A call that carries the pending parameter changes without audio: VST3
    // process() with 0 frames and no buffers (how hosts deliver changes while
    // stopped), CLAP params.flush.
    virtual bool flush() = 0;
    // VST3: a parameter by the format's id (the kit's own ones included) as
    // the edit controller reports it, in plain units. CLAP: get_value.
    virtual double readControllerParameter(uint32_t hostId) = 0;
    // VST3: what the host holds for one of the kit's parameters (the program):
    // its value at creation, or the last value the plug-in reported for it.
    virtual double kitHostValue(uint32_t hostId) = 0;
    // Uses a parameter id the plug-in does not have, as validators do: asks
    // every call that takes an id about it and sends a change for it with the
    // next process call.
    virtual void useUnknownParameterId(uint32_t hostId) = 0;

    // What the plug-in did that a host may not survive, one line each: a call
    // back into the host from inside the host's own call into the plug-in
    // (VST3 setParamNormalized must not reach the component handler).
    std::vector<std::string> hostComplaints() const
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        return complaints_;
    }

    // The edit gestures the plug-in sent the host, in order, one line each:
    // "begin 7" or "end 7" with the plug-in's parameter index (VST3
    // beginEdit/endEdit, at once; CLAP gesture events, with the process or
    // flush call that carries them).
    std::vector<std::string> gestures() const
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        return gestures_;
    }

    // Creates the editor and embeds it; null with a reason when the plug-in
    // has none or refuses.
    virtual std::unique_ptr<Editor> openEditor(const EditorOptions& options, std::string& error) = 0;

    // Everything the plug-in sent since the last call.
    std::vector<ParameterEvent> takeEvents();

    // Index of the parameter with the given name, or -1.
    int indexOf(const std::string& name) const;

protected:
    void setHostValue(uint32_t index, double value)
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        hostValues_.at(index) = value;
    }
    // a value the plug-in sent during a process call
    void receive(uint32_t index, double value)
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        hostValues_.at(index) = value;
        events_.push_back({index, value, blockCount_});
    }

    void receiveGesture(uint32_t index, bool begin)
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        gestures_.push_back((begin ? "begin " : "end ") + std::to_string(index));
    }

    void complain(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        complaints_.push_back(what);
    }

    // guards hostValues_, events_, gestures_ and complaints_: the audio thread and the main thread both update them
    mutable std::mutex valuesMutex_;
    std::vector<ParameterInfo> parameters_;
    std::vector<ParameterInfo> kitParameters_;
    std::vector<double> hostValues_;
    std::vector<ParameterEvent> events_;
    std::vector<std::string> complaints_;
    std::vector<std::string> gestures_;
    uint64_t blockCount_ = 0;
};

class Module {
public:
    virtual ~Module() = default;
    static std::unique_ptr<Module> load(Format format, const std::string& binaryPath, std::string& error);

    virtual Format format() const = 0;
    virtual const PluginDescription& description() const = 0;
    virtual std::unique_ptr<Instance> createInstance(const HostOptions& options = {}) = 0;
};

// The kit's saved-state stream (identical in both formats): the program,
// the states by key and the input parameters by symbol, '\0'-separated and
// ended by 0xFE.
struct KitState {
    std::string program;
    std::map<std::string, std::string> states;
    std::vector<std::pair<std::string, std::string>> parameters;  // in stream order
    bool parse(const std::string& stream);
    std::string serialize() const;
};

}  // namespace velmora::testhost
