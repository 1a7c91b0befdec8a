#pragma once

// A stand-in for the kit calls of the processor: a settable sample rate, the
// last latency reported, and every parameter the processor told the host of.

#include "processor/processor_core.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::testing {

class FakeHost final : public ProcessorHost {
public:
    double rate = 48000.0;
    std::uint32_t latency = 0;
    std::vector<std::pair<std::uint32_t, float>> notified;

    double hostSampleRate() const noexcept override { return rate; }
    void reportLatency(std::uint32_t frames) noexcept override { latency = frames; }
    void notifyHostParameter(std::uint32_t index, float value) noexcept override
    {
        notified.emplace_back(index, value);
    }
};

}  // namespace velmora::testing
