#include "jobs/report_export_job.h"

#include "jobs/export_job.h"
#include "jobs/file_system.h"
#include "processor/report_text.h"

#include <cstdio>
#include <stdexcept>

namespace velmora {

std::string reportTemporaryPath(const std::string& target)
{
    return target + ".tmp";
}

JobResult runReportExportJob(const TakenRequest& request, JobContext& context)
{
    const std::string& target = request.reportExportPath;
    const std::string temporary = reportTemporaryPath(target);
    // No name: nothing may be written (".tmp" would land in the process's
    // current folder). The processor does not pass such a request on.
    if (target.empty()) throw std::runtime_error(kReportWriteFailedText);
    // The temporary file must not be the mix or the reference either (it
    // would be refused as a name already taken; this text says why).
    if (namesSourceOrReference(target, request.sourcePath, request.referencePath) ||
        namesSourceOrReference(temporary, request.sourcePath, request.referencePath))
        throw std::runtime_error(kReportOverwriteText);

    const std::string report = context.buildJobReport ? context.buildJobReport() : std::string();
    if (report.empty() || report == kJobReportInvitationText) throw std::runtime_error(kReportNothingText);

    // Created new: a file already of that name (a report left from a failed
    // rename, or anything else) is neither truncated nor written through.
    std::FILE* file = createNewFileUtf8(temporary);
    if (file == nullptr) throw std::runtime_error(kReportWriteFailedText);
    bool written = std::fwrite(report.data(), 1, report.size(), file) == report.size();
    // A full disk often shows only at the flush, the sync or the close: the
    // report counts as written only when all three succeed.
    if (written) written = flushToDisk(file);
    if (std::fclose(file) != 0) written = false;
    if (!written) throw std::runtime_error(kReportWriteFailedText);

    if (!renameWithoutReplacing(temporary, target)) throw std::runtime_error(kReportRenameFailedText);
    return JobResult{};
}

}  // namespace velmora
