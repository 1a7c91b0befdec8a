#pragma once

// The processor of one plug-in instance without the kit: every member the
// host's audio thread, the host's main thread, the editor and the job worker
// share, the parameter and state operations, activation and the real-time
// path. VelmoraPlugin (velmora_plugin.h) is the kit-facing shell around one
// ProcessorCore; keeping the logic here lets the tests drive it directly.
//
// Threads: [audio] the host's audio thread (processAudio, and writeParameter
// as hosts call it); [main] the host's main thread (construction,
// destruction, prepareProcessing, readState, writeState); [UI] the editor;
// [worker] the job worker thread that the core owns.

#include "dsp/loudness_meter.h"
#include "dsp/master_chain.h"
#include "dsp/tonal_profile.h"
#include "jobs/job_bodies.h"
#include "jobs/job_worker.h"
#include "jobs/proposal_records.h"
#include "processor/parameter_tables.h"
#include "processor/preview_player.h"
#include "processor/seq_lock.h"
#include "processor/state_text.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// The three kit calls the processor makes, by role.
class ProcessorHost {
public:
    // [any thread] the host's current sample rate, Hz.
    virtual double hostSampleRate() const noexcept = 0;
    // [main, in activation] the latency in frames.
    virtual void reportLatency(std::uint32_t frames) noexcept = 0;
    // [audio] tell the host that parameter index now has value; wait-free.
    virtual void notifyHostParameter(std::uint32_t index, float value) noexcept = 0;

protected:
    ~ProcessorHost() = default;
};

// The live measurement for the report, published every 250 ms.
struct LiveSnapshot {
    float inputLufs = 0;            // inputMeter integrated loudness, LUFS
    float outputLufs = 0;           // outputMeter integrated loudness, LUFS
    float inputPeakDb = 0;          // inputMeter sample peak, dBFS
    float outputPeakDb = 0;         // outputMeter sample peak, dBFS
    float inputCrestDb = 0;         // inputMeter crest factor, dB
    float outputCrestDb = 0;        // outputMeter crest factor, dB
    float inputCorrelation = 0;     // inputMeter stereo correlation
    float outputCorrelation = 0;    // outputMeter stereo correlation
    float inputNearFullScale = 0;   // inputMeter samples at |x| >= 0.999
    float outputNearFullScale = 0;  // outputMeter samples at |x| >= 0.999
    float seconds = 0;              // inputMeter frame count / host rate
};

// Band shares of the tonal reference. `valid` is read before the shares and
// cleared by the "reference" state outside the sequence protocol.
struct ReferenceShares {
    SeqLock<BandShares> shares;     // written by the worker's reference job
    std::atomic<bool> valid{false}; // the shares belong to the current reference
};

class ProcessorCore {
public:
    // Starts the worker last, once every member holds its start value.
    // Throws the platform's thread error when the worker cannot be started.
    explicit ProcessorCore(ProcessorHost& host, std::unique_ptr<JobBodies> bodies = makeJobBodies());
    // [main] stops the worker (cancelling a running job) and frees the proposals.
    ~ProcessorCore();
    ProcessorCore(const ProcessorCore&) = delete;
    ProcessorCore& operator=(const ProcessorCore&) = delete;

    // Parameters ---------------------------------------------------------

    // [any thread] wait-free. Outputs are given clamped to their declared range.
    float readParameter(std::uint32_t index) const noexcept;
    // [audio or main] wait-free, no allocation.
    void writeParameter(std::uint32_t index, float value) noexcept;
    // [main or audio] wait-free.
    void selectProgram(std::uint32_t program) noexcept;

    // States -------------------------------------------------------------

    // [main or UI] "profile" takes no lock; "report" is buildReport(true);
    // every other key takes jobMutex for a short copy. Allocates the returned
    // text. The caller must not hold jobMutex.
    std::string readState(const char* key) const;
    // [main] "profile" and "seek" take no lock; every other key takes jobMutex
    // briefly and never waits for a job. A null value does nothing.
    void writeState(const char* key, const char* value);
    // [UI] readState("info").
    std::string infoText() const;
    // [any thread but one holding jobMutex] the job report (true) takes
    // jobMutex while it composes; the live report (false) takes no lock and
    // reads the live snapshot with at most three tries.
    std::string buildReport(bool jobReport) const;

    // [any thread] wait-free: play off, and the host told when it was on.
    void stopPreview() noexcept;

    // Activation and the real-time path -----------------------------------

    // [main, outside processAudio] prepares the chain at the host rate,
    // reports the latency and clears the real-time state.
    void prepareProcessing() noexcept;
    // [main, outside processAudio] stores a channel count (1 or 2; others are
    // limited to that range, since the live path reads input count - 1).
    void inputChannelsUpdated(std::uint32_t count) noexcept;
    // [audio] noexcept, allocation-free, lock-free.
    void processAudio(const float* const* inputs, float* const* outputs, std::uint32_t frames) noexcept;

    // For tests and the editor: read-only views of shared members.
    std::int32_t status() const noexcept { return jobStatus.load(); }
    std::uint32_t controlsGenerationValue() const noexcept { return controlsGeneration.load(); }
    bool isDirty() const noexcept { return dirty.load(); }
    std::uint64_t pendingHostNotifications() const noexcept { return hostNotifyMask.load(); }
    std::int32_t pendingProposalValue() const noexcept { return pendingProposal.load(); }
    float pendingSeekValue() const noexcept { return preview.pendingSeekValue(); }
    const ProposalResult* currentProposal() const noexcept { return currentResult.load(); }
    std::size_t retiredCount() const noexcept { return retiredSize.load(); }  // [any] wait-free
    const MasterChain& chain() const noexcept { return liveChain; }  // [audio, between calls]
    bool readLiveSnapshot(LiveSnapshot& out) const noexcept { return liveSnapshot.tryRead(out); }
    std::uint32_t liveSnapshotSequence() const noexcept { return liveSnapshot.sequence(); }
    bool readLiveProfile(TonalProfile& out) const noexcept { return liveProfile.tryRead(out); }
    // [worker-side test seam] publishes reference shares as the reference job will.
    void publishReferenceShares(const BandShares& shares) noexcept;
    // [audio-side test seam] announces that processAudio reads result r (or null).
    void setResultInUse(const ProposalResult* r) noexcept { preview.announce(r); }

private:
    // Worker (job_worker.cpp) --------------------------------------------
    void workerLoop() noexcept;                           // [worker] the thread body
    bool workerHasWork() const noexcept;                  // [worker] under jobMutex
    bool waitsForRestoredMix() const noexcept;            // [worker] under jobMutex
    void applyProposalSwitch();                           // [worker] under jobMutex
    std::optional<TakenRequest> takeRequest();            // [worker] under jobMutex
    enum class JobEnd { Completed, Discarded, Failed };
    JobEnd runTakenJob(const TakenRequest& request) noexcept;  // [worker] without jobMutex
    JobEnd publish(const TakenRequest& request, JobResult& result);  // [worker] takes jobMutex
    void collectRetiredBuffers();                         // [worker] without jobMutex
    void rearmCancelledReference(const TakenRequest& request);  // [worker] under jobMutex
    // [main, under jobMutex] "source" or "reference" changed what an analysis
    // or a generation reads. During a project restore the one running is
    // renewed (or, with no mix left, withdrawn) and the pending ones are
    // carried over to the new inputs; a removed mix withdraws pending ones.
    // renewAnalysis: an analysis that this change cancelled is renewed
    // anywhere (a new reference, which the analysis does not read).
    void carryRequestsOver(bool withdraw, bool renewAnalysis);
    // [main, under jobMutex] "info" showed that a project restore is under
    // way: the analysis and the generation that it asked for just before, and
    // that the worker took without a mix, are asked for again.
    void reviveRequestsForRestore();

    // Real-time steps (processor_core.cpp), all [audio], inside processAudio --
    void reportPendingParameters() noexcept;
    void runLearn(const float* const* inputs, std::uint32_t frames, double rate) noexcept;
    void copyControls() noexcept;
    void applyChannelProfile() noexcept;
    // The two chain meters are measured once per block and shared by both.
    void publishMeters(const LoudnessStats& input, const LoudnessStats& output) noexcept;
    void publishSnapshot(std::uint32_t frames, double rate, const LoudnessStats& input,
                         const LoudnessStats& output) noexcept;
    void storeOutput(std::uint32_t index, float value) noexcept;
    PreviewControls previewControls(double rate) const noexcept;
    void listenInMono(float* const* outputs, std::uint32_t frames) noexcept;
    // While the preview is heard the meters describe the proposal and the
    // final output (after mono listening) rather than the live path.
    void publishPreviewMeters(const PreviewRun& run, float* const* outputs, std::uint32_t frames) noexcept;
    // [any thread] wait-free; stale-making change: counter first, then dirty
    // (the installation of a generation relies on that order).
    void advanceControls() noexcept;

    ProcessorHost& host;
    std::unique_ptr<JobBodies> jobBodies;  // the seam the worker runs jobs through

    // Members, with the thread that owns each or how it crosses threads.
    std::atomic<std::uint64_t> hostNotifyMask{0};  // atomic; bit i: report parameter i at the next processAudio
    std::atomic<float> parameters[kParameterCount];  // atomic, each slot; indexed by ParameterIndex
    std::atomic<bool> stopRequested{false};        // atomic; the worker leaves its loop
    std::atomic<bool> cancelRequested{false};      // atomic; the running job shall stop
    std::atomic<bool> dirty{true};                 // atomic; proposals do not match source and controls
    std::thread workerThread;                      // owner: constructor and destructor
    mutable std::mutex jobMutex;                   // guards paths, request flags, snapshot, texts, proposals
    std::condition_variable jobSignal;             // the worker waits on it with 100 ms time-outs
    std::string sourcePath;                        // jobMutex; UTF-8 path of the mix
    std::string referencePath;                     // jobMutex; UTF-8 path of the reference, may be empty
    std::string statusText;                        // jobMutex; last field of the "info" text
    bool generateRequested = false;                // jobMutex
    bool analysisRequested = false;                // jobMutex
    bool reportExportRequested = false;            // jobMutex
    bool exportRequested = false;                  // jobMutex
    bool referencePending = false;                 // jobMutex
    std::string diagnosticText;                    // jobMutex; diagnosis of the last analysis or generation
    std::string reportExportPath;                  // jobMutex; UTF-8 target of the report export
    ProposalSet proposals;                         // jobMutex; owned results of the last generation
    std::atomic<std::int32_t> pendingProposal{-1}; // atomic; proposal switch, -1 none
    std::int32_t recommendedProposal = 1;          // jobMutex; index of the recommended proposal
    std::atomic<std::int32_t> generatingProposal{-1};  // atomic; proposal being generated, -1 otherwise
    SeqLock<LiveSnapshot> liveSnapshot;            // SeqLock; writer processAudio, reader the live report
    std::uint64_t snapshotFrames = 0;              // audio; frames since the last snapshot
    std::atomic<std::uint32_t> referenceGeneration{0};  // atomic; advanced by "reference"
    ReferenceShares referenceShares;               // SeqLock + atomic flag; writer the worker
    std::string exportPath;                        // jobMutex; UTF-8 target of the WAV export
    std::atomic<std::uint32_t> controlsGeneration{0};  // atomic; advanced by every stale-making change
    ControlSnapshot controlSnapshot{};             // jobMutex; parameters 0-24 at the last "generate"
    std::uint32_t controlSnapshotGeneration = 0;   // jobMutex; controlsGeneration read with that snapshot
    // A request carried over to a new mix or reference (jobMutex): asked for
    // before the inputs it will use were set, as a project reload restores
    // them; it is run once more if the controls restored after it make it stale.
    bool analysisCarriedOver = false;              // jobMutex; of the pending analysis
    bool generateCarriedOver = false;              // jobMutex; of the pending generation
    std::optional<JobKind> runningJob;             // jobMutex; kind of the job taken and not yet ended
    bool runningCarriedOver = false;               // jobMutex; that job's request was carried over
    bool runningSuperseded = false;                // jobMutex; that job was renewed or withdrawn: its end is silent
    bool runningWithoutMix = false;                // jobMutex; that job was taken with no mix loaded
    // The last analysis or generation taken without a mix failed, and none of
    // its kind was asked for since (jobMutex).
    bool analysisLackedMix = false;                // jobMutex
    bool generateLackedMix = false;                // jobMutex
    bool restoringProject = false;                 // jobMutex; a project restore is under way ("info" to "source")
    std::atomic<float> jobProgress{0.0f};          // atomic; percent of the running job or of the learn
    std::atomic<std::int32_t> jobStatus{0};        // atomic; JobStatus code
    std::atomic<const ProposalResult*> currentResult{nullptr};  // atomic, not owning; one of proposals or null
    std::vector<std::unique_ptr<ProposalResult>> retiredBuffers;  // worker; replaced results awaiting release
    std::atomic<std::size_t> retiredSize{0};       // atomic; retiredBuffers.size() as the worker last left it
    std::uint64_t installedSets = 0;               // jobMutex (worker); generations installed, numbers the sets
    MasterChain liveChain;                         // audio (and prepareProcessing)
    LoudnessMeter learnMeter;                      // audio; meter of the live learn
    bool learnActive = false;                      // audio; a live learn is under way
    std::uint64_t learnFrames = 0;                 // audio; frames fed to learnMeter since the learn began
    std::uint32_t inputChannelCount = 2;           // audio (set between calls); 1 or 2
    PreviewPlayer preview{currentResult};          // audio; its seek request and hand-over slot are atomic
    SeqLock<TonalProfile> liveProfile;             // SeqLock, two writers (learn, "profile"); the channel profile
};

}  // namespace velmora
