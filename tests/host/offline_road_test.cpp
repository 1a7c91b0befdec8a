// The offline road through the shipped binaries, driven by our own host as a
// DAW and the editor drive it: requests go in as states, results come back as
// the "info" and "report" states, the status and progress parameters and the
// files on disk. The exported master is checked with sox and ffmpeg, never with
// our own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "dsp/loudness_meter.h"
#include "format_cases.h"
#include "jobs/jobs_test_support.h"
#include "jobs/mix_generator.h"
#include "jobs/wav_writer.h"
#include "processor/parameter_tables.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kBlock = 512;

// A channel profile with equal shares and no corrections of its own, so that
// the reference's shares alone decide the live corrections.
const char* const kFlatProfile = "1 -14 9.5 0.8 0 0 0 0 0.25 0.25 0.25 0.25 0 0 -14";

class OfflineRoad : public testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override
    {
        std::string error;
        module_ = Module::load(GetParam().format, GetParam().binary, error);
        ASSERT_NE(module_, nullptr) << GetParam().binary << ": " << error;
    }

    std::unique_ptr<Instance> create(double rate = 48000.0)
    {
        auto instance = module_->createInstance();
        EXPECT_NE(instance, nullptr) << format();
        if (instance) {
            EXPECT_TRUE(instance->activate(rate, kBlock)) << format();
        }
        return instance;
    }

    const char* format() const { return formatName(GetParam().format); }

    // One state set as the kit sets it: a stream with the current program (so
    // `style` keeps its value) and the one key.
    static void send(Instance& plugin, const std::string& key, const std::string& value)
    {
        KitState stream;
        stream.program = std::to_string(static_cast<int>(plugin.readParameter(kStyle)));
        stream.states[key] = value;
        ASSERT_TRUE(plugin.loadState(stream.serialize())) << key;
    }

    static std::string state(Instance& plugin, const std::string& key)
    {
        std::string stream;
        KitState parsed;
        EXPECT_TRUE(plugin.saveState(stream));
        EXPECT_TRUE(parsed.parse(stream));
        return parsed.states[key];
    }

    // The last field of "info": the status sentence.
    static std::string statusText(Instance& plugin)
    {
        const std::string info = state(plugin, "info");
        std::size_t at = 0;
        for (int i = 0; i < 9 && at != std::string::npos; ++i) at = info.find(' ', at) + 1;
        return at == std::string::npos ? std::string() : info.substr(at);
    }

    // Field `index` (0 = status, 1 = progress, 3 = duration, 4 = dirty) of
    // "info". The output parameters reach a host only with process calls;
    // the state is read at once.
    static double infoField(Instance& plugin, int index)
    {
        const std::string info = state(plugin, "info");
        std::size_t at = 0;
        for (int i = 0; i < index && at != std::string::npos; ++i) at = info.find(' ', at) + 1;
        return std::atof(info.c_str() + at);
    }
    static int status(Instance& plugin) { return static_cast<int>(infoField(plugin, 0)); }

    // Waits until the plug-in shows `code` with `text` (a prefix), or fails
    // the test with what it shows instead.
    static void waitForStatus(Instance& plugin, int code, const std::string& text, double seconds = 240.0)
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (status(plugin) == code && statusText(plugin).rfind(text, 0) == 0) return;
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "expected status " << code << " \"" << text << "\", the plug-in shows " << status(plugin)
               << " \"" << statusText(plugin) << "\"";
    }

    // Feeds `frames` frames of `audio` from `offset` (silence past its end) in
    // host blocks; the output, interleaved, goes to `out` when given.
    static void play(Instance& plugin, const ensemble::Audio& audio, std::size_t offset, std::size_t frames,
                     std::vector<float>* out = nullptr)
    {
        std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
        const float* in[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        const std::size_t available = audio.samples.size() / 2;
        for (std::size_t done = 0; done < frames; done += kBlock) {
            const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(kBlock, frames - done));
            for (uint32_t f = 0; f < n; ++f) {
                const std::size_t i = offset + done + f;
                inL[f] = i < available ? audio.samples[2 * i] : 0.0f;
                inR[f] = i < available ? audio.samples[2 * i + 1] : 0.0f;
            }
            ASSERT_TRUE(plugin.process(in, outs, n));
            if (out)
                for (uint32_t f = 0; f < n; ++f) {
                    out->push_back(outL[f]);
                    out->push_back(outR[f]);
                }
        }
    }

    std::string writeMix(const std::string& name, const test::MixOptions& options)
    {
        const std::string path = scratch_.file(name);
        writeWav24(path, test::makeMusicLikeMix(options), 1.0f);
        return path;
    }

    // Source, analysis, generation: a master ready for export.
    void generate(Instance& plugin, const std::string& mix)
    {
        send(plugin, "source", mix);
        send(plugin, "generate", "");
        waitForStatus(plugin, 3, "Tres propuestas listas. Recomendada: ");
    }

    std::unique_ptr<Module> module_;
    test::ScratchDir scratch_;
};

// What sox says about a WAV file.
struct SoxInfo {
    int channels = 0, bits = 0, rate = 0;
    long long frames = 0;
    std::string encoding;
};

SoxInfo soxInfo(const std::string& path)
{
    SoxInfo info;
    std::string out;
    test::runTool("soxi -c '" + path + "'", &out);
    info.channels = std::stoi(out);
    test::runTool("soxi -b '" + path + "'", &out);
    info.bits = std::stoi(out);
    test::runTool("soxi -r '" + path + "'", &out);
    info.rate = std::stoi(out);
    test::runTool("soxi -s '" + path + "'", &out);
    info.frames = std::stoll(out);
    test::runTool("soxi -e '" + path + "'", &out);
    info.encoding = out.substr(0, out.find('\n'));
    return info;
}

// Integrated loudness and sample peak by ffmpeg's ebur128 filter.
void ffmpegLoudness(const std::string& path, double& integrated, double& samplePeak)
{
    std::string out;
    test::runTool("ffmpeg -hide_banner -nostats -i '" + path + "' -filter_complex ebur128=peak=sample -f null -",
                  &out);
    const auto last = [&out](const std::regex& pattern) {
        double value = 999;
        for (std::sregex_iterator it(out.begin(), out.end(), pattern), end; it != end; ++it)
            value = std::stod((*it)[1].str());
        return value;
    };
    integrated = last(std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"));
    samplePeak = last(std::regex(R"(Sample peak:\s+Peak:\s+(-?[0-9.]+) dBFS)"));
}

std::string fileText(const std::string& path)
{
    const test::Bytes bytes = test::readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

double energy(const std::vector<float>& samples, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t i = from; i < samples.size(); ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

TEST_P(OfflineRoad, TakesAMixFromSourceToAnExportedMasterAndASavedReport)
{
    const ensemble::Audio mixAudio = test::makeMusicLikeMix({12.0, 44100, true});
    const std::string mix = scratch_.file("mezcla.wav");
    writeWav24(mix, mixAudio, 1.0f);
    // A dark reference: bass and low mids only.
    ensemble::Audio dark;
    dark.sampleRate = 44100;
    for (int i = 0; i < 44100 * 4; ++i) {
        const double t = i / 44100.0;
        const float v = static_cast<float>(0.3 * std::sin(2 * M_PI * 70 * t) + 0.1 * std::sin(2 * M_PI * 300 * t));
        dark.samples.push_back(v);
        dark.samples.push_back(v);
    }
    const std::string reference = scratch_.file("referencia.wav");
    writeWav24(reference, dark, 1.0f);

    auto plugin = create();
    ASSERT_TRUE(plugin);
    auto control = create();  // the same settings without a reference, for the sound
    ASSERT_TRUE(control);

    send(*plugin, "source", mix);
    EXPECT_EQ(status(*plugin), 1);
    EXPECT_EQ(statusText(*plugin), "Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.");

    // Analysis: the diagnosis is the report until there is a master.
    send(*plugin, "analysis", "");
    waitForStatus(*plugin, 1, "Diagnostico listo. Revisa los avisos y genera tres propuestas.");
    EXPECT_EQ(infoField(*plugin, 1), 100.0);
    const std::string diagnosis = state(*plugin, "report");
    EXPECT_NE(diagnosis.find("Duracion 12.0 s | Genero elegido: "), std::string::npos) << diagnosis;
    const std::string staleNote = "\nLos controles cambiaron o aun no hay master verificado. Genera las propuestas.";
    ASSERT_GE(diagnosis.size(), staleNote.size());
    EXPECT_EQ(diagnosis.substr(diagnosis.size() - staleNote.size()), staleNote);

    // Reference: its shares reach the live path and change the sound.
    for (Instance* p : {plugin.get(), control.get()}) send(*p, "profile", kFlatProfile);
    send(*plugin, "reference", reference);
    waitForStatus(*plugin, 1, "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz.");
    std::vector<float> withReference, without;
    play(*plugin, mixAudio, 0, 44100 * 2, &withReference);
    play(*control, mixAudio, 0, 44100 * 2, &without);
    ASSERT_EQ(withReference.size(), without.size());
    std::vector<float> difference(without.size());
    for (std::size_t i = 0; i < difference.size(); ++i) difference[i] = withReference[i] - without[i];
    const std::size_t lastSecond = without.size() / 2;
    EXPECT_GT(energy(difference, lastSecond), 0.01 * energy(without, lastSecond))
        << "the reference's shares did not change the live sound";
    control.reset();

    // Generation.
    send(*plugin, "generate", "");
    waitForStatus(*plugin, 3, "Tres propuestas listas. Recomendada: ");
    EXPECT_NE(statusText(*plugin).find(". Escucha al mismo volumen."), std::string::npos) << statusText(*plugin);
    EXPECT_NEAR(infoField(*plugin, 3), 12.0, 1e-3);
    EXPECT_EQ(infoField(*plugin, 4), 0.0);

    // A style switch is taken within 100 ms (plus scheduling slack for a
    // sanitizer build on a busy machine), though nothing wakes the worker.
    std::this_thread::sleep_for(30ms);
    plugin->setParameter(kStyle, 2.0);
    play(*plugin, mixAudio, 0, kBlock);  // the change reaches the plug-in with this block
    const auto switched = Clock::now();
    while (statusText(*plugin).find("Compara al mismo volumen.") == std::string::npos &&
           Clock::now() - switched < 60s)
        std::this_thread::sleep_for(1ms);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - switched).count();
    EXPECT_LE(elapsed, 100 + 1900) << "the switch took " << elapsed << " ms";
    const std::string report = state(*plugin, "report");
    EXPECT_EQ(report.rfind("PROPUESTA: IMPACTAR | RECOMENDADA: ", 0), 0u) << report;

    // Export to a new file: a 24-bit stereo WAV at the source's rate and
    // length, as loud as its verification says, under the ceiling.
    const std::string master = scratch_.file("master IMPACTAR.wav");
    send(*plugin, "export", master);
    waitForStatus(*plugin, 5, "WAV estereo PCM 24 bits exportado. Mismo sample rate de la fuente.");
    const SoxInfo info = soxInfo(master);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.bits, 24);
    EXPECT_EQ(info.encoding, "Signed Integer PCM");
    EXPECT_EQ(info.rate, 44100);
    EXPECT_EQ(info.frames, static_cast<long long>(mixAudio.samples.size() / 2));
    std::smatch loudness;
    ASSERT_TRUE(std::regex_search(report, loudness, std::regex(R"(Sonoridad (-?[0-9.]+) -> (-?[0-9.]+) LUFS)")))
        << report;
    double integrated = 0, samplePeak = 0;
    ffmpegLoudness(master, integrated, samplePeak);
    EXPECT_NEAR(integrated, std::stod(loudness[2].str()), 0.2) << report;
    // ffmpeg prints one decimal.
    EXPECT_LE(samplePeak, plugin->readParameter(kCeiling) + 0.05);

    // The report saved to a new file is the "report" state, byte for byte;
    // the status stays that of the export.
    const std::string saved = scratch_.file("informe.txt");
    send(*plugin, "report_export", saved);
    const auto end = Clock::now() + 30s;
    while (statusText(*plugin) != "Informe guardado." && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(statusText(*plugin), "Informe guardado.");
    EXPECT_EQ(status(*plugin), 5);
    EXPECT_EQ(fileText(saved), state(*plugin, "report"));

    // A reload of the project, in an empty working folder, exports nothing:
    // the export keys come back empty.
    std::string project;
    ASSERT_TRUE(plugin->saveState(project));
    const test::Bytes masterBytes = test::readBytes(master);
    const std::string reportBytes = fileText(saved);
    plugin.reset();
    const std::string workFolder = scratch_.file("trabajo");
    fs::create_directory(workFolder);
    const std::string previous = fs::current_path().string();
    ASSERT_EQ(::chdir(workFolder.c_str()), 0);
    auto reloaded = create();
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->loadState(project));
    std::this_thread::sleep_for(500ms);
    const int reloadedStatus = status(*reloaded);
    reloaded.reset();  // joins the worker: nothing more can be written
    ASSERT_EQ(::chdir(previous.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(workFolder)) << "a reload wrote into the working folder";
    EXPECT_NE(reloadedStatus, 4) << "an empty export must not show Exporting";
    EXPECT_NE(reloadedStatus, 5) << "a reload exported";
    EXPECT_EQ(test::readBytes(master), masterBytes);
    EXPECT_EQ(fileText(saved), reportBytes);
}

// The spellings of the mix's or the reference's path that an export must see
// through, made in `folder` for the file `name`.
std::vector<std::pair<std::string, std::string>> otherNames(const std::string& folder, const std::string& name)
{
    fs::create_directories(folder + "/a");
    fs::create_symlink(folder + "/" + name, folder + "/enlace-" + name);
    fs::create_hard_link(folder + "/" + name, folder + "/duro-" + name);
    return {
        {"the same path", folder + "/" + name},
        {"through ./", folder + "/./" + name},
        {"through a/../", folder + "/a/../" + name},
        {"a symbolic link", folder + "/enlace-" + name},
        {"a hard link", folder + "/duro-" + name},
    };
}

TEST_P(OfflineRoad, RefusesExportsThatWouldOverwriteTheSourcesOrHaveNothingToSave)
{
    const std::string mix = writeMix("mezcla.wav", {4.0, 44100, true});
    const std::string reference = writeMix("referencia.wav", {4.0, 44100, false});
    auto plugin = create();
    ASSERT_TRUE(plugin);

    // Before anything was analysed or generated there is no report to save.
    send(*plugin, "source", mix);
    send(*plugin, "report_export", scratch_.file("pronto.txt"));
    waitForStatus(*plugin, 6, "Analiza o genera antes de guardar un informe.", 30);
    EXPECT_FALSE(fs::exists(scratch_.file("pronto.txt")));
    EXPECT_FALSE(fs::exists(scratch_.file("pronto.txt.tmp")));

    send(*plugin, "reference", reference);
    waitForStatus(*plugin, 1, "Referencia tonal lista.");
    send(*plugin, "generate", "");
    waitForStatus(*plugin, 3, "Tres propuestas listas. Recomendada: ");

    struct Case {
        std::string name;
        std::string key, target, text;
    };
    std::vector<Case> cases;
    const char* const wavText = "Elige otro nombre: no sobrescribas la mezcla ni la referencia.";
    const char* const reportText = "El informe no puede sobrescribir la mezcla o referencia.";
    for (const auto& [how, path] : otherNames(scratch_.path(), "mezcla.wav")) {
        cases.push_back({"export to the mix, " + how, "export", path, wavText});
        cases.push_back({"report export to the mix, " + how, "report_export", path, reportText});
    }
    for (const auto& [how, path] : otherNames(scratch_.path(), "referencia.wav"))
        cases.push_back({"export to the reference, " + how, "export", path, wavText});
    cases.push_back({"export into a missing folder", "export", scratch_.file("no existe/master.wav"),
                     "No se pudo escribir el WAV en esa carpeta."});
    test::writeBytes(scratch_.file("existente.txt"), {'v', 'i', 'e', 'j', 'o'});
    cases.push_back({"report export over an existing file", "report_export", scratch_.file("existente.txt"),
                     "No se pudo guardar el informe."});

    const test::Bytes mixBytes = test::readBytes(mix);
    const test::Bytes referenceBytes = test::readBytes(reference);
    for (const Case& c : cases) {
        std::vector<std::string> expected = scratch_.entries();
        const bool overExisting = c.name == "report export over an existing file";
        if (overExisting) {
            expected.push_back("existente.txt.tmp");  // it keeps the new report
            std::sort(expected.begin(), expected.end());
        }
        send(*plugin, c.key, c.target);
        waitForStatus(*plugin, 6, c.text, 30);
        EXPECT_EQ(test::readBytes(mix), mixBytes) << c.name;
        EXPECT_EQ(test::readBytes(reference), referenceBytes) << c.name;
        EXPECT_EQ(scratch_.entries(), expected) << c.name;
        if (overExisting) {
            EXPECT_EQ(test::readBytes(scratch_.file("existente.txt")), (test::Bytes{'v', 'i', 'e', 'j', 'o'}));
            EXPECT_EQ(fileText(scratch_.file("existente.txt.tmp")), state(*plugin, "report"));
        }
        // A proposal switch rewrites the status sentence, so the next case
        // cannot be satisfied by this one's failure.
        plugin->setParameter(kStyle, plugin->readParameter(kStyle) == 1.0 ? 2.0 : 1.0);
        play(*plugin, ensemble::Audio{}, 0, kBlock);
        const auto end = Clock::now() + 60s;
        while (statusText(*plugin).find("Compara al mismo volumen.") == std::string::npos && Clock::now() < end)
            std::this_thread::sleep_for(2ms);
    }

    // A knob moved after the generation makes the master stale: no export.
    plugin->setParameter(kAmount, plugin->readParameter(kAmount) + 5.0);
    play(*plugin, ensemble::Audio{}, 0, kBlock);
    const std::vector<std::string> before = scratch_.entries();
    send(*plugin, "export", scratch_.file("tarde.wav"));
    waitForStatus(*plugin, 6, "Genera el WAV de nuevo antes de exportar.", 30);
    EXPECT_EQ(scratch_.entries(), before);
    EXPECT_EQ(test::readBytes(mix), mixBytes);
}

// The preview through the host: play, seek, loop and the level-matched
// compare.
TEST_P(OfflineRoad, PreviewsTheMasterWithSeekLoopAndCompareAtMatchedLevel)
{
    const ensemble::Audio mixAudio = test::makeMusicLikeMix({4.0, 44100, true});
    const std::string mix = scratch_.file("mezcla.wav");
    writeWav24(mix, mixAudio, 1.0f);
    auto plugin = create(44100.0);  // the source's rate: the preview steps one frame per frame
    ASSERT_TRUE(plugin);
    generate(*plugin, mix);
    const std::string master = scratch_.file("master.wav");
    send(*plugin, "export", master);
    waitForStatus(*plugin, 5, "WAV estereo PCM 24 bits exportado.");
    const std::size_t n = mixAudio.samples.size() / 2;
    const ensemble::Audio silence;

    // Play from the start: after the 5 ms fade-in (69 ms to within 1e-6) the
    // output is the master at one constant gain, at most 1.
    plugin->setParameter(kPlay, 1.0);
    std::vector<float> out;
    play(*plugin, silence, 0, 44100 / 2, &out);
    const std::string raw = scratch_.file("master.f32");
    test::runTool("sox '" + master + "' -t f32 '" + raw + "'");
    const test::Bytes rawBytes = test::readBytes(raw);
    std::vector<float> rendered(rawBytes.size() / 4);
    std::memcpy(rendered.data(), rawBytes.data(), rendered.size() * 4);
    ASSERT_EQ(rendered.size(), 2 * n);
    double cross = 0, power = 0;
    const std::size_t settled = 2 * 4410;  // 100 ms in
    for (std::size_t i = settled; i < out.size(); ++i) {
        cross += static_cast<double>(out[i]) * rendered[i];
        power += static_cast<double>(rendered[i]) * rendered[i];
    }
    const double gain = cross / power;
    EXPECT_GT(gain, 0.0);
    EXPECT_LE(gain, 1.0 + 1e-6);
    double worst = 0;
    for (std::size_t i = settled; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - gain * rendered[i]));
    EXPECT_LT(worst, 1e-4) << "the preview is not the master at its playback gain";
    EXPECT_NEAR(plugin->readParameter(kPosition), 100.0 * (44100 / 2) / n, 0.1);

    // Seek to the middle: the position follows once the old place has faded
    // out (5 ms).
    send(*plugin, "seek", "0.5");
    play(*plugin, silence, 0, kBlock);
    EXPECT_NEAR(plugin->readParameter(kPosition), 50.0 + 100.0 * (kBlock - 0.005 * 44100) / n, 0.1);

    // Loop on: past the end playback wraps to the start and keeps playing.
    plugin->setParameter(kLoop, 1.0);
    send(*plugin, "seek", "0.99");
    play(*plugin, silence, 0, 44100 / 10);
    EXPECT_EQ(plugin->readParameter(kPlay), 1.0);
    EXPECT_LT(plugin->readParameter(kPosition), 10.0);

    // Loop off: at the end play returns to 0 and the host is told.
    plugin->setParameter(kLoop, 0.0);
    send(*plugin, "seek", "0.99");
    plugin->takeEvents();
    play(*plugin, silence, 0, 44100 / 10);
    EXPECT_EQ(plugin->readParameter(kPlay), 0.0);
    bool told = false;
    for (const ParameterEvent& e : plugin->takeEvents()) told = told || (e.index == kPlay && e.value == 0.0);
    EXPECT_TRUE(told) << "the host was not told that play ended";

    // Compare: the source at the proposal's loudness, both at the playback
    // gain; measured over the same stretch, the two play at one loudness.
    const auto loudnessOf = [](const std::vector<float>& samples) {
        LoudnessMeter meter;
        meter.reset(44100.0);
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) meter.push(samples[i], samples[i + 1], 2);
        return meter.measure().integratedLufs;
    };
    std::vector<float> proposal, original;
    send(*plugin, "seek", "0");
    plugin->setParameter(kPlay, 1.0);
    play(*plugin, silence, 0, 3 * 44100, &proposal);
    plugin->setParameter(kCompare, 1.0);
    send(*plugin, "seek", "0");
    play(*plugin, silence, 0, 3 * 44100, &original);
    EXPECT_NEAR(loudnessOf(original), loudnessOf(proposal), 1.0) << "compare is not at matched level";
}

INSTANTIATE_TEST_SUITE_P(Formats, OfflineRoad, testing::ValuesIn(kFormats), caseName);

}  // namespace
}  // namespace velmora::testhost
