#pragma once

// The job bodies the processor runs by default.

#include "jobs/job_worker.h"

#include <memory>

namespace velmora {

// The generation runs for real; the other kinds answer with the sentence of
// what this version cannot do yet.
std::unique_ptr<JobBodies> makeJobBodies();

}  // namespace velmora
