#include "processor/processor_core.h"

#include "dsp/denormal_guard.h"
#include "processor/report_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

constexpr double kLearnSeconds = 20.0;     // length of the live learn
constexpr double kSnapshotSeconds = 0.25;  // cadence of the live snapshot
constexpr float kLevelFloor = 3.16228e-5f; // -90 dB

const char* const kSourceReadyText =
    "Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.";

// The channel profile as it reads after construction: not valid, -90 LUFS and
// 0 everywhere else (unlike a default TonalProfile).
TonalProfile initialLiveProfile() noexcept
{
    TonalProfile profile;
    profile.targetLufs = 0.0f;
    profile.integratedLufs = -90.0f;
    profile.crestDb = 0.0f;
    profile.stereoCorrelation = 0.0f;
    profile.valid = false;
    return profile;
}

float levelDb(float magnitude) noexcept
{
    return 20.0f * std::log10(std::max(magnitude, kLevelFloor));
}

// Rounds halves away from zero.
float roundHalfAway(float v) noexcept
{
    return std::round(v);
}

bool equalKey(const char* key, const char* text) noexcept
{
    return std::strcmp(key, text) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

ProcessorCore::ProcessorCore(ProcessorHost& hostCalls, std::unique_ptr<JobBodies> bodies)
    : host(hostCalls), jobBodies(bodies ? std::move(bodies) : makeJobBodies()),
      liveProfile(initialLiveProfile())
{
    for (std::uint32_t i = 0; i < kParameterCount; ++i) parameters[i].store(parameterTable[i].defaultValue);
    // Last: the worker reads the members as soon as it runs.
    workerThread = std::thread([this] { workerLoop(); });
}

ProcessorCore::~ProcessorCore()
{
    stopRequested.exchange(true);
    cancelRequested.exchange(true);
    // Passing through the mutex orders the flags before a worker that is just
    // testing its wake-up condition, so the notification cannot be missed and
    // the worker ends at once rather than at its next time-out.
    { std::lock_guard<std::mutex> passage(jobMutex); }
    jobSignal.notify_all();
    if (workerThread.joinable()) workerThread.join();
    proposals.clear();
    retiredBuffers.clear();
}

// ---------------------------------------------------------------------------
// Parameters

float ProcessorCore::readParameter(std::uint32_t index) const noexcept
{
    if (index >= kParameterCount) return 0.0f;
    float value = 0.0f;
    if (index == kDirty) {
        value = dirty.load() ? 1.0f : 0.0f;
    } else if (index == kStatus) {
        value = static_cast<float>(jobStatus.load());
    } else if (index == kProgress) {
        const float progress = jobProgress.load();
        const std::int32_t g = generatingProposal.load();
        if (jobStatus.load() == static_cast<std::int32_t>(JobStatus::Working) && g >= 0)
            value = (progress * 0.01f + static_cast<float>(g)) * 100.0f / 3.0f;
        else
            value = progress;
    } else {
        value = parameters[index].load();
    }
    if (index < kInputParameterCount) return value;
    // Hosts are promised the declared range of every output.
    const ParameterSpec& row = parameterTable[index];
    if (!std::isfinite(value)) return std::isnan(value) ? row.defaultValue : (value > 0 ? row.maximum : row.minimum);
    return std::min(std::max(value, row.minimum), row.maximum);
}

void ProcessorCore::writeParameter(std::uint32_t index, float value) noexcept
{
    if (index >= kInputParameterCount) return;
    if (!std::isfinite(value)) return;
    const ParameterSpec& row = parameterTable[index];
    value = std::max(std::min(value, row.maximum), row.minimum);
    if (isDiscreteParameter(index)) value = roundHalfAway(value);
    const float previous = parameters[index].exchange(value);
    if (value == previous) return;
    if (index == kStyle) {
        pendingProposal.store(static_cast<std::int32_t>(value));
    } else {
        if (!isStaleParameter(index)) return;
        advanceControls();
    }
    stopPreview();
}

void ProcessorCore::selectProgram(std::uint32_t program) noexcept
{
    if (program < kProgramCount) writeParameter(kStyle, static_cast<float>(program));
}

void ProcessorCore::stopPreview() noexcept
{
    const float previous = parameters[kPlay].exchange(0.0f);
    if (previous != 0.0f) hostNotifyMask.fetch_or(std::uint64_t{1} << kPlay);
}

void ProcessorCore::advanceControls() noexcept
{
    controlsGeneration.fetch_add(1);
    dirty.store(true);
}

// ---------------------------------------------------------------------------
// States

std::string ProcessorCore::readState(const char* key) const
{
    if (key == nullptr) return std::string();
    if (equalKey(key, "profile")) {
        const std::uint32_t before = liveProfile.sequence();
        if (before & 1u) return formatProfileText(TonalProfile{});  // the busy text
        TonalProfile copy = liveProfile.readUnchecked();
        const std::uint32_t after = liveProfile.sequence();
        copy.valid = copy.valid && before == after;
        return formatProfileText(copy);
    }
    if (equalKey(key, "report")) return buildReport(true);

    std::lock_guard<std::mutex> lock(jobMutex);
    if (equalKey(key, "info")) {
        InfoFields fields;
        fields.status = jobStatus.load();
        fields.progress = jobProgress.load();
        fields.position = parameters[kPosition].load();
        fields.duration = parameters[kDuration].load();
        fields.dirty = dirty.load();
        fields.play = parameters[kPlay].load();
        fields.profileValid = liveProfile.readUnchecked().valid;
        fields.recommended = recommendedProposal;
        fields.mastersReady = currentResult.load() != nullptr && !dirty.load();
        return formatInfoText(fields, statusText);
    }
    if (equalKey(key, "source")) return sourcePath;
    if (equalKey(key, "reference")) return referencePath;
    return std::string();
}

void ProcessorCore::writeState(const char* key, const char* value)
{
    if (key == nullptr || value == nullptr) return;

    if (equalKey(key, "profile")) {
        TonalProfile parsed;
        if (parseProfileText(value, parsed)) liveProfile.tryWrite(parsed);  // a busy block drops it
        return;
    }
    if (equalKey(key, "seek")) {
        float x = 0.0f;
        if (!parseLeadingNumber(value, x) || !std::isfinite(x)) return;
        preview.requestSeek(std::min(std::max(x, 0.0f), 1.0f));
        return;
    }

    std::lock_guard<std::mutex> lock(jobMutex);
    if (equalKey(key, "source") || equalKey(key, "reference")) {
        const bool isReference = equalKey(key, "reference");
        // An analysis that nothing has cancelled yet: a new reference cancels
        // it below, though it does not read the reference.
        const bool analysisLive =
            runningJob == JobKind::Analysis && !runningSuperseded && !cancelRequested.load();
        cancelRequested.store(true);
        advanceControls();
        stopPreview();
        if (isReference) {
            referencePath = value;
            referenceGeneration.fetch_add(1);
            referenceShares.valid.store(false);
            referencePending = value[0] != '\0';
            jobSignal.notify_one();
        } else {
            sourcePath = value;
            diagnosticText.clear();
        }
        carryRequestsOver(!isReference && value[0] == '\0', isReference && analysisLive);
        if (!isReference) restoringProject = false;  // "source" is the last state a restore writes
        if (!isReference && value[0] == '\0') {
            // No mix is loaded (a project saved without one gives the key back
            // empty): nothing is ready, so the status and its text are those
            // of a new instance.
            jobStatus.store(static_cast<std::int32_t>(JobStatus::Idle));
            statusText.clear();
        } else {
            jobStatus.store(static_cast<std::int32_t>(JobStatus::Ready));
            statusText = kSourceReadyText;
        }
    } else if (equalKey(key, "analysis")) {
        cancelRequested.store(true);
        analysisRequested = true;
        analysisCarriedOver = false;
        analysisLackedMix = false;
        jobStatus.store(static_cast<std::int32_t>(JobStatus::Working));
        jobProgress.store(0.0f);
        stopPreview();
        jobSignal.notify_one();
    } else if (equalKey(key, "report_export")) {
        // A reload gives this key back with the empty text: that is no request.
        if (value[0] == '\0') return;
        reportExportPath = value;
        reportExportRequested = true;
        jobSignal.notify_one();
    } else if (equalKey(key, "generate")) {
        cancelRequested.store(true);
        advanceControls();
        // The counter is read before the controls: a knob that moves while they
        // are copied then counts as a later change, and the master built from
        // this snapshot is discarded rather than published as fresh.
        controlSnapshotGeneration = controlsGeneration.load();
        for (std::uint32_t i = 0; i < kInputParameterCount; ++i) controlSnapshot[i] = parameters[i].load();
        generateRequested = true;
        generateCarriedOver = false;
        generateLackedMix = false;
        dirty.store(true);
        stopPreview();
        jobStatus.store(static_cast<std::int32_t>(JobStatus::Working));
        statusText.clear();
        jobProgress.store(0.0f);
        jobSignal.notify_one();
    } else if (equalKey(key, "export")) {
        // A reload gives this key back with the empty text: that is no request.
        if (value[0] == '\0') return;
        exportPath = value;
        exportRequested = true;
        jobStatus.store(static_cast<std::int32_t>(JobStatus::Exporting));
        jobSignal.notify_one();
    } else if (equalKey(key, "info")) {
        // Only a project restore writes "info" (the editor never sends it, and
        // a host writes states only by restoring them all, in key order): it
        // marks the restore, which goes on with "reference" and "source" and
        // ends with the parameters.
        restoringProject = true;
        reviveRequestsForRestore();
    }
    // "report" and unknown keys: nothing.
}

// A project reload restores "analysis" and "generate" before "reference" and
// "source", and the parameters after all of them, while the worker runs
// freely. Whatever it took in between read inputs that the rest of the reload
// replaces, and the cancel of "source" and "reference" would lose the request:
// so during a restore the job in progress is asked for again, on the new
// inputs, and ends without a status of its own, and the pending ones are
// marked as carried over. Outside a restore a new mix or reference just
// cancels the running job, except that an analysis, which reads no
// reference, is asked for again after a new reference (its diagnosis would
// be lost without a word). With the mix removed ("source" empty) no analysis
// or generation is left to run.
void ProcessorCore::carryRequestsOver(bool withdraw, bool renewAnalysis)
{
    const bool renewRunning = (restoringProject && runningJob == JobKind::Generation) ||
                              ((restoringProject || renewAnalysis) && runningJob == JobKind::Analysis);
    if (renewRunning) {
        runningSuperseded = true;
        if (!withdraw) (runningJob == JobKind::Analysis ? analysisRequested : generateRequested) = true;
    }
    if (withdraw) {
        analysisRequested = false;
        generateRequested = false;
    }
    analysisCarriedOver = restoringProject && analysisRequested;
    generateCarriedOver = restoringProject && generateRequested;
}

// A restore writes "analysis", "export" and "generate" before "info", so
// until "info" it cannot be told from a user's request, and the worker may
// take those requests without a mix and fail them, as it must outside a
// restore. Here they turn out to be the restore's own: the one that failed
// is asked for again, the one still failing ends without a word and is asked
// for again too; both then wait for the restored mix.
void ProcessorCore::reviveRequestsForRestore()
{
    const auto revive = [this](JobKind kind, bool& requested, bool& lackedMix) {
        if (lackedMix) requested = true;
        lackedMix = false;
        if (runningJob == kind && runningWithoutMix && !runningSuperseded) {
            runningSuperseded = true;
            requested = true;
        }
    };
    revive(JobKind::Analysis, analysisRequested, analysisLackedMix);
    revive(JobKind::Generation, generateRequested, generateLackedMix);
}

std::string ProcessorCore::infoText() const
{
    return readState("info");
}

std::string ProcessorCore::buildReport(bool jobReport) const
{
    if (jobReport) {
        // Held until the text is complete: the worker replaces the proposals
        // and moves currentResult under this mutex, so the result read here
        // is never a retired one.
        std::lock_guard<std::mutex> lock(jobMutex);
        return buildJobReportText(currentResult.load(), dirty.load(), parameters[kStyle].load(),
                                  recommendedProposal, diagnosticText);
    }
    LiveSnapshot snapshot;
    const bool read =
        readLiveSnapshotWithRetries([this](LiveSnapshot& out) { return liveSnapshot.tryRead(out); }, snapshot);
    if (!read || !liveSnapshotHasMeasurement(snapshot)) return kLiveReportNoDataText;
    return buildLiveReportText(snapshot, parameters[kReduction].load(), liveProfile.readUnchecked().valid);
}

void ProcessorCore::publishReferenceShares(const BandShares& shares) noexcept
{
    referenceShares.shares.write(shares);
    referenceShares.valid.store(true);
}

// ---------------------------------------------------------------------------
// Activation

void ProcessorCore::prepareProcessing() noexcept
{
    const double rate = host.hostSampleRate();
    liveChain.prepare(rate);
    host.reportLatency(liveChain.lookaheadSamples + MasterChain::kClipStageLatency);
    learnMeter.reset(rate);
    learnActive = false;
    learnFrames = 0;
    snapshotFrames = 0;
    preview.reset();
    liveSnapshot.write(LiveSnapshot{});
}

void ProcessorCore::inputChannelsUpdated(std::uint32_t count) noexcept
{
    const std::uint32_t low = count & 0xFFFFu;
    inputChannelCount = std::min<std::uint32_t>(std::max<std::uint32_t>(low, 1u), 2u);
}

// ---------------------------------------------------------------------------
// The real-time path
//
// Glossary: rate = the host's sample rate of this call; "the chain rate" =
// liveChain.sampleRate (the prepared rate, limited to 16..192 kHz).

void ProcessorCore::processAudio(const float* const* inputs, float* const* outputs, std::uint32_t frames) noexcept
{
    // Flush-to-zero for the whole call: the learn meter and the chain decay
    // into subnormals on silence. The host's setting returns with the guard.
    const DenormalGuard denormalGuard;
    const double rate = host.hostSampleRate();

    reportPendingParameters();            // 1. pending parameter changes
    runLearn(inputs, frames, rate);       // 2. live learn
    copyControls();                       // 3. controls
    applyChannelProfile();                // 4. channel profile

    // 5. chain
    liveChain.blockInputPeak = 0.0f;
    liveChain.blockOutputPeak = 0.0f;
    liveChain.blockLimiterReduction = 0.0f;
    liveChain.clipStage.blockClipReduction = 0.0f;
    liveChain.process(inputs, outputs, frames, inputChannelCount);

    const LoudnessStats inputStats = liveChain.inputMeter.measure();
    const LoudnessStats outputStats = liveChain.outputMeter.measure();
    publishMeters(inputStats, outputStats);                      // 6. meters
    publishSnapshot(frames, rate, inputStats, outputStats);      // 7. live snapshot

    // 8. preview playback and compare, mixed into the live output; a silent
    // result is let go here, and the worker may free it after this
    const PreviewRun previewRun = preview.process(outputs, frames, previewControls(rate));
    if (previewRun.reachedEnd) stopPreview();           // the end of the proposal turns play off
    listenInMono(outputs, frames);                      // 9. mono listening over the final output
    publishPreviewMeters(previewRun, outputs, frames);  // 10. preview meters and position

    reportPendingParameters();            // 11. changes made in this call
}

PreviewControls ProcessorCore::previewControls(double rate) const noexcept
{
    PreviewControls controls;
    controls.play = parameters[kPlay].load() > 0.5f;
    controls.stale = dirty.load();
    controls.bypass = parameters[kBypass].load() > 0.5f;
    controls.compare = parameters[kCompare].load() > 0.5f;
    controls.loop = parameters[kLoop].load() > 0.5f;
    controls.channels = inputChannelCount;
    controls.rate = rate;
    return controls;
}

void ProcessorCore::listenInMono(float* const* outputs, std::uint32_t frames) noexcept
{
    if (!(parameters[kMono].load() > 0.5f && inputChannelCount == 2)) return;
    float* left = outputs[0];
    float* right = outputs[1];
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float m = (left[f] + right[f]) * 0.5f;
        left[f] = m;
        right[f] = m;
    }
}

void ProcessorCore::publishPreviewMeters(const PreviewRun& run, float* const* outputs, std::uint32_t frames) noexcept
{
    if (run.heard) {
        float peak = 0.0f;
        for (std::uint32_t c = 0; c < inputChannelCount; ++c)
            for (std::uint32_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(outputs[c][f]));
        storeOutput(kInLufs, run.sourceLufs);
        storeOutput(kOutLufs, run.outputLufs);
        storeOutput(kInPeak, run.sourcePeakDb);
        storeOutput(kOutPeak, levelDb(peak));
        storeOutput(kReduction, run.reductionDb);
    }
    storeOutput(kPosition, run.positionPercent);
}

void ProcessorCore::reportPendingParameters() noexcept
{
    std::uint64_t mask = hostNotifyMask.exchange(0);
    for (std::uint32_t i = 0; mask != 0 && i < kParameterCount; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (mask & bit) {
            mask &= ~bit;
            host.notifyHostParameter(i, parameters[i].load());
        }
    }
}

void ProcessorCore::runLearn(const float* const* inputs, std::uint32_t frames, double rate) noexcept
{
    if (!(parameters[kLearn].load() > 0.5f)) {
        learnActive = false;
        return;
    }
    if (!learnActive) {
        learnMeter.reset(rate);
        learnFrames = 0;
        learnActive = true;
    }
    const std::uint32_t channels = inputChannelCount;
    const float* left = inputs[0];
    const float* right = inputs[channels - 1];
    for (std::uint32_t f = 0; f < frames; ++f) learnMeter.push(left[f], right[f], channels);
    learnFrames += frames;

    const double learnLength = kLearnSeconds * rate;
    jobProgress.store(static_cast<float>(std::min(static_cast<double>(learnFrames) * 100.0 / learnLength, 100.0)));
    if (static_cast<double>(learnFrames) < learnLength) return;

    const LoudnessStats stats = learnMeter.measure();
    LoudnessStats targetShape;
    const int row = genreRow(parameters[kGenre].load());
    for (int b = 0; b < 4; ++b) targetShape.bandEnergy[b] = genreShares[row][b];
    TonalProfile profile = buildTonalProfile(stats, &targetShape);
    // Loud, dense material takes smaller corrections.
    if (stats.crestDb < 7.0f && stats.integratedLufs > -12.0f)
        for (float& correction : profile.bandCorrectionDb) correction = std::min(std::max(correction, -1.5f), 1.5f);
    if (profile.valid) liveProfile.tryWrite(profile);  // a profile meeting a busy block is dropped

    if (parameters[kLearn].exchange(0.0f) != 0.0f) hostNotifyMask.fetch_or(std::uint64_t{1} << kLearn);
    learnActive = false;
    jobProgress.store(100.0f);
}

void ProcessorCore::copyControls() noexcept
{
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) {
        float v = parameters[i].load();
        if (!std::isfinite(v)) continue;
        const ParameterSpec& row = parameterTable[i];
        v = std::max(std::min(v, row.maximum), row.minimum);
        if ((i == kTarget || i == kStyle) && v != liveChain.controls[i]) {
            liveChain.autoTrimDb = 0.0f;
            liveChain.autoTrimDone = false;
            liveChain.outputMeter.reset(liveChain.sampleRate);
        }
        liveChain.controls[i] = v;
    }
}

void ProcessorCore::applyChannelProfile() noexcept
{
    TonalProfile copy;
    if (!liveProfile.tryRead(copy) || !copy.valid) return;

    float corrections[4];
    for (int b = 0; b < 4; ++b) corrections[b] = copy.bandCorrectionDb[b];

    if (parameters[kReferenceUse].load() > 0.5f && referenceShares.valid.load()) {
        BandShares reference;
        if (referenceShares.shares.tryRead(reference)) {
            const float shareSum = copy.bandShare[0] + copy.bandShare[1] + copy.bandShare[2] + copy.bandShare[3];
            if (shareSum > 0.5f) {
                for (int b = 0; b < 4; ++b) {
                    const float ratio = std::max(reference.bandShare[b], 1e-6f) / std::max(copy.bandShare[b], 1e-6f);
                    corrections[b] = std::min(std::max(5.0f * std::log10(ratio), -2.5f), 2.5f);
                }
            }
        }
    }

    if (!liveChain.activeProfile.valid || liveChain.activeProfile.integratedLufs != copy.integratedLufs) {
        liveChain.inputMeter.reset(liveChain.sampleRate);
        liveChain.outputMeter.reset(liveChain.sampleRate);
        liveChain.autoTrimDb = 0.0f;
        liveChain.autoTrimDone = false;
    }
    for (int b = 0; b < 4; ++b) copy.bandCorrectionDb[b] = corrections[b];
    copy.valid = true;
    liveChain.activeProfile = copy;
}

void ProcessorCore::storeOutput(std::uint32_t index, float value) noexcept
{
    // Outputs reach hosts within their declared ranges; a value that is not a
    // number shows the row's default.
    const ParameterSpec& row = parameterTable[index];
    if (std::isnan(value))
        value = row.defaultValue;
    else
        value = std::min(std::max(value, row.minimum), row.maximum);
    parameters[index].store(value);
}

void ProcessorCore::publishMeters(const LoudnessStats& input, const LoudnessStats& output) noexcept
{
    storeOutput(kInPeak, levelDb(liveChain.blockInputPeak));
    storeOutput(kOutPeak, levelDb(liveChain.blockOutputPeak));
    storeOutput(kReduction, liveChain.blockLimiterReduction);
    storeOutput(kLowGr, liveChain.meterValue(kLowGr));
    storeOutput(kHarshGr, liveChain.meterValue(kHarshGr));
    storeOutput(kClipGr, liveChain.meterValue(kClipGr));
    storeOutput(kCorrelation, liveChain.meterValue(kCorrelation));
    storeOutput(kInLufs, input.integratedLufs);
    storeOutput(kOutLufs, output.integratedLufs);
}

void ProcessorCore::publishSnapshot(std::uint32_t frames, double rate, const LoudnessStats& input,
                                    const LoudnessStats& output) noexcept
{
    snapshotFrames += frames;
    if (static_cast<double>(snapshotFrames) < kSnapshotSeconds * rate) return;
    snapshotFrames = 0;
    LiveSnapshot snapshot;
    snapshot.inputLufs = input.integratedLufs;
    snapshot.outputLufs = output.integratedLufs;
    snapshot.inputPeakDb = input.samplePeakDb;
    snapshot.outputPeakDb = output.samplePeakDb;
    snapshot.inputCrestDb = input.crestDb;
    snapshot.outputCrestDb = output.crestDb;
    snapshot.inputCorrelation = static_cast<float>(input.stereoCorrelation);
    snapshot.outputCorrelation = static_cast<float>(output.stereoCorrelation);
    snapshot.inputNearFullScale = static_cast<float>(input.nearFullScaleCount);
    snapshot.outputNearFullScale = static_cast<float>(output.nearFullScaleCount);
    snapshot.seconds = static_cast<float>(static_cast<double>(input.frameCount) / rate);
    liveSnapshot.write(snapshot);
}

}  // namespace velmora
