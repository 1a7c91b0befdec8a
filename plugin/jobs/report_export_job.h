#pragma once

// The report export: the job report (the diagnosis, or the verification of
// the master being previewed) saved as a text file. It never truncates the
// mix or the reference, not even through its temporary file, and never
// replaces an existing file.

#include "jobs/job_worker.h"

namespace velmora {

inline constexpr const char* kReportOverwriteText = "El informe no puede sobrescribir la mezcla o referencia.";
inline constexpr const char* kReportNothingText = "Analiza o genera antes de guardar un informe.";
inline constexpr const char* kReportWriteFailedText = "No se pudo escribir el informe.";
inline constexpr const char* kReportRenameFailedText = "No se pudo guardar el informe.";

// The file the report is written to before it takes the target's name.
std::string reportTemporaryPath(const std::string& target);

// [worker thread] Writes context.buildJobReport() to request.reportExportPath
// + ".tmp", puts it on the disk and renames it to the target, which must not
// exist. Throws kReportOverwriteText when the target or its temporary file is
// the mix or the reference, kReportNothingText when the report is only the
// invitation to start (no file is created), kReportWriteFailedText when the
// temporary file cannot be created (a file of its name already there is left
// as it was), written, flushed or closed, and
// kReportRenameFailedText when the rename fails; in the last two cases a
// temporary file that was created stays, with what reached it.
JobResult runReportExportJob(const TakenRequest& request, JobContext& context);

}  // namespace velmora
