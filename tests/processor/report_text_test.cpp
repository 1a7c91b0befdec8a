/*
 * Tests the builders of the two report texts, first as pure functions and then through a
 * ProcessorCore. The job report is an invitation, a diagnosis with a stale note, or a proposal
 * header followed by its verification. The live report is a partial measurement of the master
 * channel, or a no-data text. Tables of cases pin the exact strings, including the 3 s and -60
 * LUFS thresholds, the order of the warnings and decimal points under a comma locale. The
 * processor tests write states and parameters, wait for the worker's status, and compare
 * buildReport(true) and buildReport(false) with the same builders. The last test reads both
 * reports while audio and generation threads run, and checks that each text is whole.
 */
#include "processor/report_text.h"

#include "jobs/comma_locale.h"
#include "jobs/diagnostic_report.h"
#include "jobs/job_worker.h"
#include "jobs/verification_report.h"
#include "processor/processor_core.h"

#include "fake_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Expected whenever the diagnosis is empty, even if a proposal exists.
const std::string kInvitation = "Carga un WAV y pulsa ANALIZAR. El original se conserva.";
// Appended to the diagnosis when there is no current proposal or the controls are dirty.
const std::string kStaleNote = "\nLos controles cambiaron o aun no hay master verificado. Genera las propuestas.";
// Expected when fewer than 3 s were measured or the input is below -60 LUFS.
const std::string kNoData =
    "CANAL MASTER\nReproduce musica para medir. Pulsa ANALIZAR 20 s con verso y coro.\n"
    "La medicion parcial no certifica toda la cancion.";
// Fixed ending after the profile word; the concurrent test uses it to recognise a whole live
// report.
const std::string kLiveTail = ". Revisa verso y coro, no solo la intro.\n\n"
                              "Para diagnostico por secciones y comprobacion del archivo final, usa ARCHIVO WAV.\n"
                              "Comparar original igualado y escuchar en mono sigue siendo necesario.\n"
                              "Mediciones orientativas, no certificadas.";
// When both warnings appear, this line comes before the mono line.
const std::string kFullScaleLine = "REVISAR: la entrada alcanza escala completa; comprueba saturacion previa.\n";
const std::string kMonoLine = "REVISAR: posible cancelacion en mono.\n";

// A small proposal whose verification differs from its siblings by the target.
ProposalResult proposalFixture(float targetLufs)
{
    // Only the target differs between calls, so each slot's verification text and applied target
    // differ. The notes end up near the end of the verification text, which the concurrent test
    // relies on.
    ProposalResult r;
    r.sourceAnalysis.overall.integratedLufs = -16.0f;
    r.sourceAnalysis.overall.crestDb = 12.0f;
    r.sourceAnalysis.overall.frameCount = 48000;
    r.sourceAnalysis.overall.bandEnergy[1] = 1.0;
    r.sourceAnalysis.durationSeconds = 1.0;
    r.genreIndex = 0;
    r.sourceStats = r.sourceAnalysis.overall;
    r.outputStats.integratedLufs = targetLufs;
    r.outputStats.crestDb = 10.0f;
    r.outputStats.stereoCorrelation = 0.9;
    r.ceilingDb = -1.0f;
    r.appliedTargetLufs = targetLufs;
    r.truePeakDb = -1.2f;
    r.notes = "Nota de prueba. ";
    return r;
}

// ---------------------------------------------------------------------------
// The job report text

TEST(JobReportText, ChoosesItsTextByTheTableOfCases)
{
    const ProposalResult proposal = proposalFixture(-14.0f);
    const std::string diagnosis = "DIAGNOSTICO DE LA MEZCLA\nlinea\n";
    // Built once, so the fresh cases check only the header line put in front of it.
    const std::string verification = buildVerificationReport(proposal);
    struct Case {
        const char* name;
        const ProposalResult* current;
        bool dirty;
        float style;
        std::int32_t recommended;
        std::string diagnosis;
        std::string expected;
    };
    // The style is truncated to an index and the recommendation is used as an index, with 0 for
    // CONSERVAR, 1 for EQUILIBRAR and 2 for IMPACTAR. For example, style 1.9 becomes 1, giving
    // EQUILIBRAR, and recommended 2 gives IMPACTAR. An empty diagnosis gives the invitation before
    // the stale check is made.
    const Case cases[] = {
        {"nothing yet", nullptr, true, 1.0f, 1, "", kInvitation},
        {"a diagnosis without a master", nullptr, true, 1.0f, 1, diagnosis, diagnosis + kStaleNote},
        {"a stale master with its diagnosis", &proposal, true, 1.0f, 1, diagnosis, diagnosis + kStaleNote},
        {"a stale master after a new mix emptied the diagnosis", &proposal, true, 1.0f, 1, "", kInvitation},
        {"a fresh master", &proposal, false, 1.0f, 1, diagnosis,
         "PROPUESTA: EQUILIBRAR | RECOMENDADA: EQUILIBRAR\n" + verification},
        {"style 2 with proposal 0 recommended", &proposal, false, 2.0f, 0, diagnosis,
         "PROPUESTA: IMPACTAR | RECOMENDADA: CONSERVAR\n" + verification},
        {"a style of 1.9 is truncated", &proposal, false, 1.9f, 2, "",
         "PROPUESTA: EQUILIBRAR | RECOMENDADA: IMPACTAR\n" + verification},
    };
    for (const Case& c : cases)
        EXPECT_EQ(buildJobReportText(c.current, c.dirty, c.style, c.recommended, c.diagnosis), c.expected)
            << "case: " << c.name;
}

// ---------------------------------------------------------------------------
// The live report text

LiveSnapshot measuredSnapshot()
{
    // Values are chosen to show the rounding. Seconds, loudness, peaks and crest get one decimal
    // (12.34 → 12.3, -3.07 → -3.1, 12.56 → 12.6). Correlations get two (0.8149 → 0.81).
    LiveSnapshot s;
    s.seconds = 12.34f;
    s.inputLufs = -16.26f;
    s.outputLufs = -14.04f;
    s.inputPeakDb = -3.07f;
    s.outputPeakDb = -1.02f;
    s.inputCrestDb = 12.56f;
    s.outputCrestDb = 10.04f;
    s.inputCorrelation = 0.873f;
    s.outputCorrelation = 0.8149f;
    s.inputNearFullScale = 0.0f;
    s.outputNearFullScale = 7.0f;  // not shown
    return s;
}

// Only the parts that vary between cases are parameters. Peaks and crest come from
// measuredSnapshot, and the reduction 2.46 passed by the tests prints as 2.5.
std::string measuredReport(const std::string& header, const std::string& loudness, const std::string& correlation,
                           const std::string& warnings, const std::string& state)
{
    return "CANAL MASTER / MEDICION PARCIAL DE " + header + " s\n" + "Sonoridad entrada/salida: " + loudness +
           " LUFS\n" + "Picos de muestra entrada/salida: -3.1 / -1.0 dBFS\n" + "Cresta entrada/salida: 12.6 / 10.0 dB\n" +
           "Correlacion entrada/salida: " + correlation + "\n" + warnings + "Reduccion de limitador actual: 2.5 dB\n" +
           "Perfil: " + state + kLiveTail;
}

TEST(LiveReportText, WritesEveryCaseOfTheTableExactly)
{
    struct Case {
        const char* name;
        std::function<void(LiveSnapshot&)> change;  // applied to the measured snapshot
        bool profileValid;
        std::string expected;
    };
    const std::string base = measuredReport("12.3", "-16.3 / -14.0", "0.87 / 0.81", "", "sin analizar");
    // Boundaries are pinned on both sides: exactly 3.0 s and exactly -60.0 LUFS still measure,
    // while 2.99 s and -60.1 LUFS give no data, even with a valid profile. A full-scale count of 0
    // gives no warning and 1 does. A correlation of 0 gives no mono warning and -0.01 does.
    const std::vector<Case> cases = {
        {"a measured channel", [](LiveSnapshot&) {}, false, base},
        {"a learned profile", [](LiveSnapshot&) {}, true,
         measuredReport("12.3", "-16.3 / -14.0", "0.87 / 0.81", "", "analizado")},
        {"exactly 3 s", [](LiveSnapshot& s) { s.seconds = 3.0f; }, false,
         measuredReport("3.0", "-16.3 / -14.0", "0.87 / 0.81", "", "sin analizar")},
        {"exactly -60 LUFS", [](LiveSnapshot& s) { s.inputLufs = -60.0f; }, false,
         measuredReport("12.3", "-60.0 / -14.0", "0.87 / 0.81", "", "sin analizar")},
        {"2.99 s", [](LiveSnapshot& s) { s.seconds = 2.99f; }, false, kNoData},
        {"-60.1 LUFS", [](LiveSnapshot& s) { s.inputLufs = -60.1f; }, true, kNoData},
        {"a snapshot as constructed", [](LiveSnapshot& s) { s = LiveSnapshot{}; }, false, kNoData},
        {"input at full scale", [](LiveSnapshot& s) { s.inputNearFullScale = 1.0f; }, false,
         measuredReport("12.3", "-16.3 / -14.0", "0.87 / 0.81", kFullScaleLine, "sin analizar")},
        {"an output correlation of exactly 0", [](LiveSnapshot& s) { s.outputCorrelation = 0.0f; }, false,
         measuredReport("12.3", "-16.3 / -14.0", "0.87 / 0.00", "", "sin analizar")},
        {"an output correlation of -0.01", [](LiveSnapshot& s) { s.outputCorrelation = -0.01f; }, false,
         measuredReport("12.3", "-16.3 / -14.0", "0.87 / -0.01", kMonoLine, "sin analizar")},
        {"both warnings, in order",
         [](LiveSnapshot& s) {
             s.inputNearFullScale = 30.0f;
             s.outputCorrelation = -0.5f;
         },
         false, measuredReport("12.3", "-16.3 / -14.0", "0.87 / -0.50", kFullScaleLine + kMonoLine, "sin analizar")},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh snapshot, so no change carries into the next case.
        LiveSnapshot s = measuredSnapshot();
        c.change(s);
        EXPECT_EQ(buildLiveReportText(s, 2.46f, c.profileValid), c.expected) << "case: " << c.name;
    }
}

TEST(LiveReportText, WritesDecimalPointsUnderADecimalCommaLocale)
{
    // Built before the comma scope opens, so it is the classic-locale text the later call must
    // match exactly.
    const std::string inClassicLocale = buildLiveReportText(measuredSnapshot(), 2.46f, false);
    test::CommaLocaleScope comma;
    ASSERT_TRUE(test::CommaLocaleScope::active());
    EXPECT_EQ(buildLiveReportText(measuredSnapshot(), 2.46f, false), inClassicLocale);
    EXPECT_EQ(inClassicLocale, measuredReport("12.3", "-16.3 / -14.0", "0.87 / 0.81", "", "sin analizar"));
}

TEST(LiveReportText, ReadsTheSnapshotWithAtMostThreeTries)
{
    // The reader reports busy on its first `failures` calls. For example, with 2 failures the
    // third call succeeds (calls 3, seconds 3). With 3 failures all three tries are busy, the read
    // fails and there is no fourth call.
    for (int failures = 0; failures <= 4; ++failures) {
        int calls = 0;
        LiveSnapshot out;
        const bool read = readLiveSnapshotWithRetries(
            [&](LiveSnapshot& s) {
                ++calls;
                // Stamps the call count, so out shows which try's copy was kept.
                s.seconds = static_cast<float>(calls);
                return calls > failures;
            },
            out);
        EXPECT_EQ(read, failures < 3) << failures << " busy tries";
        EXPECT_EQ(calls, std::min(failures + 1, 3)) << failures << " busy tries";
        if (read) {
            EXPECT_EQ(out.seconds, static_cast<float>(failures + 1)) << "the copy of the successful try";
        }
    }
}

// ---------------------------------------------------------------------------
// Through the processor

// Analysis and generation bodies that return fixed texts and proposals.
class FixedJobs final : public JobBodies {
public:
    // Analysis returns a fixed diagnosis. Generation returns three proposals with targets -16, -14
    // and -12, each lowered by 0.1 per earlier generation, so every generation's verification text
    // differs. It also returns recommendation 0 and a diagnosis built from slot 0. Any other kind
    // returns an empty result.
    JobResult run(const TakenRequest& request, JobContext&) override
    {
        JobResult result;
        if (request.kind == JobKind::Analysis) {
            result.diagnosticText = "DIAGNOSTICO DE LA MEZCLA\nanalisis\n";
        } else if (request.kind == JobKind::Generation) {
            // Atomic, because the worker thread increments it while the stress test reads it at
            // the end.
            const int n = generations.fetch_add(1);
            for (int i = 0; i < 3; ++i)
                result.proposals.slot[i] = std::make_unique<ProposalResult>(proposalFixture(-16.0f + 2.0f * i - 0.1f * n));
            result.recommendedProposal = 0;
            result.diagnosticText = buildDiagnosticReport(result.proposals.slot[0]->sourceAnalysis, 0);
        }
        return result;
    }
    std::atomic<int> generations{0};
};

class ReportThroughProcessor : public ::testing::Test {
protected:
    testing::FakeHost host;
    FixedJobs* jobs = nullptr;
    std::unique_ptr<ProcessorCore> core;

    void SetUp() override
    {
        auto bodies = std::make_unique<FixedJobs>();
        // The raw pointer is taken before ownership moves into the core, so it stays valid exactly
        // as long as core does.
        jobs = bodies.get();
        core = std::make_unique<ProcessorCore>(host, std::move(bodies));
        core->prepareProcessing();
    }

    // Waits for the status code the worker sets at the end of a job.
    void waitForStatus(std::int32_t status)
    {
        // A bounded wait; the assertion below fails the test if the worker never reaches the
        // status.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (core->status() != status && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(core->status(), status);
    }

    // A 1 kHz sine at the amplitude, both channels, in 512-frame blocks.
    void runSine(std::uint64_t frames, float amplitude)
    {
        std::vector<float> left(512), right(512), outLeft(512), outRight(512);
        // t runs across blocks, so the sine keeps its phase. For example, 168000 frames are 328
        // full blocks and a last block of 64 frames.
        std::uint64_t t = 0;
        while (frames > 0) {
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, 512));
            for (std::uint32_t i = 0; i < n; ++i, ++t)
                left[i] = right[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * t / 48000.0));
            const float* inputs[2] = {left.data(), right.data()};
            float* outputs[2] = {outLeft.data(), outRight.data()};
            core->processAudio(inputs, outputs, n);
            frames -= n;
        }
    }
};

TEST_F(ReportThroughProcessor, InvitesAndShowsNoMeasurementWhenNew)
{
    // A new core has neither a diagnosis nor a snapshot, and the report state equals the job
    // report.
    EXPECT_EQ(core->buildReport(true), kInvitation);
    EXPECT_EQ(core->buildReport(false), kNoData);
    EXPECT_EQ(core->readState("report"), kInvitation);
}

TEST_F(ReportThroughProcessor, FollowsAnalysisGenerationStaleControlsAndANewMix)
{
    core->writeState("source", "/mezcla.wav");
    core->writeState("analysis", "");
    // After the analysis there is a diagnosis but no proposal, so the stale note follows it.
    waitForStatus(static_cast<std::int32_t>(JobStatus::Ready));
    EXPECT_EQ(core->buildReport(true), "DIAGNOSTICO DE LA MEZCLA\nanalisis\n" + kStaleNote) << "after the analysis";

    // Style 2 names IMPACTAR and FixedJobs recommends 0, which is CONSERVAR.
    core->writeParameter(kStyle, 2.0f);
    core->writeState("generate", "");
    waitForStatus(static_cast<std::int32_t>(JobStatus::ProposalsReady));
    const ProposalResult* current = core->currentProposal();
    ASSERT_NE(current, nullptr);
    const std::string fresh = "PROPUESTA: IMPACTAR | RECOMENDADA: CONSERVAR\n" + buildVerificationReport(*current);
    EXPECT_EQ(core->buildReport(true), fresh) << "after the generation";
    EXPECT_EQ(core->readState("report"), fresh) << "the report state";

    core->writeParameter(kAmount, 20.0f);  // a sound-shaping control: the master is stale
    // All slots share one source analysis, so the current proposal gives the same diagnosis that
    // FixedJobs built from slot 0.
    const std::string diagnosis = buildDiagnosticReport(current->sourceAnalysis, 0);
    EXPECT_EQ(core->buildReport(true), diagnosis + kStaleNote) << "after a control moved";

    core->writeState("source", "/otra.wav");  // empties the diagnosis; the proposals remain
    ASSERT_NE(core->currentProposal(), nullptr);
    // The empty diagnosis takes precedence over the proposals that remain.
    EXPECT_EQ(core->buildReport(true), kInvitation) << "after a new mix";
}

TEST_F(ReportThroughProcessor, ShowsTheLastSnapshotOfAMeasuredChannel)
{
    runSine(48000 * 7 / 2, 0.25f);  // 3.5 s: more than 3 s at the last snapshot
    LiveSnapshot snapshot;
    ASSERT_TRUE(core->readLiveSnapshot(snapshot));
    ASSERT_GE(snapshot.seconds, 3.0f);
    // Built from the core's own last snapshot and reduction parameter, because the measured
    // seconds depend on when the snapshot was published.
    const std::string expected = buildLiveReportText(snapshot, core->readParameter(kReduction), false);
    EXPECT_EQ(core->buildReport(false), expected);
    std::string header = "CANAL MASTER / MEDICION PARCIAL DE ";
    appendFixed(header, snapshot.seconds, 1);
    EXPECT_EQ(expected.rfind(header + " s\nSonoridad entrada/salida: ", 0), 0u) << expected;
    // Both channels carry the same sine, so the input correlation prints as 1.00.
    EXPECT_NE(expected.find("\nCorrelacion entrada/salida: 1.00 / "), std::string::npos) << expected;

    test::CommaLocaleScope comma;
    ASSERT_TRUE(test::CommaLocaleScope::active());
    EXPECT_EQ(core->buildReport(false), expected) << "under a decimal-comma locale";
}

TEST_F(ReportThroughProcessor, ShowsNoMeasurementForAQuietChannel)
{
    // The quiet input is under the -60 LUFS threshold, so the measured duration alone does not
    // produce a report.
    runSine(48000 * 4, 0.0005f);  // about -69 LUFS
    EXPECT_EQ(core->buildReport(false), kNoData);
}

// The editor reads both reports while the audio thread publishes snapshots and
// the worker installs new generations (retiring the proposal the report may be
// reading): every text is whole, and under the sanitizers no read races a
// write or touches a freed result.
TEST_F(ReportThroughProcessor, StaysWholeWhileSnapshotsAndGenerationsArrive)
{
    // One generation is completed first, so the job report is already a proposal text when reading
    // starts.
    core->writeState("source", "/mezcla.wav");
    core->writeState("generate", "");
    waitForStatus(static_cast<std::int32_t>(JobStatus::ProposalsReady));

    std::atomic<bool> done{false};
    std::thread audio([&] {
        while (!done.load()) runSine(2048, 0.25f);
    });
    std::thread worker([&] {
        // Up to 20 new generations, 5 ms apart. Each one installs new proposals while the loop
        // below reads the report.
        for (int i = 0; i < 20 && !done.load(); ++i) {
            core->writeState("generate", "");
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    int liveReports = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::string job = core->buildReport(true);
        // A fresh report starts with the header and ends with the fixture's notes and the
        // disclaimer. Any other text must end with the stale note.
        const bool fresh =
            job.rfind("PROPUESTA: ", 0) == 0 &&
            endsWith(job, "Nota de prueba. \nMediciones orientativas, no certificadas. No califican la calidad artistica.\n");
        EXPECT_TRUE(fresh || endsWith(job, kStaleNote)) << job;
        const std::string live = core->buildReport(false);
        EXPECT_TRUE(live == kNoData ||
                    (live.rfind("CANAL MASTER / MEDICION PARCIAL DE ", 0) == 0 && endsWith(live, kLiveTail)))
            << live;
        ++liveReports;
    }
    // Stopped only after the reading window, so both threads run during every read.
    done.store(true);
    worker.join();
    audio.join();
    EXPECT_GT(liveReports, 0);
    // More than one means at least one generation ran during the reading, beyond the initial one.
    EXPECT_GT(jobs->generations.load(), 1);
}

}  // namespace
}  // namespace velmora
