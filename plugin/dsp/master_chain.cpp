#include "dsp/master_chain.h"

#include "dsp/chain_run.h"
#include "dsp/denormal_guard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

using namespace chain_steps;

double clampRate(double rate) noexcept
{
    if (std::isnan(rate)) return 48000.0;
    return std::max(std::min(rate, 192000.0), 16000.0);
}

// The three filter shapes of the EQ, as in the usual cookbook designs, each
// for its amplitude A = 10^(gain / 40); at a gain of 0 dB (A = 1) each of them
// is an exact pass-through (b = a, b0 = 1).
struct Trig {
    double c;  // cos w
    double s;  // sin w
};

Trig angle(double frequency, double fs) noexcept
{
    const double w = 2.0 * kPi * frequency / fs;
    return {std::cos(w), std::sin(w)};
}

void designLowShelf(Biquad& b, Trig t, double A) noexcept
{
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

void designHighShelf(Biquad& b, Trig t, double A) noexcept
{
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

void designPeak(Biquad& b, Trig t, double q, double A) noexcept
{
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

// One step of the control glide, y + (x - y) k in 32-bit. Close to its target
// the step rounds to nothing (at 48 kHz once y is within about 1e-4 dB of a
// -3 dBFS ceiling) and the glide would stall there for ever, a hair on the
// wrong side of a lower ceiling; from that point it takes the target itself.
inline float controlGlideStep(float y, float x, float k) noexcept
{
    const float next = y + (x - y) * k;
    return next == y ? x : next;
}

// A meter's loudness and gated blocks, read anew only when its histogram has
// changed since the last reading: the histogram takes a block every 100 ms,
// and reading it means a pass over its thousand bins.
const MasterChain::MeterReading& readingOf(const LoudnessMeter& meter, MasterChain::MeterReading& reading) noexcept
{
    if (reading.histogramVersion != meter.histogramVersion) {
        reading.histogramVersion = meter.histogramVersion;
        reading.integratedLufs = meter.integratedLufs();
        std::uint64_t blocks = 0;
        for (std::uint64_t count : meter.histogramCount) blocks += count;
        reading.gatedBlocks = blocks;
    }
    return reading;
}

// The measurements at the start of a call: the compare gain and the automatic
// trim, from both meters as they stand.
void measureAtStart(MasterChain& chain) noexcept
{
    const double fs = chain.sampleRate;
    if (!(chain.controls[kCompare] < 0.5f && chain.activeProfile.valid)) return;
    // Only the loudness and the gated blocks are read, and only when they can
    // have changed; the rest of a meter's record (peak, crest, bands) is of
    // no use here.
    const float inLufs = readingOf(chain.inputMeter, chain.inputReading).integratedLufs;
    const MasterChain::MeterReading& out = readingOf(chain.outputMeter, chain.outputReading);
    const float outLufs = out.integratedLufs;
    if (static_cast<double>(chain.inputMeter.frameCount) > 3.0 * fs && inLufs > -65.0f && outLufs > -65.0f) {
        // The loudness moves once per 100 ms at most, so most calls find the
        // difference of the last one.
        const double difference = static_cast<double>(outLufs) - static_cast<double>(inLufs);
        if (!(difference == chain.compareDifference)) {
            chain.compareDifference = difference;
            chain.compareDifferenceGain =
                static_cast<float>(std::pow(10.0, clampDouble(difference, -24.0, 24.0) / 20.0));
        }
        chain.compareGain = chain.compareDifferenceGain;
    }
    if (!chain.autoTrimDone && chain.controls[kBypass] < 0.5f) {
        // The output meter has not changed since the measurement above. The
        // 6 s are counted in programme, not in frames: each 400 ms block that
        // passed the absolute gate (-70 LUFS) stands for the 100 ms sub-block
        // that closed it, so silence, and the first 300 ms after a reset, do
        // not count. A host that kept the chain running on silence before the
        // music began would otherwise have the trim taken on the first
        // fraction of a second of it.
        const double programmeFrames = static_cast<double>(out.gatedBlocks * chain.outputMeter.subBlockLength);
        if (outLufs > -65.0f && programmeFrames > 6.0 * fs) {
            chain.autoTrimDb = clampFloat(
                (chain.controls[kStyle] - 1.0f) * 1.5f + chain.controls[kTarget] - outLufs, -3.0f, 3.0f);
            chain.autoTrimDone = true;
        }
    }
}

// The factors of ChainCall that depend only on the rate.
void setRateFactors(ChainCall& call, double fs) noexcept
{
    call.sampleRate = fs;
    call.controlGlide = static_cast<float>(glideFactor(0.02, fs));
    call.lowSplitFactor = onePoleFactor(140.0, fs);
    call.harshBottomFactor = onePoleFactor(2500.0, fs);
    call.harshTopFactor = onePoleFactor(8000.0, fs);
    call.sideLowFactor = onePoleFactor(110.0, fs);
    call.punchFactor = onePoleFactor(150.0, fs);
    call.energyFactor = glideFactor(0.07, fs);
    call.outputAverageFactor = glideFactor(0.25, fs);
    call.lowAttack = static_cast<float>(glideFactor(0.025, fs));
    call.lowRelease = static_cast<float>(glideFactor(0.18, fs));
    call.harshAttack = static_cast<float>(glideFactor(0.012, fs));
    call.harshRelease = static_cast<float>(glideFactor(0.12, fs));
    call.glueGainFactor = static_cast<float>(glideFactor(0.01, fs));
    call.wetFactor = static_cast<float>(glideFactor(0.005, fs));
    call.compareFactor = glideFactor(0.01, fs);
}

// What stays fixed for a call (after the measurements at its start).
ChainCall callOf(MasterChain& chain) noexcept
{
    const bool valid = chain.activeProfile.valid;
    if (!(chain.rateFactors.sampleRate == chain.sampleRate)) setRateFactors(chain.rateFactors, chain.sampleRate);
    ChainCall call = chain.rateFactors;
    call.profileValid = valid;
    call.dcTarget[0] = valid ? chain.activeProfile.dcOffset[0] : 0.0f;
    call.dcTarget[1] = valid ? chain.activeProfile.dcOffset[1] : 0.0f;
    call.glueReference = valid ? chain.activeProfile.targetLufs : -16.0f;
    call.profileLoudness = chain.activeProfile.integratedLufs;
    call.autoTrimDb = chain.autoTrimDb;
    call.bypassTarget = chain.controls[kBypass] < 0.5f ? 1.0f : 0.0f;
    call.compareTarget = chain.controls[kCompare] > 0.5f ? 1.0f : 0.0f;
    call.monoListening = chain.controls[kMono] > 0.5f;
    // The ceiling holds for the delivered signal whenever it is meant to be
    // the processed one (neither bypass nor compare asked for).
    call.holdCeiling = call.bypassTarget == 1.0f && call.compareTarget == 0.0f;
    call.compareLevel = valid ? chain.compareGain : 1.0f;
    return call;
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
    LookaheadLimiter::reset();
    clipStage.reset();
    clipStage.buildKernel();
    InputEqStage::reset();
    DynamicEqStage::reset();
    StereoWidthStage::reset();
    GlueStage::reset();
    OutputStage::reset();
    compareGain = 1.0f;
    autoTrimDb = 0.0f;
    autoTrimDone = false;
    const ControlSnapshot defaults = defaultControls();
    for (std::uint32_t i = 0; i < kControlCount; ++i) controls[i] = smoothed[i] = defaults[i];
    inputMeter.reset(sampleRate);
    outputMeter.reset(sampleRate);
    updateCoefficients();
}

void MasterChain::updateCoefficients() noexcept
{
    chain_math::DesignAmplitudes amplitude;
    updateCoefficients(amplitude);
}

void MasterChain::updateCoefficients(chain_math::DesignAmplitudes& amplitude) noexcept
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
        const double A = amplitude(gains[i]);
        switch (i) {
        case 0: designLowShelf(*sections[i], t, A); break;
        case 1: designPeak(*sections[i], t, 0.65, A); break;
        case 2: designPeak(*sections[i], t, 0.7, A); break;
        case 3: designHighShelf(*sections[i], t, A); break;
        case 4: designLowShelf(*sections[i], t, A); break;
        default: designPeak(*sections[i], t, 0.7, A); break;
        }
    }
    // Both channels share the designs.
    for (int i = 0; i < 4; ++i) copyCoefficients(eq[1][i], eq[0][i]);
    for (int i = 0; i < 2; ++i) copyCoefficients(dynamicEq[1][i], dynamicEq[0][i]);
}

// The frames run in runs of at most 64 (see chain_run.h), each through the
// stages in order: the control glide and the coefficient update, input and
// tonal EQ, low and harsh control, width, glue and trim, the clip stage, the
// limiter, the output.
void MasterChain::process(const float* const* inputs, float* const* outputs, std::uint32_t frames,
                          std::uint32_t inputChannels) noexcept
{
    const DenormalGuard denormalGuard;
    measureAtStart(*this);
    if (frames == 0 || inputChannels == 0) return;
    const std::uint32_t channels = inputChannels >= 2 ? 2u : 1u;
    const float* inLeft = inputs[0];
    const float* inRight = channels == 2 ? inputs[1] : inputs[0];
    float* outLeft = outputs[0];
    float* outRight = channels == 2 ? outputs[1] : nullptr;
    const ChainCall call = callOf(*this);

    // Controls do not change during a call; the smoothed values glide in a
    // local copy, written back at the end (and before each coefficient
    // update, which reads them).
    constexpr std::uint32_t kRun = ChainRun::kMaxFrames;
    float control[kControlCount];
    float smooth[kControlCount];
    std::memcpy(control, controls, sizeof control);
    std::memcpy(smooth, smoothed, sizeof smooth);
    float smoothAt[kRun][kControlCount];  // smoothed controls after the glide of each frame
    CachedGain ceiling = ceilingCache;  // in a local: the stores below could otherwise reach it
    chain_math::DesignAmplitudes amplitude;  // for every coefficient update of the call
    ChainRun run;
    run.wide = clipStage.useWideKernels;  // the chain's own four-lane kernels follow the clip stage's choice

    for (std::uint32_t done = 0; done < frames; done += run.count) {
        run.count = std::min(frames - done, kRun - coefficientCounter % kRun);
        run.firstFrame = framePosition;

        // Once every smoothed value has reached its control, the glide leaves
        // every frame of the run with the same smoothed values: the stages
        // then read them from one row instead of a copy per frame.
        bool stationary = true;
        for (std::uint32_t j = 0; j < kControlCount; ++j) stationary &= smooth[j] == control[j];
        run.smoothRows = stationary ? smooth : smoothAt[0];
        run.smoothStride = stationary ? 0u : kControlCount;
        if (!stationary)
            for (std::uint32_t f = 0; f < run.count; ++f) {
                for (std::uint32_t j = 0; j < kControlCount; ++j)
                    smooth[j] = controlGlideStep(smooth[j], control[j], call.controlGlide);
                std::memcpy(smoothAt[f], smooth, sizeof smooth);
            }
        // Only the first frame of a run can be an update frame; the update
        // takes the smoothed values after that frame's glide step.
        if (coefficientCounter % kRun == 0) {
            std::memcpy(smoothed, run.smoothRows, sizeof smooth);
            updateCoefficients(amplitude);
        }
        coefficientCounter += run.count;

        InputEqStage::processRun(run, call, inLeft + done, inRight + done);
        DynamicEqStage::processRun(run, call);
        StereoWidthStage::processRun(run, call);
        GlueStage::processRun(run, call);
        for (std::uint32_t f = 0; f < run.count; ++f)
            run.ceiling[f] = cached(ceiling, run.smoothedAt(f)[kCeiling], dbToGain);
        clipStage.processRun(run.pair(), run.ceiling, run.smoothRows + kStyle, run.smoothRows + kMaximize,
                             run.smoothRows + kCharacter, run.smoothStride, run.count);
        LookaheadLimiter::processRun(run, call, lookaheadSamples);
        OutputStage::processRun(run, call, outLeft + done, channels == 2 ? outRight + done : nullptr, channels,
                                inputMeter, outputMeter);
        framePosition += run.count;
    }
    std::memcpy(smoothed, smooth, sizeof smooth);
    ceilingCache = ceiling;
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
    trimDb = trimTargetDb(smoothed[kStyle], smoothed[kTarget], profileValid, activeProfile.integratedLufs, autoTrimDb);
    wetMix = controls[kBypass] < 0.5f ? 1.0f : 0.0f;
    compareMix = controls[kCompare] > 0.5f ? 1.0f : 0.0f;
    updateCoefficients();
}

}  // namespace velmora

