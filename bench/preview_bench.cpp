// processAudio of the processor core per 512-frame block at 48 kHz: the live
// path alone, against the same call with a proposal previewing over it (plain,
// with the compare crossfade settled, and with a 44.1 kHz proposal resampled
// on the fly). The proposals are installed through the worker by a generation
// body, as a real generation installs them. Compare the times in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "jobs/job_worker.h"
#include "processor/processor_core.h"

namespace {

using namespace velmora;

class BenchHost final : public ProcessorHost {
public:
    double hostSampleRate() const noexcept override { return 48000.0; }
    void reportLatency(std::uint32_t) noexcept override {}
    void notifyHostParameter(std::uint32_t, float) noexcept override {}
};

// Ten seconds of a proposal at the given rate.
class TenSecondProposals final : public JobBodies {
public:
    explicit TenSecondProposals(std::int32_t rate) : rate(rate) {}
    JobResult run(const TakenRequest& request, JobContext&) override
    {
        JobResult result;
        if (request.kind != JobKind::Generation) return result;
        auto source = std::make_shared<ensemble::Audio>();
        source->sampleRate = rate;
        source->samples.resize(static_cast<std::size_t>(rate) * 10 * 2);
        std::mt19937 random(9);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        for (float& x : source->samples) x = noise(random);
        for (int k = 0; k < 3; ++k) {
            auto r = std::make_unique<ProposalResult>();
            r->sourceAudio = source;
            r->renderedAudio = *source;
            r->playbackGain = 0.7f;
            r->originalMatchGain = 1.3f;
            result.proposals.slot[k] = std::move(r);
        }
        return result;
    }

private:
    std::int32_t rate;
};

enum class Mode { Live, Preview, PreviewCompare, PreviewResampled };

void BM_ProcessAudio(benchmark::State& state, Mode mode)
{
    constexpr std::uint32_t kFrames = 512;
    BenchHost host;
    const std::int32_t proposalRate = mode == Mode::PreviewResampled ? 44100 : 48000;
    ProcessorCore core(host, std::make_unique<TenSecondProposals>(proposalRate));
    core.prepareProcessing();
    if (mode != Mode::Live) {
        core.writeState("generate", "");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (core.status() != 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (core.status() != 3) {
            state.SkipWithError("the proposals were not installed");
            return;
        }
        core.writeParameter(kLoop, 1.0f);
        if (mode == Mode::PreviewCompare) core.writeParameter(kCompare, 1.0f);
    }

    // 4 s of noise at about -12 dBFS, cycled block by block
    constexpr std::uint32_t kBlocksOfNoise = 4 * 48000 / kFrames;
    std::vector<float> left(kBlocksOfNoise * kFrames), right(kBlocksOfNoise * kFrames);
    std::mt19937 random(2024);
    std::normal_distribution<float> noise(0.0f, 0.25f);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = noise(random);
        right[i] = 0.7f * left[i] + 0.3f * noise(random);
    }
    std::vector<float> outL(kFrames), outR(kFrames);
    float* out[2] = {outL.data(), outR.data()};

    std::uint32_t block = 0;
    for (auto _ : state) {
        if (mode != Mode::Live) core.writeParameter(kPlay, 1.0f);
        const float* in[2] = {left.data() + block * kFrames, right.data() + block * kFrames};
        core.processAudio(in, out, kFrames);
        benchmark::DoNotOptimize(outL.data());
        block = (block + 1) % kBlocksOfNoise;
    }
    if (mode != Mode::Live && !(core.readParameter(kPosition) > 0.0f))
        state.SkipWithError("the preview did not play");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}

BENCHMARK_CAPTURE(BM_ProcessAudio, Live_48k_512, Mode::Live)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessAudio, Preview_48k_512, Mode::Preview)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessAudio, PreviewCompare_48k_512, Mode::PreviewCompare)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessAudio, PreviewResampled44k_48k_512, Mode::PreviewResampled)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
