#include "jobs/generation_job.h"

#include "jobs/diagnostic_report.h"
#include "jobs/file_system.h"
#include "jobs/source_analysis.h"
#include "jobs/wav_reader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

namespace {

// How often the job looks at the proposals' progress and at the cancel and
// stop flags while they are built in parallel.
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

void showText(JobContext& context, int index)
{
    if (context.showStatusText)
        context.showStatusText("Generando propuesta " + std::to_string(index + 1) + " de 3. El original se conserva.");
}

void showGenerating(JobContext& context, int index)
{
    context.generatingProposal.exchange(index);
    showText(context, index);
}

ControlSnapshot controlsOfStyle(const ControlSnapshot& controls, int style) noexcept
{
    ControlSnapshot copy = controls;
    copy[kStyle] = static_cast<float>(style);
    return copy;
}

// The options of the three proposals: the plan's, with the one analysis of
// the source that they share.
ProposalOptions sharing(const GenerationPlan& plan, const SourceAnalysis& analysis) noexcept
{
    ProposalOptions options = plan.proposalOptions;
    options.sourceAnalysis = &analysis;
    return options;
}

// The source is analysed once, in the first proposal's analysis range; the
// second and third proposals start at the end of theirs.
ProposalSet buildOneAfterAnother(const std::shared_ptr<ensemble::Audio>& source, const ControlSnapshot& controls,
                                 const LoudnessStats* referenceStats, JobContext& context,
                                 const GenerationPlan& plan)
{
    ProposalSet set;
    SourceAnalysis analysis;
    for (int i = 0; i < 3; ++i) {
        showGenerating(context, i);
        if (i == 0)
            analysis = analyseSource(*source, context.cancelRequested, context.progress,
                                     plan.proposalOptions.analysisThreads);
        set.slot[i] = std::make_unique<ProposalResult>(generateProposal(
            *source, controlsOfStyle(controls, i), referenceStats, context.cancelRequested, context.progress,
            source, sharing(plan, analysis)));
        if (context.cancelRequested.load() || context.stopRequested.load()) break;
    }
    return set;
}

// The three proposals at once, one thread each, after the one analysis of the
// source that they share. Each proposal moves a progress of its own and stops
// at a private flag, which this thread raises when the job is cancelled or
// stopped, or when a proposal fails (the others are then of no use).
//
// The bar (output parameter 30) is read from two atomics, generatingProposal
// g and jobProgress p, as (p / 100 + g) / 3. Moving g while p moves too would
// let a reader pair a new g with an old p and see the bar jump and fall back,
// so while the three run g stays 0 and p carries their summed progress
// (0..300): one store per update, and the bar only moves forward. The shared
// analysis counts as the analysis of all three: p runs to three times its
// progress, and the proposals then go on from 20 each. The text names
// proposal floor(p / 100) + 1. When all three are built, g becomes 2 before p
// becomes 100: a reader in between sees more than 100, which the parameter's
// range clamps to the same full bar.
ProposalSet buildInParallel(const std::shared_ptr<ensemble::Audio>& source, const ControlSnapshot& controls,
                            const LoudnessStats* referenceStats, JobContext& context, const GenerationPlan& plan)
{
    struct Build {
        std::atomic<float> progress{20.0f};  // the shared analysis stands for this proposal's
        std::unique_ptr<ProposalResult> result;
        std::exception_ptr failure;
    };
    Build builds[3];
    std::atomic<float> analysisProgress{0.0f};
    SourceAnalysis analysis;
    std::exception_ptr analysisFailure;
    std::atomic<bool> abandon{false};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    int finished = 0;
    int firstFailure = -1;

    const auto done = [&] {
        std::lock_guard<std::mutex> lock(doneMutex);
        ++finished;
        doneSignal.notify_all();
    };
    const auto analyseOnce = [&]() noexcept {
        try {
            analysis = analyseSource(*source, abandon, analysisProgress, plan.proposalOptions.analysisThreads);
        } catch (...) {
            analysisFailure = std::current_exception();
        }
        done();
    };
    const auto buildOne = [&](int i) noexcept {
        try {
            builds[i].result = std::make_unique<ProposalResult>(
                generateProposal(*source, controlsOfStyle(controls, i), referenceStats, abandon,
                                 builds[i].progress, source, sharing(plan, analysis)));
        } catch (...) {
            builds[i].failure = std::current_exception();
            abandon.store(true);
        }
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            if (builds[i].failure && firstFailure < 0) firstFailure = i;
        }
        done();
    };

    // Until `count` tasks are finished: passes a cancel or a stop on to the
    // tasks and shows the summed progress and the proposal it falls in.
    int shown = 0;
    const auto watch = [&](int count, const auto& total) {
        std::unique_lock<std::mutex> lock(doneMutex);
        for (;;) {
            const bool allDone = finished == count;
            if (!allDone) doneSignal.wait_for(lock, kWatchInterval);
            if (context.cancelRequested.load() || context.stopRequested.load()) abandon.store(true);
            const float sum = total();
            context.progress.exchange(sum);
            const int index = std::min(2, static_cast<int>(sum / 100.0f));
            if (index > shown) {
                shown = index;
                lock.unlock();
                showText(context, index);
                lock.lock();
            }
            if (allDone) break;
        }
    };

    showGenerating(context, 0);
    context.progress.exchange(0.0f);

    // Not enough threads at either step: stop what started and build the
    // three in turn.
    std::thread analyser;
    try {
        analyser = std::thread(analyseOnce);
    } catch (...) {
        return buildOneAfterAnother(source, controls, referenceStats, context, plan);
    }
    watch(1, [&] { return 3.0f * analysisProgress.load(); });
    analyser.join();
    if (analysisFailure) std::rethrow_exception(analysisFailure);

    finished = 0;
    std::vector<std::thread> workers;
    workers.reserve(3);
    try {
        for (int i = 0; i < 3; ++i) workers.emplace_back(buildOne, i);
    } catch (...) {
        abandon.store(true);
        for (std::thread& worker : workers) worker.join();
        return buildOneAfterAnother(source, controls, referenceStats, context, plan);
    }
    watch(3, [&] { return builds[0].progress.load() + builds[1].progress.load() + builds[2].progress.load(); });
    for (std::thread& worker : workers) worker.join();
    if (firstFailure >= 0) std::rethrow_exception(builds[firstFailure].failure);
    context.generatingProposal.exchange(2);
    context.progress.exchange(100.0f);

    ProposalSet set;
    for (int i = 0; i < 3; ++i) set.slot[i] = std::move(builds[i].result);
    return set;
}

}  // namespace

GenerationPlan defaultGenerationPlan() noexcept
{
    GenerationPlan plan;
    const unsigned cores = usableCoreCount();
    plan.parallelProposals = cores > 1;
    plan.proposalOptions.peakThreads = std::max(1u, cores / 3);
    // The analysis runs alone, before the proposals: two threads wherever there are two cores.
    plan.proposalOptions.analysisThreads = std::min(2u, cores);
    return plan;
}

void matchPlaybackLevels(ProposalSet& set, float ceilingDb) noexcept
{
    ProposalResult& p0 = *set.slot[0];
    const float sourceLufs = p0.sourceStats.integratedLufs;
    float common = sourceLufs;
    for (const auto& proposal : set.slot) common = std::min(common, proposal->outputStats.integratedLufs);
    float peak = std::pow(10.0f, (p0.sourceStats.samplePeakDb + common - sourceLufs) / 20.0f);
    for (const auto& proposal : set.slot)
        peak = std::max(peak, std::pow(10.0f, (proposal->truePeakDb + common - proposal->outputStats.integratedLufs) /
                                                  20.0f));
    peak = std::max(peak, 1e-12f);
    const float gain = std::min(std::pow(10.0f, ceilingDb / 20.0f) / peak, 1.0f);
    for (auto& proposal : set.slot)
        proposal->playbackGain = std::pow(10.0f, (common - proposal->outputStats.integratedLufs) / 20.0f) * gain;
}

std::int32_t recommendProposal(const ProposalResult& p) noexcept
{
    const bool cautious = p.maxLimiterReductionDb > 5.0f || p.maxClipReductionDb > 4.0f ||
                          p.sourceStats.crestDb - p.outputStats.crestDb > 4.0f ||
                          p.outputStats.stereoCorrelation < 0.0;
    return cautious ? 0 : 1;
}

ProposalSet buildProposalSet(const std::shared_ptr<ensemble::Audio>& source, const ControlSnapshot& controls,
                             const LoudnessStats* referenceStats, JobContext& context, const GenerationPlan& plan)
{
    if (plan.parallelProposals) return buildInParallel(source, controls, referenceStats, context, plan);
    return buildOneAfterAnother(source, controls, referenceStats, context, plan);
}

JobResult runGenerationJob(const TakenRequest& request, JobContext& context, const GenerationPlan& plan)
{
    // The decoded samples move into the shared record without a copy.
    auto source = std::make_shared<ensemble::Audio>(readWavFile(request.sourcePath));

    LoudnessStats referenceStats;
    const bool hasReference = !request.referencePath.empty();
    if (hasReference) {
        const ensemble::Audio reference = readWavFile(request.referencePath);
        referenceStats = measureBuffer(reference, context.cancelRequested, context.progress, 0.0f, 25.0f);
        if (referenceStats.integratedLufs < -65.0f) throw std::runtime_error(kSilentReferenceText);
    }  // the reference's samples are released here

    JobResult result;
    result.proposals = buildProposalSet(source, request.controls, hasReference ? &referenceStats : nullptr, context,
                                        plan);
    source.reset();
    // Fewer than three: a cancel or a stop came between proposals; the
    // worker discards the set.
    if (!result.proposals.slot[0] || !result.proposals.slot[1] || !result.proposals.slot[2]) return result;

    matchPlaybackLevels(result.proposals, request.controls[kCeiling]);
    result.recommendedProposal = recommendProposal(*result.proposals.slot[1]);
    result.diagnosticText = buildDiagnosticReport(result.proposals.slot[0]->sourceAnalysis,
                                                  static_cast<int>(request.controls[kGenre]));
    return result;
}

}  // namespace velmora
