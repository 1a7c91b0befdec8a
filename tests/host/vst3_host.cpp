// The VST3 side of the test host, on the VST3-compatible C interface that the
// kit ships ("travesty").
#include "test_host.h"

#include "module_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "travesty/audio_processor.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"
#include "travesty/message.h"
#include "travesty/unit.h"
#include "travesty/view.h"

namespace velmora::testhost {
namespace {

std::string narrow(const int16_t* text, size_t capacity)
{
    // Keeps only the low byte of each UTF-16 unit, so only ASCII text survives unchanged; it stops
    // at the first 0 or after capacity units, so an unterminated buffer is read no further than
    // capacity.
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i)
        out.push_back(static_cast<char>(text[i] & 0xff));
    return out;
}

// The host-side objects the plug-in calls back into. Each is a C++ object
// whose first member points at its vtable, which is how the C interface sees
// an object; their lifetime is the owner's, so ref/unref do nothing.
template <typename Self>
v3_result V3_API queryNothing(void* self, const v3_tuid iid, void** obj)
{
    // Hands back the object itself for the base interface or the single interface Self names,
    // without counting a reference; any other iid gets a null object and V3_NO_INTERFACE.
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, Self::iid())) {
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}
// Used for both ref and unref: always answers 1 and frees nothing, because these objects live as
// long as their C++ owner.
uint32_t V3_API refNothing(void*) { return 1; }

// The attribute list of a message: what the plug-in and its editor exchange
// through the host (the kit's editor talks to its controller this way).
struct AttributeList {
    struct Vtable { v3_funknown unknown; v3_attribute_list list; };
    const Vtable* vtable;
    // One map per value type: a key set with one type is not found by another type's getter, and
    // setting a key again replaces its value.
    std::map<std::string, int64_t> ints;
    std::map<std::string, double> floats;
    std::map<std::string, std::vector<int16_t>> strings;
    std::map<std::string, std::vector<uint8_t>> binaries;
    static const v3_tuid& iid() { return v3_attribute_list_iid; }
    static AttributeList* from(void* self) { return static_cast<AttributeList*>(self); }

    static v3_result V3_API setInt(void* self, const char* id, int64_t value)
    {
        from(self)->ints[id] = value;
        return V3_OK;
    }
    static v3_result V3_API getInt(void* self, const char* id, int64_t* value)
    {
        // A missing key gives V3_INVALID_ARG and leaves *value untouched.
        const auto it = from(self)->ints.find(id);
        if (it == from(self)->ints.end())
            return V3_INVALID_ARG;
        *value = it->second;
        return V3_OK;
    }
    static v3_result V3_API setFloat(void* self, const char* id, double value)
    {
        from(self)->floats[id] = value;
        return V3_OK;
    }
    static v3_result V3_API getFloat(void* self, const char* id, double* value)
    {
        const auto it = from(self)->floats.find(id);
        if (it == from(self)->floats.end())
            return V3_INVALID_ARG;
        *value = it->second;
        return V3_OK;
    }
    static v3_result V3_API setString(void* self, const char* id, const int16_t* text)
    {
        // The copy stops at the terminating 0 and keeps it, so getString can hand out the whole
        // string with its end; the text passed in must be terminated.
        std::vector<int16_t> copy;
        for (; *text != 0; ++text)
            copy.push_back(*text);
        copy.push_back(0);
        from(self)->strings[id] = std::move(copy);
        return V3_OK;
    }
    static v3_result V3_API getString(void* self, const char* id, int16_t* text, uint32_t size)
    {
        const auto it = from(self)->strings.find(id);
        if (it == from(self)->strings.end() || size == 0)
            return V3_INVALID_ARG;
        // size is in bytes, as in the VST3 SDK
        const size_t units = std::min<size_t>(size / sizeof(int16_t), it->second.size());
        // A one-byte buffer holds no unit, so nothing is written.
        if (units == 0)
            return V3_INVALID_ARG;
        std::memcpy(text, it->second.data(), units * sizeof(int16_t));
        // The last copied unit is always forced to 0, so the result is terminated even when it is
        // cut short.
        text[units - 1] = 0;
        return V3_OK;
    }
    static v3_result V3_API setBinary(void* self, const char* id, const void* data, uint32_t size)
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // assign copies the bytes, so the caller may free its buffer once the call returns.
        from(self)->binaries[id].assign(bytes, bytes + size);
        return V3_OK;
    }
    static v3_result V3_API getBinary(void* self, const char* id, const void** data, uint32_t* size)
    {
        const auto it = from(self)->binaries.find(id);
        if (it == from(self)->binaries.end())
            return V3_INVALID_ARG;
        *data = it->second.data();
        *size = static_cast<uint32_t>(it->second.size());
        return V3_OK;
    }
    AttributeList()
    {
        // A single static table serves every list; each object only stores a pointer to it.
        static const Vtable table{{&queryNothing<AttributeList>, &refNothing, &refNothing},
                                  {&AttributeList::setInt, &AttributeList::getInt, &AttributeList::setFloat,
                                   &AttributeList::getFloat, &AttributeList::setString, &AttributeList::getString,
                                   &AttributeList::setBinary, &AttributeList::getBinary}};
        vtable = &table;
    }
};

// A message the plug-in creates through the host application; it frees
// itself when the last reference goes.
struct Message {
    struct Vtable { v3_funknown unknown; v3_message message; };
    const Vtable* vtable;
    // The object starts with the one reference held by whoever createInstance handed it to.
    int refs = 1;
    std::string id;
    AttributeList attributes;
    static const v3_tuid& iid() { return v3_message_iid; }
    static Message* from(void* self) { return static_cast<Message*>(self); }
    static v3_result V3_API query(void* self, const v3_tuid iid, void** obj)
    {
        if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_message_iid)) {
            // Unlike queryNothing, a successful query counts a reference, since a message frees
            // itself when its count reaches zero.
            ++from(self)->refs;
            *obj = self;
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    static uint32_t V3_API ref(void* self) { return static_cast<uint32_t>(++from(self)->refs); }
    static uint32_t V3_API unref(void* self)
    {
        // The unref that brings the count to 0 deletes the message, so the caller must not touch
        // it after a 0 is returned.
        const int left = --from(self)->refs;
        if (left == 0)
            delete from(self);
        return static_cast<uint32_t>(left);
    }
    static const char* V3_API getId(void* self) { return from(self)->id.c_str(); }
    // A null id is stored as an empty string, so getId never returns null.
    static void V3_API setId(void* self, const char* id) { from(self)->id = id != nullptr ? id : ""; }
    static v3_attribute_list** V3_API getAttributes(void* self)
    {
        // The attribute list's own address serves as its interface pointer because its vtable
        // pointer is its first member; the list lives and dies with the message, and its own
        // ref/unref do nothing.
        return reinterpret_cast<v3_attribute_list**>(&from(self)->attributes);
    }
    Message()
    {
        static const Vtable table{{&Message::query, &Message::ref, &Message::unref},
                                  {&Message::getId, &Message::setId, &Message::getAttributes}};
        vtable = &table;
    }
};

struct HostApplication {
    struct Vtable { v3_funknown unknown; v3_host_application app; };
    const Vtable* vtable;
    static const v3_tuid& iid() { return v3_host_application_iid; }
    static v3_result V3_API getName(void*, v3_str_128 name)
    {
        const char* text = "Velmora test host";
        // Copies the name up to and including its terminator; the name is far shorter than 128
        // units, so the terminator is always written.
        for (size_t i = 0; i < 128; ++i) {
            name[i] = static_cast<int16_t>(text[i]);
            if (text[i] == '\0')
                break;
        }
        return V3_OK;
    }
    static v3_result V3_API createInstance(void*, v3_tuid classId, v3_tuid iid, void** obj)
    {
        // Only messages can be created, and only when both the class id and the interface id asked
        // for are the message iid; every other request gets a null object.
        if (v3_tuid_match(classId, v3_message_iid) && v3_tuid_match(iid, v3_message_iid)) {
            *obj = new Message();
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NOT_IMPLEMENTED;
    }
    HostApplication()
    {
        static const Vtable table{{&queryNothing<HostApplication>, &refNothing, &refNothing},
                                  {&HostApplication::getName, &HostApplication::createInstance}};
        vtable = &table;
    }
};

// The host's component handler. The plug-in reaches the host through it;
// VST3 forbids that from inside setParamNormalized (the controller "must never
// pass this value-change back to the host"), and a host may not survive it:
// Ardour hangs when restartComponent comes from inside its own program change,
// and from inside a preset's setState, which it runs under its process lock.
// Calls from inside such a call are refused and reported to the owner.
struct ComponentHandler {
    struct Vtable { v3_funknown unknown; v3_component_handler handler; };
    const Vtable* vtable;
    // Every accepted restart ORs its flags in here; nothing resets them.
    int32_t restartFlags = 0;
    // Set and cleared by HostCall around the host's setState, setComponentState and
    // setParamNormalized calls.
    const char* insideHostCall = nullptr;  // the host's call into the plug-in that is running, if any
    void* owner = nullptr;
    // Each callback may be null, and owner is passed back to it unchanged.
    void (*complain)(void* owner, const std::string& what) = nullptr;
    void (*valuesChanged)(void* owner) = nullptr;  // a restart with new parameter values
    void (*edit)(void* owner, v3_param_id id, bool begin) = nullptr;  // an edit gesture

    static const v3_tuid& iid() { return v3_component_handler_iid; }
    // While a host call is marked, the callback is refused and reported as, for example,
    // "performEdit(7) from inside setState"; with no call marked it is let through.
    static bool refused(void* self, const char* call, uint64_t argument)
    {
        auto* h = static_cast<ComponentHandler*>(self);
        if (h->insideHostCall == nullptr)
            return false;
        if (h->complain != nullptr)
            h->complain(h->owner, std::string(call) + "(" + std::to_string(argument) + ") from inside "
                                      + h->insideHostCall);
        return true;
    }
    static v3_result V3_API beginEdit(void* self, v3_param_id id) { return gesture(self, "beginEdit", id, true); }
    static v3_result V3_API endEdit(void* self, v3_param_id id) { return gesture(self, "endEdit", id, false); }
    static v3_result gesture(void* self, const char* call, v3_param_id id, bool begin)
    {
        // A refused gesture returns V3_FALSE and is not recorded as a gesture; an accepted one
        // reaches edit with the format's parameter id.
        if (refused(self, call, id))
            return V3_FALSE;
        auto* h = static_cast<ComponentHandler*>(self);
        if (h->edit != nullptr)
            h->edit(h->owner, id, begin);
        return V3_OK;
    }
    static v3_result V3_API perform(void* self, v3_param_id id, double)
    {
        // The edited value is dropped: this host only checks whether performEdit came from inside
        // one of its own calls.
        return refused(self, "performEdit", id) ? V3_FALSE : V3_OK;
    }
    static v3_result V3_API restart(void* self, int32_t flags)
    {
        if (refused(self, "restartComponent", static_cast<uint32_t>(flags)))
            return V3_FALSE;
        auto* h = static_cast<ComponentHandler*>(self);
        h->restartFlags |= flags;
        // a host reads every parameter again
        if ((flags & V3_RESTART_PARAM_VALUES_CHANGED) && h->valuesChanged != nullptr)
            h->valuesChanged(h->owner);
        return V3_OK;
    }
    ComponentHandler()
    {
        // The entries follow the interface's order: beginEdit, performEdit, endEdit,
        // restartComponent.
        static const Vtable table{{&queryNothing<ComponentHandler>, &refNothing, &refNothing},
                                  {&ComponentHandler::beginEdit, &ComponentHandler::perform, &ComponentHandler::endEdit,
                                   &ComponentHandler::restart}};
        vtable = &table;
    }
};

struct MemoryStream {
    struct Vtable { v3_funknown unknown; v3_bstream stream; };
    const Vtable* vtable;
    // data holds the whole stream; position is the cursor for read, seek and tell, and write
    // ignores it and always appends to the end.
    std::string data;
    size_t position = 0;
    static const v3_tuid& iid() { return v3_bstream_iid; }
    static v3_result V3_API read(void* self, void* buffer, int32_t size, int32_t* done)
    {
        auto* s = static_cast<MemoryStream*>(self);
        // Reads at most what is left after position, and a negative size reads nothing. Reaching
        // the end still returns V3_OK, with *done telling how much came back: 10 bytes left and a
        // request of 64 give 10.
        const size_t n = std::min<size_t>(static_cast<size_t>(std::max(size, 0)), s->data.size() - s->position);
        std::memcpy(buffer, s->data.data() + s->position, n);
        s->position += n;
        if (done != nullptr)
            *done = static_cast<int32_t>(n);
        return V3_OK;
    }
    static v3_result V3_API write(void* self, void* buffer, int32_t size, int32_t* done)
    {
        auto* s = static_cast<MemoryStream*>(self);
        s->data.append(static_cast<const char*>(buffer), static_cast<size_t>(std::max(size, 0)));
        if (done != nullptr)
            *done = size;
        return V3_OK;
    }
    static v3_result V3_API seek(void* self, int64_t pos, int32_t mode, int64_t* result)
    {
        auto* s = static_cast<MemoryStream*>(self);
        // Any mode other than current or end counts from the start. The target is clamped into
        // 0..size, so with size 100, seeking +20 from position 90 with V3_SEEK_CUR lands at 100.
        int64_t base = mode == V3_SEEK_CUR ? static_cast<int64_t>(s->position)
                     : mode == V3_SEEK_END ? static_cast<int64_t>(s->data.size()) : 0;
        const int64_t target = std::clamp<int64_t>(base + pos, 0, static_cast<int64_t>(s->data.size()));
        s->position = static_cast<size_t>(target);
        if (result != nullptr)
            *result = target;
        return V3_OK;
    }
    static v3_result V3_API tell(void* self, int64_t* pos)
    {
        *pos = static_cast<int64_t>(static_cast<MemoryStream*>(self)->position);
        return V3_OK;
    }
    MemoryStream()
    {
        static const Vtable table{{&queryNothing<MemoryStream>, &refNothing, &refNothing},
                                  {&MemoryStream::read, &MemoryStream::write, &MemoryStream::seek, &MemoryStream::tell}};
        vtable = &table;
    }
};

// One parameter's points in one block.
struct ValueQueue {
    struct Vtable { v3_funknown unknown; v3_param_value_queue queue; };
    const Vtable* vtable;
    v3_param_id id = 0;
    int32_t count = 0;
    // A parameter holds at most 16 points per block; addPoint refuses the 17th with V3_NOMEM.
    int32_t offsets[16] = {};
    double values[16] = {};
    static const v3_tuid& iid() { return v3_param_value_queue_iid; }
    static v3_param_id V3_API getId(void* self) { return static_cast<ValueQueue*>(self)->id; }
    static int32_t V3_API getCount(void* self) { return static_cast<ValueQueue*>(self)->count; }
    static v3_result V3_API getPoint(void* self, int32_t idx, int32_t* offset, double* value)
    {
        auto* q = static_cast<ValueQueue*>(self);
        // An index outside 0..count-1 gives V3_INVALID_ARG and leaves both outputs untouched.
        if (idx < 0 || idx >= q->count)
            return V3_INVALID_ARG;
        *offset = q->offsets[idx];
        *value = q->values[idx];
        return V3_OK;
    }
    static v3_result V3_API addPoint(void* self, int32_t offset, double value, int32_t* idx)
    {
        auto* q = static_cast<ValueQueue*>(self);
        if (q->count == 16)
            return V3_NOMEM;
        // Points are stored in call order; their offsets are neither sorted nor checked.
        q->offsets[q->count] = offset;
        q->values[q->count] = value;
        if (idx != nullptr)
            *idx = q->count;
        ++q->count;
        return V3_OK;
    }
    ValueQueue()
    {
        static const Vtable table{{&queryNothing<ValueQueue>, &refNothing, &refNothing},
                                  {&ValueQueue::getId, &ValueQueue::getCount, &ValueQueue::getPoint,
                                   &ValueQueue::addPoint}};
        vtable = &table;
    }
};

// The parameter changes of one block, in fixed storage: the plug-in adds to
// the output list during its process call, which must not allocate.
struct ParameterChanges {
    struct Vtable { v3_funknown unknown; v3_param_changes changes; };
    const Vtable* vtable;
    static constexpr int32_t kCapacity = 256;
    ValueQueue queues[kCapacity];
    // pointers[i] is fixed at construction to the address of queues[i] and is what getData hands
    // out as the interface pointer.
    ValueQueue* pointers[kCapacity];
    // Only the first count queues are in use; clear() resets count alone, and addData resets each
    // reused queue as it hands it out again.
    int32_t count = 0;
    static const v3_tuid& iid() { return v3_param_changes_iid; }
    static int32_t V3_API getCount(void* self) { return static_cast<ParameterChanges*>(self)->count; }
    static v3_param_value_queue** V3_API getData(void* self, int32_t idx)
    {
        auto* c = static_cast<ParameterChanges*>(self);
        if (idx < 0 || idx >= c->count)
            return nullptr;
        return reinterpret_cast<v3_param_value_queue**>(c->pointers[idx]);
    }
    static v3_param_value_queue** V3_API addData(void* self, v3_param_id* id, int32_t* index)
    {
        auto* c = static_cast<ParameterChanges*>(self);
        // A repeated id gets its existing queue back, so each id has at most one queue per block;
        // the search is linear in count.
        for (int32_t i = 0; i < c->count; ++i) {
            if (c->queues[i].id == *id) {
                if (index != nullptr)
                    *index = i;
                return reinterpret_cast<v3_param_value_queue**>(c->pointers[i]);
            }
        }
        // With all 256 slots taken, a new id gets null and its change is lost.
        if (c->count == kCapacity)
            return nullptr;
        ValueQueue& q = c->queues[c->count];
        q.id = *id;
        q.count = 0;
        if (index != nullptr)
            *index = c->count;
        ++c->count;
        // The address of q is the same as pointers[count - 1], so getData returns the same pointer
        // for it later.
        return reinterpret_cast<v3_param_value_queue**>(&q);
    }
    void clear() { count = 0; }
    ParameterChanges()
    {
        static const Vtable table{{&queryNothing<ParameterChanges>, &refNothing, &refNothing},
                                  {&ParameterChanges::getCount, &ParameterChanges::getData,
                                   &ParameterChanges::addData}};
        vtable = &table;
        for (int32_t i = 0; i < kCapacity; ++i)
            pointers[i] = &queues[i];
    }
};

// The host's frame around an editor view, with the Linux run loop the kit
// asks the frame for: timers fire on idle(); the size the view asks for is
// given to it, as a host that resizes its window does.
struct PlugFrame {
    struct FrameVtable { v3_funknown unknown; v3_plugin_frame frame; };
    struct RunLoopVtable { v3_funknown unknown; v3_run_loop loop; };
    const FrameVtable* vtable;
    // the run loop, a second interface of the same object
    struct RunLoop { const RunLoopVtable* vtable; PlugFrame* owner; } runLoop;
    std::vector<v3_timer_handler**> timers;
    v3_plugin_view** view = nullptr;
    uint32_t requestedWidth = 0, requestedHeight = 0;

    // Both interfaces answer all three iids, so the plug-in can get from the frame to the run loop
    // and back without counting references.
    static v3_result V3_API query(void* self, const v3_tuid iid, void** obj)
    {
        auto* frame = static_cast<PlugFrame*>(self);
        if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_frame_iid)) {
            *obj = self;
            return V3_OK;
        }
        if (v3_tuid_match(iid, v3_run_loop_iid)) {
            *obj = &frame->runLoop;
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    static v3_result V3_API queryLoop(void* self, const v3_tuid iid, void** obj)
    {
        return query(static_cast<RunLoop*>(self)->owner, iid, obj);
    }
    static v3_result V3_API resizeView(void* self, v3_plugin_view** view, v3_view_rect* rect)
    {
        auto* frame = static_cast<PlugFrame*>(self);
        frame->requestedWidth = static_cast<uint32_t>(rect->right - rect->left);
        frame->requestedHeight = static_cast<uint32_t>(rect->bottom - rect->top);
        // Records the requested size and passes the same rectangle straight to the view's on_size,
        // like a host that always grants the request; the view's answer is what the plug-in gets
        // back.
        return v3_cpp_obj(view)->on_size(view, rect);
    }
    static v3_result V3_API registerEventHandler(void*, v3_event_handler**, int) { return V3_NOT_IMPLEMENTED; }
    static v3_result V3_API unregisterEventHandler(void*, v3_event_handler**) { return V3_NOT_IMPLEMENTED; }
    static v3_result V3_API registerTimer(void* self, v3_timer_handler** handler, uint64_t)
    {
        // The handler is kept, with a reference, until it is unregistered; the interval is ignored
        // because every timer fires on each idle(), and a handler registered twice fires twice per
        // tick.
        v3_cpp_obj_ref(handler);
        static_cast<RunLoop*>(self)->owner->timers.push_back(handler);
        return V3_OK;
    }
    static v3_result V3_API unregisterTimer(void* self, v3_timer_handler** handler)
    {
        auto& timers = static_cast<RunLoop*>(self)->owner->timers;
        // Removes one registration of the handler and drops the reference taken for it; a handler
        // that is not registered gives V3_INVALID_ARG.
        const auto it = std::find(timers.begin(), timers.end(), handler);
        if (it == timers.end())
            return V3_INVALID_ARG;
        timers.erase(it);
        v3_cpp_obj_unref(handler);
        return V3_OK;
    }
    PlugFrame()
    {
        static const FrameVtable frameTable{{&PlugFrame::query, &refNothing, &refNothing}, {&PlugFrame::resizeView}};
        static const RunLoopVtable loopTable{{&PlugFrame::queryLoop, &refNothing, &refNothing},
                                             {&PlugFrame::registerEventHandler, &PlugFrame::unregisterEventHandler,
                                              &PlugFrame::registerTimer, &PlugFrame::unregisterTimer}};
        vtable = &frameTable;
        // The back pointer is this object's own address, so a PlugFrame must stay where it was
        // constructed and never be copied or moved.
        runLoop = {&loopTable, this};
    }
};

// The editor view, attached to a window of the host's (X11, or an HWND on
// Windows).
class Vst3Editor final : public Editor {
#ifdef _WIN32
    static constexpr const char* kPlatformType = V3_VIEW_PLATFORM_TYPE_HWND;
#else
    static constexpr const char* kPlatformType = V3_VIEW_PLATFORM_TYPE_X11;
#endif

public:
    explicit Vst3Editor(v3_plugin_view** view) : view_(view) {}

    bool open(const EditorOptions& options, std::string& error)
    {
        // Platform support is checked even when the editor is not embedded; with embed off the
        // view never gets a frame or a window.
        if (v3_cpp_obj(view_)->is_platform_type_supported(view_, kPlatformType) != V3_TRUE) {
            error = std::string("the view does not embed in ") + kPlatformType + " windows";
            return false;
        }
        if (!options.embed)
            return true;
        // The frame is set before attaching, so the view can already register timers and ask for a
        // new size while attached runs.
        v3_cpp_obj(view_)->set_frame(view_, reinterpret_cast<v3_plugin_frame**>(&frame_));
        // A requested scale is applied before attaching; a view without the content-scale
        // interface makes open fail, and the reference from the query is dropped once the factor
        // is set.
        if (options.scale > 0) {
            v3_plugin_view_content_scale** scale = nullptr;
            if (v3_cpp_obj_query_interface(view_, v3_plugin_view_content_scale_iid, &scale) != V3_OK
                || scale == nullptr) {
                error = "the view has no content scale interface";
                return false;
            }
            v3_cpp_obj(scale)->set_content_scale_factor(scale, static_cast<float>(options.scale));
            v3_cpp_obj_unref(scale);
        }
        // a host asks for the size before it makes room for the view
        v3_view_rect rect{};
        v3_cpp_obj(view_)->get_size(view_, &rect);
        if (v3_cpp_obj(view_)->attached(view_, reinterpret_cast<void*>(options.parentWindow),
                                        kPlatformType) != V3_OK) {
            error = "attached failed";
            return false;
        }
        // The destructor calls removed only after a successful attach.
        attached_ = true;
        return true;
    }

    ~Vst3Editor() override
    {
        // The view is detached before its frame is cleared, then the reference create_view gave is
        // dropped; this runs for a failed open too, so each view is released once.
        if (attached_)
            v3_cpp_obj(view_)->removed(view_);
        v3_cpp_obj(view_)->set_frame(view_, nullptr);
        v3_cpp_obj_unref(view_);
    }

    bool size(uint32_t& width, uint32_t& height) override
    {
        v3_view_rect rect{};
        if (v3_cpp_obj(view_)->get_size(view_, &rect) != V3_OK)
            return false;
        width = static_cast<uint32_t>(rect.right - rect.left);
        height = static_cast<uint32_t>(rect.bottom - rect.top);
        return true;
    }
    bool adjustSize(uint32_t& width, uint32_t& height) override
    {
        // Asks the view to constrain a rectangle of the wanted size at 0,0; only V3_TRUE counts as
        // accepted, and the width and height the view leaves in it are handed back.
        v3_view_rect rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
        if (v3_cpp_obj(view_)->check_size_constraint(view_, &rect) != V3_TRUE)
            return false;
        width = static_cast<uint32_t>(rect.right - rect.left);
        height = static_cast<uint32_t>(rect.bottom - rect.top);
        return true;
    }
    // The view offers no resize hints, so this always answers false.
    bool aspectRatio(bool&, uint32_t&, uint32_t&) override { return false; }
    void idle() override
    {
        // Iterates over a copy, so timer callbacks can register or unregister timers without
        // invalidating the loop.
        const std::vector<v3_timer_handler**> timers = frame_.timers;
        for (v3_timer_handler** timer : timers)
            v3_cpp_obj(timer)->on_timer(timer);
        // The requested size reaches the Editor fields only here, so a resize request shows up
        // after the next tick.
        requestedWidth = frame_.requestedWidth;
        requestedHeight = frame_.requestedHeight;
    }
    size_t timerCount() const override { return frame_.timers.size(); }

private:
    v3_plugin_view** view_;
    PlugFrame frame_;
    bool attached_ = false;
};

bool isKitParameter(const v3_param_info& info)
{
    // A program-change parameter always counts as the kit's; any other parameter counts only when
    // it is hidden, read-only and titled Latency, Buffer Size or Sample Rate.
    if (info.flags & V3_PARAM_PROGRAM_CHANGE)
        return true;
    const std::string title = narrow(info.title, 128);
    return (info.flags & V3_PARAM_IS_HIDDEN) && (info.flags & V3_PARAM_READ_ONLY)
        && (title == "Latency" || title == "Buffer Size" || title == "Sample Rate");
}

class Vst3Instance final : public Instance {
public:
    Vst3Instance(v3_plugin_factory** factory, const v3_tuid classId, const HostOptions& options)
        : options_(options)
    {
        v3_tuid cid;
        std::memcpy(cid, classId, sizeof(v3_tuid));
        v3_tuid iid;
        std::memcpy(iid, v3_component_iid, sizeof(v3_tuid));
        void* object = nullptr;
        // On any failure the constructor returns early with valid_ still false, so createInstance
        // discards the instance and its destructor releases whatever was obtained.
        if (v3_cpp_obj(factory)->create_instance(factory, cid, iid, &object) != V3_OK || object == nullptr)
            return;
        component_ = static_cast<v3_component**>(object);
        // The host application object is the context the component is initialised with, and the
        // plug-in creates its messages through it. On failure the component is released at once
        // and component_ reset, so the destructor then does nothing.
        if (v3_cpp_obj_initialize(component_, reinterpret_cast<v3_funknown**>(&hostApplication_)) != V3_OK) {
            v3_cpp_obj_unref(component_);
            component_ = nullptr;
            return;
        }
        initialised_ = true;
        // A failed query leaves processor_ or controller_ null, which stops construction before
        // any parameter is read.
        v3_cpp_obj_query_interface(component_, v3_audio_processor_iid, &processor_);
        // the kit builds a single component: the component is its own controller
        v3_cpp_obj_query_interface(component_, v3_edit_controller_iid, &controller_);
        if (processor_ == nullptr || controller_ == nullptr)
            return;
        handler_.owner = this;
        // Captureless lambdas convert to the plain function pointers the handler holds; owner
        // carries this instance back to them.
        handler_.complain = [](void* owner, const std::string& what) { static_cast<Vst3Instance*>(owner)->complain(what); };
        handler_.valuesChanged = [](void* owner) { static_cast<Vst3Instance*>(owner)->readAllValues(); };
        handler_.edit = [](void* owner, v3_param_id id, bool begin) {
            auto* self = static_cast<Vst3Instance*>(owner);
            // Maps the format's id to the plug-in's index; an id of one of the kit's parameters
            // matches no entry, so its gestures are not recorded.
            for (uint32_t i = 0; i < self->parameters_.size(); ++i)
                if (self->parameters_[i].hostId == id)
                    self->receiveGesture(i, begin);
        };
        // From here on, the controller's calls back to the host reach handler_.
        v3_cpp_obj(controller_)->set_component_handler(controller_,
                                                       reinterpret_cast<v3_component_handler**>(&handler_));

        const int32_t count = v3_cpp_obj(controller_)->get_parameter_count(controller_);
        // Stays true only while every parameter so far is a kit parameter, so the kit's part ends
        // at the first parameter of the plug-in's own. For a program-change parameter, Latency,
        // Gain and then Sample Rate, the first two go to kitParameters_, while Gain and the later
        // Sample Rate go to parameters_.
        bool inKitPart = true;
        for (int32_t i = 0; i < count; ++i) {
            v3_param_info info{};
            // A parameter whose info cannot be read is skipped, which moves every later parameter
            // down one index.
            if (v3_cpp_obj(controller_)->get_parameter_info(controller_, i, &info) != V3_OK)
                continue;
            ParameterInfo p;
            p.hostId = info.param_id;
            p.name = narrow(info.title, 128);
            p.unit = narrow(info.units, 128);
            // Range and default come from the controller's own normalised-to-plain conversion of
            // 0, 1 and the normalised default.
            p.minimum = toPlain(info.param_id, 0.0);
            p.maximum = toPlain(info.param_id, 1.0);
            p.defaultValue = toPlain(info.param_id, info.default_normalised_value);
            p.automatable = (info.flags & V3_PARAM_CAN_AUTOMATE) != 0;
            p.readOnly = (info.flags & V3_PARAM_READ_ONLY) != 0;
            p.stepCount = info.step_count;
            p.stepped = info.step_count > 0;
            p.bypass = (info.flags & V3_PARAM_IS_BYPASS) != 0;
            p.hidden = (info.flags & V3_PARAM_IS_HIDDEN) != 0;
            p.programChange = (info.flags & V3_PARAM_PROGRAM_CHANGE) != 0;
            inKitPart = inKitPart && isKitParameter(info);
            if (inKitPart) {
                kitParameters_.push_back(p);
                // Kit values are kept by id in a map; plug-in values are kept by index in
                // hostValues_, parallel to parameters_.
                kitHostValues_[p.hostId] = toPlain(info.param_id,
                    v3_cpp_obj(controller_)->get_parameter_normalised(controller_, info.param_id));
            } else {
                parameters_.push_back(p);
                hostValues_.push_back(toPlain(info.param_id,
                    v3_cpp_obj(controller_)->get_parameter_normalised(controller_, info.param_id)));
            }
        }
        valid_ = true;
    }

    ~Vst3Instance() override
    {
        if (component_ == nullptr)
            return;
        // Teardown runs in reverse: processing stops, the handler is detached so no callback
        // reaches this instance any more, the interfaces are released, terminate runs only after a
        // successful initialise, and the component goes last.
        deactivate();
        if (controller_ != nullptr) {
            v3_cpp_obj(controller_)->set_component_handler(controller_, nullptr);
            v3_cpp_obj_unref(controller_);
        }
        if (processor_ != nullptr)
            v3_cpp_obj_unref(processor_);
        if (initialised_)
            v3_cpp_obj_terminate(component_);
        v3_cpp_obj_unref(component_);
    }

    bool valid() const { return valid_; }

    bool activate(double sampleRate, uint32_t maxFrames) override
    {
        // Deactivates first, so activate may be called again, for example to change the sample
        // rate or block size.
        deactivate();
        v3_speaker_arrangement stereo[1] = {V3_SPEAKER_L | V3_SPEAKER_R};
        v3_speaker_arrangement stereoOut[1] = {V3_SPEAKER_L | V3_SPEAKER_R};
        // One stereo input and one stereo output bus, set and activated before setup_processing;
        // their results are not checked.
        v3_cpp_obj(processor_)->set_bus_arrangements(processor_, stereo, 1, stereoOut, 1);
        v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_INPUT, 0, true);
        v3_cpp_obj(component_)->activate_bus(component_, V3_AUDIO, V3_OUTPUT, 0, true);
        v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, static_cast<int32_t>(maxFrames), sampleRate};
        if (v3_cpp_obj(processor_)->setup_processing(processor_, &setup) != V3_OK)
            return false;
        if (v3_cpp_obj(component_)->set_active(component_, true) != V3_OK)
            return false;
        // Set once set_active has succeeded, so deactivate undoes it even when set_processing
        // fails and activate returns false.
        active_ = true;
        processing_ = v3_cpp_obj(processor_)->set_processing(processor_, true) == V3_OK;
        return processing_;
    }

    void deactivate() override
    {
        // Does nothing unless activate reached set_active; set_processing(false) is sent only if
        // processing had started.
        if (!active_)
            return;
        if (processing_)
            v3_cpp_obj(processor_)->set_processing(processor_, false);
        processing_ = false;
        v3_cpp_obj(component_)->set_active(component_, false);
        active_ = false;
    }

    uint32_t latency() override { return v3_cpp_obj(processor_)->get_latency_samples(processor_); }

    void setParameter(uint32_t index, double plainValue) override
    {
        // index must be a plug-in parameter index; at() throws for any other.
        const ParameterInfo& p = parameters_.at(index);
        const double normalised = v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, p.hostId,
                                                                                         plainValue);
        queueChange(p.hostId, normalised);
        // The host value changes at once, before the plug-in sees the change in the next process
        // or flush call.
        setHostValue(index, plainValue);
    }

    double readParameter(uint32_t index) override
    {
        const v3_param_id id = parameters_.at(index).hostId;
        // Reads through the controller rather than hostValues_, so it shows what the plug-in holds
        // now.
        return toPlain(id, v3_cpp_obj(controller_)->get_parameter_normalised(controller_, id));
    }

    bool process(const float* const* in, float* const* out, uint32_t frames) override
    {
        return run(in, out, frames);
    }

    // run takes zero frames as a flush and passes no buses or buffers.
    bool flush() override { return run(nullptr, nullptr, 0); }

    bool saveState(std::string& stream) override
    {
        MemoryStream s;
        // Only the component's state is asked for; the memory stream collects whatever it writes,
        // and on failure the caller's stream is left unchanged.
        if (v3_cpp_obj(component_)->get_state(component_, reinterpret_cast<v3_bstream**>(&s)) != V3_OK)
            return false;
        stream = s.data;
        return true;
    }

    bool loadState(const std::string& stream) override
    {
        MemoryStream s;
        s.data = stream;
        {
            // Both state calls are marked as host calls, so any callback from inside them is
            // refused and reported; a failed set_state stops before the controller sees the state.
            const HostCall call(handler_, "setState");
            if (v3_cpp_obj(component_)->set_state(component_, reinterpret_cast<v3_bstream**>(&s)) != V3_OK)
                return false;
        }
        // a host then gives the same state to the controller
        MemoryStream again;
        // A fresh stream, because the first one's read position has moved past the data set_state
        // consumed.
        again.data = stream;
        {
            const HostCall call(handler_, "setComponentState");
            // The controller's result is not checked; the parameters are read back either way.
            v3_cpp_obj(controller_)->set_component_state(controller_, reinterpret_cast<v3_bstream**>(&again));
        }
        // and reads the parameters back right away (getParamNormalized)
        for (uint32_t i = 0; i < parameters_.size(); ++i)
            setHostValue(i, readParameter(i));
        return true;
    }

    std::string valueText(uint32_t hostId, double plainValue) override
    {
        v3_str_128 text{};
        // The string call takes a normalised value, so the plain one is converted through the
        // controller first; an empty string comes back when the controller refuses.
        const double normalised = v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, hostId,
                                                                                         plainValue);
        if (v3_cpp_obj(controller_)->get_parameter_string_for_value(controller_, hostId, normalised, text) != V3_OK)
            return {};
        return narrow(text, 128);
    }

    bool setControllerParameter(uint32_t hostId, double plainValue) override
    {
        const double normalised = v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, hostId,
                                                                                         plainValue);
        // as a host does: the controller gets the value now, the processor with the next process call
        queueChange(hostId, normalised);
        bool ok;
        {
            const HostCall call(handler_, "setParamNormalized");
            ok = v3_cpp_obj(controller_)->set_parameter_normalised(controller_, hostId, normalised) == V3_OK;
        }
        // Host values are updated whatever the controller answered: a plug-in parameter at every
        // index with this id, and a kit parameter in kitHostValues_; an id in neither is only
        // queued.
        for (uint32_t i = 0; i < parameters_.size(); ++i)
            if (parameters_[i].hostId == hostId)
                setHostValue(i, plainValue);
        {
            // kitHostValues_ shares valuesMutex_ with the base class's values, because run()
            // updates it on the audio thread.
            std::lock_guard<std::mutex> lock(valuesMutex_);
            const auto kit = kitHostValues_.find(hostId);
            if (kit != kitHostValues_.end())
                kit->second = plainValue;
        }
        return ok;
    }

    double readControllerParameter(uint32_t hostId) override
    {
        return toPlain(hostId, v3_cpp_obj(controller_)->get_parameter_normalised(controller_, hostId));
    }

    double kitHostValue(uint32_t hostId) override
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        const auto found = kitHostValues_.find(hostId);
        // NaN for an id that is not one of the kit's parameters.
        return found != kitHostValues_.end() ? found->second : std::nan("");
    }

    void useUnknownParameterId(uint32_t hostId) override
    {
        // Every result is discarded: the test checks how the plug-in copes with the unknown id and
        // what it reports to the handler.
        v3_edit_controller** c = controller_;
        v3_cpp_obj(c)->get_parameter_normalised(c, hostId);
        v3_cpp_obj(c)->normalised_parameter_to_plain(c, hostId, 0.5);
        v3_cpp_obj(c)->plain_parameter_to_normalised(c, hostId, 0.5);
        v3_str_128 text{};
        v3_cpp_obj(c)->get_parameter_string_for_value(c, hostId, 0.5, text);
        // "1" as a terminated UTF-16 string, for the string-to-value call.
        int16_t one[2] = {'1', 0};
        double value = 0;
        v3_cpp_obj(c)->get_parameter_value_for_string(c, hostId, one, &value);
        {
            const HostCall call(handler_, "setParamNormalized");
            v3_cpp_obj(c)->set_parameter_normalised(c, hostId, 0.5);
        }
        // Queued like a real change, so the next process or flush call carries the unknown id to
        // the processor too.
        queueChange(hostId, 0.5);
    }

    std::unique_ptr<Editor> openEditor(const EditorOptions& options, std::string& error) override
    {
        // The view's reference passes to Vst3Editor, whose destructor releases it, also when open
        // fails and null is returned.
        v3_plugin_view** view = v3_cpp_obj(controller_)->create_view(controller_, "editor");
        if (view == nullptr) {
            error = "create_view gave no view";
            return nullptr;
        }
        auto editor = std::make_unique<Vst3Editor>(view);
        if (!editor->open(options, error))
            return nullptr;
        return editor;
    }

    std::vector<std::string> programList() override
    {
        std::vector<std::string> names;
        v3_unit_information** units = nullptr;
        if (v3_cpp_obj_query_interface(controller_, v3_unit_information_iid, &units) != V3_OK || units == nullptr)
            return names;
        v3_unit_info root{};
        v3_program_list_info list{};
        // Only the first unit and the first program list are read, and only when that list's id is
        // the unit's program list id (-1 means the unit has none); any failing step leaves the
        // list empty.
        if (v3_cpp_obj(units)->get_unit_count(units) >= 1 && v3_cpp_obj(units)->get_unit_info(units, 0, &root) == V3_OK
            && root.program_list_id != -1 && v3_cpp_obj(units)->get_program_list_count(units) >= 1
            && v3_cpp_obj(units)->get_program_list_info(units, 0, &list) == V3_OK && list.id == root.program_list_id) {
            for (int32_t i = 0; i < list.programCount; ++i) {
                v3_str_128 name{};
                if (v3_cpp_obj(units)->get_program_name(units, list.id, i, name) == V3_OK)
                    names.push_back(narrow(name, 128));
            }
        }
        // Drops the reference the unit-information query took.
        v3_cpp_obj_unref(units);
        return names;
    }

private:
    bool run(const float* const* in, float* const* out, uint32_t frames)
    {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // Copies the pending changes into input_ under pendingMutex_, so setParameter on
            // another thread can queue for the next block while this one runs. The copy is field
            // by field into fixed storage: the pointers array must keep pointing at input_'s own
            // queues, and nothing is allocated.
            input_.count = pending_.count;
            for (int32_t i = 0; i < pending_.count; ++i) {
                input_.queues[i].id = pending_.queues[i].id;
                input_.queues[i].count = pending_.queues[i].count;
                std::memcpy(input_.queues[i].offsets, pending_.queues[i].offsets, sizeof(input_.queues[i].offsets));
                std::memcpy(input_.queues[i].values, pending_.queues[i].values, sizeof(input_.queues[i].values));
            }
            // Each queued change is sent in one block only.
            pending_.clear();
        }
        // Emptied before each call, so only this block's output is read below.
        output_.clear();

        // a flush: no frames and no buffers, only the parameter changes
        const bool flushing = frames == 0;
        v3_audio_bus_buffers inputs{};
        // Two channels match the stereo arrangement set in activate.
        inputs.num_channels = 2;
        // The process data takes non-const pointers; in a flush the buses are not passed at all.
        inputs.channel_buffers_32 = const_cast<float**>(in);
        v3_audio_bus_buffers outputs{};
        outputs.num_channels = 2;
        outputs.channel_buffers_32 = const_cast<float**>(out);
        v3_process_data data{};
        data.process_mode = V3_REALTIME;
        data.symbolic_sample_size = V3_SAMPLE_32;
        data.nframes = static_cast<int32_t>(frames);
        data.num_input_buses = flushing ? 0 : 1;
        data.num_output_buses = flushing ? 0 : 1;
        data.inputs = flushing ? nullptr : &inputs;
        data.outputs = flushing ? nullptr : &outputs;
        data.input_params = reinterpret_cast<v3_param_changes**>(&input_);
        // Without the option the plug-in gets no output list, output_ stays empty and no events
        // come back.
        data.output_params = options_.offerVst3OutputParameterList ? reinterpret_cast<v3_param_changes**>(&output_)
                                                                    : nullptr;
        // The hooks bracket only the plug-in's process call, not the copying before it or the
        // reading after it.
        const ProcessHooks hooks = processHooks();
        if (hooks.enter != nullptr)
            hooks.enter();
        const v3_result result = v3_cpp_obj(processor_)->process(processor_, &data);
        if (hooks.leave != nullptr)
            hooks.leave();

        // Only the last point of each output queue counts as the block's value: points 0.2 then
        // 0.7 give one value, 0.7 converted to plain. Kit parameters update kitHostValues_, and
        // plug-in parameters become events stamped with the current block number.
        for (int32_t q = 0; q < output_.count; ++q) {
            const ValueQueue& queue = output_.queues[q];
            if (queue.count == 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(valuesMutex_);
                const auto kit = kitHostValues_.find(queue.id);
                if (kit != kitHostValues_.end())
                    kit->second = toPlain(queue.id, queue.values[queue.count - 1]);
            }
            for (uint32_t i = 0; i < parameters_.size(); ++i) {
                if (parameters_[i].hostId != queue.id)
                    continue;
                const double plain = toPlain(queue.id, queue.values[queue.count - 1]);
                receive(i, plain);
            }
        }
        // Counted after the events, so the events of the first call carry block 0; a flush counts
        // as a block too.
        ++blockCount_;
        // The events are recorded even when process fails.
        return result == V3_OK;
    }

    // every value again, as a host does when the plug-in says they changed
    void readAllValues()
    {
        // Runs from the handler's values-changed restart on whatever thread the plug-in calls
        // from, reading each value through the controller; the lock is taken per kit entry, never
        // across a controller call.
        for (uint32_t i = 0; i < parameters_.size(); ++i)
            setHostValue(i, readParameter(i));
        for (const ParameterInfo& p : kitParameters_) {
            const double value = readControllerParameter(p.hostId);
            std::lock_guard<std::mutex> lock(valuesMutex_);
            kitHostValues_[p.hostId] = value;
        }
    }

    // Marks the host's own call into the controller while it runs.
    struct HostCall {
        ComponentHandler& handler;
        // The name is set for the scope and cleared when it ends, including on an early return
        // from inside it.
        HostCall(ComponentHandler& h, const char* name) : handler(h) { handler.insideHostCall = name; }
        ~HostCall() { handler.insideHostCall = nullptr; }
    };

    void queueChange(v3_param_id id, double normalised)
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Each id keeps only its latest value: a second change before the next block resets its
        // queue's count and replaces the single point at offset 0. With 256 ids already pending, a
        // new id's change is dropped.
        v3_param_value_queue** queue = ParameterChanges::addData(&pending_, &id, nullptr);
        if (queue != nullptr) {
            auto* q = reinterpret_cast<ValueQueue*>(queue);
            q->count = 0;
            ValueQueue::addPoint(q, 0, normalised, nullptr);
        }
    }

    double toPlain(v3_param_id id, double normalised)
    {
        // Every plain value goes through the controller's own conversion, so plain units are
        // whatever the plug-in defines.
        return v3_cpp_obj(controller_)->normalised_parameter_to_plain(controller_, id, normalised);
    }

    HostOptions options_;
    HostApplication hostApplication_;
    ComponentHandler handler_;
    std::map<uint32_t, double> kitHostValues_;  // guarded by valuesMutex_
    v3_component** component_ = nullptr;
    v3_audio_processor** processor_ = nullptr;
    v3_edit_controller** controller_ = nullptr;
    bool initialised_ = false;
    bool valid_ = false;
    bool active_ = false;
    bool processing_ = false;
    // Guards only pending_; input_ and output_ are touched only by the thread calling run().
    std::mutex pendingMutex_;
    // pending_ collects changes between blocks, input_ is the copy handed to process, and output_
    // receives the plug-in's changes.
    ParameterChanges pending_;
    ParameterChanges input_;
    ParameterChanges output_;
};

// The module's load and unload functions: InitDll()/ExitDll() on Windows,
// ModuleEntry(handle)/ModuleExit() on Linux.
#ifdef _WIN32
constexpr const char* kEntryName = "InitDll";
// The entry function takes the library handle on Linux and nothing on Windows; open calls it
// accordingly.
constexpr const char* kExitName = "ExitDll";
#else
constexpr const char* kEntryName = "ModuleEntry";
constexpr const char* kExitName = "ModuleExit";
#endif

class Vst3Module final : public Module {
public:
    ~Vst3Module() override
    {
        // The factory is released before the exit function is called, so the host holds no factory
        // reference when the module exits.
        if (factory_ != nullptr)
            v3_cpp_obj_unref(factory_);
        if (handle_ != nullptr) {
            if (auto exitFn = reinterpret_cast<bool (*)()>(moduleSymbol(handle_, kExitName)))
                exitFn();
            // not unloaded, as in the CLAP host (see there)
        }
    }

    bool open(const std::string& path, std::string& error)
    {
        // Each failure below returns false with error set; what was already obtained stays in the
        // members, and the destructor undoes it when the module is destroyed.
        handle_ = openModule(path, error);
        if (handle_ == nullptr)
            return false;
        void* entryFn = moduleSymbol(handle_, kEntryName);
        auto factoryFn = reinterpret_cast<v3_plugin_factory** (*)()>(moduleSymbol(handle_, "GetPluginFactory"));
        // Both symbols are required here; the exit function is looked up only at destruction.
        if (entryFn == nullptr || factoryFn == nullptr) {
            error = std::string("no ") + kEntryName + "/GetPluginFactory in " + path;
            return false;
        }
#ifdef _WIN32
        const bool entered = reinterpret_cast<bool (*)()>(entryFn)();
#else
        const bool entered = reinterpret_cast<bool (*)(void*)>(entryFn)(handle_);
#endif
        if (!entered) {
            error = std::string(kEntryName) + " failed";
            return false;
        }
        factory_ = factoryFn();
        if (factory_ == nullptr) {
            error = "GetPluginFactory returned null";
            return false;
        }
        v3_factory_info factoryInfo{};
        // The factory info result is not checked; the url is taken from the zero-initialised
        // struct either way.
        v3_cpp_obj(factory_)->get_factory_info(factory_, &factoryInfo);
        description_.url = factoryInfo.url;

        const int32_t count = v3_cpp_obj(factory_)->num_classes(factory_);
        for (int32_t i = 0; i < count; ++i) {
            v3_class_info info{};
            if (v3_cpp_obj(factory_)->get_class_info(factory_, i, &info) != V3_OK)
                continue;
            // Only the first class in the "Audio Module Class" category is used; classes in other
            // categories are skipped.
            if (std::strcmp(info.category, "Audio Module Class") != 0)
                continue;
            std::memcpy(classId_, info.class_id, sizeof(v3_tuid));
            description_.name = info.name;
            // The 16 id bytes as 32 uppercase hex digits, for example 0x0A then 0x5F give "0A5F";
            // the 40-byte buffer leaves room for the terminator snprintf writes after each pair.
            char hex[40] = {};
            for (int b = 0; b < 16; ++b)
                std::snprintf(hex + 2 * b, 3, "%02X", info.class_id[b]);
            description_.id = hex;
            v3_plugin_factory_2** factory2 = nullptr;
            // Vendor, version and sub-categories come only from the second factory interface,
            // queried with the same class index; without it those fields stay empty.
            if (v3_cpp_obj_query_interface(factory_, v3_plugin_factory_2_iid, &factory2) == V3_OK && factory2) {
                v3_class_info_2 info2{};
                if (v3_cpp_obj(factory2)->get_class_info_2(factory2, i, &info2) == V3_OK) {
                    description_.vendor = info2.vendor;
                    description_.version = info2.version;
                    description_.categories = info2.sub_categories;
                }
                v3_cpp_obj_unref(factory2);
            }
            found_ = true;
            break;
        }
        if (!found_) {
            error = "no audio module class in " + path;
            return false;
        }
        return true;
    }

    Format format() const override { return Format::Vst3; }
    const PluginDescription& description() const override { return description_; }

    std::unique_ptr<Instance> createInstance(const HostOptions& options) override
    {
        // An instance whose construction stopped early is discarded, and its destructor releases
        // what it had obtained.
        auto instance = std::make_unique<Vst3Instance>(factory_, classId_, options);
        if (!instance->valid())
            return nullptr;
        return instance;
    }

private:
    void* handle_ = nullptr;
    v3_plugin_factory** factory_ = nullptr;
    v3_tuid classId_{};
    bool found_ = false;
    PluginDescription description_;
};

}  // namespace

std::unique_ptr<Module> loadVst3Module(const std::string& path, std::string& error)
{
    auto module = std::make_unique<Vst3Module>();
    // When open fails, the partly opened module is destroyed here, which releases its factory and
    // calls its exit function if those were obtained.
    if (!module->open(path, error))
        return nullptr;
    return module;
}

}  // namespace velmora::testhost
