// Writes PNG images of an editor window, one per main state, as our host
// shows it under a private Xvfb with Mesa's software GL (scripts/screenshot).
// Usage: velmora_editor_screenshot vst3|clap BINARY OUTDIR [PREFIX]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gui_support.h"
#include "processor/parameter_tables.h"
#include "test_host.h"

using namespace velmora::testhost;

namespace {

// A state of the editor and the clicks (in its logical 960 x 700 space) that
// reach it from a fresh window; each state starts from a fresh instance.
// With `masters`, the instance first generates the three masters of a short
// mix (the deliverables only; the probe has no offline jobs).
struct Shot {
    const char* name;
    bool masters;
    std::vector<std::pair<float, float>> clicks;
};

const Shot kShots[] = {
    {"fresh", false, {}},
    {"masters-ready", true, {}},
    {"dynamics-page", false, {{854, 215}}},   // the page button, (797, 199) 115 wide
    {"report-overlay", true, {{725, 215}}},  // "DIAGNOSTICO", (665, 199) 120 wide
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || (std::strcmp(argv[1], "vst3") != 0 && std::strcmp(argv[1], "clap") != 0)) {
        std::fprintf(stderr, "usage: %s vst3|clap BINARY OUTDIR [PREFIX]\n", argv[0]);
        return 2;
    }
    const Format format = std::strcmp(argv[1], "vst3") == 0 ? Format::Vst3 : Format::Clap;
    const std::string outdir = argv[3];
    const std::string prefix = argc > 4 ? argv[4] : "editor";

    std::string error;
    if (!startPrivateXServer(error)) {
        std::fprintf(stderr, "screenshot: %s\n", error.c_str());
        return 1;
    }
    auto module = Module::load(format, argv[2], error);
    if (!module) {
        std::fprintf(stderr, "screenshot: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    int written = 0;
    for (const Shot& shot : kShots) {
        auto instance = module->createInstance();
        if (!instance || !instance->activate(48000, 512)) {
            std::fprintf(stderr, "screenshot: no instance\n");
            return 1;
        }
        // a plug-in without the generation's status output has no offline jobs
        if (shot.masters && instance->parameters().size() <= velmora::kStatus)
            continue;
        if (shot.masters) {
            const std::string mix = (std::filesystem::temp_directory_path() /
                                     ("velmora-screenshot-" + std::to_string(::getpid()) + ".wav"))
                                        .string();
            const bool generated = generateMasters(*instance, mix, 4.0, error);
            std::filesystem::remove(mix);
            if (!generated) {
                std::fprintf(stderr, "screenshot: %s: %s\n", shot.name, error.c_str());
                return 1;
            }
        }
        HostWindow window(1400, 1000);
        EditorOptions options;
        options.parentWindow = window.id();
        auto editor = instance->openEditor(options, error);
        if (!editor) {
            std::fprintf(stderr, "screenshot: %s\n", error.c_str());
            return 1;
        }
        uint32_t w = 0, h = 0;
        editor->size(w, h);
        // a few ticks: the editor polls, draws and is shown
        int ticks = 0;
        tickUntil(*editor, window, [&] { return ++ticks >= 10; });
        for (const auto& click : shot.clicks) {
            int x = 0, y = 0;
            logicalToWindow(click.first, click.second, w, h, {960, 700}, x, y);
            window.click(x, y);
            ticks = 0;
            tickUntil(*editor, window, [&] { return ++ticks >= 10; });
        }
        Image image = window.capture();
        // only the editor's part of the host window
        Image cropped;
        cropped.width = std::min(w, image.width);
        cropped.height = std::min(h, image.height);
        for (uint32_t y = 0; y < cropped.height; ++y)
            for (uint32_t x = 0; x < cropped.width; ++x)
                cropped.pixels.push_back(image.at(x, y));
        const std::string path = outdir + "/" + prefix + "-" + shot.name + ".png";
        if (!writePng(cropped, path, error)) {
            std::fprintf(stderr, "screenshot: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s (%u x %u)\n", path.c_str(), cropped.width, cropped.height);
        ++written;
    }
    return written > 0 ? 0 : 1;
}
