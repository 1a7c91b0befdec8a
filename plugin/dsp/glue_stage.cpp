#include "dsp/glue_stage.h"

#include "dsp/float_lanes.h"

#include <cmath>
#include <limits>

namespace velmora {

using namespace chain_steps;

namespace {

// One step of the envelope from the detector value det: attack or release by
// selection, not by a branch on the signal, and so is the clamp of the
// transient measure (the compiler turns the plain forms into branches, which
// the signal mispredicts). Returns the new envelope; sets the transient
// measure, clampFloat((det - envelope) / std::max(envelope, 0.001), 0, 1).
VELMORA_LANE_INLINE float envelopeStep(float det, float envelope, float keepUp, float keepDown, float restUp,
                                       float restDown, float& transient) noexcept
{
    using lanes::Floats1;
    const Floats1 detNow = Floats1::all(det), envNow = Floats1::all(envelope);
    const Floats1 rising = lanes::greaterThan(detNow, envNow);
    const Floats1 keep = lanes::select(rising, Floats1::all(keepUp), Floats1::all(keepDown));
    const Floats1 rest = lanes::select(rising, Floats1::all(restUp), Floats1::all(restDown));
    const Floats1 next = envNow * keep + rest * detNow;
    // std::max(e, 0.001), std::min(q, 1) and std::max(0, q): the operands
    // in the order that gives their results, NaN included.
    const Floats1 q = (detNow - next) / lanes::max(Floats1::all(0.001f), next);
    transient = lanes::max(lanes::min(Floats1::all(1.0f), q), Floats1::zero()).lane(0);
    return next.lane(0);
}

// The exponents of the glue's target gains, -kept reduction / 20, for the two
// frames of rows[0] and rows[1], from the logarithms of their envelopes and
// their transient measures; +0 where the glue does not reduce. Returns the
// frames where it does as the bits of a mask. The steps of the plain form
// (no reduction without glue or without excess over the knee) each by
// selection.
VELMORA_LANE_INLINE int glueExponents(const float* const rows[2], const double* logEnvelope, const float* transient,
                                      double reference, double* exponentOut) noexcept
{
    using lanes::Lanes2;
    const auto both = [rows](std::uint32_t index) {
        return Lanes2::of(static_cast<double>(rows[0][index]), static_cast<double>(rows[1][index]));
    };
    const auto c = [](double v) { return Lanes2::all(v); };
    const Lanes2 sigma = both(kStyle), glueAmount = both(kGlue), punchAmount = both(kPunch);
    const Lanes2 over = c(20.0) * Lanes2::load(logEnvelope) - c(reference);
    const Lanes2 shifted = over + c(3.0);
    const Lanes2 knee = shifted * shifted / c(12.0);
    const Lanes2 excess =
        lanes::select(lanes::greaterThan(over, c(3.0)), over,
                      lanes::select(lanes::greaterThan(over, c(-3.0)), knee, Lanes2::zero()));
    const Lanes2 ratio = c(1.2) + c(0.3) * sigma;
    const Lanes2 limit = c(1.5) + c(0.75) * sigma;
    const Lanes2 scaled = (c(1.0) - c(1.0) / ratio) * glueAmount * c(0.01) * excess;
    const Lanes2 reduction = lanes::min(limit, scaled);  // std::min(scaled, limit)
    const Lanes2 kept = c(1.0) - c(0.009) * punchAmount * Lanes2::fromFloats(transient);
    const Lanes2 exponent = lanes::bitXor(kept, c(-0.0)) * reduction / c(20.0);  // (-kept) reduction / 20
    const Lanes2 reduces = lanes::clearWhere(lanes::equalTo(glueAmount, Lanes2::zero()),
                                             lanes::notEqualTo(excess, Lanes2::zero()));
    lanes::bitAnd(reduces, exponent).store(exponentOut);
    return lanes::maskBits(reduces);
}

}  // namespace

void GlueStage::reset() noexcept
{
    punchHighPass[0] = punchHighPass[1] = 0.0;
    glueEnvelope = 0.0f;
    glueGain = 1.0f;
    trimDb = 0.0f;
}

void GlueStage::followEnvelope(ChainRun& run, const ChainCall& call, float* transientAt) noexcept
{
    const double fs = call.sampleRate;
    // Factors of another rate are of no use.
    if (!(factorRate == fs)) factorStyle = std::numeric_limits<float>::quiet_NaN();
    double punchLow[2] = {punchHighPass[0], punchHighPass[1]};
    float envelope = glueEnvelope;
    // The factors in locals: the stores below could otherwise reach them.
    float style = factorStyle;
    float keepUp = attack, keepDown = release, restUp = attackRest, restDown = releaseRest;
    for (std::uint32_t f = 0; f < run.count; ++f) {
        const float L = run.dynamic[f][0];
        const float R = run.dynamic[f][1];
        const float sigma = run.smoothedAt(f)[kStyle];
        punchLow[0] += (L - punchLow[0]) * call.punchFactor;
        punchLow[1] += (R - punchLow[1]) * call.punchFactor;
        const float hL = static_cast<float>(std::fabs(L - punchLow[0]));
        const float hR = static_cast<float>(std::fabs(R - punchLow[1]));
        const float det = std::max(hL, hR);
        if (!(sigma == style)) {
            style = sigma;
            keepUp = static_cast<float>(std::exp(-1.0 / ((0.04 - 0.011 * sigma) * fs)));
            keepDown = static_cast<float>(std::exp(-1.0 / ((0.22 - 0.065 * sigma) * fs)));
            restUp = 1.0f - keepUp;
            restDown = 1.0f - keepDown;
        }
        envelope = envelopeStep(det, envelope, keepUp, keepDown, restUp, restDown, transientAt[f]);
        run.envelope[f] = envelope;
    }
    punchHighPass[0] = punchLow[0];
    punchHighPass[1] = punchLow[1];
    glueEnvelope = envelope;
    factorStyle = style;
    factorRate = fs;
    attack = keepUp;
    release = keepDown;
    attackRest = restUp;
    releaseRest = restDown;
}

// The target gains of the run, with their logarithm and power in loops of
// their own. The glide takes the gain unrounded. Where a frame has no
// reduction its power is taken of 0 and not used.
void GlueStage::targetGains(const ChainRun& run, const ChainCall& call, const float* transientAt,
                            double* glueTargetAt) noexcept
{
    const std::uint32_t count = run.count;
    bool glueReducesAt[ChainRun::kMaxFrames];  // the glue reduces the gain in that frame
    for (std::uint32_t f = 0; f < count; ++f)
        glueTargetAt[f] = std::max(static_cast<double>(run.envelope[f]), kLevelFloor);
    chain_math::log10Many(glueTargetAt, glueTargetAt, count, run.wide);
    // Two frames at a time; a last odd frame as a pair with itself.
    const double reference = call.glueReference;
    std::uint32_t judged = 0;
    for (; judged + 2 <= count; judged += 2) {
        const float* const rows[2] = {run.smoothedAt(judged), run.smoothedAt(judged + 1)};
        const int which =
            glueExponents(rows, glueTargetAt + judged, transientAt + judged, reference, glueTargetAt + judged);
        glueReducesAt[judged] = (which & 1) != 0;
        glueReducesAt[judged + 1] = (which & 2) != 0;
    }
    if (judged < count) {
        const float* const rows[2] = {run.smoothedAt(judged), run.smoothedAt(judged)};
        const double logEnvelope[2] = {glueTargetAt[judged], glueTargetAt[judged]};
        const float transient[2] = {transientAt[judged], transientAt[judged]};
        double exponent[2];
        glueReducesAt[judged] = (glueExponents(rows, logEnvelope, transient, reference, exponent) & 1) != 0;
        glueTargetAt[judged] = exponent[0];
    }
    chain_math::exp10Many(glueTargetAt, glueTargetAt, count, run.wide);
    for (std::uint32_t f = 0; f < count; ++f)
        if (!glueReducesAt[f]) glueTargetAt[f] = 1.0;
}

void GlueStage::processRun(ChainRun& run, const ChainCall& call) noexcept
{
    float transientAt[ChainRun::kMaxFrames];     // glue detector's transient measure, 0..1
    double glueTargetAt[ChainRun::kMaxFrames];   // glue gain each frame glides towards
    followEnvelope(run, call, transientAt);
    targetGains(run, call, transientAt, glueTargetAt);

    // The glides of the glue gain and the trim, and the gain of each frame.
    float glue = glueGain, trim = trimDb;
    CachedGain makeUpGain = makeUpCache;  // in a local: the stores below could otherwise reach it
    const float glueGainFactor = call.glueGainFactor, controlGlide = call.controlGlide;
    const bool profileValid = call.profileValid;
    const float profileLoudness = call.profileLoudness, autoTrimDb = call.autoTrimDb;
    float (*const pairAt)[2] = run.pair();
    for (std::uint32_t f = 0; f < run.count; ++f) {
        const float* smoothNow = run.smoothedAt(f);
        const float sigma = smoothNow[kStyle];
        glue = glideStep(glue, glueTargetAt[f], glueGainFactor);

        const float trimTarget = trimTargetDb(sigma, smoothNow[kTarget], profileValid, profileLoudness, autoTrimDb);
        trim = glideStep(trim, trimTarget, controlGlide);
        const float makeUp = cached(makeUpGain, trim + smoothNow[kOutput], dbToGain) * glue;
        pairAt[f][0] = run.dynamic[f][0] * makeUp;
        pairAt[f][1] = run.dynamic[f][1] * makeUp;
    }
    glueGain = glue;
    trimDb = trim;
    makeUpCache = makeUpGain;
}

}  // namespace velmora
