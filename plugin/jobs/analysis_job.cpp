#include "jobs/analysis_job.h"

#include "jobs/diagnostic_report.h"
#include "jobs/source_analysis.h"
#include "jobs/wav_reader.h"

namespace velmora {

JobResult runAnalysisJob(const TakenRequest& request, JobContext& context)
{
    JobResult result;
    {
        const ensemble::Audio audio = readWavFile(request.sourcePath);
        result.sourceAnalysis = analyseSource(audio, context.cancelRequested, context.progress);
    }  // the decoded mix is released before the text is built

    // The genre as stored, truncated toward zero; the report limits it to the six genres.
    result.diagnosticText = buildDiagnosticReport(result.sourceAnalysis, static_cast<int>(request.controls[kGenre]));
    return result;
}

}  // namespace velmora
