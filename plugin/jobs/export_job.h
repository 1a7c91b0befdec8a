#pragma once

// The WAV export: the proposal being previewed is written as a 24-bit stereo
// WAV at the source's rate, exactly as rendered, to a file that is neither
// the mix nor the reference. The worker then shows status 5.

#include "jobs/job_worker.h"

namespace velmora {

inline constexpr const char* kExportStaleText = "Genera el WAV de nuevo antes de exportar.";
inline constexpr const char* kExportOverwriteText = "Elige otro nombre: no sobrescribas la mezcla ni la referencia.";

// True when `target` is the mix or, when one is set, the reference, by text or
// as the same file on disk (another spelling, a symbolic or a hard link).
bool namesSourceOrReference(const std::string& target, const std::string& sourcePath,
                            const std::string& referencePath);

// [worker thread] Writes the current result's rendered audio (gain 1) to
// request.exportPath. Throws kExportStaleText when there is no current master
// or it is stale, kExportOverwriteText when the target is the mix or the
// reference, and the writer's texts; nothing is left on disk after a throw.
JobResult runExportJob(const TakenRequest& request, JobContext& context);

}  // namespace velmora
