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

// Appends value in fixed notation with `decimals` digits after the point, as
// the standard stream formatting with fixed notation writes it (the exact
// binary value rounded to nearest, a small negative value as "-0.0"), but
// always with a decimal point, whatever locale the host has set. The report
// texts write every figure through it.
void appendFixed(std::string& out, double value, int decimals);

}  // namespace velmora
