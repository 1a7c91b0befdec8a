#pragma once

// The analysis job: the user's mix is read, measured as a whole and in 3 s
// segments, and described in the diagnosis the user reads before generating.
// The worker publishes the text unless the analysis was cancelled; a genre
// moved meanwhile has it written again for the live genre (job_worker.cpp).

#include "jobs/job_worker.h"

namespace velmora {

// [worker thread] Reads request.sourcePath, analyses it (progress 0..20) and
// returns the diagnosis for the genre of the copied controls, with the
// analysis it was written from. Throws the
// reader's texts and "Analisis cancelado.".
JobResult runAnalysisJob(const TakenRequest& request, JobContext& context);

}  // namespace velmora
