#pragma once

// What the editor may call on the processor instance it reaches through the
// kit's direct access (UI::getPluginInstancePointer, cast in two steps:
// static_cast<MasterAccess*>(static_cast<Plugin*>(pointer))). No members.

#include "DistrhoPlugin.hpp"

#include <cstdint>
#include <string>

START_NAMESPACE_DISTRHO

class MasterAccess : public Plugin {
public:
    using Plugin::Plugin;

    // [UI thread] the job report (jobReport true) or the live report. Takes
    // jobMutex for the job report; the caller must not hold it.
    virtual std::string buildReport(bool jobReport) const = 0;
    // [UI thread] the "info" text; takes jobMutex briefly.
    virtual std::string infoText() const = 0;
    // [UI thread] wait-free: the value of parameter index (0 above 38).
    virtual float parameterValue(uint32_t index) const = 0;
};

END_NAMESPACE_DISTRHO
