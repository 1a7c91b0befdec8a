// The WAV export job on a 4-minute master, wall time from the request to a
// durable file (temporary file, fsync, replace, folder sync), against sox
// converting the same samples to 24-bit and syncing the file.
#include "jobs/export_job.h"
#include "jobs/wav_writer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 240;

velmora::ProposalResult fourMinuteMaster()
{
    velmora::ProposalResult result;
    result.renderedAudio.sampleRate = kRate;
    result.renderedAudio.samples.resize(2 * kSeconds * kRate);
    for (std::size_t i = 0; i < result.renderedAudio.samples.size(); ++i)
        result.renderedAudio.samples[i] = 0.5f * std::sin(0.001f * static_cast<float>(i));
    return result;
}

std::string scratchFile(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-bench-" +
           std::to_string(::getpid()) + "-" + name;
}

void BM_ExportJobFourMinuteMaster(benchmark::State& state)
{
    const velmora::ProposalResult master = fourMinuteMaster();
    std::atomic<bool> cancel{false}, stop{false}, dirty{false};
    std::atomic<float> progress{0.0f};
    std::atomic<std::int32_t> generating{-1};
    std::atomic<const velmora::ProposalResult*> current{&master};
    velmora::JobContext context{cancel, stop, progress, generating, {}, &current, &dirty, {}};
    velmora::TakenRequest request;
    request.kind = velmora::JobKind::Export;
    request.sourcePath = scratchFile("mix.wav");
    request.exportPath = scratchFile("master.wav");
    for (auto _ : state) velmora::runExportJob(request, context);
    std::remove(request.exportPath.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSeconds * kRate);
}
BENCHMARK(BM_ExportJobFourMinuteMaster)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: sox reads the same samples as raw floats, writes 24-bit PCM and
// the file is synced (coreutils sync with a file name fsyncs that file).
void BM_SoxFourMinutesTo24BitAndSync(benchmark::State& state)
{
    const velmora::ProposalResult master = fourMinuteMaster();
    const std::string raw = scratchFile("master.f32");
    const std::string out = scratchFile("sox.wav");
    if (std::FILE* file = std::fopen(raw.c_str(), "wb")) {
        std::fwrite(master.renderedAudio.samples.data(), sizeof(float), master.renderedAudio.samples.size(), file);
        std::fclose(file);
    }
    const std::string command = "sox -t f32 -r " + std::to_string(kRate) + " -c 2 '" + raw + "' -b 24 '" + out +
                                "' && sync '" + out + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sox failed (scripts/setup installs it)");
    std::remove(raw.c_str());
    std::remove(out.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSeconds * kRate);
}
BENCHMARK(BM_SoxFourMinutesTo24BitAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
