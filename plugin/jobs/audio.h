#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ensemble {

// A decoded or rendered stereo recording. Always two channels, interleaved
// left then right; mono sources are duplicated to both channels.
struct Audio {
    std::int32_t sampleRate = 44100;  // Hz
    std::vector<float> samples;       // interleaved L, R

    std::size_t frameCount() const noexcept { return samples.size() / 2; }
};

}  // namespace ensemble
