#include "dsp/reconstructed_peak.h"

#include "dsp/four_lanes.h"
#include "dsp/reconstructed_peak_avx2.h"
#include "dsp/reconstructed_peak_kernels.h"

#include <cmath>
#include <cstddef>

namespace velmora {

namespace {

constexpr double kPi = 3.14159265358979323846;
using lanes::reconstructed_peak::kBefore;
using lanes::reconstructed_peak::kTaps;

struct Kernels {
    double tap[3][kTaps];  // for p = 0.25, 0.5, 0.75
};

void buildKernels(Kernels& k) noexcept
{
    for (int q = 0; q < 3; ++q) {
        const double p = 0.25 * (q + 1);
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            const double t = p - (j - kBefore);
            const double window = 0.42 + 0.5 * std::cos(kPi * t / 25.0) + 0.08 * std::cos(2.0 * kPi * t / 25.0);
            const double x = kPi * t;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
            k.tap[q][j] = window * sinc;
            sum += k.tap[q][j];
        }
        for (int j = 0; j < kTaps; ++j) k.tap[q][j] /= sum;
    }
}

inline float sanitized(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// The three interpolated magnitudes after frame u of channel c, with the taps
// that fall outside the buffer skipped. Sums run in tap order.
template <bool kSanitize>
float edgePeak(const float* samples, std::size_t frames, std::size_t u, const Kernels& k) noexcept
{
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c) {
        for (int q = 0; q < 3; ++q) {
            double y = 0.0;
            for (int j = 0; j < kTaps; ++j) {
                const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(u) - kBefore + j;
                if (index < 0 || index >= static_cast<std::ptrdiff_t>(frames)) continue;
                float x = samples[2 * index + c];
                if (kSanitize) x = sanitized(x);
                y += static_cast<double>(x) * k.tap[q][j];
            }
            const float magnitude = static_cast<float>(std::fabs(y));
            if (magnitude > peak) peak = magnitude;
        }
    }
    return peak;
}

// The interpolated maximum after the frames u in [uBegin, uEnd) of a buffer of
// `frames` frames whose samples around them are all finite. Each point is
// computed the same way whatever the range, so the maximum over adjoining
// ranges is the maximum over their union, bit for bit.
float interpolatedPeak(const float* samples, std::size_t frames, std::size_t uBegin, std::size_t uEnd,
                       const Kernels& k) noexcept
{
    float peak = 0.0f;
    const auto take = [&peak](float magnitude) {
        if (magnitude > peak) peak = magnitude;
    };
    // Interior frames: every tap lies inside the buffer.
    const std::size_t first = kBefore;
    const std::size_t end = frames > kTaps ? frames - (kTaps - kBefore) + 1 : 0;  // one past the last interior u
    uEnd = uEnd < frames ? uEnd : frames;
    std::size_t u = uBegin;
    for (; u < first && u < uEnd; ++u) take(edgePeak<false>(samples, frames, u, k));
    const std::size_t interiorStop = end < uEnd ? end : uEnd;
    if (interiorStop > u) {
        // Four frames at a time where the processor can, then two, then the
        // last one alone.
        float interior = 0.0f;
#ifdef VELMORA_HAVE_AVX2_KERNELS
        if (fourLanesAvailable()) u = peak_avx2::interiorPeak(samples, u, interiorStop, &k.tap[0][0], &interior);
#endif
        u = lanes::interiorPeak<lanes::Lanes2>(samples, u, interiorStop, &k.tap[0][0], &interior);
        take(interior);
        for (; u < interiorStop; ++u) take(edgePeak<false>(samples, frames, u, k));
    }
    for (; u < uEnd; ++u) take(edgePeak<false>(samples, frames, u, k));
    return peak;
}

}  // namespace

float estimateTruePeak(const ensemble::Audio& audio) noexcept
{
    const float* samples = audio.samples.data();
    const std::size_t count = audio.samples.size();
    float samplePeak = 0.0f;
    bool allFinite = true;
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        if (!std::isfinite(x)) {
            allFinite = false;
            continue;
        }
        const float magnitude = std::fabs(x);
        if (magnitude > samplePeak) samplePeak = magnitude;
    }
    if (count < 2) return samplePeak;

    Kernels kernels;
    buildKernels(kernels);
    const std::size_t frames = count / 2;
    float peak = samplePeak;
    if (allFinite) {
        const float interpolated = interpolatedPeak(samples, frames, 0, frames, kernels);
        if (interpolated > peak) peak = interpolated;
    } else {
        // Rare: a buffer with non-finite samples takes the checked path throughout.
        for (std::size_t u = 0; u < frames; ++u) {
            const float magnitude = edgePeak<true>(samples, frames, u, kernels);
            if (magnitude > peak) peak = magnitude;
        }
    }
    return peak;
}

float estimateTruePeakOfFrames(const ensemble::Audio& audio, std::size_t firstFrame, std::size_t endFrame) noexcept
{
    const float* samples = audio.samples.data();
    const std::size_t frames = audio.samples.size() / 2;
    if (endFrame > frames) endFrame = frames;
    if (firstFrame >= endFrame) return 0.0f;
    float peak = 0.0f;
    for (std::size_t i = 2 * firstFrame; i < 2 * endFrame; ++i) {
        const float x = samples[i];
        if (std::isfinite(x) && std::fabs(x) > peak) peak = std::fabs(x);
    }
    // The taps of the points after these frames reach 23 frames back and 24 on.
    const std::size_t windowBegin = firstFrame > kBefore ? firstFrame - kBefore : 0;
    const std::size_t windowEnd = endFrame + (kTaps - kBefore) < frames ? endFrame + (kTaps - kBefore) : frames;
    bool allFinite = true;
    for (std::size_t i = 2 * windowBegin; i < 2 * windowEnd && allFinite; ++i) allFinite = std::isfinite(samples[i]);

    Kernels kernels;
    buildKernels(kernels);
    if (allFinite) {
        const float interpolated = interpolatedPeak(samples, frames, firstFrame, endFrame, kernels);
        if (interpolated > peak) peak = interpolated;
    } else {
        for (std::size_t u = firstFrame; u < endFrame; ++u) {
            const float magnitude = edgePeak<true>(samples, frames, u, kernels);
            if (magnitude > peak) peak = magnitude;
        }
    }
    return peak;
}

}  // namespace velmora
