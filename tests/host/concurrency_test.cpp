// The shipped binaries with every thread of the system busy at once: the
// host's audio thread processing with automation, the host's main thread
// loading and saving projects (state changes that request jobs: source,
// reference, analysis, generate, seek, profile) and the processor's job
// worker taking those requests. Meant for the ThreadSanitizer configuration
// (scripts/test tsan), where any data race between them fails the run; in
// the other configurations it checks that nothing hangs or crashes. The
// shipped binaries cannot generate yet, so their preview runs without a
// proposal here; the preview of installed proposals while new sets arrive is
// tested on the processor core (tests/processor/preview_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "processor/parameter_tables.h"
#include "format_cases.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {


class AllThreadsAtOnce : public testing::TestWithParam<FormatCase> {};

TEST_P(AllThreadsAtOnce, AudioStateChangesAndTheWorkerRunTogetherWithoutARace)
{
    std::string error;
    auto module = Module::load(GetParam().format, GetParam().binary, error);
    ASSERT_NE(module, nullptr) << error;
    auto plugin = module->createInstance();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, 512));

    std::string initial;
    ASSERT_TRUE(plugin->saveState(initial));
    KitState base;
    ASSERT_TRUE(base.parse(initial));

    std::atomic<bool> done{false};
    std::atomic<int> stateOperations{0};
    std::thread mainThread([&] {
        std::mt19937 random(99);
        std::string stream;
        const char* const requests[] = {"generate", "analysis", "export", "report_export"};
        while (!done.load()) {
            KitState state = base;
            state.states["source"] = "/tmp/no such mix " + std::to_string(random() % 10) + ".wav";
            state.states["reference"] = random() % 2 ? "" : "/tmp/no such reference.wav";
            state.states["seek"] = std::to_string((random() % 100) / 100.0);
            state.states["profile"] = "1 -14 9.5 0.8 1 -0.5 0 " + std::to_string(random() % 3);
            state.states[requests[random() % 4]] = "";
            if (random() % 3 == 0)
                plugin->saveState(stream);
            else
                plugin->loadState(state.serialize());
            stateOperations.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::thread audioThread([&] {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        std::uniform_int_distribution<uint32_t> input(0, kInputParameterCount - 1);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<float> inL(512), inR(512), outL(512), outR(512);
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        plugin->setParameter(kLearn, 1.0);
        // at least 1500 blocks, and long enough for many state changes and jobs
        for (int block = 0; block < 1500 || stateOperations.load() < 40; ++block) {
            for (uint32_t f = 0; f < 512; ++f)
                inL[f] = inR[f] = sample(random);
            const uint32_t index = input(random);
            const ParameterSpec& row = parameterTable[index];
            plugin->setParameter(index, row.minimum + unit(random) * (row.maximum - row.minimum));
            // the preview's controls and proposal switches on a schedule of their own
            if (block % 20 == 0) {
                plugin->setParameter(kPlay, (block / 20) % 4 != 3 ? 1.0 : 0.0);
                plugin->setParameter(kCompare, (block / 60) % 2);
                plugin->setParameter(kLoop, (block / 140) % 2);
            }
            if (block % 100 == 0)
                plugin->setParameter(kStyle, (block / 100) % 3);
            plugin->process(in, out, 512);
            plugin->takeEvents();
        }
        done = true;
    });

    audioThread.join();
    mainThread.join();
    EXPECT_GE(stateOperations.load(), 40);
    plugin->deactivate();
}

INSTANTIATE_TEST_SUITE_P(Formats, AllThreadsAtOnce, testing::ValuesIn(kFormats), caseName);

}  // namespace
}  // namespace velmora::testhost
