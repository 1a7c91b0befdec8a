#include "dsp/master_chain.h"

#include "dsp/chain_math.h"
#ifdef VELMORA_HAVE_AVX2_KERNELS
#include "dsp/chain_math_avx2.h"
#endif
#include "dsp/denormal_guard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_CHAIN_SSE2 1
#endif

namespace velmora {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLevelFloor = 3.16228e-5;  // magnitude floor of every dB figure: -90 dB
constexpr std::uint32_t kSlotMask = MasterChain::kDelaySlots - 1;
static_assert((MasterChain::kDelaySlots & kSlotMask) == 0, "slot arithmetic relies on a power of two");

double clampRate(double rate) noexcept
{
    if (std::isnan(rate)) return 48000.0;
    return std::max(std::min(rate, 192000.0), 16000.0);
}

// The three filter shapes of the EQ, as in the usual cookbook designs; at a
// gain of 0 dB each of them is an exact pass-through (b = a, b0 = 1).
struct Trig {
    double c;  // cos w
    double s;  // sin w
};

Trig angle(double frequency, double fs) noexcept
{
    const double w = 2.0 * kPi * frequency / fs;
    return {std::cos(w), std::sin(w)};
}

void designLowShelf(Biquad& b, Trig t, double gainDb) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = t.s / std::sqrt(2.0);
    const double k = 2.0 * std::sqrt(A) * alpha;
    const double c = t.c;
    const double a0 = (A + 1.0) + (A - 1.0) * c + k;
    b.b0 = A * ((A + 1.0) - (A - 1.0) * c + k) / a0;
    b.b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c) / a0;
    b.b2 = A * ((A + 1.0) - (A - 1.0) * c - k) / a0;
    b.a1 = -2.0 * ((A - 1.0) + (A + 1.0) * c) / a0;
    b.a2 = ((A + 1.0) + (A - 1.0) * c - k) / a0;
}

void designHighShelf(Biquad& b, Trig t, double gainDb) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = t.s / std::sqrt(2.0);
    const double k = 2.0 * std::sqrt(A) * alpha;
    const double c = t.c;
    const double a0 = (A + 1.0) - (A - 1.0) * c + k;
    b.b0 = A * ((A + 1.0) + (A - 1.0) * c + k) / a0;
    b.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0;
    b.b2 = A * ((A + 1.0) + (A - 1.0) * c - k) / a0;
    b.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0;
    b.a2 = ((A + 1.0) - (A - 1.0) * c - k) / a0;
}

void designPeak(Biquad& b, Trig t, double q, double gainDb) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = t.s / (2.0 * q);
    const double a0 = 1.0 + alpha / A;
    b.b0 = (1.0 + alpha * A) / a0;
    b.b1 = -2.0 * t.c / a0;
    b.a1 = b.b1;
    b.b2 = (1.0 - alpha * A) / a0;
    b.a2 = (1.0 - alpha / A) / a0;
}

// Copies the coefficients, not the states, of one section to another.
void copyCoefficients(Biquad& to, const Biquad& from) noexcept
{
    to.b0 = from.b0;
    to.b1 = from.b1;
    to.b2 = from.b2;
    to.a1 = from.a1;
    to.a2 = from.a2;
}

// Glide factor for a time constant: 1 - exp(-1 / (tau fs)).
double glideFactor(double tau, double fs) noexcept { return 1.0 - std::exp(-1.0 / (tau * fs)); }

// One-pole low-pass factor for a corner frequency: 1 - exp(-2 pi f / fs).
double onePoleFactor(double frequency, double fs) noexcept { return 1.0 - std::exp(-2.0 * kPi * frequency / fs); }

// One step of the glide of a 32-bit value y towards x: y + (x - y) factor,
// taken in 64-bit and rounded once. Only the control glide and the two
// dynamic reductions step in 32-bit; every other glide goes through here.
inline float glideStep(float y, double x, double factor) noexcept
{
    return static_cast<float>(static_cast<double>(y) + (x - static_cast<double>(y)) * factor);
}

// One step of the control glide, y + (x - y) k in 32-bit. Close to its target
// the step rounds to nothing (at 48 kHz once y is within about 1e-4 dB of a
// -3 dBFS ceiling) and the glide would stall there for ever, a hair on the
// wrong side of a lower ceiling; from that point it takes the target itself.
inline float controlGlideStep(float y, float x, float k) noexcept
{
    const float next = y + (x - y) * k;
    return next == y ? x : next;
}

// 10^(dB / 20) rounded to 32-bit.
float dbToGain(float db) noexcept { return static_cast<float>(chain_math::exp10(static_cast<double>(db) / 20.0)); }

// Frames of programme a meter has heard since its reset: each 400 ms block
// that passed the absolute gate (-70 LUFS) stands for the 100 ms sub-block that
// closed it, so silence, and the first 300 ms after a reset, do not count.
std::uint64_t programmeFrames(const LoudnessMeter& meter) noexcept
{
    std::uint64_t blocks = 0;
    for (std::uint64_t count : meter.histogramCount) blocks += count;
    return blocks * meter.subBlockLength;
}

float clampFloat(float x, float lo, float hi) noexcept { return std::max(lo, std::min(x, hi)); }
double clampDouble(double x, double lo, double hi) noexcept { return std::max(lo, std::min(x, hi)); }

// The largest magnitude of the Catmull-Rom cubic between x1 and x2 at
// t = 0.25, 0.5 and 0.75, for both channels (x0..x3: frames n - 3 .. n),
// value = x1 + 0.5 t ((x2 - x0) + t ((2 x0 - 5 x1 + 4 x2 - x3) + t (3 (x1 - x2) + x3 - x0))),
// computed in 64-bit and rounded to 32-bit.
inline float catmullRomPeak(const float x0f[2], const float x1f[2], const float x2f[2], const float x3f[2]) noexcept
{
#ifdef VELMORA_CHAIN_SSE2
    const auto load = [](const float* x) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x))));
    };
    const __m128d x0 = load(x0f), x1 = load(x1f), x2 = load(x2f), x3 = load(x3f);
    const __m128d d1 = _mm_sub_pd(x2, x0);
    const __m128d d2 = _mm_sub_pd(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(2.0), x0), _mm_mul_pd(_mm_set1_pd(5.0), x1)),
                                             _mm_mul_pd(_mm_set1_pd(4.0), x2)),
                                  x3);
    const __m128d d3 = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(3.0), _mm_sub_pd(x1, x2)), x3), x0);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 peak = _mm_setzero_ps();
    for (double t : {0.25, 0.5, 0.75}) {
        const __m128d tt = _mm_set1_pd(t);
        const __m128d inner = _mm_add_pd(d1, _mm_mul_pd(tt, _mm_add_pd(d2, _mm_mul_pd(tt, d3))));
        const __m128d value = _mm_add_pd(x1, _mm_mul_pd(_mm_set1_pd(0.5 * t), inner));
        peak = _mm_max_ps(peak, _mm_and_ps(_mm_cvtpd_ps(value), absMask));
    }
    return std::max(_mm_cvtss_f32(peak), _mm_cvtss_f32(_mm_shuffle_ps(peak, peak, 1)));
#else
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c) {
        const double x0 = x0f[c], x1 = x1f[c], x2 = x2f[c], x3 = x3f[c];
        const double d1 = x2 - x0;
        const double d2 = 2.0 * x0 - 5.0 * x1 + 4.0 * x2 - x3;
        const double d3 = 3.0 * (x1 - x2) + x3 - x0;
        for (double t : {0.25, 0.5, 0.75})
            peak = std::max(peak, std::fabs(static_cast<float>(x1 + 0.5 * t * (d1 + t * (d2 + t * d3)))));
    }
    return peak;
#endif
}

// Runs both channels of `frames` stereo samples through the sections of
// sections[0] (left) and sections[1] (right) in order, in place; the result is
// rounded to 32-bit, and so is the value between two sections when
// kRoundBetween. The arithmetic is Biquad::process, flush included, so the
// result is the same bit for bit; with SSE2 the two channels share each
// instruction.
template <int kSections, bool kRoundBetween>
void runSections(Biquad (*sections)[kSections], float (*samples)[2], std::uint32_t frames) noexcept
{
#ifdef VELMORA_CHAIN_SSE2
    __m128d b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections], s1[kSections], s2[kSections];
    for (int i = 0; i < kSections; ++i) {
        const Biquad& l = sections[0][i];
        const Biquad& r = sections[1][i];
        b0[i] = _mm_set_pd(r.b0, l.b0);
        b1[i] = _mm_set_pd(r.b1, l.b1);
        b2[i] = _mm_set_pd(r.b2, l.b2);
        a1[i] = _mm_set_pd(r.a1, l.a1);
        a2[i] = _mm_set_pd(r.a2, l.a2);
        s1[i] = _mm_set_pd(r.s1, l.s1);
        s2[i] = _mm_set_pd(r.s2, l.s2);
    }
    const __m128d signBit = _mm_set1_pd(-0.0);
    const __m128d flushBelow = _mm_set1_pd(1e-25);
    for (std::uint32_t f = 0; f < frames; ++f) {
        __m128d x = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples[f]))));
        for (int i = 0; i < kSections; ++i) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(b0[i], x), s1[i]);
            __m128d n1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[i], x), _mm_mul_pd(a1[i], y)), s2[i]);
            __m128d n2 = _mm_sub_pd(_mm_mul_pd(b2[i], x), _mm_mul_pd(a2[i], y));
            // The flush leaves every state at or above the bound as it is, so it
            // is applied only in the frames where a state lies below it (a
            // decay, silence): the test is a branch, not a link in the recursion.
            const __m128d small1 = _mm_cmplt_pd(_mm_andnot_pd(signBit, n1), flushBelow);
            const __m128d small2 = _mm_cmplt_pd(_mm_andnot_pd(signBit, n2), flushBelow);
            if (_mm_movemask_pd(_mm_or_pd(small1, small2)) != 0) {
                n1 = _mm_andnot_pd(small1, n1);
                n2 = _mm_andnot_pd(small2, n2);
            }
            s1[i] = n1;
            s2[i] = n2;
            x = kRoundBetween ? _mm_cvtps_pd(_mm_cvtpd_ps(y)) : y;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples[f]), _mm_castps_si128(_mm_cvtpd_ps(x)));
    }
    for (int i = 0; i < kSections; ++i) {
        _mm_storel_pd(&sections[0][i].s1, s1[i]);
        _mm_storeh_pd(&sections[1][i].s1, s1[i]);
        _mm_storel_pd(&sections[0][i].s2, s2[i]);
        _mm_storeh_pd(&sections[1][i].s2, s2[i]);
    }
#else
    for (std::uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c) {
            double x = samples[f][c];
            for (int i = 0; i < kSections; ++i) {
                x = sections[c][i].process(x);
                if (kRoundBetween) x = static_cast<float>(x);
            }
            samples[f][c] = static_cast<float>(x);
        }
#endif
}

// True when every section of both channels passes its input through
// unchanged: pass-through coefficients (b0 = 1, b1 = a1, b2 = a2, as every
// design gives at 0 dB) and states at 0. Then y = x, and the new states are
// b1 x - a1 x + 0 = 0 and b2 x - a2 x = 0 again, so running the sections
// would give back the input and leave them as they are; only a -0 input
// comes out as +0 (x + 0), which the caller keeps by adding 0.
template <int kSections>
bool passesThrough(const Biquad (*sections)[kSections]) noexcept
{
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kSections; ++i) {
            const Biquad& b = sections[c][i];
            if (!(b.b0 == 1.0 && b.b1 == b.a1 && b.b2 == b.a2 && b.s1 == 0.0 && b.s2 == 0.0)) return false;
        }
    return true;
}

// x + 0 for every sample: what pass-through sections give (-0 becomes +0,
// nothing else changes).
void addZero(float (*samples)[2], std::uint32_t frames) noexcept
{
    for (std::uint32_t f = 0; f < frames; ++f) {
        samples[f][0] += 0.0f;
        samples[f][1] += 0.0f;
    }
}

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

}  // namespace

void MasterChain::prepare(double rate) noexcept
{
    sampleRate = clampRate(rate);
    // round(0.005 x rate), halves away from zero (44100 Hz gives 221). rate / 200
    // is exact for whole rates, so a half is never lost to rounding first.
    lookaheadSamples = static_cast<std::uint32_t>(std::lround(sampleRate / 200.0));
    coefficientCounter = 0;
    framePosition = 0;
    peakHead = 0;
    peakTail = 0;
    std::memset(wetDelay, 0, sizeof wetDelay);
    std::memset(dryDelay, 0, sizeof dryDelay);
    clipStage.reset();
    clipStage.buildKernel();
    for (int c = 0; c < 2; ++c) {
        lowSplit[c] = 0.0;
        harshTopSplit[c] = 0.0;
        harshBottomSplit[c] = 0.0;
        punchHighPass[c] = 0.0;
    }
    sideLow = 0.0;
    fullEnergy = lowEnergy = harshEnergy = 0.0;
    outputLR = outputLL = outputRR = 0.0;
    lowReductionDb = 0.0f;
    harshReductionDb = 0.0f;
    dcSmoothed[0] = dcSmoothed[1] = 0.0f;
    trimDb = 0.0f;
    compareGain = 1.0f;
    autoTrimDb = 0.0f;
    autoTrimDone = false;
    for (auto& channel : dynamicEq)
        for (Biquad& section : channel) section.clearState();
    glueEnvelope = 0.0f;
    limiterGain = 1.0f;
    glueGain = 1.0f;
    wetMix = 0.0f;
    compareMix = 0.0f;
    const ControlSnapshot defaults = defaultControls();
    for (std::uint32_t i = 0; i < kControlCount; ++i) controls[i] = smoothed[i] = defaults[i];
    for (auto& channel : eq)
        for (Biquad& section : channel) section.clearState();
    inputMeter.reset(sampleRate);
    outputMeter.reset(sampleRate);
    updateCoefficients();
}

void MasterChain::updateCoefficients() noexcept
{
    const float p = smoothed[kAmount] * 0.01f * (0.65f + 0.35f * smoothed[kStyle]);
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (activeProfile.valid)
        for (int i = 0; i < 4; ++i) c[i] = activeProfile.bandCorrectionDb[i] * p;

    const float bassGain = smoothed[kBass] + c[0];
    const float lowMidGain = c[1];
    const float toneGain = smoothed[kTone] + c[2];
    const float airGain = smoothed[kAir] + 0.4f * smoothed[kTone] + c[3];

    // The designs are pure functions of the rate and the gain: one whose
    // inputs are those of its last design would give the same coefficients.
    const double fs = sampleRate;
    const bool newRate = !(designedRate == fs);
    if (newRate) {
        static constexpr double kCorners[6] = {140.0, 380.0, 1900.0, 6500.0, 150.0, 3800.0};
        for (int i = 0; i < 6; ++i) {
            const Trig t = angle(kCorners[i], fs);
            designedCos[i] = t.c;
            designedSin[i] = t.s;
        }
        designedRate = fs;
    }
    const float gains[6] = {bassGain, lowMidGain, toneGain, airGain, -lowReductionDb, -harshReductionDb};
    Biquad* const sections[6] = {&eq[0][0], &eq[0][1], &eq[0][2], &eq[0][3], &dynamicEq[0][0], &dynamicEq[0][1]};
    for (int i = 0; i < 6; ++i) {
        if (!newRate && gains[i] == designedGainDb[i]) continue;
        designedGainDb[i] = gains[i];
        const Trig t = {designedCos[i], designedSin[i]};
        switch (i) {
        case 0: designLowShelf(*sections[i], t, gains[i]); break;
        case 1: designPeak(*sections[i], t, 0.65, gains[i]); break;
        case 2: designPeak(*sections[i], t, 0.7, gains[i]); break;
        case 3: designHighShelf(*sections[i], t, gains[i]); break;
        case 4: designLowShelf(*sections[i], t, gains[i]); break;
        default: designPeak(*sections[i], t, 0.7, gains[i]); break;
        }
    }
    // Both channels share the designs.
    for (int i = 0; i < 4; ++i) copyCoefficients(eq[1][i], eq[0][i]);
    for (int i = 0; i < 2; ++i) copyCoefficients(dynamicEq[1][i], dynamicEq[0][i]);
}

// Glossary of process: n = framePosition of the frame, Lk = lookaheadSamples,
// k = control glide factor (20 ms), sigma = smoothed style, e = EQ output,
// d = delayed dry sample, w = delayed processed (limited) sample.
void MasterChain::process(const float* const* inputs, float* const* outputs, std::uint32_t frames,
                          std::uint32_t inputChannels) noexcept
{
    const DenormalGuard denormalGuard;
    const double fs = sampleRate;
    const bool profileValid = activeProfile.valid;

    // Measurements at the start of the call: compare gain, automatic trim.
    if (controls[kCompare] < 0.5f && profileValid) {
        const LoudnessStats in = inputMeter.measure();
        const LoudnessStats out = outputMeter.measure();
        if (static_cast<double>(in.frameCount) > 3.0 * fs && in.integratedLufs > -65.0f &&
            out.integratedLufs > -65.0f) {
            const double difference = static_cast<double>(out.integratedLufs) - static_cast<double>(in.integratedLufs);
            compareGain = static_cast<float>(std::pow(10.0, clampDouble(difference, -24.0, 24.0) / 20.0));
        }
        if (!autoTrimDone && controls[kBypass] < 0.5f) {
            // The output meter has not changed since the measurement above. The
            // 6 s are counted in programme, not in frames: a host that kept the
            // chain running on silence before the music began would otherwise
            // have the trim taken on the first fraction of a second of it.
            if (out.integratedLufs > -65.0f && static_cast<double>(programmeFrames(outputMeter)) > 6.0 * fs) {
                autoTrimDb = clampFloat((controls[kStyle] - 1.0f) * 1.5f + controls[kTarget] - out.integratedLufs,
                                        -3.0f, 3.0f);
                autoTrimDone = true;
            }
        }
    }
    if (frames == 0 || inputChannels == 0) return;
    const std::uint32_t channels = inputChannels >= 2 ? 2u : 1u;
    const float* inLeft = inputs[0];
    const float* inRight = channels == 2 ? inputs[1] : inputs[0];
    float* outLeft = outputs[0];
    float* outRight = channels == 2 ? outputs[1] : nullptr;

    // Factors that depend only on the rate.
    const float k = static_cast<float>(glideFactor(0.02, fs));
    const double lowSplitFactor = onePoleFactor(140.0, fs);
    const double harshBottomFactor = onePoleFactor(2500.0, fs);
    const double harshTopFactor = onePoleFactor(8000.0, fs);
    const double sideLowFactor = onePoleFactor(110.0, fs);
    const double punchFactor = onePoleFactor(150.0, fs);
    const double energyFactor = glideFactor(0.07, fs);
    const double outputAverageFactor = glideFactor(0.25, fs);
    const float lowAttack = static_cast<float>(glideFactor(0.025, fs));
    const float lowRelease = static_cast<float>(glideFactor(0.18, fs));
    const float harshAttack = static_cast<float>(glideFactor(0.012, fs));
    const float harshRelease = static_cast<float>(glideFactor(0.12, fs));
    const float glueGainFactor = static_cast<float>(glideFactor(0.01, fs));
    const float wetFactor = static_cast<float>(glideFactor(0.005, fs));
    const double compareFactor = glideFactor(0.01, fs);  // not rounded: the compare fade glides in 64-bit throughout

    // Controls do not change during a call; the smoothed values and the
    // states live in locals for the frame loop and are written back at the end
    // (and before each coefficient update, which reads them).
    float control[kControlCount];
    float smooth[kControlCount];
    std::memcpy(control, controls, sizeof control);
    std::memcpy(smooth, smoothed, sizeof smooth);
    const float bypassTarget = control[kBypass] < 0.5f ? 1.0f : 0.0f;
    const float compareTarget = control[kCompare] > 0.5f ? 1.0f : 0.0f;
    const bool monoListening = control[kMono] > 0.5f;
    // The ceiling holds for the delivered signal whenever it is meant to be
    // the processed one (neither bypass nor compare asked for).
    const bool holdCeiling = bypassTarget == 1.0f && compareTarget == 0.0f;
    const float compareLevel = profileValid ? compareGain : 1.0f;
    const float dcTarget[2] = {profileValid ? activeProfile.dcOffset[0] : 0.0f,
                               profileValid ? activeProfile.dcOffset[1] : 0.0f};
    const float glueReference = profileValid ? activeProfile.targetLufs : -16.0f;
    const float profileLoudness = activeProfile.integratedLufs;
    const std::uint64_t Lk = lookaheadSamples;

    double low[2] = {lowSplit[0], lowSplit[1]};
    double harshTop[2] = {harshTopSplit[0], harshTopSplit[1]};
    double harshBottom[2] = {harshBottomSplit[0], harshBottomSplit[1]};
    double side110 = sideLow;
    double punchLow[2] = {punchHighPass[0], punchHighPass[1]};
    double energyFull = fullEnergy, energyLow = lowEnergy, energyHarsh = harshEnergy;
    double averageLR = outputLR, averageLL = outputLL, averageRR = outputRR;
    float lowReduction = lowReductionDb, harshReduction = harshReductionDb;
    float gain = limiterGain, glue = glueGain, wet = wetMix, compare = compareMix, envelope = glueEnvelope;
    std::uint32_t counter = coefficientCounter;
    float dc[2] = {dcSmoothed[0], dcSmoothed[1]};
    // A glide step that gives back its own value gives it back for ever (the
    // target and the factor are fixed for the call): from then on the DC glide
    // is not stepped, which takes its recursion out of the input loop.
    bool dcSettled[2] = {false, false};
    bool compareSettled = false;
    float trim = trimDb;
    float inputPeak = blockInputPeak, outputPeak = blockOutputPeak;
    float smallestGain = 1.0f;
    std::uint64_t n = framePosition;
    std::uint64_t head = peakHead, tail = peakTail;

    CachedGain inputGainCache, ceilingCache, trimGainCache;
    float glueSigma = std::numeric_limits<float>::quiet_NaN();
    float glueAttack = 0.0f, glueRelease = 0.0f;
    float glueAttackRest = 1.0f, glueReleaseRest = 1.0f;  // 1 - glueAttack, 1 - glueRelease

    // The frames run in runs that end where the next coefficient update falls
    // (every 64 frames, counted across calls), at most 64 frames. Within a run
    // the coefficients are fixed, and every stage depends only on its own state
    // and on the stages before it, so each stage can take the whole run in a
    // loop of its own. The result is that of running the steps frame by frame,
    // bit for bit; the short loops let the processor overlap the frames.
    constexpr std::uint32_t kRun = 64;
    // The chain's own four-lane kernels follow the clip stage's choice.
    const bool wide = clipStage.useWideKernels;
    float smoothAt[kRun][kControlCount];  // smoothed controls after the glide of each frame
    float dryAt[kRun][2];                 // clamped input (the dry signal)
    // EQ output, then the pair before the clip stage, then after it; the
    // three frames before the run come first (for the peak estimates).
    float pairWithHistory[kRun + 3][2];
    float (*const pairAt)[2] = pairWithHistory + 3;
    float dynamicAt[kRun][2];             // dynamic EQ output
    float outAt[kRun][2];                 // final output pair, for the output meter
    float envelopeAt[kRun];               // glue envelope after each frame's update
    float ceilingAt[kRun];                // linear ceiling of each frame
    float peakAt[kRun];                   // limiter's peak estimate of each frame
    float releaseAt[kRun];                // limiter's release factor of each frame
    float gainAt[kRun];                   // limiter gain of each frame
    float inputGainAt[kRun];              // linear input gain of each frame
    float dcAt[kRun][2];                  // DC offsets removed from each frame
    float wetOutAt[kRun][2];              // processed frame Lk frames back (before the limiter gain)
    float dryOutAt[kRun][2];              // dry frame Lk + 16 frames back
    float wetAt[kRun];                    // bypass crossfade of each frame
    float compareAt[kRun];                // compare crossfade of each frame
    float runMaxAt[kRun];                 // largest peak estimate of the run up to each frame
    float limitTargetAt[kRun];            // gain that brings each frame's window maximum to the ceiling
    float transientAt[kRun];              // glue detector's transient measure, 0..1
    double glueTargetAt[kRun];            // glue gain each frame glides towards
    double lowRatioAt[kRun];              // lowEnergy / fullEnergy where it sets a target, else 0
    double harshRatioAt[kRun];            // harshEnergy / fullEnergy where it sets a target, else 0
    double ratioLogAt[2 * kRun];          // log10 of the low ratios, then (from count on) of the harsh ones
    bool glueReducesAt[kRun];             // the glue reduces the gain in that frame
    float lowTargetAt[kRun];              // target of the low reduction, dB
    float harshTargetAt[kRun];            // target of the harsh reduction, dB

    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t count = std::min(frames - done, kRun - counter % kRun);

        // Once every smoothed value has reached its control, the glide leaves
        // every frame of the run with the same smoothed values: the later
        // stages then read them from one row instead of a copy per frame.
        bool stationary = true;
        for (std::uint32_t j = 0; j < kControlCount; ++j) stationary &= smooth[j] == control[j];
        const float* smoothRows = stationary ? smooth : smoothAt[0];
        const std::uint32_t smoothStride = stationary ? 0u : kControlCount;

        // Steps 1 to 6: control glide, coefficient update, input, input gain,
        // DC removal and tonal EQ (the input meter is fed at the end of the run).
        if (!stationary)
            for (std::uint32_t f = 0; f < count; ++f) {
                for (std::uint32_t j = 0; j < kControlCount; ++j) smooth[j] = controlGlideStep(smooth[j], control[j], k);
                std::memcpy(smoothAt[f], smooth, sizeof smooth);
            }
        // Only the first frame of a run can be an update frame; the update
        // takes the smoothed values after that frame's glide step.
        if (counter % kRun == 0) {
            std::memcpy(smoothed, smoothRows, sizeof smooth);
            lowReductionDb = lowReduction;
            harshReductionDb = harshReduction;
            updateCoefficients();
        }
        counter += count;
        for (std::uint32_t f = 0; f < count; ++f) {
            const float* smoothNow = smoothRows + f * smoothStride;
            inputGainAt[f] = cached(inputGainCache, smoothNow[kInput], dbToGain);
            for (int c = 0; c < 2; ++c) {
                if (!dcSettled[c]) {
                    const float next = glideStep(dc[c], dcTarget[c], k);
                    dcSettled[c] = next == dc[c];
                    dc[c] = next;
                }
                dcAt[f][c] = dc[c];
            }
        }
        // The clamped input (a sample that is not finite becomes 0), its peak,
        // and the pair after DC removal and input gain.
        std::uint32_t taken = 0;
#ifdef VELMORA_CHAIN_SSE2
        {
            const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
            const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
            const __m128 top = _mm_set1_ps(32.0f), bottom = _mm_set1_ps(-32.0f);
            __m128 peaks = _mm_setzero_ps();
            for (; taken + 2 <= count; taken += 2) {
                const std::uint32_t i = done + taken;
                const __m128 l = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inLeft + i)));
                const __m128 r = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inRight + i)));
                const __m128 x = _mm_unpacklo_ps(l, r);  // two frames, left and right
                const __m128 finite = _mm_cmplt_ps(_mm_and_ps(x, absMask), infinity);
                // clampFloat(x, -32, 32) = std::max(-32, std::min(x, 32)), in that order.
                const __m128 dry = _mm_and_ps(_mm_max_ps(_mm_min_ps(top, x), bottom), finite);
                peaks = _mm_max_ps(peaks, _mm_and_ps(dry, absMask));
                _mm_storeu_ps(dryAt[taken], dry);
                const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inputGainAt + taken)));
                _mm_storeu_ps(pairAt[taken], _mm_mul_ps(_mm_sub_ps(dry, _mm_loadu_ps(dcAt[taken])), _mm_unpacklo_ps(two, two)));
            }
            // The maximum does not depend on the order, and no value is NaN.
            float lanes[4];
            _mm_storeu_ps(lanes, peaks);
            for (float v : lanes) inputPeak = std::max(inputPeak, v);
        }
#endif
        for (; taken < count; ++taken) {
            const std::uint32_t i = done + taken;
            float dry[2] = {inLeft[i], inRight[i]};
            for (int c = 0; c < 2; ++c) {
                float& x = dry[c];
                x = std::isfinite(x) ? clampFloat(x, -32.0f, 32.0f) : 0.0f;
                inputPeak = std::max(inputPeak, std::fabs(x));
                dryAt[taken][c] = x;
                pairAt[taken][c] = (x - dcAt[taken][c]) * inputGainAt[taken];
            }
        }

        // The four EQ sections, both channels at once.
        if (passesThrough(eq))
            addZero(pairAt, count);
        else
            runSections<4, false>(eq, pairAt, count);

        // Step 7: detectors of low and harsh control. The band energies first,
        // then the logarithms of the whole run in a loop of their own (no call
        // in the recursions, so their values stay in registers); the glides of
        // the reductions run below, beside the glue's.
        for (std::uint32_t f = 0; f < count; ++f) {
            const float* e = pairAt[f];
            for (int c = 0; c < 2; ++c) {
                low[c] += (e[c] - low[c]) * lowSplitFactor;
                harshBottom[c] += (e[c] - harshBottom[c]) * harshBottomFactor;
                harshTop[c] += (e[c] - harshTop[c]) * harshTopFactor;
            }
            // The squares are taken in 32-bit, their sum in 64-bit like the other two.
            const double full = static_cast<double>(e[0] * e[0]) + static_cast<double>(e[1] * e[1]);
            const double lowNow = low[0] * low[0] + low[1] * low[1];
            const double harshL = harshTop[0] - harshBottom[0];
            const double harshR = harshTop[1] - harshBottom[1];
            const double harshNow = harshL * harshL + harshR * harshR;
            energyFull += (full - energyFull) * energyFactor;
            energyLow += (lowNow - energyLow) * energyFactor;
            energyHarsh += (harshNow - energyHarsh) * energyFactor;
            // 0 where the target is 0 without a logarithm: below these ratios the
            // clamped level is exactly 0 (10 log10 of 0.3162 is under -5 dB, of
            // 0.0630 under -12 dB).
            lowRatioAt[f] = 0.0;
            harshRatioAt[f] = 0.0;
            if (energyFull > 1e-7) {
                const float* smoothNow = smoothRows + f * smoothStride;
                const double lowRatio = energyLow / energyFull;
                if (smoothNow[kLowControl] != 0.0f && lowRatio >= 0.3162) lowRatioAt[f] = lowRatio;
                const double harshRatio = energyHarsh / energyFull;
                if (smoothNow[kHarshControl] != 0.0f && harshRatio >= 0.0630) harshRatioAt[f] = harshRatio;
            }
        }
        // The logarithms of both ratios, a run at a time (1 stands in for a 0).
        for (std::uint32_t f = 0; f < count; ++f) {
            ratioLogAt[f] = lowRatioAt[f] != 0.0 ? lowRatioAt[f] : 1.0;
            ratioLogAt[count + f] = harshRatioAt[f] != 0.0 ? harshRatioAt[f] : 1.0;
        }
        chain_math::log10Many(ratioLogAt, ratioLogAt, 2 * count, wide);
        for (std::uint32_t f = 0; f < count; ++f) {
            const float* smoothNow = smoothRows + f * smoothStride;
            lowTargetAt[f] = 0.0f;
            harshTargetAt[f] = 0.0f;
            if (lowRatioAt[f] != 0.0) {
                const double level = clampDouble(10.0 * ratioLogAt[f] + 5.0, 0.0, 8.0);
                lowTargetAt[f] = static_cast<float>(level) * smoothNow[kLowControl] * 0.005f;
            }
            if (harshRatioAt[f] != 0.0) {
                const double level = clampDouble(10.0 * ratioLogAt[count + f] + 12.0, 0.0, 10.0);
                harshTargetAt[f] = static_cast<float>(level) * smoothNow[kHarshControl] * 0.0035f;
            }
        }

        // Steps 8 to 11: dynamic EQ, width and bass mono, glue with punch,
        // loudness trim and output gain.
        std::memcpy(dynamicAt, pairAt, count * sizeof pairAt[0]);
        if (passesThrough(dynamicEq))
            addZero(dynamicAt, count);
        else
            runSections<2, true>(dynamicEq, dynamicAt, count);
        for (std::uint32_t f = 0; f < count; ++f) {
            const float* smoothNow = smoothRows + f * smoothStride;
            float L = dynamicAt[f][0];
            float R = dynamicAt[f][1];

            {
                const float mid = (L + R) * 0.5f;
                float side = (L - R) * 0.5f;
                side110 += (side - side110) * sideLowFactor;
                side = static_cast<float>(side - static_cast<double>(smoothNow[kBassMono]) * side110);
                const float s = static_cast<float>(static_cast<double>(smoothNow[kWidth]) * side * 0.01);
                L = mid + s;
                R = mid - s;
            }

            const float sigma = smoothNow[kStyle];
            punchLow[0] += (L - punchLow[0]) * punchFactor;
            punchLow[1] += (R - punchLow[1]) * punchFactor;
            const float hL = static_cast<float>(std::fabs(L - punchLow[0]));
            const float hR = static_cast<float>(std::fabs(R - punchLow[1]));
            const float det = std::max(hL, hR);
            if (!(sigma == glueSigma)) {
                glueSigma = sigma;
                glueAttack = static_cast<float>(std::exp(-1.0 / ((0.04 - 0.011 * sigma) * fs)));
                glueRelease = static_cast<float>(std::exp(-1.0 / ((0.22 - 0.065 * sigma) * fs)));
                glueAttackRest = 1.0f - glueAttack;
                glueReleaseRest = 1.0f - glueRelease;
            }
            // Attack or release by selection, not by a branch on the signal;
            // so is the clamp of the transient measure (the compiler turns the
            // plain forms into branches, which the signal mispredicts).
#ifdef VELMORA_CHAIN_SSE2
            {
                const __m128 detNow = _mm_set_ss(det);
                const __m128 envNow = _mm_set_ss(envelope);
                const __m128 rising = _mm_cmpgt_ss(detNow, envNow);
                const auto select = [rising](float yes, float no) {
                    return _mm_or_ps(_mm_and_ps(rising, _mm_set_ss(yes)), _mm_andnot_ps(rising, _mm_set_ss(no)));
                };
                const __m128 next = _mm_add_ss(_mm_mul_ss(envNow, select(glueAttack, glueRelease)),
                                               _mm_mul_ss(select(glueAttackRest, glueReleaseRest), detNow));
                envelope = _mm_cvtss_f32(next);
                // clampFloat(q, 0, 1) = std::max(0, std::min(q, 1)) and std::max(e, 0.001),
                // operands in the order that gives their results.
                const __m128 q = _mm_div_ss(_mm_sub_ss(detNow, next), _mm_max_ss(_mm_set_ss(0.001f), next));
                transientAt[f] = _mm_cvtss_f32(_mm_max_ss(_mm_min_ss(_mm_set_ss(1.0f), q), _mm_setzero_ps()));
            }
#else
            const bool rising = det > envelope;
            const float keep = rising ? glueAttack : glueRelease;
            const float rest = rising ? glueAttackRest : glueReleaseRest;
            envelope = envelope * keep + rest * det;
            transientAt[f] = clampFloat((det - envelope) / std::max(envelope, 0.001f), 0.0f, 1.0f);
#endif
            envelopeAt[f] = envelope;
            dynamicAt[f][0] = L;
            dynamicAt[f][1] = R;
        }
        // The glue's target gains of the run, with their logarithm and power,
        // in a loop of their own like the detectors' logarithms.
        // The glide below takes the gain unrounded. Where a frame has no
        // reduction its power is taken of 0 and not used.
        for (std::uint32_t f = 0; f < count; ++f)
            glueTargetAt[f] = std::max(static_cast<double>(envelopeAt[f]), kLevelFloor);
        chain_math::log10Many(glueTargetAt, glueTargetAt, count, wide);
        std::uint32_t judged = 0;
#ifdef VELMORA_CHAIN_SSE2
        // Two frames at a time, every step of the scalar code below in the same
        // order, each choice made by selection.
        for (; judged + 2 <= count; judged += 2) {
            const float* rowA = smoothRows + judged * smoothStride;
            const float* rowB = rowA + smoothStride;
            const auto both = [&](std::uint32_t index) {
                return _mm_set_pd(static_cast<double>(rowB[index]), static_cast<double>(rowA[index]));
            };
            const auto c = [](double v) { return _mm_set1_pd(v); };
            const auto select = [](__m128d mask, __m128d yes, __m128d no) {
                return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
            };
            const __m128d sigma = both(kStyle), glueAmount = both(kGlue), punchAmount = both(kPunch);
            const __m128d over = _mm_sub_pd(_mm_mul_pd(c(20.0), _mm_loadu_pd(glueTargetAt + judged)),
                                            c(static_cast<double>(glueReference)));
            const __m128d shifted = _mm_add_pd(over, c(3.0));
            const __m128d knee = _mm_div_pd(_mm_mul_pd(shifted, shifted), c(12.0));
            const __m128d excess = select(_mm_cmpgt_pd(over, c(3.0)), over,
                                          select(_mm_cmpgt_pd(over, c(-3.0)), knee, _mm_setzero_pd()));
            const __m128d ratio = _mm_add_pd(c(1.2), _mm_mul_pd(c(0.3), sigma));
            const __m128d limit = _mm_add_pd(c(1.5), _mm_mul_pd(c(0.75), sigma));
            const __m128d scaled = _mm_mul_pd(
                _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(c(1.0), _mm_div_pd(c(1.0), ratio)), glueAmount), c(0.01)), excess);
            const __m128d reduction = _mm_min_pd(limit, scaled);  // std::min(scaled, limit)
            const __m128d transient = _mm_cvtps_pd(
                _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(transientAt + judged))));
            const __m128d kept = _mm_sub_pd(c(1.0), _mm_mul_pd(_mm_mul_pd(c(0.009), punchAmount), transient));
            const __m128d exponent =
                _mm_div_pd(_mm_mul_pd(_mm_xor_pd(kept, c(-0.0)), reduction), c(20.0));  // (-kept) reduction / 20
            const __m128d reduces =
                _mm_andnot_pd(_mm_cmpeq_pd(glueAmount, _mm_setzero_pd()), _mm_cmpneq_pd(excess, _mm_setzero_pd()));
            _mm_storeu_pd(glueTargetAt + judged, _mm_and_pd(reduces, exponent));
            const int which = _mm_movemask_pd(reduces);
            glueReducesAt[judged] = (which & 1) != 0;
            glueReducesAt[judged + 1] = (which & 2) != 0;
        }
#endif
        for (std::uint32_t f = judged; f < count; ++f) {
            const float* smoothNow = smoothRows + f * smoothStride;
            double exponent = 0.0;
            glueReducesAt[f] = false;
            if (smoothNow[kGlue] != 0.0f) {
                const double sigma = smoothNow[kStyle];
                const double over = 20.0 * glueTargetAt[f] - glueReference;
                const double excess = over > 3.0 ? over : (over > -3.0 ? (over + 3.0) * (over + 3.0) / 12.0 : 0.0);
                if (excess != 0.0) {
                    const double ratio = 1.2 + 0.3 * sigma;
                    const double limit = 1.5 + 0.75 * sigma;
                    const double reduction =
                        std::min((1.0 - 1.0 / ratio) * static_cast<double>(smoothNow[kGlue]) * 0.01 * excess, limit);
                    const double kept = 1.0 - 0.009 * static_cast<double>(smoothNow[kPunch]) * transientAt[f];
                    exponent = -kept * reduction / 20.0;
                    glueReducesAt[f] = true;
                }
            }
            glueTargetAt[f] = exponent;
        }
        chain_math::exp10Many(glueTargetAt, glueTargetAt, count, wide);
        for (std::uint32_t f = 0; f < count; ++f)
            if (!glueReducesAt[f]) glueTargetAt[f] = 1.0;
        // The glides of the glue gain and the trim, and (independent of them,
        // and read only by the next coefficient update) those of the low and
        // harsh reductions: one loop, so that the recursions overlap.
        for (std::uint32_t f = 0; f < count; ++f) {
            const float lowTarget = lowTargetAt[f];
            const float harshTarget = harshTargetAt[f];
            lowReduction += (lowTarget - lowReduction) * (lowTarget > lowReduction ? lowAttack : lowRelease);
            harshReduction +=
                (harshTarget - harshReduction) * (harshTarget > harshReduction ? harshAttack : harshRelease);

            const float* smoothNow = smoothRows + f * smoothStride;
            const float sigma = smoothNow[kStyle];
            glue = glideStep(glue, glueTargetAt[f], glueGainFactor);

            const float trimTarget =
                profileValid
                    ? clampFloat((sigma - 1.0f) * 1.5f + smoothNow[kTarget] - profileLoudness + autoTrimDb, -18.0f, 16.0f)
                    : 0.0f;
            trim = glideStep(trim, trimTarget, k);
            const float makeUp = cached(trimGainCache, trim + smoothNow[kOutput], dbToGain) * glue;
            pairAt[f][0] = dynamicAt[f][0] * makeUp;
            pairAt[f][1] = dynamicAt[f][1] * makeUp;
        }

        // Step 12: clip stage.
        for (std::uint32_t f = 0; f < count; ++f)
            ceilingAt[f] = cached(ceilingCache, smoothRows[f * smoothStride + kCeiling], dbToGain);
        clipStage.processRun(pairAt, ceilingAt, smoothRows + kStyle, smoothRows + kMaximize, smoothRows + kCharacter,
                             smoothStride, count);

        // Steps 13 to 20: look-ahead limiter, crossfades, output mix, mono
        // listening, output correlation and meter, output write. What does not
        // depend on the gain comes first, for the whole run: the delay lines (the
        // run is shorter than the look-ahead, so no slot that this run reads is
        // overwritten), each frame's peak estimate and release factor. Only the
        // sliding maximum and the gain are left in the recursion.
        for (std::uint32_t f = 0; f < count; ++f) {
            const std::uint32_t slot = static_cast<std::uint32_t>(n + f) & kSlotMask;
            dryDelay[slot][0] = dryAt[f][0];
            dryDelay[slot][1] = dryAt[f][1];
            wetDelay[slot][0] = pairAt[f][0];
            wetDelay[slot][1] = pairAt[f][1];
        }
        std::uint32_t estimated = 0;
#ifdef VELMORA_HAVE_AVX2_KERNELS
        if (wide && n >= 3) {
            for (std::uint32_t back = 1; back <= 3; ++back)
                std::memcpy(pairAt[-static_cast<int>(back)], wetDelay[static_cast<std::uint32_t>(n - back) & kSlotMask],
                            sizeof pairAt[0]);
            estimated = count & ~1u;
            chain_avx2::catmullRomPeaks(pairWithHistory, peakAt, estimated);
        }
#endif
        for (std::uint32_t f = estimated; f < count; ++f) {
            const float* clipped = pairAt[f];
            const std::uint64_t at = n + f;
            float P = std::max(std::fabs(clipped[0]), std::fabs(clipped[1]));
            if (at >= 3)
                P = std::max(P, catmullRomPeak(wetDelay[static_cast<std::uint32_t>(at - 3) & kSlotMask],
                                               wetDelay[static_cast<std::uint32_t>(at - 2) & kSlotMask],
                                               wetDelay[static_cast<std::uint32_t>(at - 1) & kSlotMask], clipped));
            peakAt[f] = P;
        }
        chain_math::limiterReleases(envelopeAt, releaseAt, count, fs, wide);

        // The sliding maximum over the look-ahead window. The queue holds the
        // window's estimates that no later one reaches (positions rising, values
        // falling), so the first of its entries still in the window is the
        // largest queued one there. The run is shorter than the look-ahead, so
        // none of its own estimates leaves the window within the run: a frame's
        // maximum is the larger of that entry and the run's largest estimate so
        // far. The queue itself is brought up to date once, after the run.
        {
            std::uint64_t front = head;
            float runMax = 0.0f;  // estimates are magnitudes, never below +0
            for (std::uint32_t f = 0; f < count; ++f) {
                runMax = std::max(runMax, peakAt[f]);
                runMaxAt[f] = runMax;
                // The window moves on by one frame: at most one entry leaves it.
                front += front != tail && peakPosition[front & kSlotMask] + Lk < n + f;
                const float queued = front != tail ? peakValue[front & kSlotMask] : 0.0f;
                const float M = std::max(queued, runMax);
                limitTargetAt[f] = std::min(ceilingAt[f] / std::max(M, 1e-12f), 1.0f);
            }
        }
        for (std::uint32_t f = 0; f < count; ++f) {
            // At a gain of exactly 1 the release step gives 1 again (r + (1 - r)
            // is exact for r near 1), so it is only taken below it.
            const float released = releaseAt[f] * gain + (1.0f - releaseAt[f]);
            gain = std::min(gain < 1.0f ? released : gain, limitTargetAt[f]);
            gainAt[f] = gain;
        }
        {
            // The queue as pushing the run's estimates one by one leaves it (each
            // push drops the entries at the back that it reaches, then the front
            // entry that left the window goes). Its entries leave from the front
            // for as long as each leaves the window before an estimate of the run
            // reaches it; frame e is the one at which an entry leaves.
            const std::uint64_t oldTail = tail;
            while (head != oldTail) {
                const std::uint64_t e = peakPosition[head & kSlotMask] + Lk + 1 - n;
                if (e >= count || !(runMaxAt[e] < peakValue[head & kSlotMask])) break;
                ++head;
            }
            // Those above the run's largest estimate stay (a leading part, as
            // the values fall), then the run's estimates that no later one reaches.
            std::uint64_t kept = head;
            const float runMax = runMaxAt[count - 1];
            while (kept != oldTail && peakValue[kept & kSlotMask] > runMax) ++kept;
            tail = kept;
            std::uint32_t survivors[kRun];
            std::uint32_t survivorCount = 0;
            float later = -1.0f;
            for (std::uint32_t f = count; f-- > 0;) {
                survivors[survivorCount] = f;
                survivorCount += peakAt[f] > later;
                later = std::max(later, peakAt[f]);
            }
            while (survivorCount > 0) {
                const std::uint32_t f = survivors[--survivorCount];
                peakValue[tail & kSlotMask] = peakAt[f];
                peakPosition[tail & kSlotMask] = n + f;
                ++tail;
            }
        }
        // The delayed processed and dry frames of the run. Before the first
        // Lk (or Lk + 16) frames have passed, the slots read are ones that
        // prepare cleared and nothing has written yet, so they read as the
        // zeros the output starts with.
        const auto readDelayed = [&](const float (*line)[2], std::uint64_t from, float (*to)[2]) {
            const std::uint32_t first = static_cast<std::uint32_t>(from) & kSlotMask;
            const std::uint32_t before = std::min(count, kDelaySlots - first);
            std::memcpy(to, line[first], before * sizeof line[0]);
            std::memcpy(to + before, line[0], (count - before) * sizeof line[0]);
        };
        readDelayed(wetDelay, n - Lk, wetOutAt);
        readDelayed(dryDelay, n - Lk - kClipStageLatency, dryOutAt);

        // The crossfades of each frame. As with the DC glide: once a step gives
        // back its value, so do all the steps of the call (at the target, the
        // bypass fade's step does).
        for (std::uint32_t f = 0; f < count; ++f) {
            if (wet != bypassTarget) {
                wet = glideStep(wet, bypassTarget, wetFactor);
                if (std::fabs(wet - bypassTarget) <= 1e-4f) wet = bypassTarget;
            }
            if (!compareSettled) {
                const float next = glideStep(compare, compareTarget, compareFactor);
                compareSettled = next == compare;
                compare = next;
            }
            wetAt[f] = wet;
            compareAt[f] = compare;
        }

        // The mix of each sample, written so that wet 1 / compare 0 gives w and
        // wet 0 gives d, bit for bit; gain x sample is at most the ceiling in
        // exact arithmetic, and the clamp removes the last unit of rounding that
        // could lie above it. While bypass is being switched off (and after
        // prepare) the fade still carries some dry signal, which may lie above
        // the ceiling: the output is held to it whenever it is meant to be the
        // processed signal.
        const auto mixFrame = [&](std::uint32_t f) {
            const float ceiling = ceilingAt[f];
            float out[2];
            for (int c = 0; c < 2; ++c) {
                const float w = clampFloat(wetOutAt[f][c] * gainAt[f], -ceiling, ceiling);
                const float d = dryOutAt[f][c];
                float value = wetAt[f] * ((1.0f - compareAt[f]) * w + compareAt[f] * (compareLevel * d)) +
                              (1.0f - wetAt[f]) * d;
                if (!std::isfinite(value)) value = 0.0f;
                if (holdCeiling) value = clampFloat(value, -ceiling, ceiling);
                out[c] = value;
            }
            if (monoListening) out[0] = out[1] = (out[0] + out[1]) * 0.5f;
            outAt[f][0] = out[0];
            outAt[f][1] = out[1];
        };
        std::uint32_t mixed = 0;
#ifdef VELMORA_CHAIN_SSE2
        // Two frames (four samples) at a time, the same operations lane by lane.
        {
            const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
            const __m128 level = _mm_set1_ps(compareLevel);
            const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
            const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
            const auto pairOf = [](const float* v) {  // v[0], v[0], v[1], v[1]
                const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)));
                return _mm_unpacklo_ps(two, two);
            };
            // clampFloat(x, -c, c) = std::max(-c, std::min(x, c)), operands in
            // the order that gives its result for every x, NaN included.
            const auto clamp = [](__m128 x, __m128 c) {
                return _mm_max_ps(_mm_min_ps(c, x), _mm_sub_ps(_mm_setzero_ps(), c));
            };
            for (; mixed + 2 <= count; mixed += 2) {
                const __m128 ceiling = pairOf(ceilingAt + mixed);
                const __m128 wetNow = pairOf(wetAt + mixed);
                const __m128 compareNow = pairOf(compareAt + mixed);
                const __m128 w = clamp(_mm_mul_ps(_mm_loadu_ps(wetOutAt[mixed]), pairOf(gainAt + mixed)), ceiling);
                const __m128 d = _mm_loadu_ps(dryOutAt[mixed]);
                __m128 value = _mm_add_ps(
                    _mm_mul_ps(wetNow, _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, compareNow), w),
                                                  _mm_mul_ps(compareNow, _mm_mul_ps(level, d)))),
                    _mm_mul_ps(_mm_sub_ps(one, wetNow), d));
                value = _mm_and_ps(value, _mm_cmplt_ps(_mm_and_ps(value, absMask), infinity));
                if (holdCeiling) value = clamp(value, ceiling);
                if (monoListening) {
                    // Each frame's (L + R) / 2 in both of its lanes.
                    const __m128 swapped = _mm_shuffle_ps(value, value, _MM_SHUFFLE(2, 3, 0, 1));
                    const __m128 sum = _mm_add_ps(value, swapped);  // L + R in one lane, R + L in the other: equal
                    value = _mm_mul_ps(sum, half);
                }
                _mm_storeu_ps(outAt[mixed], value);
            }
        }
#endif
        for (; mixed < count; ++mixed) mixFrame(mixed);

        // The recursions and the write.
        for (std::uint32_t f = 0; f < count; ++f) {
            smallestGain = std::min(smallestGain, gainAt[f]);
            const float* out = outAt[f];
            averageLR += (static_cast<double>(out[0] * out[1]) - averageLR) * outputAverageFactor;
            averageLL += (static_cast<double>(out[0] * out[0]) - averageLL) * outputAverageFactor;
            averageRR += (static_cast<double>(out[1] * out[1]) - averageRR) * outputAverageFactor;
            const std::uint32_t i = done + f;
            if (channels == 1) {
                const float value = (out[0] + out[1]) * 0.5f;
                outLeft[i] = value;
                outputPeak = std::max(outputPeak, std::fabs(value));
            } else {
                outLeft[i] = out[0];
                outRight[i] = out[1];
                outputPeak = std::max(outputPeak, std::max(std::fabs(out[0]), std::fabs(out[1])));
            }
        }
        n += count;
        // Both meters for the run, out of the frame loops. Nothing reads the
        // input meter during a call (it is measured at the start), so it can
        // wait for the output meter and share its pass.
        if (channels == 2) {
            LoudnessMeter::pushBoth(inputMeter, dryAt[0], outputMeter, outAt[0], count, clipStage.useWideKernels);
        } else {
            inputMeter.push(dryAt[0], count, channels);
            outputMeter.push(outAt[0], count, channels);
        }
        done += count;
    }
    std::memcpy(smoothed, smooth, sizeof smooth);
    for (int c = 0; c < 2; ++c) {
        lowSplit[c] = low[c];
        harshTopSplit[c] = harshTop[c];
        harshBottomSplit[c] = harshBottom[c];
        punchHighPass[c] = punchLow[c];
        dcSmoothed[c] = dc[c];
    }
    sideLow = side110;
    fullEnergy = energyFull;
    lowEnergy = energyLow;
    harshEnergy = energyHarsh;
    outputLR = averageLR;
    outputLL = averageLL;
    outputRR = averageRR;
    lowReductionDb = lowReduction;
    harshReductionDb = harshReduction;
    limiterGain = gain;
    glueGain = glue;
    wetMix = wet;
    compareMix = compare;
    glueEnvelope = envelope;
    coefficientCounter = counter;
    trimDb = trim;
    blockInputPeak = inputPeak;
    blockOutputPeak = outputPeak;
    framePosition = n;
    peakHead = head;
    peakTail = tail;
    // The reduction in dB falls as the gain rises, and rounding keeps that
    // order, so the call's largest reduction is that of its smallest gain.
    const float reduction = static_cast<float>(
        -20.0 * std::log10(static_cast<double>(std::max(smallestGain, static_cast<float>(kLevelFloor)))));
    blockLimiterReduction = std::max(blockLimiterReduction, reduction);
}

float MasterChain::meterValue(std::uint32_t index) const noexcept
{
    const auto level = [](float magnitude) {
        return static_cast<float>(20.0 * std::log10(std::max(static_cast<double>(magnitude), kLevelFloor)));
    };
    switch (index) {
    case kInPeak: return level(blockInputPeak);
    case kOutPeak: return level(blockOutputPeak);
    case kReduction: return blockLimiterReduction;
    case kLowGr: return lowReductionDb;
    case kHarshGr: return harshReductionDb;
    case kClipGr: return clipStage.blockClipReduction;
    case kCorrelation:
        return static_cast<float>(outputLR / std::sqrt(std::max(outputLL * outputRR, 1e-30)));
    default: return 0.0f;
    }
}

void MasterChain::settleGlides() noexcept
{
    std::memcpy(smoothed, controls, sizeof smoothed);
    const bool profileValid = activeProfile.valid;
    for (int c = 0; c < 2; ++c) dcSmoothed[c] = profileValid ? activeProfile.dcOffset[c] : 0.0f;
    // The trim's target as process forms it, from the values just settled.
    trimDb = profileValid ? clampFloat((smoothed[kStyle] - 1.0f) * 1.5f + smoothed[kTarget] -
                                           activeProfile.integratedLufs + autoTrimDb,
                                       -18.0f, 16.0f)
                          : 0.0f;
    wetMix = controls[kBypass] < 0.5f ? 1.0f : 0.0f;
    compareMix = controls[kCompare] > 0.5f ? 1.0f : 0.0f;
    updateCoefficients();
}

}  // namespace velmora
