// The kit-facing editor: the kit's NanoVG UI class for one plug-in window.
// It forwards the kit's callbacks to its EditorCore, which holds the members
// and the logic, and answers the core's drawing and host calls with the
// kit's. The kit roles map to DPF 1.6 as follows:
//   processorInstance -> getPluginInstancePointer(), markParameterEdit ->
//   editParameter(), sendParameterValue -> setParameterValue(), sendState ->
//   setState(), requestRepaint -> repaint(), loadBuiltInFont ->
//   loadSharedResources(), constrainWindowSize -> setGeometryConstraints(),
//   windowWidth/windowHeight -> getWidth()/getHeight().

#include "DistrhoUI.hpp"

#include "editor/editor_core.h"
#include "processor/master_access.h"

// Everything here sits in the kit's namespace, so UI, Plugin and the kit's factory function
// createUI resolve to the kit's own names.
START_NAMESPACE_DISTRHO

namespace {

using velmora::editor::Colour;
using velmora::editor::DialogRequest;
using velmora::editor::EditorCore;
using velmora::editor::EditorHost;
using velmora::editor::Painter;
using velmora::editor::ProcessorReader;

// The core compares the kit's button numbers: right is 2 and middle 3.
static_assert(velmora::editor::kMouseButtonLeft == DGL_NAMESPACE::kMouseButtonLeft, "left mouse button");
// The core's button numbers and alignment flags pass to the kit unchanged. A mismatch therefore
// fails the build instead of misreading clicks or misplacing text.
static_assert(velmora::editor::kMouseButtonRight == DGL_NAMESPACE::kMouseButtonRight, "right mouse button");
static_assert(velmora::editor::kAlignLeftMiddle == (NanoVG::ALIGN_LEFT | NanoVG::ALIGN_MIDDLE), "text alignment");
static_assert(velmora::editor::kAlignCenterMiddle == (NanoVG::ALIGN_CENTER | NanoVG::ALIGN_MIDDLE), "text alignment");
static_assert(velmora::editor::kAlignRightMiddle == (NanoVG::ALIGN_RIGHT | NanoVG::ALIGN_MIDDLE), "text alignment");

// [UI thread] the core's drawing calls on the window's NanoVG context.
class NanoPainter final : public Painter {
public:
    // Holds a reference: MasterUI passes itself, so the painter draws on the window's own context
    // and must not outlive it.
    explicit NanoPainter(NanoVG& context) : vg(context) {}

    void save() override { vg.save(); }
    void restore() override { vg.restore(); }
    void scale(float x, float y) override { vg.scale(x, y); }
    void translate(float x, float y) override { vg.translate(x, y); }
    void fontFace(const char* face) override { vg.fontFace(face); }

    void beginPath() override { vg.beginPath(); }
    void roundedRect(float x, float y, float w, float h, float r) override { vg.roundedRect(x, y, w, h, r); }
    void circle(float cx, float cy, float r) override { vg.circle(cx, cy, r); }
    // Always clockwise, as the Painter contract promises.
    void arc(float cx, float cy, float r, float a0, float a1) override { vg.arc(cx, cy, r, a0, a1, NanoVG::CW); }
    void moveTo(float x, float y) override { vg.moveTo(x, y); }
    void lineTo(float x, float y) override { vg.lineTo(x, y); }
    void closePath() override { vg.closePath(); }

    void fillColor(Colour c) override { vg.fillColor(colour(c)); }
    void fillLinearGradient(float sx, float sy, float ex, float ey, Colour from, Colour to) override
    {
        // The gradient paint stays as the fill until the next fillColor call.
        vg.fillPaint(vg.linearGradient(sx, sy, ex, ey, colour(from), colour(to)));
    }
    void fill() override { vg.fill(); }
    void strokeColor(Colour c) override { vg.strokeColor(colour(c)); }
    void strokeWidth(float width) override { vg.strokeWidth(width); }
    void stroke() override { vg.stroke(); }

    void fontSize(float size) override { vg.fontSize(size); }
    void textAlign(int align) override { vg.textAlign(align); }
    void text(float x, float y, const char* string) override
    {
        // Null or empty strings are dropped here because the kit asserts on an empty string. The
        // null end pointer makes NanoVG read up to the terminator.
        if (string != nullptr && string[0] != '\0') vg.text(x, y, string, nullptr);
    }

private:
    static DGL_NAMESPACE::Color colour(Colour c) { return DGL_NAMESPACE::Color(c.red, c.green, c.blue); }

    NanoVG& vg;
};

// [UI thread] the processor reached through the kit's direct access.
class AccessReader final : public ProcessorReader {
public:
    // Null until processorInstance first succeeds. The three reads below dereference it unchecked,
    // so they may only be reached through the pointer that processorInstance returns.
    const MasterAccess* access = nullptr;

    std::string buildReport(bool jobReport) const override { return access->buildReport(jobReport); }
    std::string infoText() const override { return access->infoText(); }
    float parameterValue(uint32_t index) const override { return access->parameterValue(index); }
};

// [UI thread] the core's host calls on the kit's UI.
class KitHost final : public EditorHost {
public:
    explicit KitHost(UI& owner) : ui(owner) {}

    const ProcessorReader* processorInstance() override
    {
        // Fetched anew on each call rather than cached, so a null instance is reported every time
        // the kit cannot reach the processor.
        void* const instance = ui.getPluginInstancePointer();
        if (instance == nullptr) return nullptr;
        // The kit hands over the Plugin object; MasterAccess derives from it.
        reader.access = static_cast<const MasterAccess*>(static_cast<const Plugin*>(instance));
        // Points into this host's own reader, so it stays valid while the host lives. Each call
        // rewrites its access pointer.
        return &reader;
    }
    void markParameterEdit(uint32_t index, bool started) override { ui.editParameter(index, started); }
    void sendParameterValue(uint32_t index, float value) override { ui.setParameterValue(index, value); }
    void sendState(const char* key, const char* value) override { ui.setState(key, value); }
    bool openFileBrowser(const DialogRequest& request) override
    {
        // Options the request does not name keep the kit's defaults.
        FileBrowserOptions options;
        options.saving = request.saving;
        options.title = request.title;
        options.defaultName = request.defaultName;
        options.startDir = request.startDir;
        // Only reports whether the dialog opened; the chosen file arrives later through
        // uiFileBrowserSelected.
        return ui.openFileBrowser(options);
    }
    void requestRepaint() override { ui.repaint(); }
    unsigned windowWidth() const override { return ui.getWidth(); }
    unsigned windowHeight() const override { return ui.getHeight(); }

private:
    UI& ui;
    AccessReader reader;
};

}  // namespace

class MasterUI final : public UI {
public:
    // The members are built in declaration order: painter, then host, then editor. That order
    // matters because the editor takes references to the other two, which must already exist.
    MasterUI()
        : UI(velmora::editor::kEditorWidth, velmora::editor::kEditorHeight, false),
          painter(*this),
          host(*this),
          editor(host, painter)
    {
        // The built-in face "__dpf_dejavusans_ttf__" must exist before the first paint.
        loadSharedResources();
        // The minimum window size comes from the core for the current scale factor, so the window
        // cannot shrink below the scaled layout.
        const velmora::editor::WindowSize minimum = velmora::editor::minimumWindowSize(getScaleFactor());
        setGeometryConstraints(minimum.width, minimum.height, true, false, false);
    }

protected:
    void onNanoDisplay() override { editor.paintEditor(); }

    // Each kit event is copied field by field into the core's own event type. The core's return
    // value tells the kit whether the event was handled.
    bool onMouse(const MouseEvent& ev) override
    {
        velmora::editor::MouseButtonEvent event;
        event.button = ev.button;
        event.press = ev.press;
        event.x = ev.pos.getX();
        event.y = ev.pos.getY();
        return editor.handleMouseButton(event);
    }
    bool onMotion(const MotionEvent& ev) override
    {
        velmora::editor::MotionEvent event;
        event.x = ev.pos.getX();
        event.y = ev.pos.getY();
        return editor.handleMotion(event);
    }
    bool onScroll(const ScrollEvent& ev) override
    {
        velmora::editor::ScrollEvent event;
        event.x = ev.pos.getX();
        event.y = ev.pos.getY();
        // Only the vertical delta is forwarded; horizontal scrolling never reaches the core.
        event.dy = ev.delta.getY();
        return editor.handleScroll(event);
    }

    // Parameter values from the host are cached in the core for drawing rather than drawn here
    // directly.
    void parameterChanged(uint32_t index, float value) override { editor.cacheParameter(index, value); }
    void programLoaded(uint32_t index) override { editor.showProgram(index); }
    void stateChanged(const char* key, const char* value) override { editor.takeStatePath(key, value); }
    // Each idle tick has the core poll the processor, reading it through processorInstance.
    void uiIdle() override { editor.pollProcessor(); }
    // Completes a dialog that openFileBrowser opened.
    void uiFileBrowserSelected(const char* filename) override { editor.acceptChosenFile(filename); }

private:
    // Declaration order sets construction order; see the constructor.
    NanoPainter painter;
    KitHost host;
    EditorCore editor;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MasterUI)
};

// Called by the kit once per editor window. The kit owns and later deletes the returned object.
UI* createUI()
{
    return new MasterUI();
}

END_NAMESPACE_DISTRHO
