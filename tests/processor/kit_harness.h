#pragma once

// Drives the processor through the kit's own plug-in exporter, the object
// every format wrapper uses, without a host: the describe calls, parameter and
// state traffic, activation at a given rate, run() and the parameter changes
// the plug-in asks the host for.

#ifdef _WIN32
// io.h (which the test framework includes later) calls strncpy unqualified:
// it must be parsed before the kit's own strncpy becomes visible.
#include <io.h>
#endif
#include "src/DistrhoPluginInternal.hpp"

#include "velmora_plugin.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::testing {

class KitHarness {
public:
    explicit KitHarness(double sampleRate = 44100.0, std::uint32_t bufferSize = 512)
        : exporter(makeExporter(this, sampleRate, bufferSize))
    {
    }

    DISTRHO::PluginExporter& kit() noexcept { return exporter; }
    DISTRHO::VelmoraPlugin& plugin() noexcept
    {
        return *static_cast<DISTRHO::VelmoraPlugin*>(static_cast<DISTRHO::Plugin*>(exporter.getInstancePointer()));
    }

    // Activates at the given rate (the kit's rate change, then activation).
    void activate(double sampleRate)
    {
        exporter.deactivateIfNeeded();
        exporter.setSampleRate(sampleRate, true);
        exporter.activate();
    }

    // Runs one block of stereo frames; inputs and outputs are per-channel buffers.
    void run(const float* left, const float* right, float* outLeft, float* outRight, std::uint32_t frames)
    {
        const float* inputs[2] = {left, right};
        float* outputs[2] = {outLeft, outRight};
        exporter.run(inputs, outputs, frames);
    }

    // Parameter changes the plug-in requested from the host, in order.
    std::vector<std::pair<std::uint32_t, float>> requested;

private:
    static bool onRequest(void* self, std::uint32_t index, float value)
    {
        static_cast<KitHarness*>(self)->requested.emplace_back(index, value);
        return true;
    }

    struct Exporter : DISTRHO::PluginExporter {
        Exporter(KitHarness* self) : DISTRHO::PluginExporter(self, nullptr, &KitHarness::onRequest, nullptr) {}
    };
    static Exporter makeExporter(KitHarness* self, double sampleRate, std::uint32_t bufferSize)
    {
        DISTRHO::d_nextSampleRate = sampleRate;
        DISTRHO::d_nextBufferSize = bufferSize;
        DISTRHO::d_nextCanRequestParameterValueChanges = true;
        return Exporter(self);
    }

    Exporter exporter;
};

}  // namespace velmora::testing
