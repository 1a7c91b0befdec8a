#include "jobs/job_bodies.h"

#include "jobs/generation_job.h"

namespace velmora {

namespace {

class Bodies final : public JobBodies {
public:
    JobResult run(const TakenRequest& request, JobContext& context) override
    {
        if (request.kind == JobKind::Generation) return runGenerationJob(request, context, plan);
        return unbuilt->run(request, context);
    }

private:
    GenerationPlan plan = defaultGenerationPlan();
    std::unique_ptr<JobBodies> unbuilt = makeUnbuiltJobBodies();
};

}  // namespace

std::unique_ptr<JobBodies> makeJobBodies()
{
    return std::make_unique<Bodies>();
}

}  // namespace velmora
