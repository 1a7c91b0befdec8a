#include "jobs/analysis_job.h"

#include "jobs/diagnostic_report.h"
#include "jobs/source_analysis.h"
#include "jobs/wav_reader.h"

namespace velmora {

JobResult runAnalysisJob(const TakenRequest& request, JobContext& context)
{
    SourceAnalysis analysis;
    {
        const ensemble::Audio audio = readWavFile(request.sourcePath);
        analysis = analyseSource(audio, context.cancelRequested, context.progress);
    }  // the decoded mix is released before the text is built

    JobResult result;
    // The genre as stored, truncated toward zero; the report limits it to the six genres.
    result.diagnosticText = buildDiagnosticReport(analysis, static_cast<int>(request.controls[kGenre]));
    return result;
}

}  // namespace velmora
