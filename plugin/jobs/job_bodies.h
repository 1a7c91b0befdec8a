#pragma once

// The job bodies the processor runs by default.

#include "jobs/job_worker.h"

#include <memory>

namespace velmora {

// The five offline jobs: analysis, report export, generation, WAV export and
// reference measurement.
std::unique_ptr<JobBodies> makeJobBodies();

}  // namespace velmora
