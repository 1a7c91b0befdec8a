// The editor's work per idle tick, without a window: one poll of a real
// processor (39 parameters, the "info" text under its job mutex, the report
// while the overlay is open) and one full drawing pass into the recorder.
//   build/release/bench/velmora_bench --benchmark_filter=Editor

#include "editor/editor_core.h"
#include "editor/recording_painter.h"
#include "processor/processor_core.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace velmora::editor;

class QuietHost final : public velmora::ProcessorHost {
public:
    double hostSampleRate() const noexcept override { return 48000.0; }
    void reportLatency(std::uint32_t) noexcept override {}
    void notifyHostParameter(std::uint32_t, float) noexcept override {}
};

// The processor core seen through the editor's reader, as MasterAccess shows it.
class CoreReader final : public ProcessorReader {
public:
    explicit CoreReader(const velmora::ProcessorCore& c) : core(c) {}
    std::string buildReport(bool jobReport) const override { return core.buildReport(jobReport); }
    std::string infoText() const override { return core.infoText(); }
    float parameterValue(std::uint32_t index) const override { return core.readParameter(index); }

private:
    const velmora::ProcessorCore& core;
};

class BenchHost final : public EditorHost {
public:
    const ProcessorReader* reader = nullptr;
    const ProcessorReader* processorInstance() override { return reader; }
    void markParameterEdit(std::uint32_t, bool) override {}
    void sendParameterValue(std::uint32_t, float) override {}
    void sendState(const char*, const char*) override {}
    bool openFileBrowser(const DialogRequest&) override { return true; }
    void requestRepaint() override {}
    unsigned windowWidth() const override { return 840; }
    unsigned windowHeight() const override { return 612; }
};

void EditorPoll(benchmark::State& state)
{
    QuietHost processorHost;
    velmora::ProcessorCore core(processorHost);
    CoreReader reader(core);
    BenchHost host;
    host.reader = &reader;
    RecordingPainter painter;
    EditorCore editor(host, painter);
    editor.reportOpen = state.range(0) != 0;
    for (auto _ : state) {
        editor.pollProcessor();
        benchmark::DoNotOptimize(editor.parameterCache[0]);
    }
}
BENCHMARK(EditorPoll)->Arg(0)->Arg(1)->ArgName("overlay")->Unit(benchmark::kMicrosecond);

// A report of the usual size: 60 lines, some of them long enough to wrap.
std::string sampleReport()
{
    std::string text;
    for (int i = 0; i < 60; ++i) {
        text += "Linea " + std::to_string(i) + ": integrada -14.2 LUFS, pico -1.0 dBFS, cresta 9.8 dB";
        if (i % 4 == 0) text += ", correlacion 0.82; la mezcla queda dentro del objetivo medido y sin recortes audibles en el tramo";
        text += '\n';
    }
    return text;
}

void EditorPaint(benchmark::State& state)
{
    BenchHost host;
    RecordingPainter painter;
    EditorCore editor(host, painter);
    editor.mastersPresent = true;
    editor.suggestedProposal = 1;
    editor.shownSourcePath = "/home/u/mezclas/cancion-final-v3.wav";
    editor.processorLine = "Tres propuestas listas. Recomendada: EQUILIBRAR. Escucha al mismo volumen.";
    editor.reportOpen = state.range(0) != 0;
    editor.reportText = sampleReport();
    for (auto _ : state) {
        painter.clear();
        editor.paintEditor();
        benchmark::DoNotOptimize(painter.ops.data());
    }
    state.counters["calls"] = static_cast<double>(painter.ops.size());
}
BENCHMARK(EditorPaint)->Arg(0)->Arg(1)->ArgName("overlay")->Unit(benchmark::kMicrosecond);

}  // namespace
