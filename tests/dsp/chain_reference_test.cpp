// The optimised MasterChain::process (runs of up to 64 frames one stage at a
// time, paired channels, fast elementary functions) against a plain model
// that takes every step of every frame in order, with the runtime's pow, exp,
// log10 and tanh and the sums in tap order. Both must give the same output
// bit for bit, and leave the same state behind.

#include "dsp/master_chain.h"

#include "chain_test_support.h"
#include "dsp/four_lanes.h"
#include "dsp/denormal_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

namespace {

using namespace velmora;
using namespace velmora::testing;

// Ring length shared by the dry and wet delay lines and the peak queue. Every index into them is a
// 64-bit frame count taken modulo this length.
constexpr std::uint32_t kSlots = MasterChain::kDelaySlots;

double glideFactor(double tau, double fs) { return 1.0 - std::exp(-1.0 / (tau * fs)); }
// Coefficient of a one-pole low-pass at f Hz. For example, 140 Hz at 48 kHz gives 1 -
// exp(-0.01833), about 0.0182.
double onePoleFactor(double f, double fs) { return 1.0 - std::exp(-2.0 * kPi * f / fs); }
float clampF(float x, float lo, float hi) { return std::max(lo, std::min(x, hi)); }
double clampD(double x, double lo, double hi) { return std::max(lo, std::min(x, hi)); }

// A glide of a 32-bit value, computed in 64-bit and stored rounded.
float glide64(float y, double x, double factor) { return static_cast<float>(y + (x - y) * factor); }

// The clip stage, sub-sample by sub-sample.
void referenceClip(ClipStage& st, float pair[2], float ceiling, float style, float maximize, float character)
{
    const double sigma = style;
    // Headroom over the ceiling shrinks as style rises: style 0 gives 10^(5/20), about 1.78, and
    // style 2 gives 10^(1/20), about 1.12. It is rounded to float before U is built from it.
    const float factor = static_cast<float>(std::pow(10.0, (5.0 - 2.0 * sigma) / 20.0));
    const double U = static_cast<double>(ceiling) * factor;
    // Below T the signal passes unchanged. Above T the tanh knee bends the magnitude toward U,
    // since T + K equals U and tanh stays below 1.
    const double T = 0.8 * U;
    const double K = U - T;
    // Blend of the knee output over the plain signal. Style 2 with maximize 100 gives g = 1, the
    // full knee; style 0 with maximize 100 gives 0.35.
    const double g = (0.35 + 0.325 * sigma) * maximize * 0.01;
    // Saturation share: character 70 gives h = 0.21 of tanh(1.8 s)/1.8 mixed into the upsampled
    // signal.
    const double h = character * 0.003;
    float result[2] = {0.0f, 0.0f};
    // Four sub-samples per frame, upsampled by zero stuffing. The frame's sample is scaled by 4 at
    // p == 0 to make up the level lost to the three zeros.
    for (std::uint32_t p = 0; p < 4; ++p) {
        for (int c = 0; c < 2; ++c) {
            // One history index serves both channels. It moves on only after both channels have
            // written this sub-sample.
            const std::uint32_t idx = st.historyIndex;
            st.upHistory[c][idx] = p == 0 ? 4.0 * pair[c] : 0.0;
            double s = 0.0;
            // Only taps j congruent to p mod 4 meet a non-zero stuffed sample, so the sum skips
            // the rest. The history is a 65-entry ring read backwards from idx.
            for (std::uint32_t j = p; j <= 64; j += 4) s += st.kernel[j] * st.upHistory[c][(idx + 65 - j) % 65];
            const double t = (1.0 - h) * s + h * std::tanh(1.8 * s) / 1.8;
            const double a = std::fabs(t);
            double v = t;
            if (a > T) {
                const double magnitude = T + K * std::tanh((a - T) / K);
                v = t < 0.0 ? -magnitude : magnitude;
            }
            const double y = t + g * (v - t);
            // Reduction in dB for this sub-sample. A near-silent t counts as no reduction instead
            // of dividing by zero, and the 1e-12 floor caps a zero y at 240 dB.
            const double ratio = a > 1e-12 ? std::fabs(y / t) : 1.0;
            st.blockClipReduction =
                std::max(st.blockClipReduction, static_cast<float>(-20.0 * std::log10(std::max(ratio, 1e-12))));
            st.downHistory[c][idx] = y;
            // Decimation: the 65-tap output filter runs once per frame, on the first sub-sample,
            // after this sub-sample's y has entered the history.
            if (p == 0) {
                double o = 0.0;
                for (std::uint32_t j = 0; j <= 64; ++j) o += st.kernel[j] * st.downHistory[c][(idx + 65 - j) % 65];
                result[c] = static_cast<float>(o);
            }
        }
        st.historyIndex = (st.historyIndex + 1) % 65;
    }
    // Results are held apart until all four sub-samples are done, because pair[c] is the input
    // read at p == 0.
    pair[0] = result[0];
    pair[1] = result[1];
}

// One call of process, frame by frame, on the chain's own fields.
void referenceProcess(MasterChain& m, const float* const* inputs, float* const* outputs, std::uint32_t frames,
                      std::uint32_t channels)
{
    const DenormalGuard guard;
    const double fs = m.sampleRate;
    const bool valid = m.activeProfile.valid;
    // The compare gain brings the dry path to the output's loudness. For example, output -14 and
    // input -19.3 LUFS give 10^(5.3/20), about 1.84. It needs compare off, a valid profile, over 3
    // s of input and both meters above -65 LUFS, and the difference is clamped to ±24 dB.
    if (m.controls[kCompare] < 0.5f && valid) {
        const LoudnessStats in = m.inputMeter.measure();
        const LoudnessStats out = m.outputMeter.measure();
        if (in.frameCount > 3.0 * fs && in.integratedLufs > -65.0f && out.integratedLufs > -65.0f)
            m.compareGain = static_cast<float>(
                std::pow(10.0, clampD(double(out.integratedLufs) - double(in.integratedLufs), -24.0, 24.0) / 20.0));
    }
    if (!m.autoTrimDone && valid && m.controls[kCompare] < 0.5f && m.controls[kBypass] < 0.5f) {
        const LoudnessStats out = m.outputMeter.measure();
        // 6 s of programme: every gated 400 ms block counts its last 100 ms.
        std::uint64_t gatedBlocks = 0;
        for (int j = 0; j < LoudnessMeter::kHistogramBins; ++j) gatedBlocks += m.outputMeter.histogramCount[j];
        // Gated block count times sub-block length gives programme samples. The trim is taken once
        // here; autoTrimDone is never cleared in this model.
        if (double(gatedBlocks * m.outputMeter.subBlockLength) > 6.0 * fs && out.integratedLufs > -65.0f) {
            // Example: style 1, target -14 and a measured -16 LUFS give 0 - 14 + 16 = 2 dB, inside
            // the ±3 dB clamp.
            m.autoTrimDb = clampF((m.controls[kStyle] - 1.0f) * 1.5f + m.controls[kTarget] - out.integratedLufs, -3.0f, 3.0f);
            m.autoTrimDone = true;
        }
    }
    // An empty call still runs the loudness-based updates above but touches no per-frame state.
    if (frames == 0) return;
    const float k = static_cast<float>(glideFactor(0.02, fs));
    const std::uint64_t Lk = m.lookaheadSamples;
    for (std::uint32_t i = 0; i < frames; ++i) {
        float* sm = m.smoothed;
        for (std::uint32_t j = 0; j < MasterChain::kControlCount; ++j) {
            // 32-bit steps; a step that rounds to nothing lands on the control.
            const float next = sm[j] + (m.controls[j] - sm[j]) * k;
            // With k near 0.001 and a gap of 1e-5 on a value near 1, the step is about 1e-8, under
            // half the float spacing there. So next equals sm[j], and the snap ends the glide
            // exactly on the control.
            sm[j] = next == sm[j] ? m.controls[j] : next;
        }
        // Coefficients follow the smoothed controls on frames where the counter, before its
        // increment, is a multiple of 64. This happens after this frame's smoothing step.
        if (m.coefficientCounter++ % 64 == 0) m.updateCoefficients();

        // With one input channel, the left input feeds both sides.
        float dry[2] = {inputs[0][i], channels == 1 ? inputs[0][i] : inputs[1][i]};
        for (float& x : dry) {
            // NaN and infinity become 0, and finite samples are held to ±32 before metering, so
            // the test bursts never reach the filters.
            x = std::isfinite(x) ? clampF(x, -32.0f, 32.0f) : 0.0f;
            m.blockInputPeak = std::max(m.blockInputPeak, std::fabs(x));
        }
        m.inputMeter.push(dry[0], dry[1], channels);
        // Input gain from dB: the heavy setting of 9 dB gives 10^0.45, about 2.82.
        const float gIn = static_cast<float>(std::pow(10.0, sm[kInput] / 20.0));
        float e[2];
        for (int c = 0; c < 2; ++c) {
            const float target = valid ? m.activeProfile.dcOffset[c] : 0.0f;
            // The profile's DC offset fades in over the 20 ms glide instead of being subtracted at
            // once. Without a profile it glides back to 0.
            m.dcSmoothed[c] = glide64(m.dcSmoothed[c], target, k);
            // From here through the EQ biquads the arithmetic is double, with a single rounding to
            // float at the end.
            double x = (dry[c] - m.dcSmoothed[c]) * gIn;
            for (Biquad& b : m.eq[c]) x = b.process(x);
            e[c] = static_cast<float>(x);
        }

        // Three one-pole low-passes. The 140 Hz one gives the low band, and the 8000 Hz one minus
        // the 2500 Hz one gives a band from 2.5 to 8 kHz.
        const double fLow = onePoleFactor(140.0, fs), fBottom = onePoleFactor(2500.0, fs), fTop = onePoleFactor(8000.0, fs);
        for (int c = 0; c < 2; ++c) {
            m.lowSplit[c] += (e[c] - m.lowSplit[c]) * fLow;
            m.harshBottomSplit[c] += (e[c] - m.harshBottomSplit[c]) * fBottom;
            m.harshTopSplit[c] += (e[c] - m.harshTopSplit[c]) * fTop;
        }
        // Each square is rounded to float before widening, whereas the split states are squared in
        // double.
        const double full = static_cast<double>(e[0] * e[0]) + static_cast<double>(e[1] * e[1]);
        const double low = m.lowSplit[0] * m.lowSplit[0] + m.lowSplit[1] * m.lowSplit[1];
        const double hl = m.harshTopSplit[0] - m.harshBottomSplit[0], hr = m.harshTopSplit[1] - m.harshBottomSplit[1];
        const double harsh = hl * hl + hr * hr;
        const double fEnergy = glideFactor(0.07, fs);
        m.fullEnergy += (full - m.fullEnergy) * fEnergy;
        m.lowEnergy += (low - m.lowEnergy) * fEnergy;
        m.harshEnergy += (harsh - m.harshEnergy) * fEnergy;
        float lowTarget = 0.0f, harshTarget = 0.0f;
        // Below 1e-7 of smoothed full-band energy both targets stay 0, so the reductions release
        // instead of following the ratios of near-silence.
        if (m.fullEnergy > 1e-7) {
            // Low share in dB plus 5, clamped to 0..8, times the control: a control of 100 gives
            // at most 8 * 0.5 = 4 dB. The harsh target, +12 clamped to 0..10 at 0.0035 per unit,
            // gives at most 3.5 dB.
            lowTarget = static_cast<float>(clampD(10.0 * std::log10(std::max(m.lowEnergy / m.fullEnergy, 1e-20)) + 5.0, 0.0, 8.0)) *
                        sm[kLowControl] * 0.005f;
            harshTarget =
                static_cast<float>(clampD(10.0 * std::log10(std::max(m.harshEnergy / m.fullEnergy, 1e-20)) + 12.0, 0.0, 10.0)) *
                sm[kHarshControl] * 0.0035f;
        }
        // Rising targets glide faster than falling ones: 25 ms against 180 ms for low, and 12 ms
        // against 120 ms for harsh.
        const float lowF = static_cast<float>(glideFactor(lowTarget > m.lowReductionDb ? 0.025 : 0.18, fs));
        m.lowReductionDb = m.lowReductionDb + (lowTarget - m.lowReductionDb) * lowF;
        const float harshF = static_cast<float>(glideFactor(harshTarget > m.harshReductionDb ? 0.012 : 0.12, fs));
        m.harshReductionDb = m.harshReductionDb + (harshTarget - m.harshReductionDb) * harshF;

        float pair[2];
        for (int c = 0; c < 2; ++c) {
            // Two dynamic-EQ biquads per channel run in series, each result rounded to float.
            const float between = static_cast<float>(m.dynamicEq[c][0].process(e[c]));
            pair[c] = static_cast<float>(m.dynamicEq[c][1].process(between));
        }

        float L, R;
        {
            const float mid = (pair[0] + pair[1]) * 0.5f;
            float side = (pair[0] - pair[1]) * 0.5f;
            // Side content below 110 Hz, scaled by the bass-mono control, is taken out of the
            // side, pulling the lows toward the centre.
            m.sideLow += (side - m.sideLow) * onePoleFactor(110.0, fs);
            side = static_cast<float>(side - sm[kBassMono] * m.sideLow);
            // Width is in percent: 130 scales the side by 1.3, and 0 leaves L and R both equal to
            // mid.
            const float s = static_cast<float>(static_cast<double>(sm[kWidth]) * side * 0.01);
            L = mid + s;
            R = mid - s;
        }

        const float sigma = sm[kStyle];
        const double fPunch = onePoleFactor(150.0, fs);
        m.punchHighPass[0] += (L - m.punchHighPass[0]) * fPunch;
        m.punchHighPass[1] += (R - m.punchHighPass[1]) * fPunch;
        // The detector is the larger channel's level above its 150 Hz one-pole, i.e. the content
        // the low-pass leaves out.
        const float det = std::max(static_cast<float>(std::fabs(L - m.punchHighPass[0])),
                                   static_cast<float>(std::fabs(R - m.punchHighPass[1])));
        // Attack and release shorten as style rises: 40 ms and 220 ms at style 0, 18 ms and 90 ms
        // at style 2.
        const float a = static_cast<float>(std::exp(-1.0 / ((0.04 - 0.011 * sigma) * fs)));
        const float r = static_cast<float>(std::exp(-1.0 / ((0.22 - 0.065 * sigma) * fs)));
        float& env = m.glueEnvelope;
        env = det > env ? env * a + (1.0f - a) * det : env * r + (1.0f - r) * det;
        // How far the detector leads the envelope, relative to it and held to 0..1. The 0.001
        // floor keeps a silent envelope from dividing by zero.
        const float transient = clampF((det - env) / std::max(env, 0.001f), 0.0f, 1.0f);
        const double ref = valid ? m.activeProfile.targetLufs : -16.0;
        // Envelope level in dB above the loudness target, or -16 without a profile.
        const double over = 20.0 * std::log10(std::max(static_cast<double>(env), 3.16228e-5)) - ref;
        // Soft knee 6 dB wide. At over = 3 the quadratic gives 36/12 = 3, joining the straight
        // part without a step.
        const double excess = over > 3.0 ? over : over > -3.0 ? (over + 3.0) * (over + 3.0) / 12.0 : 0.0;
        const double ratio = 1.2 + 0.3 * sigma, limit = 1.5 + 0.75 * sigma;
        // Example: style 1 gives ratio 1.5 and limit 2.25 dB. Glue 100 with over 6 dB then gives
        // (1 - 1/1.5) * 6 = 2 dB.
        const double reduction = std::min((1.0 - 1.0 / ratio) * sm[kGlue] * 0.01 * excess, limit);
        // Punch eases the reduction on transients: punch 100 with transient 1 keeps 0.1 of it, so
        // 2 dB becomes 0.2 dB.
        const double glueTarget = std::pow(10.0, -(1.0 - 0.009 * sm[kPunch] * transient) * reduction / 20.0);
        m.glueGain = glide64(m.glueGain, glueTarget, static_cast<float>(glideFactor(0.01, fs)));

        // Trim that brings the profile's measured loudness to the target, plus the style offset
        // and automatic trim. Style 1, target -14 and someProfile's -19.3 LUFS give 5.3 dB, within
        // -18..16.
        const float t = valid ? clampF((sigma - 1.0f) * 1.5f + sm[kTarget] - m.activeProfile.integratedLufs + m.autoTrimDb,
                                       -18.0f, 16.0f)
                              : 0.0f;
        m.trimDb = glide64(m.trimDb, t, k);
        // Trim, output control and glue gain combine into one float factor applied before the clip
        // stage.
        const float makeUp = static_cast<float>(std::pow(10.0, (m.trimDb + sm[kOutput]) / 20.0)) * m.glueGain;
        pair[0] = L * makeUp;
        pair[1] = R * makeUp;

        const float ceiling = static_cast<float>(std::pow(10.0, sm[kCeiling] / 20.0));
        // The clip stage limits against the same ceiling the limiter and final clamp use.
        referenceClip(m.clipStage, pair, ceiling, sigma, sm[kMaximize], sm[kCharacter]);

        // Limiter.
        const std::uint64_t n = m.framePosition;
        // Both delay lines are written at slot n before any read, so a read at n - Lk with Lk of 0
        // sees this frame.
        m.dryDelay[n % kSlots][0] = dry[0];
        m.dryDelay[n % kSlots][1] = dry[1];
        m.wetDelay[n % kSlots][0] = pair[0];
        m.wetDelay[n % kSlots][1] = pair[1];
        float P = std::max(std::fabs(pair[0]), std::fabs(pair[1]));
        // Inter-sample peaks come from a Catmull-Rom cubic through frames n-3..n, sampled at
        // quarter steps between frames n-2 and n-1. Three earlier frames are needed, hence n >= 3.
        if (n >= 3)
            for (int c = 0; c < 2; ++c) {
                const double x0 = m.wetDelay[(n - 3) % kSlots][c], x1 = m.wetDelay[(n - 2) % kSlots][c];
                const double x2 = m.wetDelay[(n - 1) % kSlots][c], x3 = pair[c];
                for (double tt : {0.25, 0.5, 0.75}) {
                    const double value =
                        x1 + 0.5 * tt * ((x2 - x0) + tt * ((2 * x0 - 5 * x1 + 4 * x2 - x3) + tt * (3 * (x1 - x2) + x3 - x0)));
                    P = std::max(P, std::fabs(static_cast<float>(value)));
                }
            }
        while (m.peakHead != m.peakTail && P >= m.peakValue[(m.peakTail - 1) % kSlots]) --m.peakTail;
        m.peakValue[m.peakTail % kSlots] = P;
        m.peakPosition[m.peakTail % kSlots] = n;
        ++m.peakTail;
        while (m.peakPosition[m.peakHead % kSlots] + Lk < n) ++m.peakHead;
        const float M = m.peakValue[m.peakHead % kSlots];
        // Gain that keeps the window's largest peak at the ceiling, never above unity.
        const float target = std::min(ceiling / std::max(M, 1e-12f), 1.0f);
        // Release runs from 35 ms at a silent glue envelope to 110 ms once the envelope reaches
        // 0.25.
        const double rho = 0.035 + 0.075 * std::min(4.0 * env, 1.0);
        const float rel = static_cast<float>(std::exp(-1.0 / (rho * fs)));
        // Recovery toward 1 is smooth, but the min makes the attack instant. The gain is therefore
        // already down when a peak leaves the Lk-frame delay.
        m.limiterGain = std::min(rel * m.limiterGain + (1.0f - rel), target);
        m.blockLimiterReduction = std::max(
            m.blockLimiterReduction, static_cast<float>(-20.0 * std::log10(std::max(double(m.limiterGain), 3.16228e-5))));
        float w[2] = {0.0f, 0.0f}, d[2] = {0.0f, 0.0f};
        for (int c = 0; c < 2; ++c) {
            // Wet output lags Lk frames and is clamped to the ceiling; dry lags Lk + 16 frames.
            // Each stays 0 until that many frames have passed.
            if (n >= Lk) w[c] = clampF(m.wetDelay[(n - Lk) % kSlots][c] * m.limiterGain, -ceiling, ceiling);
            if (n >= Lk + 16) d[c] = m.dryDelay[(n - Lk - 16) % kSlots][c];
        }

        // bypassTarget is 1 when processing is on, so wetMix is the wet share.
        const float bypassTarget = m.controls[kBypass] < 0.5f ? 1.0f : 0.0f;
        m.wetMix = glide64(m.wetMix, bypassTarget, static_cast<float>(glideFactor(0.005, fs)));
        // wetMix snaps within 1e-4 so the mix ends exactly on wet or dry. compareMix has no such
        // snap, and its glide factor is passed in double, not rounded to float.
        if (std::fabs(m.wetMix - bypassTarget) <= 1e-4f) m.wetMix = bypassTarget;
        const float compareTarget = m.controls[kCompare] > 0.5f ? 1.0f : 0.0f;
        m.compareMix = glide64(m.compareMix, compareTarget, glideFactor(0.01, fs));

        const float cg = valid ? m.compareGain : 1.0f;
        // With processing on and compare off, no output sample exceeds the ceiling, even while
        // compareMix is still gliding back.
        const bool holdCeiling = bypassTarget == 1.0f && compareTarget == 0.0f;
        float out[2];
        for (int c = 0; c < 2; ++c) {
            float value = m.wetMix * ((1.0f - m.compareMix) * w[c] + m.compareMix * (cg * d[c])) + (1.0f - m.wetMix) * d[c];
            if (!std::isfinite(value)) value = 0.0f;
            if (holdCeiling) value = clampF(value, -ceiling, ceiling);
            out[c] = value;
        }
        if (m.controls[kMono] > 0.5f) out[0] = out[1] = (out[0] + out[1]) * 0.5f;
        const double fOut = glideFactor(0.25, fs);
        // 250 ms averages of the LR, LL and RR products of the final output.
        m.outputLR += (double(out[0] * out[1]) - m.outputLR) * fOut;
        m.outputLL += (double(out[0] * out[0]) - m.outputLL) * fOut;
        m.outputRR += (double(out[1] * out[1]) - m.outputRR) * fOut;
        m.outputMeter.push(out[0], out[1], channels);
        // A single output channel gets the mean of the two, after the meter has taken both.
        if (channels == 1) {
            const float value = (out[0] + out[1]) * 0.5f;
            outputs[0][i] = value;
            m.blockOutputPeak = std::max(m.blockOutputPeak, std::fabs(value));
        } else {
            outputs[0][i] = out[0];
            outputs[1][i] = out[1];
            m.blockOutputPeak = std::max(m.blockOutputPeak, std::max(std::fabs(out[0]), std::fabs(out[1])));
        }
        ++m.framePosition;
    }
}

// A stream of changing controls: from the start of segment s of the input,
// the controls that segments[s] names take its values (the others keep theirs).
struct Scenario {
    const char* name;
    double rate;
    double seconds;           // in blocks of 1: at most 0.25 s
    std::uint32_t channels;   // input and output channels
    bool profile;
    // One Settings per segment; the input is split evenly among them.
    std::vector<Settings> segments;
    bool glidesLand = false;  // every glide reaches its control within the run, blocks of 1 included
};

// Beats over a low sine, a high sine and noise, with a quiet last quarter;
// with bursts, every 0.5 s a few frames of NaN and infinity.
Stereo programme(double rate, double seconds, std::uint32_t seed, bool bursts)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    Stereo s(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < s.frames(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The first 20 ms of every 200 ms are six times louder than the rest: 3.0 against 0.5.
        const double beat = std::fmod(t, 0.2) < 0.02 ? 3.0 : 0.5;
        const double fade = t > 0.75 * seconds ? 1e-3 : 1.0;  // a quiet tail for the releases
        s.left[i] = static_cast<float>(fade * beat *
                                       (0.5 * std::sin(2 * kPi * 60 * t) + 0.3 * std::sin(2 * kPi * 5200 * t) + 0.25 * noise(rng)));
        s.right[i] = static_cast<float>(fade * beat * (0.4 * std::sin(2 * kPi * 60 * t + 0.5) + 0.25 * noise(rng)));
        // Now and then a negative zero, which filters at 0 dB turn into +0.
        if (i % 997 == 11) s.left[i] = s.right[i] = -0.0f;
        // Bursts cover the first three frames of each half second: NaN on the left, negative
        // infinity on the right.
        if (bursts && i % static_cast<std::size_t>(0.5 * rate) < 3) {
            s.left[i] = std::numeric_limits<float>::quiet_NaN();
            s.right[i] = -std::numeric_limits<float>::infinity();
        }
    }
    return s;
}

// A fixed valid profile with non-zero DC and band corrections, and 5.3 dB between target and
// measured loudness, so the DC, trim and compare paths do real work.
TonalProfile someProfile()
{
    TonalProfile p;
    p.valid = true;
    p.bandCorrectionDb[0] = 1.5f;
    p.bandCorrectionDb[1] = -0.7f;
    p.bandCorrectionDb[2] = 2.1f;
    p.bandCorrectionDb[3] = -1.9f;
    p.dcOffset[0] = 0.013f;
    p.dcOffset[1] = -0.021f;
    p.targetLufs = -14.0f;
    p.integratedLufs = -19.3f;
    return p;
}

// Fields are compared with EXPECT_EQ, so -0 and +0 count as equal here, unlike the bit comparison
// of the outputs. Of the meter data, only the weighting array is compared bytewise.
void expectSameState(const MasterChain& a, const MasterChain& b, const std::string& where)
{
    for (std::uint32_t j = 0; j < MasterChain::kControlCount; ++j) EXPECT_EQ(a.smoothed[j], b.smoothed[j]) << where;
    EXPECT_EQ(a.limiterGain, b.limiterGain) << where;
    EXPECT_EQ(a.glueGain, b.glueGain) << where;
    EXPECT_EQ(a.glueEnvelope, b.glueEnvelope) << where;
    EXPECT_EQ(a.wetMix, b.wetMix) << where;
    EXPECT_EQ(a.compareMix, b.compareMix) << where;
    EXPECT_EQ(a.trimDb, b.trimDb) << where;
    EXPECT_EQ(a.dcSmoothed[0], b.dcSmoothed[0]) << where;
    EXPECT_EQ(a.dcSmoothed[1], b.dcSmoothed[1]) << where;
    EXPECT_EQ(a.lowReductionDb, b.lowReductionDb) << where;
    EXPECT_EQ(a.harshReductionDb, b.harshReductionDb) << where;
    EXPECT_EQ(a.fullEnergy, b.fullEnergy) << where;
    EXPECT_EQ(a.outputLR, b.outputLR) << where;
    EXPECT_EQ(a.compareGain, b.compareGain) << where;
    EXPECT_EQ(a.autoTrimDb, b.autoTrimDb) << where;
    EXPECT_EQ(a.autoTrimDone, b.autoTrimDone) << where;
    EXPECT_EQ(a.blockInputPeak, b.blockInputPeak) << where;
    EXPECT_EQ(a.blockOutputPeak, b.blockOutputPeak) << where;
    EXPECT_EQ(a.blockLimiterReduction, b.blockLimiterReduction) << where;
    EXPECT_EQ(a.clipStage.blockClipReduction, b.clipStage.blockClipReduction) << where;
    EXPECT_EQ(a.framePosition, b.framePosition) << where;
    // The meters, fed a run at a time alongside other stages, hold what the
    // frame-by-frame pushes give.
    const std::pair<const LoudnessMeter*, const LoudnessMeter*> meters[] = {{&a.inputMeter, &b.inputMeter},
                                                                            {&a.outputMeter, &b.outputMeter}};
    for (const auto& [x, y] : meters) {
        const LoudnessStats p = x->measure(), q = y->measure();
        const std::string which = where + (x == &a.inputMeter ? ", input meter" : ", output meter");
        EXPECT_EQ(p.integratedLufs, q.integratedLufs) << which;
        EXPECT_EQ(p.samplePeakDb, q.samplePeakDb) << which;
        EXPECT_EQ(p.crestDb, q.crestDb) << which;
        for (int band = 0; band < 4; ++band) EXPECT_EQ(p.bandEnergy[band], q.bandEnergy[band]) << which;
        EXPECT_EQ(p.dcOffset[0], q.dcOffset[0]) << which;
        EXPECT_EQ(p.dcOffset[1], q.dcOffset[1]) << which;
        EXPECT_EQ(p.stereoCorrelation, q.stereoCorrelation) << which;
        EXPECT_EQ(p.frameCount, q.frameCount) << which;
        EXPECT_EQ(p.nearFullScaleCount, q.nearFullScaleCount) << which;
        EXPECT_EQ(x->subBlockSum, y->subBlockSum) << which;
        EXPECT_EQ(std::memcmp(x->weighting, y->weighting, sizeof x->weighting), 0) << which;
    }
}

TEST(MasterChainReference, TheOptimisedChainMatchesTheFrameByFrameModelBitForBit)
{
    const Settings heavy = {{kMaximize, 100.0f}, {kCharacter, 70.0f}, {kHarshControl, 100.0f}, {kLowControl, 100.0f},
                            {kPunch, 100.0f},    {kGlue, 100.0f},     {kWidth, 130.0f},        {kInput, 9.0f},
                            {kStyle, 2.0f},      {kCeiling, -0.5f},   {kBass, 3.0f},           {kAir, -2.0f}};
    const Scenario scenarios[] = {
        {"defaults, no profile", 48000.0, 0.6, 2, false, {{}}},
        {"heavy controls with a profile", 44100.0, 0.6, 2, true, {heavy}},
        // Long enough for the compare gain (3 s) and the automatic trim (6 s).
        {"one channel, NaN bursts, compare gain and automatic trim", 16000.0, 7.0, 1, true,
         {{}, {{kCompare, 1.0f}}, {{kCompare, 0.0f}, {kGlue, 60.0f}}, {}, {{kOutput, 2.0f}}}},
        {"controls that move: style, bypass, compare, mono", 96000.0, 0.6, 2, true,
         {{{kStyle, 0.0f}, {kTone, 2.5f}},
          {{kStyle, 2.0f}, {kBypass, 1.0f}, {kOutput, 4.0f}},
          {{kBypass, 0.0f}, {kCompare, 1.0f}, {kTarget, -9.0f}},
          {{kCompare, 0.0f}, {kMono, 1.0f}, {kWidth, 0.0f}, {kCeiling, -3.0f}}}},
        // The last steps of a glide round to nothing; there it lands on the control.
        {"a lower ceiling and a narrower width that the glide reaches", 48000.0, 0.6, 2, false,
         {{{kCeiling, -6.0f}, {kWidth, 70.0f}}}, true},
    };
    // Each scenario runs at every block size with fresh chains, so state carried between calls is
    // exercised at each size.
    const std::uint32_t blocks[] = {1, 100, 512};
    // The two-lane kernels everywhere, and the four-lane ones where this processor has them.
    std::vector<bool> kernels = {false};
    if (fourLanesAvailable()) kernels.push_back(true);
    for (const bool wide : kernels)
    for (const Scenario& sc : scenarios) {
        for (std::uint32_t block : blocks) {
            const std::string where = std::string(sc.name) + ", blocks of " + std::to_string(block) +
                                      (wide ? ", four-lane kernels" : ", two-lane kernels");
            auto fast = std::make_unique<MasterChain>();
            auto plain = std::make_unique<MasterChain>();
            if (sc.profile) fast->activeProfile = plain->activeProfile = someProfile();
            fast->prepare(sc.rate);
            plain->prepare(sc.rate);
            // Only the optimised chain takes the kernel choice; the model always runs
            // referenceClip.
            fast->clipStage.useWideKernels = wide;
            // Blocks of 1 are cut to 0.25 s, so the 7 s scenario reaches the compare gain and trim
            // only with blocks of 100 and 512.
            const double seconds = block == 1 ? std::min(sc.seconds, 0.25) : sc.seconds;
            // Fixed seed 3. Bursts of NaN and infinity are fed only in the one-channel scenario.
            const Stereo input = programme(sc.rate, seconds, 3, sc.channels == 1);
            const std::size_t frames = input.frames();
            // The + 1 keeps the segment index below the count. For example, 57600 frames in 4
            // segments gives 14401, and frame 57599 maps to segment 3.
            const std::size_t segment = frames / sc.segments.size() + 1;
            Stereo a(frames), b(frames);
            std::size_t mismatches = 0, first = frames;
            for (std::size_t start = 0; start < frames; start += block) {
                const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(block, frames - start));
                for (MasterChain* m : {fast.get(), plain.get()}) {
                    // Controls change only at block starts, so a new segment takes hold at the
                    // first block starting inside it, identically for both chains.
                    apply(*m, sc.segments[start / segment]);
                    // Block statistics are maxima over a single call and are reset before each
                    // one.
                    m->blockInputPeak = m->blockOutputPeak = m->blockLimiterReduction = 0.0f;
                    m->clipStage.blockClipReduction = 0.0f;
                }
                const float* in[2] = {input.left.data() + start, input.right.data() + start};
                float* outA[2] = {a.left.data() + start, a.right.data() + start};
                float* outB[2] = {b.left.data() + start, b.right.data() + start};
                fast->process(in, outA, count, sc.channels);
                referenceProcess(*plain, in, outB, count, sc.channels);
                // Bitwise comparison: -0 against +0, or a different NaN, counts as a mismatch.
                // With one channel only outputs[0] is written, so the right buffers are skipped.
                for (std::uint32_t f = 0; f < count; ++f)
                    if (std::memcmp(&a.left[start + f], &b.left[start + f], sizeof(float)) != 0 ||
                        (sc.channels == 2 && std::memcmp(&a.right[start + f], &b.right[start + f], sizeof(float)) != 0)) {
                        ++mismatches;
                        first = std::min(first, start + f);
                    }
                // State is compared after every block that crosses into a new segment, and after
                // the last block.
                if (start / segment != (start + count) / segment || start + count == frames)
                    expectSameState(*fast, *plain, where + ", frame " + std::to_string(start + count));
            }
            EXPECT_EQ(mismatches, 0u) << where << ": first differing frame " << first << " of " << frames;
            if (sc.glidesLand) {
                for (std::uint32_t j = 0; j < MasterChain::kControlCount; ++j)
                    EXPECT_EQ(plain->smoothed[j], plain->controls[j]) << where << ": control " << j;
            }
            // Only a run longer than 6 s can gate enough output for the automatic trim, so these
            // checks confirm both the trim and the compare gain were actually taken.
            if (seconds > 6.0) {
                EXPECT_TRUE(fast->autoTrimDone) << where;
                EXPECT_NE(fast->compareGain, 1.0f) << where;
            }
        }
    }
}

}  // namespace
