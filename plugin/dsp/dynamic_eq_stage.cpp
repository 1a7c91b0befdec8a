#include "dsp/dynamic_eq_stage.h"

#include "dsp/biquad_pair.h"

#include <cstring>

namespace velmora {

using namespace chain_steps;

void DynamicEqStage::reset() noexcept
{
    for (int c = 0; c < 2; ++c) {
        lowSplit[c] = 0.0;
        harshTopSplit[c] = 0.0;
        harshBottomSplit[c] = 0.0;
    }
    fullEnergy = lowEnergy = harshEnergy = 0.0;
    lowReductionDb = 0.0f;
    harshReductionDb = 0.0f;
    for (auto& channel : dynamicEq)
        for (Biquad& section : channel) section.clearState();
}

// The band energies first, then the logarithms of the whole run in a loop of
// their own (no call in the recursions, so their values stay in registers),
// then the reductions. The sections use the coefficients of the run's update,
// so the reductions glided here take effect from the next run on.
void DynamicEqStage::detect(const ChainRun& run, const ChainCall& call, double* ratioLogAt) noexcept
{
    const float lowAttack = call.lowAttack, lowRelease = call.lowRelease;
    const float harshAttack = call.harshAttack, harshRelease = call.harshRelease;
    const std::uint32_t count = run.count;
    const float(*const pairAt)[2] = run.pairWithHistory + 3;
    double low[2] = {lowSplit[0], lowSplit[1]};
    double harshTop[2] = {harshTopSplit[0], harshTopSplit[1]};
    double harshBottom[2] = {harshBottomSplit[0], harshBottomSplit[1]};
    double energyFull = fullEnergy, energyLow = lowEnergy, energyHarsh = harshEnergy;
    double lowRatioAt[ChainRun::kMaxFrames];    // lowEnergy / fullEnergy where it sets a target, else 0
    double harshRatioAt[ChainRun::kMaxFrames];  // harshEnergy / fullEnergy where it sets a target, else 0
    for (std::uint32_t f = 0; f < count; ++f) {
        const float* e = pairAt[f];
        for (int c = 0; c < 2; ++c) {
            low[c] += (e[c] - low[c]) * call.lowSplitFactor;
            harshBottom[c] += (e[c] - harshBottom[c]) * call.harshBottomFactor;
            harshTop[c] += (e[c] - harshTop[c]) * call.harshTopFactor;
        }
        // The squares are taken in 32-bit, their sum in 64-bit like the other two.
        const double full = static_cast<double>(e[0] * e[0]) + static_cast<double>(e[1] * e[1]);
        const double lowNow = low[0] * low[0] + low[1] * low[1];
        const double harshL = harshTop[0] - harshBottom[0];
        const double harshR = harshTop[1] - harshBottom[1];
        const double harshNow = harshL * harshL + harshR * harshR;
        energyFull += (full - energyFull) * call.energyFactor;
        energyLow += (lowNow - energyLow) * call.energyFactor;
        energyHarsh += (harshNow - energyHarsh) * call.energyFactor;
        // 0 where the target is 0 without a logarithm: below these ratios the
        // clamped level is exactly 0 (10 log10 of 0.3162 is under -5 dB, of
        // 0.0630 under -12 dB).
        lowRatioAt[f] = 0.0;
        harshRatioAt[f] = 0.0;
        if (energyFull > 1e-7) {
            const float* smoothNow = run.smoothedAt(f);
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
    chain_math::log10Many(ratioLogAt, ratioLogAt, 2 * count, run.wide);
    // The targets and the glides of the reductions, in one loop, so that the
    // two recursions overlap with the targets' work.
    float lowReduction = lowReductionDb, harshReduction = harshReductionDb;
    for (std::uint32_t f = 0; f < count; ++f) {
        const float* smoothNow = run.smoothedAt(f);
        float lowTarget = 0.0f, harshTarget = 0.0f;
        if (lowRatioAt[f] != 0.0) {
            const double level = clampDouble(10.0 * ratioLogAt[f] + 5.0, 0.0, 8.0);
            lowTarget = static_cast<float>(level) * smoothNow[kLowControl] * 0.005f;
        }
        if (harshRatioAt[f] != 0.0) {
            const double level = clampDouble(10.0 * ratioLogAt[count + f] + 12.0, 0.0, 10.0);
            harshTarget = static_cast<float>(level) * smoothNow[kHarshControl] * 0.0035f;
        }
        lowReduction += (lowTarget - lowReduction) * (lowTarget > lowReduction ? lowAttack : lowRelease);
        harshReduction +=
            (harshTarget - harshReduction) * (harshTarget > harshReduction ? harshAttack : harshRelease);
    }
    lowReductionDb = lowReduction;
    harshReductionDb = harshReduction;
    for (int c = 0; c < 2; ++c) {
        lowSplit[c] = low[c];
        harshTopSplit[c] = harshTop[c];
        harshBottomSplit[c] = harshBottom[c];
    }
    fullEnergy = energyFull;
    lowEnergy = energyLow;
    harshEnergy = energyHarsh;
}

void DynamicEqStage::processRun(ChainRun& run, const ChainCall& call) noexcept
{
    double ratioLogAt[2 * ChainRun::kMaxFrames];  // log10 of the low ratios, then (from count on) of the harsh ones
    detect(run, call, ratioLogAt);
    std::memcpy(run.dynamic, run.pair(), run.count * sizeof run.dynamic[0]);
    if (passesThrough(dynamicEq))
        addZero(run.dynamic, run.count);
    else
        lanes::runSections<2, true>(dynamicEq, run.dynamic, run.count);
}

}  // namespace velmora
