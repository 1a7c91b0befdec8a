/*
 * Supplies the processor's default job bodies: a private class sends each taken request to the job
 * function of its kind, and passes only generation jobs the plan it worked out once, when it was
 * built.
 */
#include "jobs/job_bodies.h"

#include "jobs/analysis_job.h"
#include "jobs/export_job.h"
#include "jobs/generation_job.h"
#include "jobs/reference_job.h"
#include "jobs/report_export_job.h"

#include <stdexcept>

namespace velmora {

namespace {

class Bodies final : public JobBodies {
public:
    JobResult run(const TakenRequest& request, JobContext& context) override
    {
        switch (request.kind) {
        case JobKind::Analysis: return runAnalysisJob(request, context);
        case JobKind::ReportExport: return runReportExportJob(request, context);
        case JobKind::Generation: return runGenerationJob(request, context, plan);
        case JobKind::Export: return runExportJob(request, context);
        case JobKind::Reference: return runReferenceJob(request, context);
        }
        // Reached only for a kind outside the five enumerators; the worker's failure handler
        // records the thrown text as a failed job.
        throw std::logic_error("unknown job kind");
    }

private:
    // Computed once per bodies object, so every generation it runs uses the same plan.
    GenerationPlan plan = defaultGenerationPlan();
};

}  // namespace

std::unique_ptr<JobBodies> makeJobBodies()
{
    return std::make_unique<Bodies>();
}

}  // namespace velmora
