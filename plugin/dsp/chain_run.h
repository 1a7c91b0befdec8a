#pragma once

// What the stages of the mastering chain share: the record of one run of
// frames that they hand on to each other, the values that stay fixed for a
// call of MasterChain::process, and the small steps several of them take.
//
// The chain runs its frames in runs that end where the next coefficient
// update falls (every 64 frames, counted across calls), so at most 64 frames.
// Within a run the coefficients are fixed and every stage depends only on its
// own state and on the stages before it, so each stage takes the whole run
// in loops of its own. The result is that of running the steps frame by
// frame, bit for bit; the short loops let the processor overlap the frames.

#include "dsp/chain_math.h"
#include "processor/parameter_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora {

namespace chain_steps {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLevelFloor = 3.16228e-5;  // magnitude floor of every dB figure: -90 dB

// Glide factor for a time constant: 1 - exp(-1 / (tau fs)).
inline double glideFactor(double tau, double fs) noexcept { return 1.0 - std::exp(-1.0 / (tau * fs)); }

// One-pole low-pass factor for a corner frequency: 1 - exp(-2 pi f / fs).
inline double onePoleFactor(double frequency, double fs) noexcept
{
    return 1.0 - std::exp(-2.0 * kPi * frequency / fs);
}

// One step of the glide of a 32-bit value y towards x: y + (x - y) factor,
// taken in 64-bit and rounded once. Only the control glide and the two
// dynamic reductions step in 32-bit; every other glide goes through here.
inline float glideStep(float y, double x, double factor) noexcept
{
    return static_cast<float>(static_cast<double>(y) + (x - static_cast<double>(y)) * factor);
}

// 10^(dB / 20) rounded to 32-bit.
inline float dbToGain(float db) noexcept
{
    return static_cast<float>(chain_math::exp10(static_cast<double>(db) / 20.0));
}

inline float clampFloat(float x, float lo, float hi) noexcept { return std::max(lo, std::min(x, hi)); }
inline double clampDouble(double x, double lo, double hi) noexcept { return std::max(lo, std::min(x, hi)); }

// A cached value of f(x) for the last x seen: many per-frame gains depend on a
// glide that sits still most of the time, and recomputing them then is waste.
struct CachedGain {
    float key = std::numeric_limits<float>::quiet_NaN();  // never equal to a real key, so the first use computes
    float value = 0.0f;
};

template <typename F>
inline float cached(CachedGain& cache, float key, F compute) noexcept
{
    if (!(key == cache.key)) {
        cache.key = key;
        cache.value = compute(key);
    }
    return cache.value;
}

}  // namespace chain_steps

// The values that stay fixed for a call: the factors that depend only on the
// rate (the values they would have per frame; the chain keeps them from one
// call to the next while the rate stays), and what the unsmoothed controls and
// the active profile decide.
struct ChainCall {
    double sampleRate = 0.0;            // Hz the factors are for (0: none yet)
    float controlGlide = 0.0f;          // k: the 20 ms glide factor of the controls, rounded to 32-bit
    double lowSplitFactor = 0.0;        // one-pole 140 Hz
    double harshBottomFactor = 0.0;     // one-pole 2500 Hz
    double harshTopFactor = 0.0;        // one-pole 8000 Hz
    double sideLowFactor = 0.0;         // one-pole 110 Hz
    double punchFactor = 0.0;           // one-pole 150 Hz
    double energyFactor = 0.0;          // 70 ms glide of the band energies
    double outputAverageFactor = 0.0;   // 250 ms glide of the output products
    float lowAttack = 0.0f;             // 25 ms glide of the low reduction, upwards
    float lowRelease = 0.0f;            // 180 ms, downwards
    float harshAttack = 0.0f;           // 12 ms glide of the harsh reduction, upwards
    float harshRelease = 0.0f;          // 120 ms, downwards
    float glueGainFactor = 0.0f;        // 10 ms glide of the glue gain
    float wetFactor = 0.0f;             // 5 ms bypass crossfade
    double compareFactor = 0.0;         // 10 ms compare crossfade, not rounded: it glides in 64-bit throughout

    bool profileValid = false;          // the active profile is valid
    float dcTarget[2] = {};             // DC offsets the removal glides towards, L and R
    float glueReference = 0.0f;         // LUFS the glue's threshold sits at
    float profileLoudness = 0.0f;       // LUFS the profile measured, for the trim
    float autoTrimDb = 0.0f;            // dB, the automatic trim
    float bypassTarget = 0.0f;          // 1 = processed, 0 = bypass
    float compareTarget = 0.0f;         // 1 = level-matched dry, 0 = processed
    bool monoListening = false;         // both outputs carry (L + R) / 2
    bool holdCeiling = false;           // the delivered signal is meant to be the processed one
    float compareLevel = 0.0f;          // gain of the dry signal in compare
};

// One run of frames as it passes from stage to stage. Each stage states which
// of these it reads and which it writes.
struct ChainRun {
    static constexpr std::uint32_t kMaxFrames = 64;

    std::uint32_t count = 0;             // frames in the run, 1..kMaxFrames
    std::uint64_t firstFrame = 0;        // framePosition of the run's first frame
    const float* smoothRows = nullptr;   // smoothed controls after the glide of frame f: smoothRows + f * smoothStride
    std::uint32_t smoothStride = 0;      // kInputParameterCount, or 0 when every frame has the same values
    bool wide = false;                   // take the four-lane kernels (the clip stage's choice)

    float dry[kMaxFrames][2];            // clamped input, the dry signal
    // The pair from stage to stage (EQ output; widened; before the clip stage;
    // after it), with the three clipped frames before the run first, for the
    // limiter's peak estimates.
    float pairWithHistory[kMaxFrames + 3][2];
    float dynamic[kMaxFrames][2];        // dynamic EQ output, then widened
    float envelope[kMaxFrames];          // glue envelope after each frame's update
    float ceiling[kMaxFrames];           // linear output ceiling of each frame
    float delayedWet[kMaxFrames][2];     // processed frame Lk frames back, before the limiter gain
    float delayedDry[kMaxFrames][2];     // dry frame Lk + 16 frames back
    float limiterGain[kMaxFrames];       // limiter gain of each frame
    float out[kMaxFrames][2];            // final output pair of each frame

    float (*pair())[2] { return pairWithHistory + 3; }
    const float* smoothedAt(std::uint32_t f) const { return smoothRows + f * smoothStride; }
};

}  // namespace velmora
