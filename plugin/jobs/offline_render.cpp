#include "jobs/offline_render.h"

#include "dsp/master_chain.h"
#include "jobs/file_system.h"
#include "jobs/source_analysis.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace velmora {

ensemble::Audio renderThroughChain(const ensemble::Audio& source, const ControlSnapshot& controls,
                                   const TonalProfile& profile, const std::atomic<bool>& cancel,
                                   std::atomic<float>& progress, float progressStart, float progressEnd,
                                   float& maxLimiterReduction, float* maxClipReduction,
                                   std::vector<float> storage, RenderListener* listener)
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
    // A master opens at its settings: gliding to them from the defaults over
    // the first frames would give its opening another gain, tone and level.
    chain->settleGlides();

    // Room for the whole output, its contents never read: reused when the
    // given storage is large enough, else fresh. Zero-filling a fresh buffer
    // would only touch every page one more time before the render does.
    ensemble::Audio output;
    output.sampleRate = source.sampleRate;
    output.samples = std::move(storage);
    output.samples.clear();
    if (output.samples.capacity() < source.samples.size()) {
        output.samples = std::vector<float>();
        output.samples.reserve(source.samples.size());
        adviseLargePages(output.samples.data(), source.samples.size() * sizeof(float));
    }

    const std::uint64_t frames = source.frameCount();
    const std::uint64_t total = frames + latency;
    maxLimiterReduction = 0.0f;
    if (maxClipReduction != nullptr) *maxClipReduction = 0.0f;

    float inLeft[kRenderBlockFrames] = {}, inRight[kRenderBlockFrames] = {};
    float outLeft[kRenderBlockFrames] = {}, outRight[kRenderBlockFrames] = {};
    float interleaved[2 * kRenderBlockFrames];
    const float* inputs[2] = {inLeft, inRight};
    float* outputs[2] = {outLeft, outRight};
    const float* in = source.samples.data();
    // The listener lets go of the output before it can move or go, on every way out.
    struct Ending {
        RenderListener* listener;
        ~Ending()
        {
            if (listener != nullptr) listener->renderEnds();
        }
    } ending{listener};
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
        // Output frame k - latency for every k of the block in [latency,
        // latency + frames): a run of whole frames that continues the output.
        std::uint32_t kept = 0;
        for (std::uint32_t j = 0; j < m; ++j) {
            const std::uint64_t k = s + j;
            if (k >= latency && k - latency < frames) {
                interleaved[2 * kept] = outLeft[j];
                interleaved[2 * kept + 1] = outRight[j];
                ++kept;
            }
        }
        output.samples.insert(output.samples.end(), interleaved, interleaved + 2 * kept);
        // The room was reserved up front: the samples never move during the render.
        if (listener != nullptr && kept > 0) listener->framesWritten(output.samples.data(), output.samples.size() / 2);
        if (cancel.load()) throw std::runtime_error(kJobCancelledText);
        progress.store(progressStart + static_cast<float>(s) * span / static_cast<float>(total));
    }
    // A lone sample after the last whole frame belongs to no frame: it stays 0.
    output.samples.resize(source.samples.size(), 0.0f);
    return output;
}

}  // namespace velmora
