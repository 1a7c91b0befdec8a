// Format-independent parts of the test host: the kit's state stream and the
// module loader's dispatch.
#include "test_host.h"

namespace velmora::testhost {

// Module::load picks one of these two by format; the VST3 one returns null and fills error when
// the binary cannot be opened or has no usable class.
std::unique_ptr<Module> loadClapModule(const std::string& path, std::string& error);
std::unique_ptr<Module> loadVst3Module(const std::string& path, std::string& error);

namespace {
// Shared by every instance of either format and read by processHooks() without a lock, which is
// why the header asks for setProcessHooks before any process() call.
ProcessHooks gHooks;
}

void setProcessHooks(ProcessHooks hooks) { gHooks = hooks; }
ProcessHooks processHooks() { return gHooks; }

// Any value other than Vst3 is named CLAP.
const char* formatName(Format format) { return format == Format::Vst3 ? "VST3" : "CLAP"; }

std::unique_ptr<Module> Module::load(Format format, const std::string& binaryPath, std::string& error)
{
    // Any format other than Clap goes to the VST3 loader.
    return format == Format::Clap ? loadClapModule(binaryPath, error) : loadVst3Module(binaryPath, error);
}

std::vector<ParameterEvent> Instance::takeEvents()
{
    // Swapping under the lock hands over the whole list at once and leaves events_ empty, so each
    // event is returned exactly once while receive() keeps appending to the fresh vector.
    std::vector<ParameterEvent> taken;
    std::lock_guard<std::mutex> lock(valuesMutex_);
    taken.swap(events_);
    return taken;
}

int Instance::indexOf(const std::string& name) const
{
    // Linear search by exact name; with duplicate names the first index wins.
    for (size_t i = 0; i < parameters_.size(); ++i)
        if (parameters_[i].name == name)
            return static_cast<int>(i);
    return -1;
}

bool KitState::parse(const std::string& stream)
{
    // All three fields are cleared first, so a stream that fails part-way leaves them partly
    // filled rather than holding the previous values.
    program.clear();
    states.clear();
    parameters.clear();

    // Only the text before the first 0xFE byte is read; a stream without one is rejected.
    const size_t end = stream.find('\xfe');
    if (end == std::string::npos)
        return false;

    std::vector<std::string> items;
    size_t pos = 0;
    // Splits at each '\0' before the marker, and an item that runs into the marker ends there. For
    // "a\0b\0" followed by 0xFE and '\0', end is 4, giving the items "a" and "b".
    while (pos < end) {
        size_t next = stream.find('\0', pos);
        if (next == std::string::npos || next > end)
            next = end;
        items.push_back(stream.substr(pos, next - pos));
        pos = next + 1;
    }

    // Every item that is not a section marker is a key whose value is the next item, so a key with
    // no value, or a pair outside both sections (other than the program), fails the parse.
    enum { None, States, Parameters } section = None;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& key = items[i];
        if (key == "__dpf_state_begin__") { section = States; continue; }
        if (key == "__dpf_state_end__" || key == "__dpf_parameters_end__") { section = None; continue; }
        if (key == "__dpf_parameters_begin__") { section = Parameters; continue; }
        if (i + 1 >= items.size())
            return false;
        // Taking the value with ++i makes the loop skip it; a repeated state key keeps its last
        // value, while repeated parameter symbols are all kept in order.
        const std::string& value = items[++i];
        if (key == "__dpf_program__")
            program = value;
        else if (section == States)
            states[key] = value;
        else if (section == Parameters)
            parameters.emplace_back(key, value);
        else
            return false;
    }
    return true;
}

std::string KitState::serialize() const
{
    // Sections come out in a fixed order that parse() accepts, each item followed by '\0', then
    // 0xFE and a final '\0'; states are written in key order because they live in a map.
    std::string out;
    auto item = [&out](const std::string& text) { out += text; out.push_back('\0'); };
    item("__dpf_program__");
    // An empty program is written as "0", so parsing the output gives "0" back rather than an
    // empty program.
    item(program.empty() ? "0" : program);
    item("__dpf_state_begin__");
    for (const auto& [key, value] : states) { item(key); item(value); }
    item("__dpf_state_end__");
    item("__dpf_parameters_begin__");
    for (const auto& [key, value] : parameters) { item(key); item(value); }
    item("__dpf_parameters_end__");
    out.push_back('\xfe');
    out.push_back('\0');
    return out;
}

}  // namespace velmora::testhost
