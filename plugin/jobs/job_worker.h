#pragma once

// The job worker's vocabulary: status codes, the kinds of request in serving
// order, the record of a taken request, and the seam through which the worker
// runs a job's body. The loop itself is a member of the processor
// (ProcessorCore::workerLoop, in job_worker.cpp) because it works on the
// processor's request and outcome members.

#include "jobs/proposal_records.h"
#include "processor/parameter_tables.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

// Exported as output parameter 33 and as the first field of the "info" text.
// Codes 7, 8 and 10 are never set.
enum class JobStatus : std::int32_t {
    Idle = 0,
    Ready = 1,
    Working = 2,
    ProposalsReady = 3,
    Exporting = 4,
    Exported = 5,
    Failed = 6,
    Cancelled = 9,
};

// In the order in which the worker serves them.
enum class JobKind : std::int32_t { Analysis, ReportExport, Generation, Export, Reference };

// The four band shares of the tonal reference.
struct BandShares {
    float bandShare[4] = {};  // share of each band in the sum of the four
};

// The worker's copy of the one request it took in a pass. The job reads only
// this record, never the members it was copied from.
struct TakenRequest {
    JobKind kind = JobKind::Analysis;
    std::string sourcePath;        // analysis, report export, generation, export
    std::string referencePath;     // report export, generation, export, reference; may be empty
    std::string reportExportPath;  // report export
    std::string exportPath;        // export
    ControlSnapshot controls{};    // analysis: live inputs 0-24; generation: the snapshot of "generate",
                                   // or the live inputs when that snapshot was stale at the taking
    std::uint32_t generation = 0;  // controlsGeneration (analysis, generation) or referenceGeneration (reference)
    // An analysis or a generation may be taken without a mix (the path is then
    // empty): its job fails at once with the reader's text.
};

// What a job that completed hands to the worker for publication. Each kind
// fills only its own fields.
struct JobResult {
    std::string diagnosticText;          // analysis, generation: the diagnosis
    SourceAnalysis sourceAnalysis;       // analysis: what the diagnosis was written from, so that the worker can
                                         // write it again for a genre that moved while the job ran
    ProposalSet proposals;               // generation: the new set, every record complete (playbackGain included)
    std::int32_t recommendedProposal = 1;  // generation: index of the recommended proposal
    BandShares referenceShares;          // reference: the measured shares
};

// What a running job may look at and move.
struct JobContext {
    const std::atomic<bool>& cancelRequested;  // long operations test it and fail with their cancel text
    const std::atomic<bool>& stopRequested;    // the processor is being destroyed
    std::atomic<float>& progress;              // percent, jobProgress
    std::atomic<std::int32_t>& generatingProposal;  // generation: index of the proposal being built, else -1
    // Replaces the status text under jobMutex (the worker supplies it; may be
    // empty in tests, then nothing is shown).
    std::function<void(const std::string&)> showStatusText = {};
    // The WAV export reads the proposal to export and the master's stale mark.
    // The result needs no lock while the file is written: only the worker
    // makes another result current or frees one, and it is busy with this job.
    // Null when the worker has none to give (tests).
    const std::atomic<const ProposalResult*>* currentResult = nullptr;
    const std::atomic<bool>* dirty = nullptr;
    // The report export's text: the job report as the processor composes it.
    // It takes jobMutex itself, so the job calls it without holding the lock.
    std::function<std::string()> buildJobReport = {};
};

// The job bodies. The worker calls run for every taken request, on the worker
// thread, without jobMutex, inside its failure handler: a body returns its
// result (the worker then applies the publication rules of the kind) or
// throws, which the worker records as status 6, or 9 when a cancel was
// requested. Tests inject bodies of their own here.
class JobBodies {
public:
    virtual ~JobBodies() = default;
    // [worker thread] may block, may throw.
    virtual JobResult run(const TakenRequest& request, JobContext& context) = 0;
    // [worker thread, under jobMutex] called once a request has been copied,
    // right before the cancel flag is cleared for it; does nothing here. Tests
    // use it to make another thread act at that moment.
    virtual void taking(const TakenRequest& /*request*/, const JobContext& /*context*/) {}
};

// The failure text of a job that threw something that is not a std::exception.
extern const char* const kUnexpectedFailureText;
// The failure text of a job that ran out of memory.
extern const char* const kOutOfMemoryText;

}  // namespace velmora
