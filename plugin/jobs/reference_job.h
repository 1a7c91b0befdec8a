#pragma once

// The reference job: a second WAV, chosen by the user for its tonal balance,
// is measured and reduced to the share of each of the four bands in their
// sum. The worker publishes the shares to the live path unless a newer
// reference or a cancel came meanwhile (job_worker.cpp).

#include "dsp/loudness_meter.h"
#include "jobs/job_worker.h"

namespace velmora {

// The four band shares of a measurement: each band energy over their sum
// (added in double precision, floored at 1e-20), as 32-bit floats.
BandShares bandSharesOf(const LoudnessStats& stats) noexcept;

// [worker thread] Reads request.referencePath, measures it (progress 0..25)
// and returns its band shares. Throws the reader's texts, "Trabajo
// cancelado." and "La referencia no contiene musica audible." (below -65
// LUFS).
JobResult runReferenceJob(const TakenRequest& request, JobContext& context);

}  // namespace velmora
