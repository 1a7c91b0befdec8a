/*
 * Keeps the editor's copies of parameters and processor status current, and turns mouse, wheel and
 * file-dialog input into host calls. Host callbacks and pollProcessor write parameterCache and the
 * status members that the drawing reads. The input handlers map window pixels to the 960 x 700
 * logical space with toLogical. They hit-test buttons by fixed bands and knobs by distance, and
 * change parameters only through setParameterFromEditor, which clamps, caches, sends and repaints.
 * A knob drag opens a host edit in knobPress and closes it on the next button release or in the
 * destructor. openDialog records dialogPurpose, and acceptChosenFile later uses it to route the
 * chosen path to a state key.
 */
#include "editor/editor_core.h"

#include "jobs/diagnostic_report.h"
#include "jobs/file_system.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

namespace velmora::editor {

// Knob layout of the tone/level page, copied into each EditorCore: two rows with centres at y 340
// and y 465. hitKnob counts a press within radius + 12 of a centre as on the knob, and drawKnob
// puts the label under it.
const KnobSpec ToneLevelKnobs[11] = {
    {kBass, 112, 340, 35, "GRAVES"},
    {kTone, 258, 340, 35, "TONO"},
    {kAir, 404, 340, 35, "AIRE"},
    {kGlue, 550, 340, 35, "COHESION"},
    {kWidth, 696, 340, 35, "ANCHURA"},
    {kCharacter, 842, 340, 35, "CARACTER"},
    {kInput, 112, 465, 32, "ENTRADA"},
    {kAmount, 295, 465, 38, "AUTO TONO"},
    {kTarget, 478, 465, 38, "OBJETIVO LUFS"},
    {kCeiling, 661, 465, 38, "TECHO dBFS"},
    {kOutput, 842, 465, 32, "SALIDA"},
};

// Knob layout of the dynamics page: one row at y 355 with radius 43, so each knob answers presses
// within 55 units of its centre.
const KnobSpec DynamicsKnobs[4] = {
    {kLowControl, 160, 355, 43, "CONTROL GRAVES"},
    {kHarshControl, 375, 355, 43, "CONTROL DUREZA"},
    {kPunch, 590, 355, 43, "CONSERVAR PEGADA"},
    {kMaximize, 805, 355, 43, "MAXIMIZACION"},
};

// Put in editorMessage by showDialog when the host could not open its file browser.
const char* const kDialogUnavailableMessage = "No se pudo abrir el dialogo de archivos en este escritorio.";

namespace {

// The integer part of v, 0 for values no int can hold (and NaN).
int truncated(double v) noexcept
{
    // For example 3.9 gives 3 and -3.9 gives -3; the range test runs before the cast, because a
    // cast of an out-of-range value to int is undefined.
    return (v > -2147483648.0 && v < 2147483648.0) ? static_cast<int>(v) : 0;
}

// The folder separators of the platform's paths.
#ifdef _WIN32
const char* const kPathSeparators = "\\/";
#else
const char* const kPathSeparators = "/";
#endif

// Case-sensitive byte comparison: "mix.WAV" does not end in ".wav", and an empty suffix always
// matches.
bool endsWith(const std::string& text, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

WindowSize minimumWindowSize(double scaleFactor) noexcept
{
    // The scaled sizes are truncated: scale 1.5 gives 1080 x 787, with 787.5 cut down.
    return {static_cast<unsigned>(720.0 * scaleFactor), static_cast<unsigned>(525.0 * scaleFactor)};
}

std::string pathBaseName(const std::string& path)
{
    // Splits at either separator on every platform, unlike kPathSeparators: "C:\mix\a.wav" and
    // "dir/a.wav" both give "a.wav", and a path without a separator comes back whole.
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

EditorCore::EditorCore(EditorHost& host_, Painter& painter_) : host(host_), painter(painter_)
{
    std::fill(std::begin(parameterCache), std::end(parameterCache), 0.0f);
    // Each parameter starts at its table default until cacheParameter or pollProcessor reports the
    // host's value.
    for (std::uint32_t i = 0; i < kParameterCount; ++i) parameterCache[i] = parameterTable[i].defaultValue;
    // The layouts are copied into members, which the shell and the tests read per editor.
    std::copy(std::begin(ToneLevelKnobs), std::end(ToneLevelKnobs), toneLevelKnobs);
    std::copy(std::begin(DynamicsKnobs), std::end(DynamicsKnobs), dynamicsKnobs);
}

EditorCore::~EditorCore()
{
    // A window closed in the middle of a knob drag never sees the release:
    // end the edit here, or the host keeps the parameter touched (a DAW's
    // automation stays in write).
    if (dragParameter >= 0) host.markParameterEdit(static_cast<std::uint32_t>(dragParameter), false);
}

// ---------------------------------------------------------------------------
// Host callbacks and the idle poll

void EditorCore::cacheParameter(std::uint32_t index, float value)
{
    // An index past the table is dropped, but the repaint is still requested.
    if (index < kParameterCount) parameterCache[index] = value;
    host.requestRepaint();
}

void EditorCore::showProgram(std::uint32_t index)
{
    // The program number is the proposal index and lands in the kStyle slot that paintEditor
    // lights. Only the cache changes; nothing is sent back to the host.
    parameterCache[kStyle] = static_cast<float>(index);
    host.requestRepaint();
}

void EditorCore::takeStatePath(const char* key, const char* value)
{
    if (key == nullptr) return;
    // A null value counts as empty, so it clears the shown path. Keys other than "source" and
    // "reference" are ignored.
    const char* text = value != nullptr ? value : "";
    if (std::strcmp(key, "source") == 0)
        shownSourcePath = text;
    else if (std::strcmp(key, "reference") == 0)
        shownReferencePath = text;
}

void EditorCore::pollProcessor()
{
    // Without a processor instance only the repaint happens. With one, every cached parameter is
    // overwritten, so a value set from the editor since the last tick is replaced by the
    // processor's.
    if (const ProcessorReader* processor = host.processorInstance()) {
        for (std::uint32_t i = 0; i < kParameterCount; ++i) parameterCache[i] = processor->parameterValue(i);

        const std::string info = processor->infoText();
        // Nine values, then the status sentence. A value that cannot be read
        // leaves its member (and everything after it) as it was.
        std::istringstream in(info);
        // The classic locale makes "0.5" parse with a decimal point, whatever locale the host set
        // for the process.
        in.imbue(std::locale::classic());
        int status = 0, dirty = 0, play = 0, profileValid = 0, recommended = 0;
        float progress = 0, position = 0, duration = 0;
        bool present = false;
        // The first six fields must all parse before anything is taken. After that, profileValid,
        // recommended and present each update their member only once every field before them has
        // parsed.
        if (in >> status >> progress >> position >> duration >> dirty >> play) {
            if (in >> profileValid) {
                channelProfileReady = profileValid != 0;
                if (in >> recommended) {
                    suggestedProposal = recommended;
                    // With noboolalpha the flag is read as a number, so only 0 or 1 succeed; text
                    // such as "true" stops the parse here.
                    if (in >> std::noboolalpha >> present) {
                        mastersPresent = present;
                        std::size_t rest = info.size();
                        // When the number ended the text, eofbit is set and tellg would report -1,
                        // so rest stays at the end and processorLine becomes empty.
                        if (!in.eof()) {
                            const std::streamoff at = in.tellg();
                            rest = at < 0 ? info.size() : static_cast<std::size_t>(at);
                        }
                        // One separating space is skipped and the sentence ends at the first CR or
                        // LF: for "0 0 0 0 0 0 1 2 1 Ready\nmore", processorLine becomes "Ready".
                        if (rest < info.size() && info[rest] == ' ') ++rest;
                        const std::size_t end = info.find_first_of("\r\n", rest);
                        processorLine = rest < info.size() ? info.substr(rest, end == std::string::npos ? end : end - rest)
                                                           : std::string();
                    }
                }
            }
        }

        // The report is rebuilt on every tick while the overlay is open, for the page now shown;
        // until then the overlay shows the placeholder set when it opened.
        if (reportOpen) reportText = processor->buildReport(editorMode == WavFile);
    }
    host.requestRepaint();
}

// ---------------------------------------------------------------------------
// Parameter edits

void EditorCore::setParameterFromEditor(std::uint32_t index, float value)
{
    // Precondition: index is below kParameterCount, because the table is indexed directly.
    const ParameterSpec& row = parameterTable[index];
    float v = std::max(std::min(value, row.maximum), row.minimum);
    // Rounding follows the clamp: 1.6 on a parameter ranging 0 to 2 becomes 2.
    if (isDiscreteParameter(index)) v = std::round(v);
    parameterCache[index] = v;
    // The cache is written first, so the next paint shows the new value before the host reports it
    // back.
    host.sendParameterValue(index, v);
    host.requestRepaint();
}

void EditorCore::toggleParameter(std::uint32_t index)
{
    // The begin/end pair makes the flip one complete edit for the host. Any value above 0.5 counts
    // as on and turns off; anything else turns on.
    host.markParameterEdit(index, true);
    setParameterFromEditor(index, parameterCache[index] > 0.5f ? 0.0f : 1.0f);
    host.markParameterEdit(index, false);
}

// ---------------------------------------------------------------------------
// Mouse, motion and wheel

EditorCore::LogicalPoint EditorCore::toLogical(double x, double y) const
{
    // A zero size is taken as 1 so the division is always defined. An 840 x 612 window maps pixel
    // (420, 306) to logical (480, 350).
    const float width = static_cast<float>(std::max(1u, host.windowWidth()));
    const float height = static_cast<float>(std::max(1u, host.windowHeight()));
    return {static_cast<float>(x) * 960.0f / width, static_cast<float>(y) * 700.0f / height};
}

const KnobSpec* EditorCore::hitKnob(LogicalPoint at) const
{
    // Only the knobs of the page on screen are tested, in table order, and the first hit wins. The
    // 12 extra units let a press on the tick ring, drawn at radius + 6 to + 9, still count.
    const KnobSpec* knobs = dynamicsPage ? dynamicsKnobs : toneLevelKnobs;
    const std::size_t count = dynamicsPage ? std::size(dynamicsKnobs) : std::size(toneLevelKnobs);
    for (std::size_t i = 0; i < count; ++i)
        if (std::hypot(at.x - knobs[i].x, at.y - knobs[i].y) < knobs[i].radius + 12.0f) return &knobs[i];
    return nullptr;
}

bool EditorCore::knobPress(const MouseButtonEvent& event, LogicalPoint at)
{
    // Only the left and right buttons act on knobs; any other button passes
    // over every knob.
    if (event.button != kMouseButtonLeft && event.button != kMouseButtonRight) return false;
    const KnobSpec* knob = hitKnob(at);
    if (knob == nullptr) return false;
    const std::uint32_t p = knob->parameter;
    if (event.button == kMouseButtonLeft) {
        // A left press starts a drag: the start y and value anchor handleMotion. The edit begun
        // here stays open until the next button release or the destructor.
        dragParameter = static_cast<std::int32_t>(p);
        dragStartY = at.y;
        dragStartValue = parameterCache[p];
        host.markParameterEdit(p, true);
    } else {
        // A right press resets the knob to its table default as one complete edit.
        host.markParameterEdit(p, true);
        setParameterFromEditor(p, parameterTable[p].defaultValue);
        host.markParameterEdit(p, false);
    }
    return true;
}

bool EditorCore::leftPressOnBands(LogicalPoint at)
{
    const float X = at.x;
    const float Y = at.y;
    const bool wavPage = editorMode == WavFile;

    // Each band is the y range of a 32-unit button row drawn by paintEditor, and a press anywhere
    // in a band is consumed even when it misses every button. The else-if chain tests the
    // right-hand buttons first, so each needs only a lower bound on x.
    if (Y >= 199 && Y <= 231) {  // reference clear, genre, report, page
        if (wavPage && X >= 382 && X <= 482) {
            shownReferencePath.clear();
            host.sendState("reference", "");
        } else if (X >= 797) {
            dynamicsPage = !dynamicsPage;
        } else if (X >= 665) {
            reportOpen = true;
            reportScroll = 0;
            reportText = "Midiendo...";
        } else if (X >= 500) {
            host.markParameterEdit(kGenre, true);
            // The genre steps through six values and wraps: 5 becomes (5 + 1) % 6 = 0.
            setParameterFromEditor(kGenre, static_cast<float>((truncated(parameterCache[kGenre]) + 1) % 6));
            host.markParameterEdit(kGenre, false);
            editorMessage = "Genero orientativo. Vuelve a generar para aplicar el perfil.";
        }
        host.requestRepaint();
        return true;
    }

    // This band is tested only on the dynamics page; on the tone/level page, y 455..487 falls
    // through to the lower knob row at y 465.
    if (dynamicsPage && Y >= 455 && Y <= 487) {  // the dynamics toggles
        if (X >= 80 && X <= 325) {
            toggleParameter(kBassMono);
        } else if (X >= 352 && X <= 597) {
            toggleParameter(kReferenceUse);
        } else if (X >= 624 && X <= 869) {
            toggleParameter(kMono);
            editorMessage = "MONO es escucha: apaga este boton antes del bounce estereo en tu DAW.";
        }
        return true;
    }

    if (Y >= 107 && Y <= 139) {  // mode and bypass
        if (X >= 48 && X <= 313) {
            // Either mode button sets kPlay to 0, which stops WAV playback; the page switch shows
            // on the next paint.
            editorMode = LiveChannel;
            setParameterFromEditor(kPlay, 0);
        } else if (X >= 328 && X <= 593) {
            editorMode = WavFile;
            setParameterFromEditor(kPlay, 0);
        } else if (X >= 718) {
            toggleParameter(kBypass);
        }
        host.requestRepaint();
        return true;
    }

    if (Y >= 155 && Y <= 187) {  // the second row, by page
        // The message is cleared before the action, so that a message set by the action, such as
        // the dialog failure text, is the one left shown.
        editorMessage.clear();
        if (!wavPage) {
            if (X >= 48 && X <= 313) {
                toggleParameter(kLearn);
            } else if (X >= 334 && X <= 512) {
                openDialog(Reference);
            } else if (X >= 525 && X <= 625) {
                shownReferencePath.clear();
                host.sendState("reference", "");
            }
        } else {
            if (X >= 48 && X <= 203) {
                openDialog(LoadMix);
            } else if (X >= 215 && X <= 370) {
                // Analysis is requested through state, and the overlay opens with a placeholder
                // that pollProcessor replaces with the built report.
                host.sendState("analysis", "1");
                reportOpen = true;
                reportScroll = 0;
                reportText = "Analizando...";
            } else if (X >= 382 && X <= 537) {
                openDialog(Reference);
            } else if (X >= 549 && X <= 721) {
                host.sendState("generate", "1");
                editorMessage.clear();
            } else if (X >= 733) {
                openDialog(ExportWav);
            }
        }
        return true;
    }

    if (Y >= 245 && Y <= 277 && X >= 48 && X <= 912) {  // proposals
        // Three 280-unit buttons sit at a 292-unit pitch. x 400 gives (400 - 48) / 292 = 1.2, so
        // proposal 1, and a press in the 12-unit gap after a button counts for that button.
        const int m = truncated((X - 48.0f) / 292.0f);
        host.markParameterEdit(kStyle, true);
        setParameterFromEditor(kStyle, static_cast<float>(m));
        host.markParameterEdit(kStyle, false);
        return true;
    }

    if (Y >= 608 && Y <= 640) {  // transport
        if (!wavPage) {
            // The live page has one transport button, spanning x 48 to 348.
            if (X <= 348) toggleParameter(kCompare);
        } else if (X >= 48 && X <= 193) {
            toggleParameter(kPlay);
        } else if (X >= 207 && X <= 337) {
            toggleParameter(kLoop);
        } else if (X >= 351 && X <= 598) {
            toggleParameter(kCompare);
        }
        return true;
    }

    if (Y >= 643 && Y <= 660 && wavPage && X >= 48 && X <= 912) {  // position bar
        // Always with a decimal point: the processor reads "0,5" as 0, and a
        // host may have switched the process to a decimal-comma locale.
        std::string seek;
        // x 480 gives (480 - 48) / 864 = 0.5, the middle of the bar drawn from 48 to 912.
        appendFixed(seek, static_cast<double>((X - 48.0f) / 864.0f), 8);
        host.sendState("seek", seek.c_str());
        return true;
    }
    return false;
}

bool EditorCore::handleMouseButton(const MouseButtonEvent& event)
{
    if (!event.press) {
        // The release of any button ends an open drag and closes the edit knobPress began; a
        // release without a drag is not handled.
        if (dragParameter < 0) return false;
        host.markParameterEdit(static_cast<std::uint32_t>(dragParameter), false);
        dragParameter = -1;
        return true;
    }

    const LogicalPoint at = toLogical(event.x, event.y);
    if (reportOpen) {
        // The overlay takes every press; only its button row acts.
        if (event.button == kMouseButtonLeft && at.y >= 154 && at.y <= 188) {
            if (at.x >= 795) {
                reportOpen = false;
                host.requestRepaint();
            } else if (at.x >= 610 && editorMode == WavFile) {
                openDialog(SaveReport);
            }
        }
        return true;
    }

    // Bands are tested before knobs, so a left press in a band never reaches a knob; a right press
    // goes straight to knobPress.
    if (event.button == kMouseButtonLeft && leftPressOnBands(at)) return true;
    return knobPress(event, at);
}

bool EditorCore::handleMotion(const MotionEvent& event)
{
    if (dragParameter < 0) return false;
    // The value follows the total distance from the drag's start, not the last motion. For a
    // parameter ranging 0 to 100 that started at 20, moving up 95 units gives 20 + 100 * 95 / 190
    // = 70, and setParameterFromEditor clamps at the range ends.
    const std::uint32_t p = static_cast<std::uint32_t>(dragParameter);
    const ParameterSpec& row = parameterTable[p];
    const float Y = toLogical(event.x, event.y).y;
    // 190 logical units of travel sweep the whole range.
    setParameterFromEditor(p, (row.maximum - row.minimum) * (dragStartY - Y) / 190.0f + dragStartValue);
    // Clearing the message lets the processor's status line show again while a knob moves.
    editorMessage.clear();
    return true;
}

bool EditorCore::handleScroll(const ScrollEvent& event)
{
    if (reportOpen) {
        // One wheel step moves three report lines, and a positive dy scrolls back toward the top.
        // A delta under 1/3 truncates to no movement and a non-finite delta moves nothing. The
        // result is held between 0 and the int32 maximum, and drawReportOverlay later pulls it
        // back to the last page.
        const double step = std::trunc(event.dy * 3.0);
        const double scrolled = static_cast<double>(reportScroll) - (std::isfinite(step) ? step : 0.0);
        reportScroll = scrolled <= 0 ? 0 : static_cast<std::int32_t>(std::min(scrolled, 2147483647.0));
        host.requestRepaint();
        return true;
    }

    const KnobSpec* knob = hitKnob(toLogical(event.x, event.y));
    if (knob == nullptr) return false;
    const std::uint32_t p = knob->parameter;
    const ParameterSpec& row = parameterTable[p];
    // Each wheel event is its own complete edit for the host.
    host.markParameterEdit(p, true);
    // One wheel unit moves a knob by 1 % of its range.
    setParameterFromEditor(p, parameterCache[p] + (row.maximum - row.minimum) * static_cast<float>(event.dy) * 0.01f);
    host.markParameterEdit(p, false);
    return true;
}

// ---------------------------------------------------------------------------
// File dialogs

DialogRequest EditorCore::dialogRequest(DialogPurpose purpose) const
{
    // Fields a purpose does not set keep the DialogRequest defaults; None returns every default.
    DialogRequest request;
    switch (purpose) {
    case LoadMix:
        request.title = "Cargar mezcla WAV";
        break;
    case Reference:
        request.title = "Referencia WAV (orienta tono; no copia al artista)";
        break;
    case ExportWav:
        request.saving = true;
        request.title = "Exportar master WAV 24 bits";
        request.defaultName = "Velmora-Master.wav";
        break;
    case SaveReport:
        request.saving = true;
        request.title = "Guardar diagnostico y verificacion";
        request.defaultName = "Velmora-Master-Informe.txt";
        break;
    case None:
        break;
    }
    return request;
}

void EditorCore::showDialog(const DialogRequest& request)
{
    if (!host.openFileBrowser(request)) {
        // Without this the button would seem to do nothing.
        editorMessage = kDialogUnavailableMessage;
        host.requestRepaint();
    }
}

void EditorCore::openDialog(DialogPurpose purpose)
{
    // The purpose is stored before the dialog opens, even when it then fails to open, so
    // acceptChosenFile can route the eventual path; None only clears it.
    dialogPurpose = purpose;
    if (purpose == None) return;
    showDialog(dialogRequest(purpose));
}

// A save target is the chosen path with the suffix added when it does not
// end in it. The dialog asked before replacing the file it was given, not the
// completed one: when a file of the completed name exists, the dialog is shown
// again in that folder with that name, so that the user is asked about the
// name that would be written. Nothing exists under a completed name that is
// free, so there is nothing to ask and it is sent at once.
void EditorCore::sendSaveTarget(const char* path, const char* suffix, const char* stateKey)
{
    std::string target = path;
    if (endsWith(target, suffix)) {
        host.sendState(stateKey, target.c_str());
        return;
    }
    // For "/music/mix" and ".wav" the target is "/music/mix.wav"; "mix.WAV" becomes "mix.WAV.wav",
    // because the suffix test is case-sensitive.
    target += suffix;
    if (!pathExists(target)) {
        host.sendState(stateKey, target.c_str());
        return;
    }
    const std::size_t split = target.find_last_of(kPathSeparators) + 1;  // 0 without a folder
    const std::string folder = target.substr(0, split);
    const std::string name = target.substr(split);
    // The request holds pointers into folder and name, which live until this function returns, so
    // showDialog must run here. An empty folder passes no start directory.
    DialogRequest request = dialogRequest(dialogPurpose);
    request.defaultName = name.c_str();
    request.startDir = folder.empty() ? nullptr : folder.c_str();
    showDialog(request);
}

void EditorCore::acceptChosenFile(const char* path)
{
    if (path == nullptr) return;  // cancelled
    // dialogPurpose is not reset, so a dialog reopened by sendSaveTarget returns here with the
    // same purpose, and its answer goes through sendSaveTarget again.
    switch (dialogPurpose) {
    case LoadMix:
        shownSourcePath = path;
        host.sendState("source", path);
        editorMessage = "Mezcla cargada. Pulsa ANALIZAR para revisar el diagnostico.";
        break;
    case Reference:
        shownReferencePath = path;
        host.sendState("reference", path);
        editorMessage = "Analizando referencia tonal para canal y WAV.";
        break;
    case ExportWav:
        sendSaveTarget(path, ".wav", "export");
        break;
    case SaveReport:
        sendSaveTarget(path, ".txt", "report_export");
        break;
    case None:
        break;
    }
    host.requestRepaint();
}

}  // namespace velmora::editor
