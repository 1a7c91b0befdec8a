#include "jobs/diagnostic_report.h"

namespace velmora {

// Placeholder until the report texts land: the generation installs an empty
// diagnosis.
std::string buildDiagnosticReport(const SourceAnalysis&, int)
{
    return std::string();
}

}  // namespace velmora
