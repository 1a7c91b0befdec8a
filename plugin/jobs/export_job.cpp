#include "jobs/export_job.h"

#include "jobs/wav_writer.h"

#include <stdexcept>

namespace velmora {

bool namesSourceOrReference(const std::string& target, const std::string& sourcePath,
                            const std::string& referencePath)
{
    if (isSameFile(target, sourcePath)) return true;
    return !referencePath.empty() && isSameFile(target, referencePath);
}

JobResult runExportJob(const TakenRequest& request, JobContext& context)
{
    const ProposalResult* result = context.currentResult != nullptr ? context.currentResult->load() : nullptr;
    const bool stale = context.dirty == nullptr || context.dirty->load();
    if (result == nullptr || stale) throw std::runtime_error(kExportStaleText);

    const std::string& target = request.exportPath;
    // No name, no file: the writer would otherwise try a temporary file in the
    // process's current folder before it finds it has nowhere to move it.
    if (target.empty()) throw std::runtime_error(wav_writer_messages::kCannotCreate);
    if (namesSourceOrReference(target, request.sourcePath, request.referencePath))
        throw std::runtime_error(kExportOverwriteText);

    // The master exactly as rendered: the playback and match gains belong to
    // the preview only.
    writeWav24(target, result->renderedAudio, 1.0f);
    return JobResult{};
}

}  // namespace velmora
