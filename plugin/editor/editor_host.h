#pragma once

// What the editor asks of the world around it: the processor it reads on
// every idle tick, and the kit calls that send values, states and dialogs.
// The plug-in's MasterUI answers these with the kit; the tests record them.

#include <cstdint>
#include <string>

namespace velmora::editor {

// [UI thread] the processor's editor-access interface, by role.
class ProcessorReader {
public:
    // The job report (jobReport true) or the live report.
    virtual std::string buildReport(bool jobReport) const = 0;
    // The "info" text.
    virtual std::string infoText() const = 0;
    // The value of parameter index.
    virtual float parameterValue(std::uint32_t index) const = 0;

protected:
    ~ProcessorReader() = default;
};

// One file dialog, as the kit's file browser takes it: every option not
// named here at the kit's default.
struct DialogRequest {
    bool saving = false;
    const char* title = nullptr;        // never null
    const char* defaultName = nullptr;  // null when opening
    const char* startDir = nullptr;     // null: the kit's own start folder
};

// [UI thread] the kit's editor calls.
class EditorHost {
public:
    // The processor of this plug-in instance, or null when it cannot be
    // reached directly. Valid until the caller returns to the kit.
    virtual const ProcessorReader* processorInstance() = 0;
    virtual void markParameterEdit(std::uint32_t index, bool started) = 0;
    virtual void sendParameterValue(std::uint32_t index, float value) = 0;
    virtual void sendState(const char* key, const char* value) = 0;
    // False when the kit could not show the dialog.
    virtual bool openFileBrowser(const DialogRequest& request) = 0;
    virtual void requestRepaint() = 0;
    virtual unsigned windowWidth() const = 0;
    virtual unsigned windowHeight() const = 0;

protected:
    ~EditorHost() = default;
};

}  // namespace velmora::editor
