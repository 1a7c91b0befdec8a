#pragma once

// One finished master of the user's mix: analysed, shaped by the tonal
// profile, rendered up to three times towards its loudness target, held under
// the ceiling by its estimated reconstructed peak, measured and annotated.

#include "dsp/loudness_meter.h"
#include "jobs/audio.h"
#include "jobs/offline_render.h"
#include "jobs/proposal_records.h"
#include "processor/parameter_tables.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace velmora {

// The refusals of a proposal; the validity test comes first.
inline constexpr const char* kNotEnoughMusicText = "No hay suficiente musica audible para analizar.";
inline constexpr const char* kTooShortText = "Importa al menos 3 segundos de mezcla.";

// How the work of one proposal may use the machine. The result does not
// depend on it: it decides how many threads share the reconstructed-peak
// estimate of each pass and the analysis, and lets the proposals of one
// source share one analysis of it.
struct ProposalOptions {
    // Threads that estimate the peak of a pass: peakThreads - 1 of them while
    // the render runs, joined by the calling thread once it is done (1 = the
    // calling thread alone, after the render).
    unsigned peakThreads = 1;
    unsigned analysisThreads = 1;  // threads of the source analysis, when the proposal makes it
    // The analysis of this very source (analyseSource depends on nothing
    // else), when the caller has made it already; null: the proposal makes it.
    const SourceAnalysis* sourceAnalysis = nullptr;
};

// [worker thread] Builds the proposal of style controls[kStyle] (0, 1 or 2)
// from source. referenceStats, when not null, is the reference's measurement,
// used as the target shape when control reference_use is above 0.5.
// sharedSource (may be empty: then a shared copy of source is made) becomes
// sourceAudio. Progress runs 0..20 (analysis; with a given analysis it goes
// straight to 20), then per pass i
// 20+24i..40+24i (render) and 40+24i..44+24i (measurement), then 100.
// playbackGain is left at 1 for the generation to set.
// Throws std::runtime_error with kNotEnoughMusicText, kTooShortText or the
// cancel texts of the analysis and the render.
ProposalResult generateProposal(const ensemble::Audio& source, const ControlSnapshot& controls,
                                const LoudnessStats* referenceStats, const std::atomic<bool>& cancel,
                                std::atomic<float>& progress, std::shared_ptr<ensemble::Audio> sharedSource,
                                const ProposalOptions& threads = {});

// [worker thread] estimateTruePeak of audio (whose sample count is even),
// computed in pieces shared by `threads` threads, the cancel flag tested
// between pieces of kPeakPieceFrames frames: throws
// std::runtime_error("Trabajo cancelado.") when it is found set. The result
// is that of estimateTruePeak, bit for bit, whatever the thread count.
inline constexpr std::size_t kPeakPieceFrames = 16384;
float estimateTruePeakCancellable(const ensemble::Audio& audio, const std::atomic<bool>& cancel, unsigned threads);

// The same estimate, made while a render of `frames` frames writes its
// output: `helpers` threads (none: everything is left for finish) estimate
// each piece of kPeakPieceFrames frames as soon as the render has written it
// and the frames its interpolation reaches after it, each from a copy of that
// stretch, so the render's buffer is read only while the render allows it.
// Pass it to renderThroughChain as the listener, then call finish with the
// rendered audio. The result is estimateTruePeak of that audio, bit for bit.
// The helpers test the cancel flag before every piece.
class TruePeakWatch final : public RenderListener {
public:
    TruePeakWatch(std::uint64_t frames, const std::atomic<bool>& cancel, unsigned helpers);
    ~TruePeakWatch();
    TruePeakWatch(const TruePeakWatch&) = delete;
    TruePeakWatch& operator=(const TruePeakWatch&) = delete;

    void framesWritten(const float* samples, std::uint64_t frames) override;
    void renderEnds() noexcept override;

    // [the render's thread, after it returned] The pieces not estimated yet,
    // shared by this thread and the helpers, then the largest estimate.
    // `audio` is the render's output. Throws std::runtime_error("Trabajo
    // cancelado.") when the cancel flag is found set.
    float finish(const ensemble::Audio& audio);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace velmora
