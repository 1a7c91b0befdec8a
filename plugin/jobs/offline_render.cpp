#include "jobs/offline_render.h"

#include "dsp/master_chain.h"
#include "jobs/source_analysis.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace velmora {

ensemble::Audio renderThroughChain(const ensemble::Audio& source, const ControlSnapshot& controls,
                                   const TonalProfile& profile, const std::atomic<bool>& cancel,
                                   std::atomic<float>& progress, float progressStart, float progressEnd,
                                   float& maxLimiterReduction, float* maxClipReduction)
{
    // About 150 kB of fixed state: kept off the thread's stack.
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(static_cast<double>(source.sampleRate));
    const std::uint64_t latency = static_cast<std::uint64_t>(chain->lookaheadSamples) + MasterChain::kClipStageLatency;

    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) {
        const float given = controls[i];
        if (!std::isfinite(given)) continue;
        const ParameterSpec& row = parameterTable[i];
        const float value = std::min(std::max(given, row.minimum), row.maximum);
        if ((i == kTarget || i == kStyle) && value != chain->controls[i]) {
            chain->autoTrimDb = 0.0f;
            chain->autoTrimDone = false;
            chain->outputMeter.reset(chain->sampleRate);
        }
        chain->controls[i] = value;
    }
    // A render is always the processed stereo signal.
    chain->controls[kCompare] = 0.0f;
    chain->controls[kBypass] = 0.0f;
    chain->controls[kMono] = 0.0f;

    if (profile.valid &&
        (!chain->activeProfile.valid || chain->activeProfile.integratedLufs != profile.integratedLufs)) {
        chain->inputMeter.reset(chain->sampleRate);
        chain->outputMeter.reset(chain->sampleRate);
    }
    chain->activeProfile = profile;
    chain->autoTrimDb = 0.0f;
    chain->autoTrimDone = true;

    ensemble::Audio output;
    output.sampleRate = source.sampleRate;
    output.samples.assign(source.samples.size(), 0.0f);

    const std::uint64_t frames = source.frameCount();
    const std::uint64_t total = frames + latency;
    maxLimiterReduction = 0.0f;
    if (maxClipReduction != nullptr) *maxClipReduction = 0.0f;

    float inLeft[kRenderBlockFrames] = {}, inRight[kRenderBlockFrames] = {};
    float outLeft[kRenderBlockFrames] = {}, outRight[kRenderBlockFrames] = {};
    const float* inputs[2] = {inLeft, inRight};
    float* outputs[2] = {outLeft, outRight};
    const float* in = source.samples.data();
    float* out = output.samples.data();
    const float span = progressEnd - progressStart;

    for (std::uint64_t s = 0; s < total; s += kRenderBlockFrames) {
        const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(kRenderBlockFrames, total - s));
        for (std::uint32_t j = 0; j < m; ++j) {
            const std::uint64_t k = s + j;
            if (k < frames) {
                inLeft[j] = in[2 * k];
                inRight[j] = in[2 * k + 1];
            } else {
                inLeft[j] = 0.0f;
                inRight[j] = 0.0f;
            }
        }
        chain->blockInputPeak = 0.0f;
        chain->blockOutputPeak = 0.0f;
        chain->blockLimiterReduction = 0.0f;
        chain->clipStage.blockClipReduction = 0.0f;
        chain->process(inputs, outputs, m, 2);
        maxLimiterReduction = std::max(maxLimiterReduction, chain->blockLimiterReduction);
        if (maxClipReduction != nullptr)
            *maxClipReduction = std::max(*maxClipReduction, chain->clipStage.blockClipReduction);
        for (std::uint32_t j = 0; j < m; ++j) {
            const std::uint64_t k = s + j;
            if (k >= latency && k - latency < frames) {
                out[2 * (k - latency)] = outLeft[j];
                out[2 * (k - latency) + 1] = outRight[j];
            }
        }
        if (cancel.load()) throw std::runtime_error(kJobCancelledText);
        progress.store(progressStart + static_cast<float>(s) * span / static_cast<float>(total));
    }
    return output;
}

}  // namespace velmora
