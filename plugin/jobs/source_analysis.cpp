#include "jobs/source_analysis.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace velmora {

namespace {

constexpr double kEnergyFloor = 1e-20;
constexpr float kAudibleSegmentLufs = -60.0f;  // a segment counts when strictly louder
constexpr double kSegmentSeconds = 3.0;

}  // namespace

SourceAnalysis analyseSource(const ensemble::Audio& audio, const std::atomic<bool>& cancel,
                             std::atomic<float>& progress)
{
    LoudnessMeter whole;
    LoudnessMeter segment;
    whole.reset(audio.sampleRate);
    segment.reset(audio.sampleRate);
    std::vector<float> segments;

    const std::uint64_t frames = audio.frameCount();
    // The segment length in frames, as the rate gives it; a rate of 0 or less
    // never closes a segment before the last frame.
    const std::uint64_t segmentFrames =
        audio.sampleRate > 0 ? static_cast<std::uint64_t>(kSegmentSeconds * audio.sampleRate) : 0;
    const float* x = audio.samples.data();
    double sumLeft = 0.0, sumRight = 0.0, sumLeftSquares = 0.0, sumRightSquares = 0.0;
    // The frames in pieces that end at every cancel check (each 16384th frame)
    // and at every segment end, fed to both meters with the block form of push.
    for (std::uint64_t i = 0; i < frames;) {
        std::uint64_t end = std::min(frames, (i / kMeasureCheckFrames + 1) * kMeasureCheckFrames);
        if (segmentFrames > 0) end = std::min(end, (i / segmentFrames + 1) * segmentFrames);
        if (i % kMeasureCheckFrames == 0) {
            if (cancel.load()) throw std::runtime_error(kAnalysisCancelledText);
            progress.exchange(static_cast<float>(static_cast<double>(i) * 20.0 / static_cast<double>(frames)));
        }
        whole.push(x + 2 * i, end - i, 2);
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
        if ((segmentFrames > 0 && end % segmentFrames == 0) || end == frames) {
            const float loudness = segment.measure().integratedLufs;
            if (loudness > kAudibleSegmentLufs) segments.push_back(loudness);
            segment.reset(audio.sampleRate);
        }
        i = end;
    }

    SourceAnalysis analysis;
    analysis.overall = whole.measure();
    analysis.durationSeconds =
        audio.sampleRate > 0 ? static_cast<double>(frames) / static_cast<double>(audio.sampleRate) : 0.0;
    const double divisor = static_cast<double>(std::max<std::uint64_t>(frames, 1));
    analysis.channelMean[0] = sumLeft / divisor;
    analysis.channelMean[1] = sumRight / divisor;
    analysis.balanceDb =
        10.0 * std::log10(std::max(sumLeftSquares, kEnergyFloor) / std::max(sumRightSquares, kEnergyFloor));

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
