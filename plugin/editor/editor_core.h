#pragma once

// The editor of one plug-in window without the kit: its members, the host
// callbacks that keep its copies current, the idle poll of the processor,
// the drawing of the whole window and the handling of mouse, wheel and file
// dialogs. MasterUI (master_ui.cpp) is the kit-facing shell around one
// EditorCore; it forwards the kit's callbacks and answers the EditorHost and
// Painter calls with the kit. Every operation runs on the host's UI thread;
// the editor takes no lock.
//
// Positions are in a fixed logical space of 960 x 700 units that is
// stretched over the window.

#include "editor/editor_host.h"
#include "editor/editor_tables.h"
#include "editor/painter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::editor {

enum EditorMode : std::int32_t { LiveChannel = 0, WavFile = 1 };

enum DialogPurpose : std::int32_t { None = 0, LoadMix = 1, Reference = 2, ExportWav = 3, SaveReport = 5 };

// One knob of a page: parameter, centre and radius in logical units, label.
struct KnobSpec {
    std::uint32_t parameter;
    float x;
    float y;
    float radius;
    const char* label;
};

extern const KnobSpec ToneLevelKnobs[11];
extern const KnobSpec DynamicsKnobs[4];

// The kit's mouse button numbers (left 1, right 2, middle 3).
constexpr unsigned kMouseButtonLeft = 1;
constexpr unsigned kMouseButtonRight = 2;

struct MouseButtonEvent {
    unsigned button = 0;  // kit numbering
    bool press = false;
    double x = 0;  // window pixels
    double y = 0;
};
struct MotionEvent {
    double x = 0;
    double y = 0;
};
struct ScrollEvent {
    double x = 0;
    double y = 0;
    double dy = 0;  // vertical delta; +1 is one wheel step up
};

// The window geometry: 840 x 612 at scale 1, never smaller than 720 x 525
// times the scale factor.
constexpr unsigned kEditorWidth = 840;
constexpr unsigned kEditorHeight = 612;
struct WindowSize {
    unsigned width;
    unsigned height;
};
WindowSize minimumWindowSize(double scaleFactor) noexcept;

// The file-name part of a path: what follows the last '/' or '\'.
std::string pathBaseName(const std::string& path);

// Report lines as the overlay shows them: split at line feeds, lines of 112
// bytes or more wrapped at their last space within the first 112 bytes.
std::vector<std::string> wrapReportText(const std::string& text);

// The overlay shows this many wrapped report lines at a time.
constexpr std::int32_t kReportVisibleLines = 21;

// Shown in the status line when the kit cannot open a file dialog (a Linux
// desktop without a file-dialog portal cannot save).
extern const char* const kDialogUnavailableMessage;

class EditorCore {
public:
    EditorCore(EditorHost& host, Painter& painter);
    // Ends the edit of a knob drag that is still open; the host must
    // outlive the editor.
    ~EditorCore();
    EditorCore(const EditorCore&) = delete;
    EditorCore& operator=(const EditorCore&) = delete;

    // Host callbacks
    void cacheParameter(std::uint32_t index, float value);
    void showProgram(std::uint32_t index);
    void takeStatePath(const char* key, const char* value);
    // Every idle tick: 39 parameters, the "info" text and, while the report
    // overlay is open, the report.
    void pollProcessor();

    // Drawing, inside a frame the kit has opened.
    void paintEditor();
    void drawLogo();
    void drawButton(float x, float y, float width, const char* label, bool active);
    void drawKnob(const KnobSpec& knob);
    void drawMeter(float x, const char* name, float peakDb, float loudnessLufs);

    // Input; each handler answers whether it handled the event.
    bool handleMouseButton(const MouseButtonEvent& event);
    bool handleMotion(const MotionEvent& event);
    bool handleScroll(const ScrollEvent& event);
    // The file dialog's result: a UTF-8 path, or null when it gave none.
    void acceptChosenFile(const char* path);
    void openDialog(DialogPurpose purpose);
    void setParameterFromEditor(std::uint32_t index, float value);
    void toggleParameter(std::uint32_t index);

    // Members, read by the shell and the tests.
    float parameterCache[kParameterCount];  // last known value of each parameter
    EditorMode editorMode = WavFile;        // page shown
    DialogPurpose dialogPurpose = None;     // purpose of the dialog opened last
    std::int32_t dragParameter = -1;        // knob being dragged, -1 when none
    std::int32_t suggestedProposal = 1;     // recommended proposal, from "info"
    bool mastersPresent = false;            // the three proposals exist and are current
    float dragStartY = 0;                   // logical y where the drag began
    float dragStartValue = 0;               // parameter value where the drag began
    std::string shownSourcePath;            // UTF-8 path of the mix
    std::string shownReferencePath;         // UTF-8 path of the reference WAV
    std::string editorMessage;              // message of the editor's own last action
    std::string processorLine;              // the processor's status sentence
    bool reportOpen = false;                // the report overlay is open
    std::int32_t reportScroll = 0;          // first wrapped report line shown
    std::string reportText;                 // text of the report overlay
    bool dynamicsPage = false;              // dynamics knobs instead of tone/level
    bool channelProfileReady = false;       // the live channel profile is valid
    Colour textColour{236, 239, 241};       // normal text
    Colour mutedColour{146, 159, 171};      // secondary text
    Colour accentColour{172, 133, 255};     // violet accent
    Colour goldColour{240, 203, 132};       // gold accent
    KnobSpec toneLevelKnobs[11];            // knobs of the tone/level page
    KnobSpec dynamicsKnobs[4];              // knobs of the dynamics page

private:
    struct LogicalPoint {
        float x;
        float y;
    };
    LogicalPoint toLogical(double x, double y) const;
    const KnobSpec* hitKnob(LogicalPoint at) const;
    bool knobPress(const MouseButtonEvent& event, LogicalPoint at);
    bool leftPressOnBands(LogicalPoint at);
    void drawText(float x, float y, float size, Colour colour, int align, const char* text);
    void drawLine(float x0, float y0, float x1, float y1, Colour colour, float width);
    void drawReportOverlay();
    DialogRequest dialogRequest(DialogPurpose purpose) const;
    void showDialog(const DialogRequest& request);
    void sendSaveTarget(const char* path, const char* suffix, const char* stateKey);

    EditorHost& host;
    Painter& painter;
};

}  // namespace velmora::editor
