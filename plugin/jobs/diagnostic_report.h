#pragma once

// The diagnosis of a mix as the user reads it before generating proposals:
// the main measurements, the warnings they call for, a starting
// recommendation, the rough energy balance and a disclaimer. Spanish, without
// accents.

#include "jobs/proposal_records.h"

#include <string>

namespace velmora {

// The diagnosis of `analysis` for the genre (clamped to 0..5 before its name is
// looked up). Every line ends with a line feed. No side effects.
std::string buildDiagnosticReport(const SourceAnalysis& analysis, int genre);

}  // namespace velmora
