#include "jobs/proposal_builder.h"

#include "dsp/reconstructed_peak.h"
#include "dsp/tonal_profile.h"
#include "jobs/offline_render.h"
#include "jobs/source_analysis.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora {

namespace {

constexpr float kLevelFloor = 3.16228e-5f;  // -90 dB

float clampFloat(float x, float lo, float hi) noexcept { return std::max(lo, std::min(x, hi)); }

}  // namespace

float estimateTruePeakCancellable(const ensemble::Audio& audio, const std::atomic<bool>& cancel, unsigned threads)
{
    const std::size_t frames = audio.frameCount();
    const std::size_t pieces = (frames + kPeakPieceFrames - 1) / kPeakPieceFrames;
    std::atomic<std::size_t> nextPiece{0};
    std::atomic<bool> cancelled{false};
    // Each thread takes the next piece until none is left; the largest of the
    // pieces' estimates does not depend on who computed which.
    const auto work = [&]() noexcept {
        float peak = 0.0f;
        for (;;) {
            if (cancel.load()) {
                cancelled.store(true);
                break;
            }
            const std::size_t piece = nextPiece.fetch_add(1);
            if (piece >= pieces) break;
            const std::size_t first = piece * kPeakPieceFrames;
            peak = std::max(peak, estimateTruePeakOfFrames(audio, first, std::min(frames, first + kPeakPieceFrames)));
        }
        return peak;
    };
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(pieces, 1))));
    std::vector<float> peaks(threads, 0.0f);
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([&peaks, &work, t] { peaks[t] = work(); });
    } catch (...) {
        // No thread for the rest: the threads started so far and this one share the pieces.
    }
    peaks[0] = work();
    for (std::thread& helper : helpers) helper.join();
    if (cancelled.load()) throw std::runtime_error(kJobCancelledText);
    float peak = 0.0f;
    for (float p : peaks) peak = std::max(peak, p);
    return peak;
}

ProposalResult generateProposal(const ensemble::Audio& source, const ControlSnapshot& givenControls,
                                const LoudnessStats* referenceStats, const std::atomic<bool>& cancel,
                                std::atomic<float>& progress, std::shared_ptr<ensemble::Audio> sharedSource,
                                const ProposalOptions& options)
{
    ControlSnapshot controls = givenControls;
    ProposalResult result;
    result.genreIndex = static_cast<std::int32_t>(controls[kGenre]);
    result.ceilingDb = controls[kCeiling];
    result.sourceAudio = sharedSource ? std::move(sharedSource) : std::make_shared<ensemble::Audio>(source);

    if (options.sourceAnalysis != nullptr) {
        result.sourceAnalysis = *options.sourceAnalysis;
        progress.exchange(20.0f);
    } else {
        result.sourceAnalysis = analyseSource(source, cancel, progress, options.analysisThreads);
    }
    result.sourceStats = result.sourceAnalysis.overall;
    const LoudnessStats& sourceStats = result.sourceStats;

    LoudnessStats shape;
    if (controls[kReferenceUse] > 0.5f && referenceStats != nullptr) {
        shape = *referenceStats;
    } else {
        const int row = genreRow(controls[kGenre]);
        for (int b = 0; b < 4; ++b) shape.bandEnergy[b] = genreShares[row][b];
    }
    TonalProfile profile = buildTonalProfile(sourceStats, &shape);
    const bool dense = sourceStats.crestDb < 7.0f && sourceStats.integratedLufs > -12.0f;
    if (dense)
        for (float& correction : profile.bandCorrectionDb) correction = clampFloat(correction, -1.5f, 1.5f);
    result.appliedProfile = profile;

    if (!result.appliedProfile.valid) throw std::runtime_error(kNotEnoughMusicText);
    if (static_cast<double>(source.frameCount()) < 3.0 * static_cast<double>(source.sampleRate))
        throw std::runtime_error(kTooShortText);

    const float offset = (controls[kStyle] - 1.0f) * 1.5f;
    float target = controls[kTarget] + offset;
    if (dense) {
        target = std::min(target, sourceStats.integratedLufs + 1.0f);
        controls[kTarget] = target - offset;
        controls[kGlue] = std::min(controls[kGlue], 20.0f);
        controls[kMaximize] = std::min(controls[kMaximize], 35.0f);
        controls[kPunch] = std::max(controls[kPunch], 65.0f);
        result.notes = "Fuente densa: procesamiento prudente. ";
    }
    result.appliedTargetLufs = target;

    TonalProfile working = result.appliedProfile;
    float w = working.integratedLufs;
    const float ceiling = std::pow(10.0f, controls[kCeiling] / 20.0f);
    for (int pass = 0; pass < 3; ++pass) {
        working.integratedLufs = w;
        const float base = 24.0f * static_cast<float>(pass);
        // The previous pass's master is dropped before the next render starts,
        // so a proposal never holds two masters at once; its storage, already
        // paged in, takes the new one.
        std::vector<float> storage = std::move(result.renderedAudio.samples);
        result.renderedAudio = ensemble::Audio{};
        result.renderedAudio =
            renderThroughChain(source, controls, working, cancel, progress, 20.0f + base, 40.0f + base,
                               result.maxLimiterReductionDb, &result.maxClipReductionDb, std::move(storage));

        float peak = estimateTruePeakCancellable(result.renderedAudio, cancel, options.peakThreads);
        if (peak > ceiling) {
            const float factor = ceiling / peak;
            for (float& sample : result.renderedAudio.samples) sample *= factor;
            peak = ceiling;
        }
        result.truePeakDb = 20.0f * std::log10(std::max(peak, kLevelFloor));
        result.outputStats = measureBuffer(result.renderedAudio, cancel, progress, 40.0f + base, 44.0f + base);

        const float error = clampFloat(target - result.outputStats.integratedLufs, -3.0f, 3.0f);
        if (pass == 2 || std::fabs(error) < 0.3f || result.maxLimiterReductionDb >= 8.0f) break;
        w = w - error;
    }
    progress.exchange(100.0f);

    result.originalMatchGain = std::pow(
        10.0f, clampFloat(result.outputStats.integratedLufs - sourceStats.integratedLufs, -24.0f, 24.0f) / 20.0f);

    if (sourceStats.nearFullScaleCount != 0) result.notes += "Fuente alcanza 0 dBFS; revisa saturacion. ";
    if (result.maxLimiterReductionDb > 6.0f) result.notes += "Limitacion alta: baja Objetivo. ";
    if (std::fabs(result.outputStats.integratedLufs - target) > 1.0f) result.notes += "Objetivo LUFS no alcanzado. ";
    if (sourceStats.stereoCorrelation < 0.0) result.notes += "Revisa mono. ";
    result.notes += "Comparar a igual volumen antes de elegir. ";
    return result;
}

}  // namespace velmora
