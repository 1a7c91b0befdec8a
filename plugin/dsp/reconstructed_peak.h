#pragma once

#include "jobs/audio.h"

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

}  // namespace velmora
