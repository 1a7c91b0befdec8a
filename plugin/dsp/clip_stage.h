#pragma once

#include <cstdint>
#include <limits>

namespace velmora {

// The 4x oversampled saturation and soft clipper that runs just before the
// look-ahead limiter. One stereo frame in, one out, 16 frames later: the
// interpolator and the decimator share one 65-tap low-pass, each delaying by
// 32 samples of the 4x rate (8 frames).
//
// The histories are rings of 65 slots; tap j of a sum reads the slot
// (historyIndex + 65 - j) % 65, never a negative index. Each slot k is kept
// twice, at k and at k + 65, so that the 65 slots a sum reads lie side by
// side: tap j is also at position historyIndex + 65 - j.
struct ClipStage {
    static constexpr std::uint32_t kTaps = 65;  // kernel length, also the ring length of both histories
    static constexpr std::uint32_t kMaxRun = 64;  // frames processRun takes in one piece
    static constexpr std::uint32_t kLatency = 16;  // frames the output lags the input: 8 for each of the two filters

    double kernel[kTaps] = {};            // low-pass kernel (cut-off 0.45 x the base rate), unit gain at 0 Hz, kernel[j] == kernel[64 - j]; built by buildKernel
    double upHistory[2][2 * kTaps] = {};    // per channel (L first): the last 65 zero-stuffed 4x input samples, by ring slot, twice
    double downHistory[2][2 * kTaps] = {};  // per channel: the last 65 saturated and clipped 4x samples, by ring slot, twice
    std::uint32_t historyIndex = 0;       // ring slot written next by both histories and both channels, 0..64
    float blockClipReduction = 0.0f;      // dB, largest soft-clip reduction since the owner last set it to 0

    // Derived from kernel by buildKernel, laid out for straight-line sums.
    double polyphaseColumns[17][4] = {};  // polyphaseColumns[m][p] = kernel[p + 4m] (0 past tap 64): the interpolator's taps, the four sub-samples' side by side
    bool useWideKernels = false;          // run the four-lane (AVX2) sums, which give the same bits; set by buildKernel where available
    // Caches of per-frame values that change only when their inputs do.
    float cachedStyle = std::numeric_limits<float>::quiet_NaN();  // style the factor below is for (NaN: none yet)
    float cachedLimitFactor = 0.0f;       // 10^((5 - 2 style) / 20), rounded to 32-bit
    double cachedRatio = 1.0;             // smallest |y / t| whose reduction has been computed ...
    float cachedReductionDb = 0.0f;       // ... and that reduction, dB; ratios above cachedRatio can only give less

    // Fills kernel: a Blackman-windowed sinc with cut-off 0.225 pi rad per 4x
    // sample, normalised so that its taps sum to 1, and taken about its centre
    // so that it is symmetric to the last bit; then the two tables derived
    // from it; also chooses the widest kernels this processor runs.
    void buildKernel() noexcept;

    // Empties both histories, sets historyIndex and blockClipReduction to 0
    // and forgets the reduction cache.
    void reset() noexcept;

    // One stereo frame, replaced in place by the stage's output (16 frames
    // late). ceiling: linear output ceiling; style: 0..2 ("CONSERVAR" ..
    // "IMPACTAR"), fractional while it glides; maximize and character: percent.
    // A run of one frame (see processRun).
    // [any thread, one at a time] allocation-free, lock-free.
    void process(float pair[2], float ceiling, float style, float maximize, float character) noexcept;

    // A run of frames, each replaced in place, with the same results and the
    // same state afterwards as process called on each frame in turn. Frame f
    // takes ceilings[f], style[f * stride], maximize[f * stride] and
    // character[f * stride]; stride 0 gives every frame the same controls.
    // The frames are interpolated and shaped first and decimated afterwards,
    // up to kMaxRun at a time, so that the work of neighbouring frames can
    // overlap. [any thread, one at a time] allocation-free, lock-free.
    void processRun(float (*pairs)[2], const float* ceilings, const float* style, const float* maximize,
                    const float* character, std::uint32_t stride, std::uint32_t count) noexcept;

private:
    // processRun for at most kMaxRun frames.
    void processPiece(float (*pairs)[2], const float* ceilings, const float* style, const float* maximize,
                      const float* character, std::uint32_t stride, std::uint32_t count) noexcept;
    // The stage's values of one frame, through the style's cache: the knee T
    // and range K of the soft clip (U = ceiling x 10^((5 - 2 style) / 20),
    // T = 0.8 U, K = U - T), the saturation g and the character h.
    void frameShape(float ceiling, float style, float maximize, float character, double shape[4]) noexcept;

    // Raises blockClipReduction to the reduction of the frame's smallest
    // |y / t| (1 when nothing was clipped), through the cache above.
    void noteReduction(double smallestRatio) noexcept;
};

}  // namespace velmora
