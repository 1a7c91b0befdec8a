#include "jobs/source_analysis.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora {

namespace {

constexpr double kEnergyFloor = 1e-20;
constexpr float kAudibleSegmentLufs = -60.0f;  // a segment counts when strictly louder
constexpr double kSegmentSeconds = 3.0;

}  // namespace

namespace {

// The pieces in which both meters hear the mix: they end at every cancel
// check (each 16384th frame) and at every segment end. Both sides of the
// analysis walk the same pieces, so each meter is pushed the same blocks
// whichever thread runs it.
struct Pieces {
    std::uint64_t frames;
    std::uint64_t segmentFrames;  // 0: no segment ends before the last frame

    std::uint64_t endOf(std::uint64_t i) const noexcept
    {
        std::uint64_t end = std::min(frames, (i / kMeasureCheckFrames + 1) * kMeasureCheckFrames);
        if (segmentFrames > 0) end = std::min(end, (i / segmentFrames + 1) * segmentFrames);
        return end;
    }
    bool closesSegment(std::uint64_t end) const noexcept
    {
        return (segmentFrames > 0 && end % segmentFrames == 0) || end == frames;
    }
};

// The segments and the four channel sums, fed one piece at a time.
struct SegmentSide {
    LoudnessMeter segment;
    std::int32_t sampleRate;
    std::vector<float> segments;
    double sumLeft = 0.0, sumRight = 0.0, sumLeftSquares = 0.0, sumRightSquares = 0.0;

    explicit SegmentSide(std::int32_t rate) : sampleRate(rate) { segment.reset(rate); }

    void piece(const float* x, std::uint64_t i, std::uint64_t end, bool closes)
    {
        segment.push(x + 2 * i, end - i, 2);
        for (std::uint64_t j = i; j < end; ++j) {
            // A sample that is not finite counts as 0, as it does in the meters.
            const float left = std::isfinite(x[2 * j]) ? x[2 * j] : 0.0f;
            const float right = std::isfinite(x[2 * j + 1]) ? x[2 * j + 1] : 0.0f;
            sumLeft += left;
            sumRight += right;
            sumLeftSquares += static_cast<double>(left) * left;
            sumRightSquares += static_cast<double>(right) * right;
        }
        if (closes) {
            const float loudness = segment.measure().integratedLufs;
            if (loudness > kAudibleSegmentLufs) segments.push_back(loudness);
            segment.reset(sampleRate);
        }
    }
};

// Throws the analysis's cancel text when the flag is set (the test that
// comes at the start of every 16384th frame), else moves the progress.
void checkPoint(std::uint64_t i, std::uint64_t frames, const std::atomic<bool>& cancel, std::atomic<float>& progress)
{
    if (cancel.load()) throw std::runtime_error(kAnalysisCancelledText);
    progress.exchange(static_cast<float>(static_cast<double>(i) * 20.0 / static_cast<double>(frames)));
}

}  // namespace

SourceAnalysis analyseSource(const ensemble::Audio& audio, const std::atomic<bool>& cancel,
                             std::atomic<float>& progress, unsigned threads)
{
    LoudnessMeter whole;
    whole.reset(audio.sampleRate);
    SegmentSide side(audio.sampleRate);

    const std::uint64_t frames = audio.frameCount();
    // The segment length in frames, as the rate gives it; a rate of 0 or less
    // never closes a segment before the last frame.
    const Pieces pieces{frames,
                        audio.sampleRate > 0 ? static_cast<std::uint64_t>(kSegmentSeconds * audio.sampleRate) : 0};
    const float* x = audio.samples.data();

    // The second thread only pays off over more than one piece.
    std::thread helper;
    std::atomic<bool> quit{false};
    bool helperCancelled = false;
    std::exception_ptr helperFailure;
    if (threads >= 2 && frames > kMeasureCheckFrames) {
        try {
            helper = std::thread([&]() noexcept {
                try {
                    for (std::uint64_t i = 0; i < frames;) {
                        if (i % kMeasureCheckFrames == 0 && (cancel.load() || quit.load())) {
                            helperCancelled = true;
                            return;
                        }
                        const std::uint64_t end = pieces.endOf(i);
                        side.piece(x, i, end, pieces.closesSegment(end));
                        i = end;
                    }
                } catch (...) {
                    helperFailure = std::current_exception();
                }
            });
        } catch (...) {
            // No second thread: this one does both sides.
        }
    }
    // The helper reads the caller's buffer and writes `side`: it is stopped
    // and joined before either goes, whichever way this function is left.
    struct Joiner {
        std::thread& thread;
        std::atomic<bool>& quit;
        ~Joiner()
        {
            quit.store(true);
            if (thread.joinable()) thread.join();
        }
    } joiner{helper, quit};
    const bool alone = !helper.joinable();

    for (std::uint64_t i = 0; i < frames;) {
        const std::uint64_t end = pieces.endOf(i);
        if (i % kMeasureCheckFrames == 0) checkPoint(i, frames, cancel, progress);
        whole.push(x + 2 * i, end - i, 2);
        if (alone) side.piece(x, i, end, pieces.closesSegment(end));
        i = end;
    }
    if (!alone) {
        helper.join();
        if (helperFailure) std::rethrow_exception(helperFailure);
        if (helperCancelled) throw std::runtime_error(kAnalysisCancelledText);
    }

    SourceAnalysis analysis;
    analysis.overall = whole.measure();
    analysis.durationSeconds =
        audio.sampleRate > 0 ? static_cast<double>(frames) / static_cast<double>(audio.sampleRate) : 0.0;
    const double divisor = static_cast<double>(std::max<std::uint64_t>(frames, 1));
    analysis.channelMean[0] = side.sumLeft / divisor;
    analysis.channelMean[1] = side.sumRight / divisor;
    analysis.balanceDb = 10.0 * std::log10(std::max(side.sumLeftSquares, kEnergyFloor) /
                                           std::max(side.sumRightSquares, kEnergyFloor));

    std::vector<float>& segments = side.segments;
    std::sort(segments.begin(), segments.end());
    const std::size_t n = segments.size();
    analysis.audibleSegments = static_cast<std::int32_t>(n);
    if (n >= 2) {
        const auto high = static_cast<std::size_t>(0.9 * static_cast<double>(n - 1));
        const auto low = static_cast<std::size_t>(0.1 * static_cast<double>(n - 1));
        analysis.segmentSpread = segments[high] - segments[low];
    }
    return analysis;
}

LoudnessStats measureBuffer(const ensemble::Audio& audio, const std::atomic<bool>& cancel,
                            std::atomic<float>& progress, float progressStart, float progressEnd)
{
    LoudnessMeter meter;
    meter.reset(audio.sampleRate);
    const std::uint64_t frames = audio.frameCount();
    const float* x = audio.samples.data();
    const float span = progressEnd - progressStart;
    // A piece of kMeasureCheckFrames frames at a time, in the meter's block
    // form; the cancel flag and the progress at the start of every piece.
    for (std::uint64_t i = 0; i < frames; i += kMeasureCheckFrames) {
        if (cancel.load()) throw std::runtime_error(kJobCancelledText);
        progress.exchange(static_cast<float>(i) * span / static_cast<float>(frames) + progressStart);
        meter.push(x + 2 * i, std::min<std::uint64_t>(kMeasureCheckFrames, frames - i), 2);
    }
    return meter.measure();
}

}  // namespace velmora
