#pragma once

// Whole-buffer measurements of decoded audio for the offline jobs: the
// analysis of a mix (whole, and in 3 s segments) and the plain measurement of
// any buffer. Both test the job's cancel flag every 16384 frames and move the
// job progress across a range.

#include "dsp/loudness_meter.h"
#include "jobs/audio.h"
#include "jobs/proposal_records.h"

#include <atomic>
#include <cstdint>

namespace velmora {

// The cancel texts of the two measurements.
inline constexpr const char* kAnalysisCancelledText = "Analisis cancelado.";
inline constexpr const char* kJobCancelledText = "Trabajo cancelado.";

// Frames between two cancel tests (and progress updates) of a measurement.
inline constexpr std::uint64_t kMeasureCheckFrames = 16384;

// [worker thread] Measures the mix once as a whole and once in 3 s segments,
// with the channel means, the left/right balance and the spread of the
// audible segments' loudness. Progress goes from 0 to just below 20. Throws
// std::runtime_error("Analisis cancelado.") when it finds the cancel flag set
// (tested after the push of frame 0, 16384, 32768, ...). With threads of 2 or
// more, the segments and the channel sums are measured on a second thread
// while this one measures the whole mix; the result is the same bit for bit,
// and the second thread stops at the same cancel tests.
SourceAnalysis analyseSource(const ensemble::Audio& audio, const std::atomic<bool>& cancel,
                             std::atomic<float>& progress, unsigned threads = 1);

// [worker thread] Measures the buffer as a whole. Progress goes from
// progressStart to just below progressEnd. Throws
// std::runtime_error("Trabajo cancelado.") when it finds the cancel flag set.
LoudnessStats measureBuffer(const ensemble::Audio& audio, const std::atomic<bool>& cancel,
                            std::atomic<float>& progress, float progressStart, float progressEnd);

}  // namespace velmora
