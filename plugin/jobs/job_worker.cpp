// The job worker: the one background thread of every processor. It waits for
// requests with a 100 ms deadline, applies proposal switches, takes one request
// per pass in serving order, runs its job outside the lock, publishes or drops
// the result, records failures, and frees replaced proposals once the audio
// thread no longer reads them.

#include "jobs/job_worker.h"

#include "jobs/diagnostic_report.h"
#include "processor/processor_core.h"

#include <chrono>
#include <new>
#include <stdexcept>

namespace velmora {

const char* const kUnexpectedFailureText = "Error inesperado en el trabajo. El original se conserva.";
const char* const kOutOfMemoryText = "Memoria insuficiente para este trabajo. El original se conserva.";

namespace {

constexpr auto kPassDeadline = std::chrono::milliseconds(100);

}  // namespace

// Hand-over of proposals between the worker and processAudio
// ----------------------------------------------------------
// Pointers: `proposals` owns the three results of the last published
// generation; `retiredBuffers` owns results that a newer generation replaced;
// `currentResult` (not owning) names the result to preview and export, always
// a member of `proposals` or null; `resultInUse` (not owning; the preview's
// slot, PreviewPlayer::resultInUse in processor/preview_player.h) is the
// result that processAudio reads, or null.
//
// Worker (the only thread that writes currentResult and frees results):
//  1. It makes a result current only by exchanging currentResult, and only
//     with a member of `proposals` (proposal switch; installation).
//  2. A result leaves `proposals` only in a published generation: under
//     jobMutex, the old slots are appended to retiredBuffers and, in the same
//     locked section, currentResult is exchanged for a member of the new set.
//     A retired result is therefore never current afterwards.
//  3. collectRetiredBuffers runs without the lock after that exchange, at
//     least once per pass. It walks retiredBuffers and frees an entry only
//     when it differs from resultInUse loaded at the moment the entry is
//     looked at; entries that stay are looked at again in the next pass (at
//     most about 100 ms later, even with no request).
//  4. A published ProposalResult is never changed.
//
// Audio thread (the preview, PreviewPlayer::process): r = load currentResult;
// exchange resultInUse with r; load currentResult again and start over if it
// is no longer r. From
// then until it exchanges resultInUse with null or with the next result, r
// stays alive: at the moment r was confirmed current it was not retired
// (rule 2), and any later retirement is followed by a collection that sees r
// in resultInUse (rule 3, sequentially consistent loads and exchanges).
// While r is heard it stays announced from one call to the next, so that a
// replaced r is faded out over its own samples before the audio thread takes
// the current result; a silent r is let go at the end of the call.
//
// Once it has let go, the audio thread keeps only the identity of the result
// it played (its lastResult with that one's setNumber), never a reference: that
// result may be freed as soon as resultInUse no longer names it, and a result
// of a later set may be allocated at the same address. The installation numbers
// every record of a set before the set becomes current, so a new set is told
// from the old one by its number even when an address repeats.
//
// The destructor frees `proposals` and what is left in retiredBuffers after
// the worker has been joined; no processAudio call runs then.

void ProcessorCore::collectRetiredBuffers()
{
    std::size_t i = 0;
    while (i < retiredBuffers.size()) {
        if (retiredBuffers[i].get() == preview.resultInUse()) {
            ++i;
        } else {
            retiredBuffers.erase(retiredBuffers.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    retiredSize.store(retiredBuffers.size());
}

bool ProcessorCore::workerHasWork() const noexcept
{
    const bool mixRequests = (analysisRequested || generateRequested) && !waitsForRestoredMix();
    return stopRequested.load() || mixRequests || reportExportRequested || exportRequested || referencePending ||
           pendingProposal.load() >= 0;
}

// [worker thread] under jobMutex. Inside a project restore an analysis or a
// generation waits for the mix that the restore brings back ("source" comes
// after the requests); anywhere else one without a mix is taken, and its job
// fails at once with the reader's text.
bool ProcessorCore::waitsForRestoredMix() const noexcept
{
    return restoringProject && sourcePath.empty();
}

// [worker thread] the body of the worker; returns when stopRequested is seen.
// Holds jobMutex only to wait, switch, take a request and publish.
void ProcessorCore::workerLoop() noexcept
{
    while (!stopRequested.load()) {
        std::optional<TakenRequest> taken;
        {
            std::unique_lock<std::mutex> lock(jobMutex);
            const auto deadline = std::chrono::steady_clock::now() + kPassDeadline;
            jobSignal.wait_until(lock, deadline, [this] { return workerHasWork(); });
            if (stopRequested.load()) return;
            try {
                applyProposalSwitch();
                taken = takeRequest();
            } catch (...) {
                // Only copying a path can fail here (memory); the request is
                // lost, say so.
                try {
                    statusText = kOutOfMemoryText;
                } catch (...) {
                }
                jobStatus.exchange(static_cast<std::int32_t>(JobStatus::Failed));
                taken.reset();
            }
        }
        try {
            collectRetiredBuffers();
        } catch (...) {
        }
        if (!taken) continue;
        const JobEnd end = runTakenJob(*taken);
        if (end != JobEnd::Discarded) {
            try {
                collectRetiredBuffers();
            } catch (...) {
            }
        }
    }
}

// [worker thread] under jobMutex.
void ProcessorCore::applyProposalSwitch()
{
    const std::int32_t k = pendingProposal.exchange(-1);
    if (k < 0 || k > 2) return;
    ProposalResult* target = proposals.slot[k].get();
    if (target == nullptr || dirty.load()) return;
    currentResult.exchange(target);
    stopPreview();
    const std::int32_t recommended = (recommendedProposal >= 0 && recommendedProposal <= 2) ? recommendedProposal : 1;
    statusText = std::string("Tres propuestas listas. Recomendada: ") + proposalNames[recommended] +
                 ". Compara al mismo volumen.";
}

// [worker thread] under jobMutex. Takes the first request in serving order.
std::optional<TakenRequest> ProcessorCore::takeRequest()
{
    TakenRequest request;
    bool carriedOver = false;
    const bool mayTakeMixJobs = !waitsForRestoredMix();
    if (analysisRequested && mayTakeMixJobs) {
        request.kind = JobKind::Analysis;
        request.sourcePath = sourcePath;
        // The counter before the controls, so a change that slips in between
        // counts as a later change.
        request.generation = controlsGeneration.load();
        for (std::uint32_t i = 0; i < kInputParameterCount; ++i) request.controls[i] = parameters[i].load();
        analysisRequested = false;
        analysisLackedMix = false;
        carriedOver = analysisCarriedOver;
        analysisCarriedOver = false;
    } else if (reportExportRequested) {
        request.kind = JobKind::ReportExport;
        request.reportExportPath = reportExportPath;
        request.sourcePath = sourcePath;
        request.referencePath = referencePath;
        reportExportRequested = false;
    } else if (generateRequested && mayTakeMixJobs) {
        request.kind = JobKind::Generation;
        request.sourcePath = sourcePath;
        request.referencePath = referencePath;
        const std::uint32_t now = controlsGeneration.load();
        if (now == controlSnapshotGeneration) {
            request.controls = controlSnapshot;
            request.generation = controlSnapshotGeneration;
        } else {
            // The snapshot went stale before the job began (a knob moved, or a
            // reload restored "source" and the parameters after "generate"):
            // built from it, the master would be thrown away at the end. Build
            // it from the live controls instead, the counter read before them,
            // so that a change from here on still makes the result stale.
            request.generation = now;
            for (std::uint32_t i = 0; i < kInputParameterCount; ++i) request.controls[i] = parameters[i].load();
        }
        generateRequested = false;
        generateLackedMix = false;
        carriedOver = generateCarriedOver;
        generateCarriedOver = false;
    } else if (exportRequested) {
        request.kind = JobKind::Export;
        request.exportPath = exportPath;
        request.sourcePath = sourcePath;
        request.referencePath = referencePath;
        exportRequested = false;
    } else if (referencePending) {
        request.kind = JobKind::Reference;
        request.referencePath = referencePath;
        request.generation = referenceGeneration.load();
        referencePending = false;
    } else {
        return std::nullopt;
    }
    JobContext context{cancelRequested, stopRequested, jobProgress, generatingProposal};
    jobBodies->taking(request, context);
    // Every taken request starts with a clear cancel flag: a flag left from an
    // earlier request must not turn this job's plain failure into status 9.
    cancelRequested.exchange(false);
    // The destructor sets stop, then cancel, without the lock. If its cancel
    // came after the stop test of this pass, the exchange above just cleared
    // it and the job would run to its end while the destructor waits; its
    // stop is visible by now, so the request is dropped instead.
    if (stopRequested.load()) return std::nullopt;
    runningJob = request.kind;
    runningCarriedOver = carriedOver;
    runningSuperseded = false;
    runningWithoutMix = request.sourcePath.empty();
    if (request.kind == JobKind::Analysis || request.kind == JobKind::Generation) {
        generatingProposal.exchange(-1);
        jobStatus.exchange(static_cast<std::int32_t>(JobStatus::Working));
    }
    return request;
}

// [worker thread] without jobMutex; the failure handler of every job.
ProcessorCore::JobEnd ProcessorCore::runTakenJob(const TakenRequest& request) noexcept
{
    const char* fixedText = nullptr;
    std::string failureText;
    try {
        JobContext context{cancelRequested,
                           stopRequested,
                           jobProgress,
                           generatingProposal,
                           [this](const std::string& text) {
                               std::lock_guard<std::mutex> lock(jobMutex);
                               statusText = text;
                           },
                           &currentResult,
                           &dirty,
                           [this] { return buildReport(true); }};
        JobResult result = jobBodies->run(request, context);
        return publish(request, result);
    } catch (const std::bad_alloc&) {
        fixedText = kOutOfMemoryText;
    } catch (const std::exception& error) {
        try {
            failureText = error.what();
        } catch (...) {
            fixedText = kOutOfMemoryText;
        }
    } catch (...) {
        fixedText = kUnexpectedFailureText;
    }
    // The job's storage is released by now (it unwound); record the failure.
    std::lock_guard<std::mutex> lock(jobMutex);
    const bool superseded = runningJob && runningSuperseded;
    runningJob.reset();
    // Renewed or withdrawn by a new mix or reference: its cancel is no news,
    // and the status and text already say what holds now.
    if (superseded) return JobEnd::Failed;
    // Remembered in case a project restore turns out to have asked for it
    // (see reviveRequestsForRestore).
    if (request.sourcePath.empty() && request.kind == JobKind::Analysis) analysisLackedMix = true;
    if (request.sourcePath.empty() && request.kind == JobKind::Generation) generateLackedMix = true;
    try {
        if (fixedText != nullptr)
            statusText = fixedText;
        else
            statusText.swap(failureText);
    } catch (...) {
    }
    jobStatus.exchange(static_cast<std::int32_t>(cancelRequested.load() ? JobStatus::Cancelled : JobStatus::Failed));
    rearmCancelledReference(request);
    return JobEnd::Failed;
}

// [worker thread] under jobMutex. A reference measurement that "source",
// "analysis" or "generate" cancelled is asked for again, unless a newer
// "reference" replaced it (that one advanced the counter and is pending
// itself): otherwise the live path would lose its reference for good while
// the path stays set.
void ProcessorCore::rearmCancelledReference(const TakenRequest& request)
{
    if (request.kind != JobKind::Reference || !cancelRequested.load() || stopRequested.load()) return;
    if (referenceGeneration.load() != request.generation || referencePath.empty()) return;
    referencePending = true;
}

// [worker thread] takes jobMutex; the discard test and the publication of
// each kind form one locked section.
ProcessorCore::JobEnd ProcessorCore::publish(const TakenRequest& request, JobResult& result)
{
    if (request.kind == JobKind::Generation) retiredBuffers.reserve(retiredBuffers.size() + 3);
    std::lock_guard<std::mutex> lock(jobMutex);
    const bool carriedOver = runningJob && runningCarriedOver;
    const bool superseded = runningJob && runningSuperseded;
    runningJob.reset();
    // Renewed or withdrawn meanwhile: what it built is of no use, and the
    // status and text already say what holds now.
    if (superseded) return JobEnd::Discarded;
    switch (request.kind) {
    case JobKind::Analysis: {
        if (cancelRequested.load()) return JobEnd::Discarded;
        // Of the controls a diagnosis reads only the genre, so a knob turned
        // while the mix was analysed leaves it true; a genre that moved has
        // it written again for the genre the user now has.
        const int genre = static_cast<int>(parameters[kGenre].load());
        if (genre != static_cast<int>(request.controls[kGenre]))
            result.diagnosticText = buildDiagnosticReport(result.sourceAnalysis, genre);
        diagnosticText = std::move(result.diagnosticText);
        jobProgress.exchange(100.0f);
        jobStatus.exchange(static_cast<std::int32_t>(JobStatus::Ready));
        statusText = "Diagnostico listo. Revisa los avisos y genera tres propuestas.";
        return JobEnd::Completed;
    }

    case JobKind::ReportExport:
        statusText = "Informe guardado.";
        return JobEnd::Completed;

    case JobKind::Generation: {
        const bool complete = result.proposals.slot[0] && result.proposals.slot[1] && result.proposals.slot[2];
        if (cancelRequested.load() || stopRequested.load() || !complete) return JobEnd::Discarded;
        // A generation carried over to a reloaded mix that only the controls
        // restored after it made stale (no newer generation waits, and its
        // status still stands) is run once more on the live controls: those
        // are the project's own. Any other generation whose controls moved
        // while it ran is installed all the same and marked stale below, as
        // if the knob had moved a moment after it finished; dropping it would
        // leave "working" with no job behind it.
        if (controlsGeneration.load() != request.generation && carriedOver && !generateRequested &&
            jobStatus.load() == static_cast<std::int32_t>(JobStatus::Working)) {
            generateRequested = true;
            return JobEnd::Discarded;
        }
        ++installedSets;  // numbered before they can be seen: the preview's identity of the set
        for (int i = 0; i < 3; ++i) result.proposals.slot[i]->setNumber = installedSets;
        for (int i = 0; i < 3; ++i)
            if (proposals.slot[i]) retiredBuffers.push_back(std::move(proposals.slot[i]));
        retiredSize.store(retiredBuffers.size());
        proposals = std::move(result.proposals);
        const float style = parameters[kStyle].load();
        const int k = std::min(std::max(static_cast<int>(style), 0), 2);
        currentResult.exchange(proposals.slot[k].get());
        recommendedProposal = (result.recommendedProposal >= 0 && result.recommendedProposal <= 2)
                                  ? result.recommendedProposal
                                  : 1;
        diagnosticText = std::move(result.diagnosticText);
        dirty.exchange(false);
        // Controls that moved while the job ran, or that move now: writeParameter
        // takes no lock and advances the counter first and sets dirty second,
        // so its dirty may land before the clear. Looking at the counter after
        // the clear catches every such change; the master it missed is stale.
        if (controlsGeneration.load() != request.generation) dirty.store(true);
        double seconds = 0.0;
        if (const ProposalResult* first = proposals.slot[0].get(); first && first->renderedAudio.sampleRate > 0)
            seconds = static_cast<double>(first->renderedAudio.frameCount()) /
                      static_cast<double>(first->renderedAudio.sampleRate);
        parameters[kDuration].exchange(static_cast<float>(seconds));
        stopPreview();
        jobStatus.exchange(static_cast<std::int32_t>(JobStatus::ProposalsReady));
        statusText = std::string("Tres propuestas listas. Recomendada: ") + proposalNames[recommendedProposal] +
                     ". Escucha al mismo volumen.";
        return JobEnd::Completed;
    }

    case JobKind::Export:
        jobStatus.exchange(static_cast<std::int32_t>(JobStatus::Exported));
        statusText = "WAV estereo PCM 24 bits exportado. Mismo sample rate de la fuente.";
        return JobEnd::Completed;

    case JobKind::Reference:
        if (cancelRequested.load() || referenceGeneration.load() != request.generation) {
            rearmCancelledReference(request);
            return JobEnd::Discarded;
        }
        referenceShares.shares.write(result.referenceShares);
        referenceShares.valid.store(true);
        jobStatus.exchange(static_cast<std::int32_t>(JobStatus::Ready));
        statusText = "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz.";
        return JobEnd::Completed;
    }
    return JobEnd::Discarded;
}

}  // namespace velmora
