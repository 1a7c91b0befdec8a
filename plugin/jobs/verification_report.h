#pragma once

// The text that goes with one rendered proposal: the diagnosis of its source,
// then the verdict and the measured figures of the master against its target,
// ceiling and dynamics, the warnings of the failed checks, the proposal's notes
// and a closing disclaimer. Spanish, without accents.

#include "jobs/proposal_records.h"

#include <string>

namespace velmora {

// Reads only `result`; no side effects.
std::string buildVerificationReport(const ProposalResult& result);

}  // namespace velmora
