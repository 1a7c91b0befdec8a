#pragma once

#include "dsp/chain_run.h"

#include <limits>

namespace velmora {

// Glue compression with punch, then the loudness trim and the output gain.
// The glue's detector is the larger of the two channels' parts above 150 Hz;
// its envelope attacks and releases faster as the style rises; a soft knee
// 6 dB wide around the profile's loudness target sets the reduction, which a
// transient (the detector above its envelope) keeps in part as far as punch
// asks. The trim brings the output to the target (plus the style's offset
// and the automatic trim) from the loudness the profile measured.
// The loudness trim's target in dB: the style's offset plus the target
// less the profile's loudness, plus the automatic trim, within -18..+16 dB;
// 0 without a valid profile.
inline float trimTargetDb(float style, float target, bool profileValid, float profileLoudness,
                          float autoTrimDb) noexcept
{
    return profileValid
               ? chain_steps::clampFloat((style - 1.0f) * 1.5f + target - profileLoudness + autoTrimDb, -18.0f, 16.0f)
               : 0.0f;
}

struct GlueStage {
    double punchHighPass[2] = {};  // one-pole low-pass state at 150 Hz; the remainder is the glue detector's high-pass
    float glueEnvelope = 0.0f;     // linear envelope of the glue detector
    float glueGain = 1.0f;         // linear gain of the glue compressor
    float trimDb = 0.0f;           // dB, smoothed loudness trim
    // The envelope's factors for the last style and rate seen, and the
    // linear gain of the last trim plus output gain seen.
    float factorStyle = std::numeric_limits<float>::quiet_NaN();  // style the factors are for (NaN: none yet)
    double factorRate = 0.0;       // Hz, rate the factors are for
    float attack = 0.0f, release = 0.0f;          // exp(-1 / (tau fs)) of the attack and the release
    float attackRest = 1.0f, releaseRest = 1.0f;  // 1 - attack, 1 - release
    chain_steps::CachedGain makeUpCache;

    // Clears the detector and the envelope; the glue gain back to 1, the trim to 0.
    void reset() noexcept;

    // Reads the widened pairs of run.dynamic and the smoothed style, glue,
    // punch, target and output; writes run.envelope and the pair for the
    // clip stage to run.pair().
    // [audio thread or render thread] allocation-free, lock-free.
    void processRun(ChainRun& run, const ChainCall& call) noexcept;

private:
    // The detector and the envelope of each frame: run.envelope, and the
    // transient measure (0..1) to transientAt.
    void followEnvelope(ChainRun& run, const ChainCall& call, float* transientAt) noexcept;
    // The gain each frame's glue gain glides towards.
    void targetGains(const ChainRun& run, const ChainCall& call, const float* transientAt,
                     double* glueTargetAt) noexcept;
};

}  // namespace velmora
