#pragma once

#include "dsp/biquad.h"

#include <cstdint>

namespace velmora {

// One measurement of a stereo stream since the meter's last reset.
struct LoudnessStats {
    float integratedLufs = -90.0f;     // gated integrated loudness, LUFS; -90 when no block passes the gates
    float samplePeakDb = -90.0f;       // 20 log10 of the largest |sample|, magnitude floored at 3.16228e-5
    float crestDb = 0.0f;              // samplePeakDb minus the RMS level in dB (same floor)
    double bandEnergy[4] = {};         // mean square below 150 Hz, 150-600 Hz, 600-4000 Hz, above 4000 Hz, over channels x frames
    double dcOffset[2] = {};           // mean sample value of left and right
    double stereoCorrelation = 1.0;    // sum(LR) / sqrt(max(sum L^2 x sum R^2, 1e-30))
    std::uint64_t frameCount = 0;          // frames pushed since the reset
    std::uint64_t nearFullScaleCount = 0;  // samples of the channels fed with |x| >= 0.999
};

// ITU-R BS.1770 gated loudness meter with peak, RMS, DC, correlation and four
// band energies. Fixed size, no heap, never fails. Blocks are 400 ms with 75 %
// overlap, built from a ring of four 100 ms sub-blocks; the gated blocks are
// kept in a 0.1 LU histogram so memory stays fixed however long it runs.
//
// The relative gate works on whole histogram bins: a bin takes part only when
// its lower edge is at or above the gate.
class LoudnessMeter {
public:
    static constexpr int kHistogramBins = 1001;  // bin j covers -90 + 0.1 j LUFS upwards; bin 1000 also takes >= +10

    LoudnessMeter() noexcept;

    // Starts a new measurement at the given rate. A rate that is not finite or
    // lies outside 16..192 kHz is clamped into that range (NaN gives 48 kHz).
    void reset(double sampleRate) noexcept;

    // Feeds one frame. channelCount is 1 (only the left sample is audio) or 2.
    void push(float left, float right, std::uint32_t channelCount) noexcept;

    // Feeds count frames of interleaved left/right samples, exactly as count
    // calls of push would (the same sums in the same order), faster.
    void push(const float* interleaved, std::uint64_t count, std::uint32_t channelCount) noexcept;

    // Feeds count frames of interleaved stereo to each of two meters, first's
    // frames to first and second's to second, exactly as push(firstFrames,
    // count, 2) on first and push(secondFrames, count, 2) on second would.
    // With wide (only where the four-lane kernels are available), both meters
    // share each instruction of one four-lane pass.
    static void pushBoth(LoudnessMeter& first, const float* firstFrames, LoudnessMeter& second,
                         const float* secondFrames, std::uint64_t count, bool wide) noexcept;

    // Computes the record from the present state; changes nothing.
    LoudnessStats measure() const noexcept;

    // measure().integratedLufs alone, the same bits, without the rest of the
    // record: for an owner that reads the loudness at every call.
    float integratedLufs() const noexcept;

    // Histogram bin of a 400 ms block of the given loudness (LUFS), or -1 when
    // the absolute gate drops it. Exactly -70 LUFS passes.
    static int histogramBin(double blockLoudness) noexcept;

    // The state is public so that owners and tests can inspect it; only
    // reset and push change it.

    // K-weighting per channel (0 = left, 1 = right), stored interleaved:
    // shelf then high-pass of channel 0, then of channel 1.
    struct KWeighting {
        Biquad preFilter;  // high shelf, about +4 dB above 1.7 kHz
        Biquad highPass;   // RLB high-pass at about 38 Hz
    };
    KWeighting weighting[2];

    double sampleRate;                       // Hz, rate given to the last reset
    double subBlockEnergy[4];                // mean K-weighted energy of the last four completed 100 ms sub-blocks
    double subBlockSum;                      // K-weighted energy summed over the current sub-block
    std::uint64_t subBlockFill;              // frames in the current sub-block
    std::uint64_t subBlockLength;            // frames per sub-block (0.1 s)
    std::uint64_t subBlocksDone;             // sub-blocks completed since the reset
    std::uint32_t ringIndex;                 // slot of subBlockEnergy the next completed sub-block overwrites (0..3)
    double histogramEnergy[kHistogramBins];  // per bin: sum of the mean energies of the blocks that fell into it
    std::uint64_t histogramCount[kHistogramBins];  // per bin: number of those blocks
    // A number no other state of any meter's histogram has had (never 0): a
    // new one at every reset and every block the histogram takes, so that an
    // owner may keep what it computed from the histogram for as long as the
    // number stays.
    std::uint64_t histogramVersion;
    double sumSquares;                       // sum of x^2 of the raw samples of the channels fed
    double peak;                             // largest |raw sample|
    double dcSum[2];                         // per channel sum of the raw samples
    double bandSum[4];                       // per band sum of squared band signals (all channels fed)
    double bandState[2][3];                  // per channel: one-pole low-pass states at 150, 600, 4000 Hz
    double sumLR, sumLL, sumRR;              // sums of L x R, L^2 and R^2 over all frames
    std::uint64_t frameCount;                // frames pushed
    std::uint64_t nearFullScaleCount;        // samples with |x| >= 0.999
    std::uint32_t channelCount;              // channel count of the last push (2 after a reset)
    double bandCoefficient[3];               // one-pole coefficients of the 150, 600, 4000 Hz low-passes

private:
    // The four-lane pass of pushBoth, in its own AVX2 unit.
    static void pushBothWide(LoudnessMeter& first, const float* firstFrames, LoudnessMeter& second,
                             const float* secondFrames, std::uint64_t count) noexcept;
    void closeSubBlock() noexcept;
    void clearMeasurement() noexcept;
};

}  // namespace velmora
