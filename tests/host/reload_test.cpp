// A project saved with a mix and reloaded into a new instance of each shipped
// binary: the kit restores the states, then the parameters, while the job
// worker runs freely. Once the worker is idle, the status and its text must
// be those of the jobs the reload asks for, run on the restored mix.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "format_cases.h"
#include "jobs/mix_generator.h"
#include "jobs/wav_writer.h"
#include "processor/parameter_tables.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {

using namespace std::chrono_literals;

// The generation is the last job a reload without a reference asks for (the
// analysis before it cannot run in this build yet and says so); its masters
// are built from the restored mix and controls.
const char* const kFinalStatus = "3";
const char* const kFinalTextStart = "Tres propuestas listas. Recomendada: ";

class ProjectReload : public testing::TestWithParam<FormatCase> {
protected:
    static std::string info(Instance& instance)
    {
        std::string stream;
        KitState state;
        EXPECT_TRUE(instance.saveState(stream));
        EXPECT_TRUE(state.parse(stream));
        return state.states["info"];
    }
};

TEST_P(ProjectReload, EndsWithTheStatusOfTheRequestedJobsOnceTheWorkerIsIdle)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
        ("velmora-reload-" + std::to_string(::getpid()) + "-" + formatName(GetParam().format));
    std::filesystem::create_directories(folder);
    const std::string mixPath = (folder / "mezcla.wav").string();
    writeWav24(mixPath, test::makeMusicLikeMix({12.0, 44100, true}), 1.0f);

    std::string error;
    auto module = Module::load(GetParam().format, GetParam().binary, error);
    ASSERT_NE(module, nullptr) << GetParam().binary << ": " << error;

    // The project: a mix and one control away from its default.
    auto first = module->createInstance();
    ASSERT_TRUE(first);
    std::string stream;
    ASSERT_TRUE(first->saveState(stream));
    KitState project;
    ASSERT_TRUE(project.parse(stream));
    project.states["source"] = mixPath;
    for (auto& [symbol, value] : project.parameters)
        if (symbol == "amount") value = "55";
    ASSERT_TRUE(first->loadState(project.serialize()));
    ASSERT_TRUE(first->saveState(stream));
    first.reset();

    for (int round = 0; round < 2; ++round) {  // the worker meets the restore at other moments each time
        SCOPED_TRACE("round " + std::to_string(round));
        auto second = module->createInstance();
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->loadState(stream));
        // Idle: no job working, and the "info" text unchanged over more than
        // three passes of the worker.
        std::string last = info(*second);
        auto stableSince = std::chrono::steady_clock::now();
        const auto limit = stableSince + 60s;
        while (last.rfind("2 ", 0) == 0 || std::chrono::steady_clock::now() - stableSince < 350ms) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the status never settled: " << last;
            std::this_thread::sleep_for(10ms);
            const std::string now = info(*second);
            if (now != last) {
                last = now;
                stableSince = std::chrono::steady_clock::now();
            }
        }
        // status, then the text after the ninth separator
        std::size_t at = 0;
        for (int i = 0; i < 9; ++i) at = last.find(' ', at) + 1;
        EXPECT_EQ(last.substr(0, last.find(' ')), kFinalStatus) << last;
        EXPECT_EQ(last.substr(at).rfind(kFinalTextStart, 0), 0u) << last;
        EXPECT_EQ(last.substr(at - 2, 1), "1") << "masters ready: " << last;
        EXPECT_NEAR(second->readParameter(kAmount), 55.0, 1e-4);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(Formats, ProjectReload, testing::ValuesIn(kFormats), caseName);

}  // namespace
}  // namespace velmora::testhost
