#include "jobs/proposal_builder.h"

#include "dsp/reconstructed_peak.h"
#include "dsp/tonal_profile.h"
#include "jobs/offline_render.h"
#include "jobs/source_analysis.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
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

namespace {

// Frames of the interpolation's reach on either side of the frames whose
// peak is estimated: 23 before, and the 25 after that the estimate's own
// finiteness check covers.
constexpr std::uint64_t kReachBefore = 23;
constexpr std::uint64_t kReachAfter = 25;

}  // namespace

struct TruePeakWatch::Shared {
    enum class Phase { Rendering, Paused, Finishing, Stopping };

    const std::atomic<bool>& cancel;
    const std::uint64_t frames;
    const std::size_t pieces;
    // [render thread] The first piece not yet ready, and the written frames that make it ready.
    std::size_t readyPieces = 0;
    std::uint64_t nextNotice = 0;

    std::mutex mutex;
    std::condition_variable wake;
    // All below under mutex.
    Phase phase = Phase::Rendering;
    const float* samples = nullptr;          // the render's output, while Rendering
    std::uint64_t written = 0;               // its final frames
    const ensemble::Audio* audio = nullptr;  // the finished output, while Finishing
    std::size_t nextPiece = 0;               // the first piece nobody has taken
    int copying = 0;                         // helpers reading the render's output now
    float peak = 0.0f;
    bool cancelled = false;
    std::vector<std::thread> helpers;

    Shared(std::uint64_t f, const std::atomic<bool>& c)
        : cancel(c), frames(f), pieces(static_cast<std::size_t>((f + kPeakPieceFrames - 1) / kPeakPieceFrames))
    {
        nextNotice = pieces > 0 ? readyAt(0) : UINT64_MAX;
    }

    std::uint64_t firstOf(std::size_t piece) const noexcept
    {
        return static_cast<std::uint64_t>(piece) * kPeakPieceFrames;
    }
    std::uint64_t endOf(std::size_t piece) const noexcept
    {
        return std::min<std::uint64_t>(frames, firstOf(piece) + kPeakPieceFrames);
    }
    // The written frames that a piece's estimate needs.
    std::uint64_t readyAt(std::size_t piece) const noexcept
    {
        return std::min<std::uint64_t>(frames, endOf(piece) + kReachAfter);
    }
    bool canTake() const noexcept
    {
        if (nextPiece >= pieces) return false;
        return phase == Phase::Finishing || (phase == Phase::Rendering && readyAt(nextPiece) <= written);
    }

    // Takes pieces while there are any it may take. A piece of the render's
    // output is estimated from a copy of its stretch of frames, made while
    // `copying` counts it so that renderEnds can wait for it; a piece of the
    // finished output straight from it. A helper waits for pieces and
    // returns only when stopped or when the finished output has none left.
    void work(bool helper) noexcept
    {
        ensemble::Audio window;
        try {
            window.samples.reserve(2 * (kPeakPieceFrames + kReachBefore + kReachAfter));
        } catch (...) {
            if (helper) return;  // no room for copies: the pieces wait for the finished output
        }
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (helper)
                wake.wait(lock, [this] {
                    return phase == Phase::Stopping || canTake() || (phase == Phase::Finishing && nextPiece >= pieces);
                });
            if (phase == Phase::Stopping || !canTake()) return;
            if (cancel.load()) {
                cancelled = true;
                phase = Phase::Stopping;
                wake.notify_all();
                return;
            }
            const std::size_t piece = nextPiece++;
            const std::uint64_t first = firstOf(piece);
            const std::uint64_t end = endOf(piece);
            float estimate = 0.0f;
            if (phase == Phase::Finishing) {
                const ensemble::Audio& finished = *audio;
                lock.unlock();
                estimate = estimateTruePeakOfFrames(finished, static_cast<std::size_t>(first),
                                                    static_cast<std::size_t>(end));
            } else {
                const std::uint64_t windowBegin = first > kReachBefore ? first - kReachBefore : 0;
                const float* from = samples + 2 * windowBegin;
                const float* to = samples + 2 * readyAt(piece);
                ++copying;
                lock.unlock();
                window.samples.assign(from, to);  // within the reserved room
                lock.lock();
                if (--copying == 0) wake.notify_all();
                lock.unlock();
                // Within the copy the piece has the neighbours it has in the
                // whole output, and the output's own ends where it reaches them.
                estimate = estimateTruePeakOfFrames(window, static_cast<std::size_t>(first - windowBegin),
                                                    static_cast<std::size_t>(end - windowBegin));
            }
            lock.lock();
            peak = std::max(peak, estimate);
        }
    }

    void stop() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            phase = Phase::Stopping;
        }
        wake.notify_all();
        for (std::thread& helper : helpers) helper.join();
        helpers.clear();
    }
};

TruePeakWatch::TruePeakWatch(std::uint64_t frames, const std::atomic<bool>& cancel, unsigned helpers)
    : shared_(std::make_unique<Shared>(frames, cancel))
{
    Shared& s = *shared_;
    const unsigned wanted = std::min<unsigned>(helpers, static_cast<unsigned>(std::min<std::size_t>(s.pieces, 64)));
    try {
        s.helpers.reserve(wanted);
        for (unsigned t = 0; t < wanted; ++t) s.helpers.emplace_back([&s] { s.work(true); });
    } catch (...) {
        // Fewer helpers: the rest is left for finish.
    }
}

TruePeakWatch::~TruePeakWatch() { shared_->stop(); }

void TruePeakWatch::framesWritten(const float* samples, std::uint64_t frames)
{
    Shared& s = *shared_;
    if (frames < s.nextNotice) return;
    while (s.readyPieces < s.pieces && s.readyAt(s.readyPieces) <= frames) ++s.readyPieces;
    s.nextNotice = s.readyPieces < s.pieces ? s.readyAt(s.readyPieces) : UINT64_MAX;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.phase != Shared::Phase::Rendering) return;
        s.samples = samples;
        s.written = frames;
    }
    s.wake.notify_all();
}

void TruePeakWatch::renderEnds() noexcept
{
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.phase == Shared::Phase::Rendering) s.phase = Shared::Phase::Paused;
    s.wake.wait(lock, [&s] { return s.copying == 0; });
}

float TruePeakWatch::finish(const ensemble::Audio& audio)
{
    Shared& s = *shared_;
    renderEnds();
    if (audio.frameCount() != s.frames) {
        // Not the output this watch followed: the estimate of this audio alone.
        s.stop();
        return estimateTruePeakCancellable(audio, s.cancel, 1);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.phase == Shared::Phase::Paused) {
            s.phase = Shared::Phase::Finishing;
            s.audio = &audio;
        }
        if (s.cancel.load()) s.cancelled = true;
    }
    s.wake.notify_all();
    s.work(false);
    // The helpers return once every piece is taken; joining waits for the last estimates.
    for (std::thread& helper : s.helpers) helper.join();
    s.helpers.clear();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.cancelled) throw std::runtime_error(kJobCancelledText);
    return s.peak;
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
        // The peak threads beside this one estimate the master's pieces while
        // the render is still writing the next ones.
        TruePeakWatch peakWatch(source.frameCount(), cancel, std::max(1u, options.peakThreads) - 1);
        result.renderedAudio = renderThroughChain(source, controls, working, cancel, progress, 20.0f + base,
                                                  40.0f + base, result.maxLimiterReductionDb,
                                                  &result.maxClipReductionDb, std::move(storage), &peakWatch);

        float peak = peakWatch.finish(result.renderedAudio);
        if (peak > ceiling) {
            const float factor = ceiling / peak;
            for (float& sample : result.renderedAudio.samples) sample *= factor;
            peak = ceiling;
        }
        result.truePeakDb = 20.0f * std::log10(std::max(peak, kLevelFloor));
        result.outputStats = measureBuffer(result.renderedAudio, cancel, progress, 40.0f + base, 44.0f + base);
        result.renderPasses = pass + 1;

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
