// A generation through the shipped binaries, as a host drives it: the mix set
// by the "source" state, "generate" requested, status, progress and the
// "info" text polled until the proposals are ready; then a knob, a cancelled
// generation and an instance destroyed while it generates.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "format_cases.h"
#include "jobs/mix_generator.h"
#include "jobs/wav_writer.h"
#include "processor/parameter_tables.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {

using Clock = std::chrono::steady_clock;

class Generation : public testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 ("velmora-generation-" + std::to_string(::getpid()) + "-" + formatName(GetParam().format));
        std::filesystem::create_directories(folder);
        mixPath = (folder / "mix.wav").string();
        writeWav24(mixPath, test::makeMusicLikeMix({12.0, 44100, true}), 1.0f);
        std::string error;
        module = Module::load(GetParam().format, GetParam().binary, error);
        ASSERT_NE(module, nullptr) << error;
        plugin = module->createInstance();
        ASSERT_TRUE(plugin);
        ASSERT_TRUE(plugin->activate(44100, 512));
    }
    void TearDown() override
    {
        if (plugin) plugin->deactivate();
        plugin.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Sets one state as a host restoring it would.
    void setState(const std::string& key, const std::string& value)
    {
        KitState state;
        state.states[key] = value;
        ASSERT_TRUE(plugin->loadState(state.serialize()));
    }
    std::string info()
    {
        std::string stream;
        EXPECT_TRUE(plugin->saveState(stream));
        KitState state;
        EXPECT_TRUE(state.parse(stream));
        return state.states["info"];
    }
    // One block of silence, so that a format that reports its outputs only
    // from the audio callback (VST3) brings them up to date, then the value.
    double output(std::uint32_t index)
    {
        const float* in[2] = {silence.data(), silence.data()};
        float* out[2] = {outL.data(), outR.data()};
        plugin->process(in, out, 512);
        plugin->takeEvents();
        return plugin->readParameter(index);
    }
    int status() { return static_cast<int>(output(kStatus)); }

    // Polls status, progress and "info" until the status leaves 2 (or the
    // time runs out); progress must only move forward meanwhile.
    int waitWhileWorking(double seconds)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        double lastProgress = -1;
        while (Clock::now() < deadline) {
            const int s = status();
            const double progress = output(kProgress);
            info();
            if (s != 2) return s;
            EXPECT_GE(progress, lastProgress) << "progress went back";
            lastProgress = progress;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status();
    }

    std::vector<float> silence = std::vector<float>(512, 0.0f), outL = silence, outR = silence;
    std::filesystem::path folder;
    std::string mixPath;
    std::unique_ptr<Module> module;
    std::unique_ptr<Instance> plugin;
};

TEST_P(Generation, AMixBecomesThreeLevelMatchedProposalsAndAKnobMakesThemStale)
{
    setState("source", mixPath);
    EXPECT_EQ(status(), 1);
    setState("generate", "");
    ASSERT_EQ(waitWhileWorking(240.0), 3) << info();
    const std::string text = info();
    std::istringstream fields(text);
    int statusField = 0, dirty = -1, recommended = -1, ready = -1;
    double progress = 0, position = 0, duration = 0, play = 0;
    int profileValid = 0;
    fields >> statusField >> progress >> position >> duration >> dirty >> play >> profileValid >> recommended >> ready;
    EXPECT_EQ(statusField, 3) << text;
    EXPECT_EQ(dirty, 0) << text;
    EXPECT_EQ(ready, 1) << text;
    EXPECT_NEAR(duration, 12.0, 1e-4) << text;
    EXPECT_EQ(output(kDirty), 0.0);
    EXPECT_NEAR(output(kDuration), 12.0, 1e-4);
    ASSERT_TRUE(recommended == 0 || recommended == 1) << text;
    const std::string names[] = {"CONSERVAR", "EQUILIBRAR"};
    EXPECT_NE(text.find("Tres propuestas listas. Recomendada: " + names[recommended] + ". Escucha al mismo volumen."),
              std::string::npos)
        << text;

    // A sound-shaping knob, as host automation reaching the next block.
    plugin->setParameter(kBass, 2.0);
    EXPECT_EQ(output(kDirty), 1.0);
}

TEST_P(Generation, ANewSourceCancelsARunningGenerationAndNothingStaleIsInstalled)
{
    setState("source", mixPath);
    setState("generate", "");
    // Let it get under way, then load the mix again.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (output(kProgress) < 5.0 && status() == 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(status(), 2) << info();
    setState("source", mixPath);
    const auto cancelDeadline = Clock::now() + std::chrono::seconds(60);
    while (status() != 9 && Clock::now() < cancelDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status(), 9) << info();
    EXPECT_EQ(output(kDirty), 1.0);
    const std::string text = info();
    EXPECT_TRUE(text.find("Trabajo cancelado.") != std::string::npos ||
                text.find("Analisis cancelado.") != std::string::npos)
        << text;
    // Nothing installed: no master ready.
    std::istringstream fields(text);
    std::string field;
    for (int i = 0; i < 9; ++i) fields >> field;
    EXPECT_EQ(field, "0") << text;
}

TEST_P(Generation, DestroyingTheInstanceDuringAGenerationReturnsWithinASecond)
{
    setState("source", mixPath);
    setState("generate", "");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (output(kProgress) < 3.0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(status(), 2) << info();
    plugin->deactivate();
    const auto start = Clock::now();
    plugin.reset();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Generation, testing::ValuesIn(kFormats), caseName);

}  // namespace
}  // namespace velmora::testhost
