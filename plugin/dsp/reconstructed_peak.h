#pragma once

#include "jobs/audio.h"

#include <cstddef>

namespace velmora {

// Estimated true peak of a whole stereo buffer: the largest magnitude of the
// signal between its samples, seen 4x oversampled. Between every two
// neighbouring frames three points (at 0.25, 0.5, 0.75) are interpolated
// with 48-tap Blackman-windowed sinc kernels of unit DC gain; the signal counts
// as zero outside the buffer, so within 23 frames of either end the estimate
// can exceed the samples. The result is a linear magnitude (not dB) and never
// below the sample peak. An empty buffer gives 0; a buffer without a whole
// frame gives its sample peak. Samples that are infinite or not a number count
// as 0.
// [any thread] pure, allocation-free.
float estimateTruePeak(const ensemble::Audio& audio) noexcept;

// The same estimate over the frames [firstFrame, endFrame) only: the sample
// peak of those frames and the three points after each of them, with the rest
// of the buffer as their neighbours. The largest of adjoining ranges that
// cover every frame equals estimateTruePeak of a buffer with an even number
// of samples, bit for bit, so the work can be split and checked between
// pieces. An empty range gives 0.
// [any thread] pure, allocation-free.
float estimateTruePeakOfFrames(const ensemble::Audio& audio, std::size_t firstFrame, std::size_t endFrame) noexcept;

}  // namespace velmora
