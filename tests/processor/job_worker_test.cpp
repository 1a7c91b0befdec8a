#include "jobs/diagnostic_report.h"
#include "jobs/job_worker.h"
#include "jobs/wav_reader.h"
#include "processor/processor_core.h"

#include "fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using Clock = std::chrono::steady_clock;

// Job bodies scripted by the test: every taken request is recorded; the
// handler decides what the job does.
class ScriptedJobs final : public JobBodies {
public:
    using Handler = std::function<JobResult(const TakenRequest&, JobContext&)>;

    using TakingHook = std::function<void(const TakenRequest&, const JobContext&)>;

    void taking(const TakenRequest& request, const JobContext& context) override
    {
        TakingHook hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook = takingHook;
        }
        if (hook) hook(request, context);
    }

    JobResult run(const TakenRequest& request, JobContext& context) override
    {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken.push_back(request);
            handler = this->handler;
        }
        changed.notify_all();
        if (handler) return handler(request, context);
        return JobResult{};
    }

    void setHandler(Handler h)
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = std::move(h);
    }
    void setTakingHook(TakingHook h)
    {
        std::lock_guard<std::mutex> lock(mutex);
        takingHook = std::move(h);
    }
    std::vector<TakenRequest> takenSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return taken;
    }
    std::size_t takenCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return taken.size();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TakenRequest> taken;
    Handler handler;
    TakingHook takingHook;
};

// A door that a job waits at until the test opens it.
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        signal.notify_all();
        signal.wait(lock, [this] { return open; });
    }
    void waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(signal.wait_for(lock, 60s, [this] { return entered; })) << "the job never started";
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        signal.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable signal;
    bool entered = false;
    bool open = false;
};

template <typename Predicate>
// A limit long enough for the sanitizer builds on two busy cores: a state that
// holds ends the wait at once.
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 60000ms)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return predicate();
}

// Three complete proposals sharing one decoded source.
ProposalSet makeProposals(const std::shared_ptr<ensemble::Audio>& source, std::size_t frames = 48000)
{
    ProposalSet set;
    for (int i = 0; i < 3; ++i) {
        set.slot[i] = std::make_unique<ProposalResult>();
        set.slot[i]->sourceAudio = source;
        set.slot[i]->renderedAudio.sampleRate = 48000;
        set.slot[i]->renderedAudio.samples.assign(frames * 2, 0.0f);
    }
    return set;
}

const char* const kSourceReadyText = "Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.";

class Worker : public ::testing::Test {
protected:
    FakeHost host;
    ScriptedJobs* jobs = nullptr;
    std::unique_ptr<ProcessorCore> core;
    std::shared_ptr<ensemble::Audio> source = std::make_shared<ensemble::Audio>();

    // Most cases work on a loaded mix: an analysis or a generation waits for one.
    void SetUp() override { makeInstance("/mezcla.wav"); }

    // A new instance, with that mix loaded (null: none, as a new instance has it).
    void makeInstance(const char* mix)
    {
        core.reset();
        auto bodies = std::make_unique<ScriptedJobs>();
        jobs = bodies.get();
        core = std::make_unique<ProcessorCore>(host, std::move(bodies));
        if (mix != nullptr) core->writeState("source", mix);
    }

    // Field n (1-based) of the nine values in front of the status text.
    std::string infoField(int n) const
    {
        const std::string info = core->readState("info");
        std::size_t at = 0;
        for (int i = 1; i < n; ++i) at = info.find(' ', at) + 1;
        return info.substr(at, info.find(' ', at) - at);
    }

    std::string statusText() const
    {
        const std::string info = core->readState("info");
        std::size_t at = 0;
        for (int i = 0; i < 9; ++i) at = info.find(' ', at) + 1;
        return info.substr(at);
    }

    // Runs one generation that installs three proposals recommending `recommended`.
    void installProposals(int recommended)
    {
        const std::size_t before = jobs->takenCount();
        jobs->setHandler([this, recommended](const TakenRequest&, JobContext&) {
            JobResult result;
            result.proposals = makeProposals(source);
            result.recommendedProposal = recommended;
            result.diagnosticText = "diagnostico";
            return result;
        });
        core->writeState("generate", "");
        ASSERT_TRUE(eventually([&] { return core->status() == 3; })) << "the generation was not installed";
        ASSERT_EQ(jobs->takenCount(), before + 1);
        jobs->setHandler(nullptr);
    }

    // Blocks the worker inside an analysis until the returned gate opens; in
    // an instance without a mix, inside a report export.
    std::shared_ptr<Gate> occupyWorker()
    {
        const bool haveMix = !core->readState("source").empty();
        const JobKind kind = haveMix ? JobKind::Analysis : JobKind::ReportExport;
        auto gate = std::make_shared<Gate>();
        jobs->setHandler([gate, kind](const TakenRequest& r, JobContext&) {
            if (r.kind == kind) gate->wait();
            return JobResult{};
        });
        if (haveMix)
            core->writeState("analysis", "");
        else
            core->writeState("report_export", "/informe.txt");
        gate->waitUntilEntered();
        return gate;
    }
};

TEST_F(Worker, ServesOneRequestPerPassInTheFixedOrder)
{
    core->writeState("source", "/mix.wav");
    auto gate = occupyWorker();
    core->writeState("reference", "/ref.wav");
    core->writeState("export", "/out.wav");
    core->writeState("generate", "");
    core->writeState("report_export", "/informe.txt");
    core->writeState("analysis", "");
    jobs->setHandler(nullptr);
    gate->release();
    ASSERT_TRUE(eventually([&] { return jobs->takenCount() == 6; }));
    const auto taken = jobs->takenSoFar();
    const JobKind expected[] = {JobKind::Analysis, JobKind::Analysis, JobKind::ReportExport,
                                JobKind::Generation, JobKind::Export, JobKind::Reference};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(taken[i].kind, expected[i]) << "request " << i;
    EXPECT_EQ(taken[2].reportExportPath, "/informe.txt");
    EXPECT_EQ(taken[2].sourcePath, "/mix.wav");
    EXPECT_EQ(taken[4].exportPath, "/out.wav");
    EXPECT_EQ(taken[5].referencePath, "/ref.wav");
}

TEST_F(Worker, AppliesAProposalSwitchWithinAHundredMillisecondsWithoutBeingWoken)
{
    installProposals(0);
    ASSERT_FALSE(core->isDirty());
    const ProposalResult* equilibrar = core->currentProposal();
    // Let the worker fall back into its timed wait, then switch.
    std::this_thread::sleep_for(30ms);
    const auto start = Clock::now();
    core->writeParameter(kStyle, 2.0f);
    ASSERT_TRUE(eventually([&] { return core->currentProposal() != equilibrar; }));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // 100 ms is the worker's deadline; the rest is scheduling slack for a
    // sanitizer build on a loaded machine. A worker that waits for a wake-up
    // never takes the switch at all.
    EXPECT_LE(elapsed.count(), 100 + 1900) << "the switch took " << elapsed.count() << " ms";
    EXPECT_EQ(statusText(), "Tres propuestas listas. Recomendada: CONSERVAR. Compara al mismo volumen.")
        << "the text names the recommended proposal, not the one switched to";
    EXPECT_EQ(core->status(), 3) << "a switch leaves the status alone";
}

TEST_F(Worker, RewritesTheTextAndStopsThePreviewOnASwitchToTheCurrentProposal)
{
    installProposals(1);
    core->writeParameter(kPlay, 1.0f);
    const ProposalResult* current = core->currentProposal();
    core->writeParameter(kStyle, 2.0f);
    ASSERT_TRUE(eventually([&] { return core->currentProposal() != current; }));
    core->writeParameter(kPlay, 1.0f);
    core->writeParameter(kStyle, 1.0f);
    ASSERT_TRUE(eventually([&] { return core->currentProposal() == current; }));
    EXPECT_TRUE(eventually([&] { return core->readParameter(kPlay) == 0.0f; }));
    EXPECT_EQ(statusText(), "Tres propuestas listas. Recomendada: EQUILIBRAR. Compara al mismo volumen.");
}

TEST_F(Worker, DropsASwitchBeforeAnyGenerationOrWhileTheMasterIsStale)
{
    const std::int32_t statusBefore = core->status();
    const std::string textBefore = statusText();
    core->writeParameter(kStyle, 2.0f);
    ASSERT_TRUE(eventually([&] { return core->pendingProposalValue() == -1; }));
    EXPECT_EQ(core->currentProposal(), nullptr);
    EXPECT_EQ(core->status(), statusBefore);
    EXPECT_EQ(statusText(), textBefore);

    installProposals(1);
    const ProposalResult* current = core->currentProposal();
    core->writeParameter(kAmount, 90.0f);  // stale
    core->writeParameter(kStyle, 0.0f);
    ASSERT_TRUE(eventually([&] { return core->pendingProposalValue() == -1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(core->currentProposal(), current) << "the stale switch is not remembered";
    EXPECT_EQ(statusText(), "Tres propuestas listas. Recomendada: EQUILIBRAR. Escucha al mismo volumen.");
}

TEST_F(Worker, RecordsFailuresAsStatusSixWithTheJobsText)
{
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string text;
    };
    const Case cases[] = {
        {"runtime error", [] { throw std::runtime_error("El WAV no se puede leer."); }, "El WAV no se puede leer."},
        {"not a std::exception", [] { throw 42; }, kUnexpectedFailureText},
        {"out of memory", [] { throw std::bad_alloc(); }, kOutOfMemoryText},
    };
    for (const Case& c : cases) {
        jobs->setHandler([&c](const TakenRequest&, JobContext&) -> JobResult {
            c.thrower();
            return JobResult{};
        });
        const std::size_t before = jobs->takenCount();
        core->writeState("analysis", "");
        ASSERT_TRUE(eventually([&] { return jobs->takenCount() == before + 1 && core->status() == 6; })) << c.name;
        EXPECT_EQ(statusText(), c.text) << c.name;
    }
}

TEST_F(Worker, RunsTheBodiesOfThisBuildByDefault)
{
    FakeHost plainHost;
    ProcessorCore plain(plainHost);  // the bodies of this build
    plain.writeState("source", "/no such folder/mix.wav");
    plain.writeState("analysis", "");
    ASSERT_TRUE(eventually([&] { return plain.status() == 6; }));
    EXPECT_NE(plain.readState("info").find("No se pudo abrir el WAV. Localiza el archivo de nuevo."), std::string::npos)
        << plain.readState("info");
}

TEST_F(Worker, GivesTheExportTheCurrentMasterAndTheReportExportTheJobReport)
{
    installProposals(1);
    std::mutex seenMutex;
    const ProposalResult* seenResult = nullptr;
    bool seenDirty = true;
    std::string seenReport;
    jobs->setHandler([&](const TakenRequest& r, JobContext& context) {
        std::lock_guard<std::mutex> lock(seenMutex);
        if (r.kind == JobKind::Export) {
            seenResult = context.currentResult->load();
            seenDirty = context.dirty->load();
        }
        // Called on the worker while the job runs: the worker must not hold jobMutex.
        if (r.kind == JobKind::ReportExport) seenReport = context.buildJobReport();
        return JobResult{};
    });
    core->writeState("export", "/master.wav");
    ASSERT_TRUE(eventually([&] { return core->status() == 5; }));
    core->writeState("report_export", "/informe.txt");
    ASSERT_TRUE(eventually([&] { return statusText() == "Informe guardado."; }));
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seenResult, core->currentProposal());
    EXPECT_FALSE(seenDirty);
    EXPECT_EQ(seenReport, core->readState("report"));
    EXPECT_EQ(core->status(), 5) << "a saved report leaves the status";
}

TEST_F(Worker, AsksAgainForAReferenceThatAnotherRequestCancelled)
{
    struct Case {
        const char* name;
        const char* key;    // the request that cancels the running measurement
        const char* value;
        bool throwsOnCancel;  // false: the measurement ends and its result is discarded
        const char* remeasured;  // the path of the second measurement
    };
    const Case cases[] = {
        {"a new mix, measurement failing", "source", "/otra.wav", true, "/ref.wav"},
        {"a new mix, result discarded", "source", "/otra.wav", false, "/ref.wav"},
        {"a generation", "generate", "", true, "/ref.wav"},
        {"a newer reference", "reference", "/ref2.wav", true, "/ref2.wav"},
    };
    for (const Case& c : cases) {
        SetUp();  // a fresh processor per case
        auto counter = std::make_shared<std::atomic<int>>(0);
        std::atomic<int>& references = *counter;
        const bool throwsOnCancel = c.throwsOnCancel;
        jobs->setHandler([counter, throwsOnCancel](const TakenRequest& r, JobContext& context) {
            JobResult result;
            if (r.kind != JobKind::Reference) return result;
            if (counter->fetch_add(1) == 0) {
                while (!context.cancelRequested.load()) std::this_thread::sleep_for(1ms);
                if (throwsOnCancel) throw std::runtime_error("Trabajo cancelado.");
            }
            result.referenceShares.bandShare[0] = 1.0f;
            return result;
        });
        core->writeState("reference", "/ref.wav");
        ASSERT_TRUE(eventually([&] { return references.load() == 1; })) << c.name;
        core->writeState(c.key, c.value);
        ASSERT_TRUE(eventually([&] { return references.load() == 2; })) << c.name << ": not measured again";
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(references.load(), 2) << c.name << ": measured more than once again";
        std::vector<std::string> paths;
        for (const TakenRequest& r : jobs->takenSoFar())
            if (r.kind == JobKind::Reference) paths.push_back(r.referencePath);
        ASSERT_EQ(paths.size(), 2u) << c.name;
        EXPECT_EQ(paths[1], c.remeasured) << c.name;
        core.reset();  // joins the worker before the handler's locals go
    }
}

TEST_F(Worker, CountsAFailureAfterACancelAsCancelled)
{
    jobs->setHandler([](const TakenRequest& r, JobContext& context) -> JobResult {
        if (r.kind == JobKind::Analysis) {
            while (!context.cancelRequested.load()) std::this_thread::sleep_for(1ms);
            throw std::runtime_error("Analisis cancelado.");
        }
        return JobResult{};
    });
    core->writeState("analysis", "");
    ASSERT_TRUE(eventually([&] { return jobs->takenCount() == 1; }));
    core->writeState("source", "/otra.wav");  // cancels the running analysis
    ASSERT_TRUE(eventually([&] { return core->status() == 9; }));
    EXPECT_EQ(statusText(), "Analisis cancelado.");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(jobs->takenCount(), 1u) << "outside a project reload a new mix does not repeat the analysis";
}

// Outside a project restore an analysis or a generation asked for without a
// mix fails at once with the reader's text, and a mix loaded afterwards does
// not start it by itself: an export asked for after the mix is the next job
// (a pending analysis or generation would be served before it).
TEST_F(Worker, FailsAnAnalysisOrAGenerationWithoutAMixAtOnceOutsideARestore)
{
    for (const char* key : {"analysis", "generate"}) {
        SCOPED_TRACE(key);
        {
            FakeHost plainHost;
            ProcessorCore plain(plainHost);  // the bodies of this build
            plain.writeState(key, "1");
            ASSERT_TRUE(eventually([&] { return plain.status() == 6; })) << "status " << plain.status();
            const std::string info = plain.readState("info");
            EXPECT_EQ(info.substr(info.size() - std::string(wav_messages::kCannotOpen).size()),
                      wav_messages::kCannotOpen)
                << info;
        }

        makeInstance(nullptr);
        jobs->setHandler([](const TakenRequest& r, JobContext&) -> JobResult {
            if (r.sourcePath.empty()) throw std::runtime_error(wav_messages::kCannotOpen);
            return JobResult{};
        });
        core->writeState(key, "1");
        ASSERT_TRUE(eventually([&] { return core->status() == 6; })) << "status " << core->status();
        EXPECT_EQ(statusText(), wav_messages::kCannotOpen);
        core->writeState("source", "/mezcla.wav");
        core->writeState("export", "/master.wav");
        ASSERT_TRUE(eventually([&] { return jobs->takenCount() == 2; }));
        const auto taken = jobs->takenSoFar();
        EXPECT_EQ(taken[0].kind, std::string(key) == "analysis" ? JobKind::Analysis : JobKind::Generation);
        EXPECT_EQ(taken[0].sourcePath, "");
        EXPECT_EQ(taken[1].kind, JobKind::Export) << "the mix started the failed request by itself";
    }
}

TEST_F(Worker, ServesAGenerationRequestedDuringAnAnalysisInTheNextPass)
{
    jobs->setHandler([this](const TakenRequest& r, JobContext& context) -> JobResult {
        JobResult result;
        if (r.kind == JobKind::Analysis) {
            while (!context.cancelRequested.load()) std::this_thread::sleep_for(1ms);
            throw std::runtime_error("Analisis cancelado.");
        }
        EXPECT_FALSE(context.cancelRequested.load()) << "the cancel meant for the analysis stops the generation";
        result.proposals = makeProposals(source);
        return result;
    });
    core->writeState("analysis", "");
    ASSERT_TRUE(eventually([&] { return jobs->takenCount() == 1; }));
    core->writeState("generate", "");
    ASSERT_TRUE(eventually([&] { return core->status() == 3; }));
    EXPECT_EQ(jobs->takenSoFar()[1].kind, JobKind::Generation);
    EXPECT_FALSE(core->isDirty());
}

TEST_F(Worker, ClearsACancelLeftFromEarlierSoAPlainFailureIsStatusSix)
{
    core->writeState("source", "/mix.wav");  // sets the cancel flag with no job running
    jobs->setHandler([](const TakenRequest&, JobContext& context) -> JobResult {
        if (context.cancelRequested.load()) throw std::runtime_error("cancel flag still set");
        throw std::runtime_error("Disco lleno.");
    });
    core->writeState("export", "/out.wav");
    ASSERT_TRUE(eventually([&] { return core->status() == 6 || core->status() == 9; }));
    EXPECT_EQ(core->status(), 6);
    EXPECT_EQ(statusText(), "Disco lleno.");
}

// A diagnosis depends on the controls only through the genre: an analysis
// during which a knob moved is published, and when the genre was the knob,
// its diagnosis is written for the genre the user now has.
TEST_F(Worker, PublishesAnAnalysisWhoseControlsMovedDuringTheJob)
{
    SourceAnalysis analysis;
    analysis.overall.integratedLufs = -14.0f;
    analysis.overall.samplePeakDb = -1.0f;
    analysis.overall.frameCount = 30 * 48000;
    analysis.durationSeconds = 30.0;
    analysis.audibleSegments = 10;
    const int startGenre = static_cast<int>(parameterTable[kGenre].defaultValue);
    const struct {
        const char* name;
        ParameterIndex knob;
        float value;
        int genre;  // of the diagnosis published
    } cases[] = {
        {"amount", kAmount, 80.0f, startGenre},
        {"genre", kGenre, 3.0f, 3},
    };
    ASSERT_NE(buildDiagnosticReport(analysis, startGenre), buildDiagnosticReport(analysis, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeInstance("/mezcla.wav");
        auto gate = std::make_shared<Gate>();
        jobs->setHandler([gate, analysis](const TakenRequest& r, JobContext&) {
            gate->wait();
            JobResult result;
            result.sourceAnalysis = analysis;
            result.diagnosticText = buildDiagnosticReport(analysis, static_cast<int>(r.controls[kGenre]));
            return result;
        });
        core->writeState("analysis", "");
        gate->waitUntilEntered();
        core->writeParameter(c.knob, c.value);
        gate->release();
        ASSERT_TRUE(eventually([&] { return core->status() == 1; })) << "status " << core->status();
        EXPECT_EQ(statusText(), "Diagnostico listo. Revisa los avisos y genera tres propuestas.");
        EXPECT_EQ(core->readParameter(kProgress), 100.0f);
        EXPECT_EQ(core->readState("report").rfind(buildDiagnosticReport(analysis, c.genre), 0), 0u)
            << core->readState("report");
    }
}

// A new reference cancels a running analysis, which does not read it: the
// analysis is asked for again, so that its diagnosis is not lost without a
// word, whether the cancel stopped it or came after it had finished.
TEST_F(Worker, AsksAgainForAnAnalysisThatANewReferenceCancelled)
{
    const struct {
        const char* name;
        const char* reference;
        bool throwsOnCancel;
        std::vector<JobKind> taken;
        const char* text;
    } cases[] = {
        {"a reference loaded, analysis stopped", "/ref.wav", true,
         {JobKind::Analysis, JobKind::Analysis, JobKind::Reference},
         "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz."},
        {"a reference loaded, result discarded", "/ref.wav", false,
         {JobKind::Analysis, JobKind::Analysis, JobKind::Reference},
         "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz."},
        {"the reference removed", "", true, {JobKind::Analysis, JobKind::Analysis},
         "Diagnostico listo. Revisa los avisos y genera tres propuestas."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeInstance("/mezcla.wav");
        auto analyses = std::make_shared<std::atomic<int>>(0);
        const bool throwsOnCancel = c.throwsOnCancel;
        jobs->setHandler([analyses, throwsOnCancel](const TakenRequest& r, JobContext& context) {
            JobResult result;
            if (r.kind != JobKind::Analysis) return result;
            if (analyses->fetch_add(1) == 0) {
                while (!context.cancelRequested.load()) std::this_thread::sleep_for(1ms);
                if (throwsOnCancel) throw std::runtime_error("Analisis cancelado.");
            }
            result.diagnosticText = "diagnostico";
            return result;
        });
        core->writeState("analysis", "");
        ASSERT_TRUE(eventually([&] { return analyses->load() == 1; }));
        core->writeState("reference", c.reference);
        ASSERT_TRUE(eventually([&] {
            return jobs->takenCount() == c.taken.size() && core->status() == 1 && statusText() == c.text;
        })) << "status " << core->status() << ": " << statusText();
        std::vector<JobKind> kinds;
        for (const TakenRequest& r : jobs->takenSoFar()) {
            kinds.push_back(r.kind);
            if (r.kind == JobKind::Analysis) {
                EXPECT_EQ(r.sourcePath, "/mezcla.wav");
            }
        }
        EXPECT_EQ(kinds, c.taken);
        EXPECT_EQ(core->readState("report").rfind("diagnostico", 0), 0u) << "the diagnosis was lost";
    }
}

TEST_F(Worker, PublishesAnAnalysisWithStatusOneAndFullProgress)
{
    jobs->setHandler([](const TakenRequest& r, JobContext& context) {
        EXPECT_EQ(r.controls[kGenre], 4.0f) << "the live controls are copied";
        context.progress.store(60.0f);
        JobResult result;
        result.diagnosticText = "diagnostico";
        return result;
    });
    core->writeParameter(kGenre, 4.0f);
    core->writeState("analysis", "");
    ASSERT_TRUE(eventually([&] { return core->status() == 1; }));
    EXPECT_EQ(core->readParameter(kProgress), 100.0f);
    EXPECT_EQ(statusText(), "Diagnostico listo. Revisa los avisos y genera tres propuestas.");
}

TEST_F(Worker, ShowsTheProgressOverTheThreeProposalsWhileGenerating)
{
    auto gate = std::make_shared<Gate>();
    jobs->setHandler([gate](const TakenRequest& r, JobContext& context) {
        if (r.kind == JobKind::Generation) {
            context.generatingProposal.store(1);
            context.progress.store(50.0f);
            gate->wait();
        }
        return JobResult{};
    });
    core->writeState("generate", "");
    gate->waitUntilEntered();
    EXPECT_FLOAT_EQ(core->readParameter(kProgress), 50.0f) << "(0.5 + 1) x 100 / 3";
    EXPECT_EQ(core->readState("info").substr(0, 5), "2 50 ") << "the info text gives the stored progress";
    gate->release();

    auto second = std::make_shared<Gate>();
    jobs->setHandler([second](const TakenRequest&, JobContext& context) {
        context.progress.store(40.0f);
        second->wait();
        return JobResult{};
    });
    core->writeState("analysis", "");
    second->waitUntilEntered();
    EXPECT_FLOAT_EQ(core->readParameter(kProgress), 40.0f) << "an analysis shows its own progress";
    second->release();
}

// A generation whose snapshot went stale before the worker took it (a knob
// moved in between) is built from the live controls of the moment it is
// taken, and its master is fresh.
TEST_F(Worker, BuildsAGenerationThatWentStaleBeforeItWasTakenFromTheLiveControls)
{
    auto gate = occupyWorker();
    jobs->setHandler([this](const TakenRequest& r, JobContext&) {
        JobResult result;
        if (r.kind == JobKind::Generation) result.proposals = makeProposals(source);
        return result;
    });
    core->writeState("generate", "");
    core->writeParameter(kAmount, 20.0f);  // after the snapshot, before the worker takes it
    gate->release();
    ASSERT_TRUE(eventually([&] { return core->status() == 3; })) << "the generation was run and thrown away";
    ASSERT_EQ(jobs->takenCount(), 2u);
    EXPECT_EQ(jobs->takenSoFar()[1].controls[kAmount], 20.0f) << "the live controls of the taking are used";
    EXPECT_FALSE(core->isDirty());
    EXPECT_NE(core->currentProposal(), nullptr);
}

// A knob moved while a generation runs: the masters are installed as if the
// knob had moved a moment after the job, with the status and text of a
// finished generation and the stale mark, never left "working" for ever.
TEST_F(Worker, InstallsAGenerationWhoseControlsMovedWhileItRanAndMarksItStale)
{
    installProposals(1);
    const ProposalResult* before = core->currentProposal();
    auto during = std::make_shared<Gate>();
    jobs->setHandler([this, during](const TakenRequest&, JobContext&) {
        during->wait();
        JobResult result;
        result.proposals = makeProposals(source);
        result.recommendedProposal = 0;
        return result;
    });
    core->writeState("generate", "");
    during->waitUntilEntered();
    core->writeParameter(kAmount, 30.0f);
    during->release();
    ASSERT_TRUE(eventually([&] { return core->status() == 3; })) << "status " << core->status();
    EXPECT_EQ(jobs->takenSoFar().back().controls[kAmount], parameterTable[kAmount].defaultValue)
        << "the snapshot of the request is used";
    EXPECT_NE(core->currentProposal(), before) << "the new masters were not installed";
    EXPECT_NE(core->currentProposal(), nullptr);
    EXPECT_TRUE(core->isDirty());
    EXPECT_EQ(statusText(), "Tres propuestas listas. Recomendada: CONSERVAR. Escucha al mismo volumen.");
    EXPECT_EQ(infoField(9), "0") << "masters ready: " << core->readState("info");
}

// The host moves knobs without the lock, so a change can land while the worker
// installs a generation, after its staleness test. Whether that generation is
// then discarded or installed, the master must end up marked stale, since a
// control moved after "generate". Each round moves one knob at a moment spread
// over about a microsecond around the end of the job; the window it aims at is
// a few instructions wide, so a broken installation shows in most runs, not all.
TEST_F(Worker, LeavesTheMasterStaleWhenAKnobMovesDuringTheInstallation)
{
    using Nanos = std::chrono::nanoseconds;
    std::atomic<Clock::rep> returnAt{0};  // when the job returns its result
    jobs->setHandler([&](const TakenRequest&, JobContext&) {
        JobResult result;
        result.proposals = makeProposals(source, 16);
        const Clock::time_point end = Clock::now() + 50us;
        returnAt.store(end.time_since_epoch().count());
        while (Clock::now() < end) {
        }
        return result;
    });
    std::mt19937 random(11);
    std::uniform_int_distribution<long> offsetNs(-200, 800);
    int freshAfterAMove = 0;
    const int rounds = 1000;
    for (int round = 0; round < rounds; ++round) {
        returnAt.store(0);
        const std::size_t before = jobs->takenCount();
        core->writeState("generate", "");
        const Clock::time_point limit = Clock::now() + 60s;
        while (returnAt.load() == 0) ASSERT_LT(Clock::now(), limit) << "round " << round << ": no generation";
        const Clock::time_point moveAt = Clock::time_point(Clock::duration(returnAt.load())) + Nanos(offsetNs(random));
        while (Clock::now() < moveAt) {
        }
        core->writeParameter(kAmount, round % 2 == 0 ? 10.0f : 90.0f);
        ASSERT_TRUE(eventually([&] { return jobs->takenCount() == before + 1; }));
        std::this_thread::sleep_for(300us);  // the pass ends
        if (!core->isDirty()) ++freshAfterAMove;
    }
    EXPECT_EQ(freshAfterAMove, 0) << "rounds of " << rounds
                                  << " in which a master built before a knob move was left marked fresh";
}

TEST_F(Worker, DiscardsAGenerationThatBuiltFewerThanThreeProposals)
{
    for (int missing = 0; missing < 3; ++missing) {
        jobs->setHandler([this, missing](const TakenRequest&, JobContext&) {
            JobResult result;
            result.proposals = makeProposals(source);
            result.proposals.slot[missing].reset();
            return result;
        });
        const std::size_t before = jobs->takenCount();
        core->writeState("generate", "");
        ASSERT_TRUE(eventually([&] { return jobs->takenCount() == before + 1; })) << "slot " << missing;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(core->currentProposal(), nullptr) << "without slot " << missing;
        EXPECT_TRUE(core->isDirty()) << "without slot " << missing;
        EXPECT_EQ(core->status(), 2) << "without slot " << missing;
    }
}

TEST_F(Worker, InstallsAGenerationWithTheStyleOfThatMoment)
{
    core->writeParameter(kStyle, 2.0f);
    installProposals(0);
    EXPECT_FALSE(core->isDirty());
    ASSERT_NE(core->currentProposal(), nullptr);
    EXPECT_EQ(core->readParameter(kDuration), 1.0f) << "48000 frames at 48 kHz";
    EXPECT_EQ(statusText(), "Tres propuestas listas. Recomendada: CONSERVAR. Escucha al mismo volumen.");
    EXPECT_EQ(core->readState("info").substr(0, 18), "3 0 0 1 0 0 0 0 1 ");
}

// A saved project as the kit gives it back: the ten states in alphabetical
// key order, then the parameters (two of them away from their defaults).
struct SavedProject {
    const char* mix = "/proyecto/mezcla.wav";
    const char* reference = "";

    std::vector<std::pair<const char*, const char*>> states() const
    {
        return {
            {"analysis", ""},
            {"export", ""},
            {"generate", ""},
            {"info", "3 0 0 1 0 0 0 2 1 Tres propuestas listas. Recomendada: IMPACTAR. Escucha al mismo volumen."},
            {"profile", "0 -90 12 1 0 0 0 0 0 0 0 0 0 0 -16"},
            {"reference", reference},
            {"report", ""},
            {"report_export", ""},
            {"seek", ""},
            {"source", mix},
        };
    }
    std::map<std::string, const char*> stateValues() const
    {
        std::map<std::string, const char*> values;
        for (const auto& [key, value] : states()) values[key] = value;
        return values;
    }
    static void restoreParameters(ProcessorCore& core)
    {
        for (std::uint32_t i = 0; i < kInputParameterCount; ++i) {
            float value = parameterTable[i].defaultValue;
            if (i == kAmount) value = 55.0f;
            if (i == kTarget) value = -10.0f;
            core.writeParameter(i, value);
        }
    }
    // What a generation of this project must have been built from.
    static void expectRestoredControls(const TakenRequest& r, const std::string& where)
    {
        EXPECT_EQ(r.controls[kAmount], 55.0f) << where << ": the controls before the reload were used";
        EXPECT_EQ(r.controls[kTarget], -10.0f) << where << ": the controls before the reload were used";
        EXPECT_EQ(r.controls[kGlue], parameterTable[kGlue].defaultValue) << where;
    }
};

const char* const kReloadedText = "Tres propuestas listas. Recomendada: IMPACTAR. Escucha al mismo volumen.";

// A job of the reload tests, once let go, ends as a real one does: with its
// cancel text when a cancel came, else with its result (masters that
// recommend IMPACTAR, as the saved project has them).
JobResult endOfAReloadedJob(const TakenRequest& r, const JobContext& context,
                            const std::shared_ptr<ensemble::Audio>& source)
{
    if (context.cancelRequested.load())
        throw std::runtime_error(r.kind == JobKind::Analysis ? "Analisis cancelado." : "Trabajo cancelado.");
    JobResult result;
    if (r.kind == JobKind::Analysis) result.diagnosticText = "diagnostico";
    if (r.kind == JobKind::Generation) {
        result.proposals = makeProposals(source);
        result.recommendedProposal = 2;
    }
    return result;
}

// The kit restores a project's states in alphabetical key order, then the
// parameters, all within microseconds, while a real generation takes seconds:
// the worker is held in a job here so that it takes the requests after the
// whole restore, as it does in practice. The "generate" snapshot was taken
// before "source" and the parameters came back, so it is stale when the
// worker takes it; the generation must then run on the restored controls and
// leave a status that tells what happened, never "working" with no job.
TEST_F(Worker, ReloadsAProjectAndBuildsItsMastersFromTheRestoredControls)
{
    const struct {
        const char* name;
        const char* reference;      // saved "reference"
        JobKind lastJob;            // the job the reload ends with
        std::int32_t status;        // then
        const char* text;           // then
    } cases[] = {
        {"without a reference", "", JobKind::Generation, 3, kReloadedText},
        {"with a reference", "/proyecto/referencia.wav", JobKind::Reference, 1,
         "Referencia tonal lista. Analiza el canal para aplicarla; no copia volumen ni voz."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeInstance(nullptr);  // a new instance for the reload
        auto gate = occupyWorker();
        jobs->setHandler([this, gate](const TakenRequest& r, JobContext&) {
            JobResult result;
            if (r.kind == JobKind::ReportExport) gate->wait();
            if (r.kind == JobKind::Generation) {
                result.proposals = makeProposals(source);
                result.recommendedProposal = 2;
            }
            return result;
        });
        SavedProject project;
        project.reference = c.reference;
        for (const auto& [key, value] : project.states()) core->writeState(key, value);
        SavedProject::restoreParameters(*core);
        gate->release();

        ASSERT_TRUE(eventually([&] {
            for (const TakenRequest& r : jobs->takenSoFar())
                if (r.kind == c.lastJob) return true;
            return false;
        })) << "the reload never reached its last job";
        ASSERT_TRUE(eventually([&] { return core->status() == c.status && !core->isDirty(); }))
            << "status " << core->status() << ": " << statusText();
        std::this_thread::sleep_for(250ms);  // nothing further may happen
        const auto taken = jobs->takenSoFar();
        int generations = 0, analyses = 0;
        for (std::size_t i = 1; i < taken.size(); ++i) {  // 0: the job that held the worker
            const TakenRequest& r = taken[i];
            EXPECT_NE(r.kind, JobKind::Export) << "an empty export value requested an export";
            EXPECT_NE(r.kind, JobKind::ReportExport) << "an empty report_export value requested a report";
            if (r.kind == JobKind::Analysis) {
                ++analyses;
                EXPECT_EQ(r.sourcePath, "/proyecto/mezcla.wav") << "the analysis read another mix";
            }
            if (r.kind != JobKind::Generation) continue;
            ++generations;
            SavedProject::expectRestoredControls(r, "generation");
            EXPECT_EQ(r.sourcePath, "/proyecto/mezcla.wav");
            EXPECT_EQ(r.referencePath, c.reference);
        }
        EXPECT_EQ(analyses, 1);
        EXPECT_EQ(generations, 1);
        EXPECT_EQ(core->status(), c.status);
        EXPECT_EQ(statusText(), c.text);
        EXPECT_FALSE(core->isDirty()) << "the masters of the reload are fresh";
        EXPECT_NE(core->currentProposal(), nullptr);
        EXPECT_EQ(infoField(9), "1") << "masters ready: " << core->readState("info");
    }
}

// The worker may take a request at any point of the restore. Each case forces
// one interleaving: the jobs named in `held` (by the order in which the worker
// takes them) wait at a gate, and the steps say when the test waits for the
// next held job to arrive ("take") and when it lets the held one go on
// ("release"); every other step restores a state or, "parameters", the
// parameters. A released job ends as a real one does: with its cancel text
// when a cancel came, else with its result. The restore's first requests come
// before anything shows that it is one, so in an instance without a mix the
// worker may take them without one and fail them at once; those are not
// counted here (see the next test). Whatever the interleaving, the reload ends
// with the masters of the restored mix and controls, the status and text of
// that generation and no trace of a job that read the wrong mix.
TEST_F(Worker, EndsAReloadTheSameWayWhereverTheWorkerTakesItsRequests)
{
    const char* const states[] = {"analysis", "export",        "generate", "info", "profile",
                                  "reference", "report", "report_export", "seek", "source"};
    std::vector<std::string> allStates(std::begin(states), std::end(states));
    auto concat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const struct {
        const char* name;
        const char* mixBefore;      // loaded before the reload (null: a new instance)
        std::vector<int> held;
        std::vector<std::string> steps;
        std::vector<std::vector<JobKind>> taken;  // the jobs the worker takes, in order (any one of these)
    } cases[] = {
        {"an analysis taken between the mix and the parameters", nullptr, {0},
         concat({allStates, {"take", "parameters", "release"}}),
         {{JobKind::Analysis, JobKind::Generation}}},
        {"a generation taken between the mix and the parameters", nullptr, {1},
         concat({allStates, {"take", "parameters", "release"}}),
         {{JobKind::Analysis, JobKind::Generation, JobKind::Generation}}},
        {"every job taken as soon as asked, in an instance with a mix", "/antes.wav", {0, 1, 2, 3},
         {"analysis", "take", "export", "generate", "release", "take", "info", "profile", "reference", "release",
          "take", "report", "report_export", "seek", "source", "release", "take", "parameters", "release"},
         {{JobKind::Analysis, JobKind::Generation, JobKind::Generation, JobKind::Generation, JobKind::Generation}}},
        // Nothing holds the worker here: it usually wakes after the whole
        // reload, but on a loaded machine it may take the analysis or the
        // generation between the mix and the parameters, as the first two
        // cases force it to.
        {"every job taken after the whole reload", nullptr, {},
         concat({allStates, {"parameters"}}),
         {{JobKind::Analysis, JobKind::Generation}, {JobKind::Analysis, JobKind::Generation, JobKind::Generation}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeInstance(c.mixBefore);
        if (c.mixBefore != nullptr) installProposals(1);  // masters of the old mix and controls
        const std::size_t before = jobs->takenCount();

        std::vector<std::shared_ptr<Gate>> gates;
        for (std::size_t i = 0; i < c.held.size(); ++i) gates.push_back(std::make_shared<Gate>());
        auto ordinal = std::make_shared<std::atomic<int>>(0);
        jobs->setHandler([this, &c, gates, ordinal](const TakenRequest& r, JobContext& context) -> JobResult {
            if (r.sourcePath.empty()) throw std::runtime_error(wav_messages::kCannotOpen);
            const int n = ordinal->fetch_add(1);
            for (std::size_t i = 0; i < c.held.size(); ++i)
                if (c.held[i] == n) gates[i]->wait();
            return endOfAReloadedJob(r, context, source);
        });

        SavedProject project;
        const std::map<std::string, const char*> saved = project.stateValues();
        std::size_t nextHeld = 0;
        for (const std::string& step : c.steps) {
            if (step == "take") {
                ASSERT_LT(nextHeld, gates.size());
                gates[nextHeld]->waitUntilEntered();
            } else if (step == "release") {
                gates[nextHeld++]->release();
            } else if (step == "parameters") {
                SavedProject::restoreParameters(*core);
            } else {
                core->writeState(step.c_str(), saved.at(step));
            }
        }

        ASSERT_TRUE(eventually([&] { return core->status() == 3 && !core->isDirty(); }))
            << "status " << core->status() << ": " << statusText();
        std::this_thread::sleep_for(250ms);  // nothing further may happen
        std::vector<TakenRequest> taken;
        int withoutMix = 0;
        const auto all = jobs->takenSoFar();
        for (std::size_t i = before; i < all.size(); ++i) {
            if (!all[i].sourcePath.empty()) {
                taken.push_back(all[i]);
                continue;
            }
            ++withoutMix;
            EXPECT_TRUE(c.mixBefore == nullptr) << "a job ran without a mix in an instance that had one";
            EXPECT_TRUE(all[i].kind == JobKind::Analysis || all[i].kind == JobKind::Generation);
        }
        EXPECT_LE(withoutMix, 2) << "more than the restore's own two requests ran without a mix";
        std::vector<JobKind> kinds;
        for (const TakenRequest& r : taken) kinds.push_back(r.kind);
        ASSERT_NE(std::find(c.taken.begin(), c.taken.end(), kinds), c.taken.end())
            << "the worker took " << kinds.size() << " jobs with a mix, not one of the expected sequences";
        const TakenRequest& last = taken.back();
        EXPECT_EQ(last.sourcePath, project.mix);
        EXPECT_EQ(last.referencePath, project.reference);
        SavedProject::expectRestoredControls(last, "the last generation");
        EXPECT_EQ(core->status(), 3);
        EXPECT_EQ(statusText(), kReloadedText);
        EXPECT_EQ(infoField(9), "1") << "masters ready: " << core->readState("info");
    }
}

// A restore writes "analysis" and "generate" before "info", the first state
// that only a restore writes, so in an instance without a mix the worker takes
// them without one and fails them, as it does outside a restore. Once "info"
// shows the restore, each is asked for again, whether its failure is already
// recorded or still on its way (then it ends without a word), and the reload
// ends with the masters of the restored mix.
TEST_F(Worker, AsksAgainForTheRequestsARestoreMadeBeforeItShowedItself)
{
    const struct {
        const char* name;
        // "take" and "release" act on the next job taken without a mix; the
        // first job with the mix is held over the parameters ("take mix",
        // "release mix"), so that the generation comes after them.
        std::vector<std::string> steps;
    } cases[] = {
        {"both failed before the restore showed itself",
         {"analysis", "take", "release", "failed", "export", "generate", "take", "release", "failed", "info",
          "profile", "reference", "report", "report_export", "seek", "source", "take mix", "parameters",
          "release mix"}},
        {"the analysis still failing when the restore showed itself",
         {"analysis", "take", "export", "generate", "info", "release", "profile", "reference", "report",
          "report_export", "seek", "source", "take mix", "parameters", "release mix"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeInstance(nullptr);
        std::vector<std::shared_ptr<Gate>> gates;
        for (int i = 0; i < 2; ++i) gates.push_back(std::make_shared<Gate>());
        auto mixGate = std::make_shared<Gate>();
        auto mixless = std::make_shared<std::atomic<int>>(0);
        auto withMix = std::make_shared<std::atomic<int>>(0);
        jobs->setHandler([this, gates, mixGate, mixless, withMix](const TakenRequest& r,
                                                                  JobContext& context) -> JobResult {
            if (r.sourcePath.empty()) {
                gates[static_cast<std::size_t>(mixless->fetch_add(1))]->wait();
                throw std::runtime_error(wav_messages::kCannotOpen);
            }
            if (withMix->fetch_add(1) == 0) mixGate->wait();
            return endOfAReloadedJob(r, context, source);
        });
        SavedProject project;
        const std::map<std::string, const char*> saved = project.stateValues();
        std::size_t taking = 0, releasing = 0;
        for (const std::string& step : c.steps) {
            if (step == "take") {
                gates[taking++]->waitUntilEntered();
            } else if (step == "release") {
                gates[releasing++]->release();
            } else if (step == "take mix") {
                mixGate->waitUntilEntered();
            } else if (step == "release mix") {
                mixGate->release();
            } else if (step == "failed") {
                ASSERT_TRUE(eventually([&] { return core->status() == 6; })) << "status " << core->status();
            } else if (step == "parameters") {
                SavedProject::restoreParameters(*core);
            } else {
                core->writeState(step.c_str(), saved.at(step));
            }
        }
        ASSERT_TRUE(eventually([&] { return core->status() == 3 && !core->isDirty(); }))
            << "status " << core->status() << ": " << statusText();
        std::vector<JobKind> kinds;
        const auto taken = jobs->takenSoFar();
        for (const TakenRequest& r : taken)
            if (!r.sourcePath.empty()) kinds.push_back(r.kind);
        EXPECT_EQ(kinds, (std::vector<JobKind>{JobKind::Analysis, JobKind::Generation}));
        EXPECT_EQ(taken.back().sourcePath, project.mix);
        SavedProject::expectRestoredControls(taken.back(), "the last generation");
        EXPECT_EQ(statusText(), kReloadedText);
        EXPECT_EQ(core->readState("report").rfind("PROPUESTA: ", 0), 0u) << "masters of the reload";
    }
}

// A project saved without a mix reloaded into an instance that has one, every
// job taken as soon as asked: what the worker took for the old mix is dropped
// without a trace, and the reload ends as an instance without a mix.
TEST_F(Worker, ReloadsAProjectWithoutAMixIntoAnInstanceWithOneAsAnInstanceWithoutAMix)
{
    installProposals(1);
    const std::size_t before = jobs->takenCount();
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 3; ++i) gates.push_back(std::make_shared<Gate>());
    auto ordinal = std::make_shared<std::atomic<int>>(0);
    jobs->setHandler([gates, ordinal](const TakenRequest& r, JobContext& context) -> JobResult {
        const int n = ordinal->fetch_add(1);
        if (n < 3) gates[n]->wait();
        if (context.cancelRequested.load())
            throw std::runtime_error(r.kind == JobKind::Analysis ? "Analisis cancelado." : "Trabajo cancelado.");
        return JobResult{};
    });
    SavedProject project;
    project.mix = "";
    auto write = [&](const char* key) {
        for (const auto& [k, value] : project.states())
            if (std::string(k) == key) core->writeState(k, value);
    };
    write("analysis");
    gates[0]->waitUntilEntered();
    write("export");
    write("generate");
    gates[0]->release();
    gates[1]->waitUntilEntered();
    write("info");
    write("profile");
    write("reference");
    gates[1]->release();
    gates[2]->waitUntilEntered();
    for (const char* key : {"report", "report_export", "seek", "source"}) write(key);
    gates[2]->release();
    SavedProject::restoreParameters(*core);

    EXPECT_TRUE(eventually([&] { return core->status() == 0 && statusText().empty(); }))
        << "status " << core->status() << ": " << statusText();
    std::this_thread::sleep_for(250ms);  // nothing further may happen
    EXPECT_EQ(jobs->takenCount(), before + 3) << "a job ran after the mix was removed";
    EXPECT_EQ(core->status(), 0);
    EXPECT_EQ(statusText(), "") << "a job of the old mix left its text";
    EXPECT_TRUE(core->isDirty());
    EXPECT_EQ(infoField(9), "0");
}

// A new instance's own saved state holds an empty "source": loading it back
// leaves the status and its text as a new instance has them, and asks for no
// job. The worker is held so that it takes nothing during the restore.
TEST_F(Worker, RestoresANewInstancesOwnStateWithTheStatusOfANewInstance)
{
    FakeHost freshHost;
    ProcessorCore fresh(freshHost);
    const char* keys[] = {"analysis", "export", "generate", "info", "profile", "reference",
                          "report", "report_export", "seek", "source"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* key : keys) saved.emplace_back(key, fresh.readState(key));

    makeInstance(nullptr);
    auto gate = occupyWorker();
    for (const auto& [key, value] : saved) core->writeState(key.c_str(), value.c_str());
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) core->writeParameter(i, fresh.readParameter(i));
    EXPECT_EQ(core->readParameter(kStatus), 0.0f);
    EXPECT_EQ(statusText(), "");
    gate->release();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(jobs->takenCount(), 1u) << "the restore asked for a job";
    EXPECT_EQ(core->readParameter(kStatus), 0.0f);
}

TEST_F(Worker, FreesReplacedProposalsOnlyWhenTheAudioThreadHasLetGo)
{
    std::weak_ptr<ensemble::Audio> firstSource = source;
    installProposals(1);
    const ProposalResult* playing = core->currentProposal();
    core->setResultInUse(playing);  // processAudio is reading it

    source = std::make_shared<ensemble::Audio>();
    // The body first: the worker may take the request the moment it is made.
    jobs->setHandler([this](const TakenRequest&, JobContext&) {
        JobResult result;
        result.proposals = makeProposals(source);
        return result;
    });
    core->writeState("generate", "");
    ASSERT_TRUE(eventually([&] { return core->status() == 3 && core->currentProposal() != playing; }));
    // The two records nobody reads are freed; the one in use stays retired.
    ASSERT_TRUE(eventually([&] { return core->retiredCount() == 1; }));
    EXPECT_FALSE(firstSource.expired()) << "the record in use still holds the old source";
    core->setResultInUse(nullptr);
    // Freed by a later pass, even though no request arrives.
    EXPECT_TRUE(eventually([&] { return core->retiredCount() == 0; }, 1000ms));
    EXPECT_TRUE(firstSource.expired());
}

TEST_F(Worker, EndsAtOnceWhenDestroyedWhileWaiting)
{
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    core.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(elapsed.count(), 100) << "destruction waited for a time-out";
}

TEST_F(Worker, DestroyedDuringAGenerationLeavesNoProposalsBehind)
{
    std::weak_ptr<ensemble::Audio> watched = source;
    installProposals(1);
    jobs->setHandler([this](const TakenRequest&, JobContext& context) -> JobResult {
        while (!context.cancelRequested.load()) std::this_thread::sleep_for(1ms);
        JobResult result;
        result.proposals = makeProposals(source);  // a generation that got to the end anyway
        return result;
    });
    core->writeState("generate", "");
    ASSERT_TRUE(eventually([&] { return jobs->takenCount() == 2; }));
    core.reset();
    source.reset();
    EXPECT_TRUE(watched.expired()) << "a proposal survived the processor";
}

// Destruction sets the stop and cancel flags without the job mutex, so they can
// land while the worker takes a request: after its stop test, before it clears
// the cancel flag for the new job. The taking hook holds the worker exactly
// there until both flags are set. The request must then be dropped; run, it
// would never see a cancel and the destructor would wait for all of it.
TEST_F(Worker, DropsARequestTakenWhileTheProcessorIsBeingDestroyed)
{
    std::atomic<bool> inWindow{false};
    std::atomic<bool> jobRan{false};
    jobs->setTakingHook([&](const TakenRequest&, const JobContext& context) {
        inWindow.store(true);
        const auto limit = Clock::now() + 5s;
        while (!(context.stopRequested.load() && context.cancelRequested.load()) && Clock::now() < limit)
            std::this_thread::yield();
    });
    jobs->setHandler([&](const TakenRequest&, JobContext& context) -> JobResult {
        jobRan.store(true);
        const auto limit = Clock::now() + 1s;
        while (!context.cancelRequested.load() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
        return JobResult{};
    });
    core->writeState("analysis", "");
    ASSERT_TRUE(eventually([&] { return inWindow.load(); }));
    core.reset();  // sets both flags while the worker sits in the hook
    EXPECT_FALSE(jobRan.load()) << "a job started although the processor was being destroyed";
}

}  // namespace
}  // namespace velmora
