// One full repaint of the editor under Mesa's software GL, in a private Xvfb:
// the editor repaints on every idle tick, so one host timer tick in steady
// state is one full repaint (NanoVG frame, GL rasterising, the buffer swap),
// plus the editor's poll of the processor and the event handling around it.
// Times are per tick; compare editors in one run, not across machines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "gui_support.h"
#include "test_host.h"

namespace {

using namespace velmora::testhost;

// `mastersAndReport`: the three masters of a 4 s mix generated first, and
// the report overlay opened with a click, the fullest screen the editor draws.
void BM_EditorRepaint(benchmark::State& state, Format format, const char* binary, double scale,
                      bool mastersAndReport = false)
{
    std::string error;
    if (!startPrivateXServer(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto module = Module::load(format, binary, error);
    if (!module) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto instance = module->createInstance();
    if (!instance || !instance->activate(48000, 512)) {
        state.SkipWithError("could not create and activate the plug-in");
        return;
    }
    if (mastersAndReport) {
        const std::string mix =
            (std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()) + ".wav"))
                .string();
        const bool generated = generateMasters(*instance, mix, 4.0, error);
        std::filesystem::remove(mix);
        if (!generated) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    HostWindow window(1400, 1000);
    EditorOptions options;
    options.parentWindow = window.id();
    options.scale = scale;
    auto editor = instance->openEditor(options, error);
    if (!editor) {
        state.SkipWithError(error.c_str());
        return;
    }
    // reach the steady state: shown, first frames drawn and the GL programs built
    for (int i = 0; i < 30; ++i) {
        editor->idle();
        window.pump();
    }
    uint32_t w = 0, h = 0;
    editor->size(w, h);
    if (mastersAndReport) {
        int x = 0, y = 0;
        logicalToWindow(725, 215, w, h, {960, 700}, x, y);  // "DIAGNOSTICO"
        window.click(x, y);
        for (int i = 0; i < 10; ++i) {
            editor->idle();
            window.pump();
        }
    }
    for (auto _ : state) {
        editor->idle();
        window.pump();
    }
    state.counters["width"] = w;
    state.counters["height"] = h;
}

BENCHMARK_CAPTURE(BM_EditorRepaint, ShippedClap, Format::Clap, VELMORA_CLAP_BINARY, 0.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditorRepaint, ShippedVst3, Format::Vst3, VELMORA_VST3_BINARY, 0.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditorRepaint, ShippedClapMastersReadyReportOpen, Format::Clap, VELMORA_CLAP_BINARY, 0.0, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditorRepaint, ShippedClapAtScale1_5, Format::Clap, VELMORA_CLAP_BINARY, 1.5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditorRepaint, ProbeClap, Format::Clap, VELMORA_PROBE_CLAP, 0.0)->Unit(benchmark::kMicrosecond);

}  // namespace
