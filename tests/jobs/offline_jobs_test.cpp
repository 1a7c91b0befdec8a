// The analysis, reference, WAV export and report export jobs, run directly
// on files in a scratch folder: what each returns or writes, its refusals with
// their texts, and that a refused or failed export leaves the mix and the
// folder as they were.
#include "jobs/analysis_job.h"
#include "jobs/export_job.h"
#include "jobs/reference_job.h"
#include "jobs/report_export_job.h"

#include "jobs/diagnostic_report.h"
#include "jobs/jobs_test_support.h"
#include "jobs/mix_generator.h"
#include "jobs/wav_reader.h"
#include "jobs/wav_writer.h"
#include "processor/report_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The members a job may look at, as the worker hands them over.
struct Context {
    // Each atomic is owned here and passed by reference into the JobContext below, so a test
    // changes what a running job sees just by assigning to these members, as the cancel tests do
    // by setting this flag before calling a job.
    std::atomic<bool> cancel{false};
    std::atomic<bool> stop{false};
    // Jobs write their progress here; the tests read it after a job returns and check only its
    // range, which differs per job.
    std::atomic<float> progress{0.0f};
    std::atomic<std::int32_t> generating{-1};
    // Null means there is no master yet; the export tests point it at a Master's result, and with
    // dirty set the same master counts as stale.
    std::atomic<const ProposalResult*> current{nullptr};
    std::atomic<bool> dirty{true};
    // The report starts as the invitation text, which the report export treats as nothing to
    // report and refuses with kReportNothingText.
    std::string report = kJobReportInvitationText;
    // The lambda captures this and reads report when the job calls it, not when the context is
    // built, so assigning c.report in a test changes what the next export saves.
    JobContext context{cancel, stop, progress, generating, {}, &current, &dirty, [this] { return report; }};
};

using test::failureOf;

// Each test gets a fresh scratch folder and a fresh context; c is declared after scratch, so it is
// destroyed first.
class OfflineJobs : public testing::Test {
protected:
    test::ScratchDir scratch;
    Context c;

    // The default options give a 3-second, 44.1 kHz mix with the loud opening, written as 24-bit
    // at gain 1; the analysis test's "Duracion 3.0 s" comes from these 3 seconds.
    std::string writeMix(const std::string& name, const test::MixOptions& options = {3.0, 44100, true})
    {
        const std::string path = scratch.file(name);
        writeWav24(path, test::makeMusicLikeMix(options), 1.0f);
        return path;
    }
    // Every request starts from the default controls; a test changes single controls, or the
    // export paths, on the copy it gets back.
    TakenRequest request(JobKind kind, const std::string& source, const std::string& reference = "")
    {
        TakenRequest r;
        r.kind = kind;
        r.sourcePath = source;
        r.referencePath = reference;
        r.controls = defaultControls();
        return r;
    }
};

// A genre control of 3.7 must select genreNames[3], so the job truncates rather than rounds; the
// progress checks show the analysis reported some progress but stopped well below 20.
TEST_F(OfflineJobs, TheAnalysisDiagnosesTheMixForTheGenreOfTheCopiedControls)
{
    TakenRequest r = request(JobKind::Analysis, writeMix("mezcla.wav"));
    r.controls[kGenre] = 3.7f;  // truncated toward zero
    const JobResult result = runAnalysisJob(r, c.context);
    EXPECT_NE(result.diagnosticText.find(std::string("Genero elegido: ") + genreNames[3]), std::string::npos)
        << result.diagnosticText;
    EXPECT_NE(result.diagnosticText.find("Duracion 3.0 s"), std::string::npos) << result.diagnosticText;
    EXPECT_GT(c.progress.load(), 0.0f);
    EXPECT_LT(c.progress.load(), 20.0f);
}

// A missing source fails with the WAV reader's text; with cancel already set, even a readable mix
// fails with the analysis's own cancel text.
TEST_F(OfflineJobs, TheAnalysisFailsWithTheReadersTextOrItsCancelText)
{
    const std::string mix = writeMix("mezcla.wav");
    EXPECT_EQ(failureOf([&] { runAnalysisJob(request(JobKind::Analysis, scratch.file("no.wav")), c.context); }),
              "No se pudo abrir el WAV. Localiza el archivo de nuevo.");
    c.cancel = true;
    EXPECT_EQ(failureOf([&] { runAnalysisJob(request(JobKind::Analysis, mix), c.context); }), "Analisis cancelado.");
}

// Two seconds of a stereo 100 Hz sine at 0.3, with the reference passed as the third argument and
// no source; the shares must sum to 1 within 1e-5.
TEST_F(OfflineJobs, TheReferenceGivesEachBandsShareOfTheSum)
{
    // A 100 Hz tone: most of its energy in the band below 150 Hz.
    ensemble::Audio tone;
    tone.sampleRate = 48000;
    for (int i = 0; i < 48000 * 2; ++i) {
        const float v = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 100.0 * i / 48000.0));
        tone.samples.push_back(v);
        tone.samples.push_back(v);
    }
    const std::string path = scratch.file("referencia.wav");
    writeWav24(path, tone, 1.0f);
    TakenRequest r = request(JobKind::Reference, "", path);
    const JobResult result = runReferenceJob(r, c.context);
    const float* s = result.referenceShares.bandShare;
    EXPECT_NEAR(s[0] + s[1] + s[2] + s[3], 1.0f, 1e-5f);
    EXPECT_GT(s[0], 0.6f);
    EXPECT_GT(s[0], s[1] + s[2] + s[3]);
    EXPECT_LT(c.progress.load(), 25.0f);

    // bandSharesOf divides each band's energy by the sum: energies 1 and 3 with the other bands
    // zero give 1/4 = 0.25 and 3/4 = 0.75.
    LoudnessStats stats;
    stats.bandEnergy[0] = 1.0;
    stats.bandEnergy[1] = 3.0;
    const BandShares shares = bandSharesOf(stats);
    EXPECT_FLOAT_EQ(shares.bandShare[0], 0.25f);
    EXPECT_FLOAT_EQ(shares.bandShare[1], 0.75f);
    EXPECT_FLOAT_EQ(shares.bandShare[2], 0.0f);
    const BandShares none = bandSharesOf(LoudnessStats{});  // all zero: the floor keeps it finite
    for (float share : none.bandShare) EXPECT_EQ(share, 0.0f);
}

// One second of digital silence is refused as inaudible; the cancel here gives the generic
// "Trabajo cancelado." text, not the analysis's.
TEST_F(OfflineJobs, TheReferenceRefusesSilenceAndStopsAtACancel)
{
    ensemble::Audio silence;
    silence.sampleRate = 44100;
    silence.samples.assign(2 * 44100, 0.0f);
    const std::string quiet = scratch.file("silencio.wav");
    writeWav24(quiet, silence, 1.0f);
    EXPECT_EQ(failureOf([&] { runReferenceJob(request(JobKind::Reference, "", quiet), c.context); }),
              "La referencia no contiene musica audible.");
    const std::string music = writeMix("referencia.wav");
    c.cancel = true;
    EXPECT_EQ(failureOf([&] { runReferenceJob(request(JobKind::Reference, "", music), c.context); }),
              "Trabajo cancelado.");
}

// One proposal whose master is a known buffer.
struct Master {
    ProposalResult result;
    explicit Master(const ensemble::Audio& audio)
    {
        result.renderedAudio = audio;
        result.playbackGain = 0.5f;  // must not reach the file
        result.originalMatchGain = 0.25f;
    }
};

// The master is 1 second at 48 kHz without the loud opening; dirty is cleared so it counts as
// current, and the folder must hold only the two files, with no temporary left over.
TEST_F(OfflineJobs, TheExportWritesTheMasterAsRenderedWithoutThePreviewGains)
{
    const ensemble::Audio audio = test::makeMusicLikeMix({1.0, 48000, false});
    Master master(audio);
    c.current = &master.result;
    c.dirty = false;
    TakenRequest r = request(JobKind::Export, writeMix("mezcla.wav"));
    r.exportPath = scratch.file("master.wav");
    runExportJob(r, c.context);
    const ensemble::Audio back = readWavFile(r.exportPath);
    ASSERT_EQ(back.sampleRate, 48000);
    ASSERT_EQ(back.samples.size(), audio.samples.size());
    // The largest absolute difference between any written sample and its rendered value.
    float worst = 0.0f;
    for (std::size_t i = 0; i < audio.samples.size(); ++i)
        worst = std::max(worst, std::fabs(back.samples[i] - audio.samples[i]));
    EXPECT_LT(worst, 1.0f / 8388607.0f);  // 24-bit rounding, gain 1
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"master.wav", "mezcla.wav"}));
}

// The spellings of one file that a refusal must see through.
struct OtherName {
    // make builds the path from the folder and the file name, and may create a subfolder or a link
    // in the folder as a side effect.
    const char* name;
    std::function<std::string(const std::string& folder, const std::string& file)> make;
};

// Every entry names the same file by another path; the hard link gives the file a second name with
// no link to follow, so the refusal has to compare the files themselves rather than the path text.
std::vector<OtherName> otherNamesOfTheSameFile()
{
    return {
        {"the same text", [](const std::string& folder, const std::string& f) { return folder + "/" + f; }},
        {"through ./", [](const std::string& folder, const std::string& f) { return folder + "/./" + f; }},
        {"through a/../",
         [](const std::string& folder, const std::string& f) {
             fs::create_directory(folder + "/a");
             return folder + "/a/../" + f;
         }},
#ifndef _WIN32  // making a symbolic link on Windows needs a privilege; wine has none
        {"a symbolic link",
         [](const std::string& folder, const std::string& f) {
             fs::create_symlink(folder + "/" + f, folder + "/enlace-" + f);
             return folder + "/enlace-" + f;
         }},
#endif
        {"a hard link",
         [](const std::string& folder, const std::string& f) {
             fs::create_hard_link(folder + "/" + f, folder + "/duro-" + f);
             return folder + "/duro-" + f;
         }},
    };
}

// No master or a dirty one gives the stale text, a missing folder or an empty name the writer's
// cannot-create text, and every name of the mix or the reference the overwrite text; after each,
// both files keep their bytes and the folder its entries.
TEST_F(OfflineJobs, TheExportRefusesAStaleMasterAndAnyNameOfTheMixOrTheReference)
{
    const ensemble::Audio audio = test::makeMusicLikeMix({0.5, 44100, false});
    Master master(audio);
    struct Case {
        std::string name;
        std::string target;
        bool withMaster, dirty;
        std::string text;
    };
    std::vector<Case> cases;
    const std::string fresh = scratch.file("nuevo.wav");
    cases.push_back({"no master yet", fresh, false, false, kExportStaleText});
    cases.push_back({"a stale master", fresh, true, true, kExportStaleText});
    cases.push_back({"a missing folder", scratch.file("no existe/nuevo.wav"), true, false,
                     wav_writer_messages::kCannotCreate});
    cases.push_back({"an empty name", "", true, false, wav_writer_messages::kCannotCreate});
    // The mix and the reference must exist before the loop below, since the link entries link to
    // them; they differ in the loud opening, so their bytes differ.
    const std::string mix = writeMix("mezcla.wav", {0.5, 44100, true});
    const std::string reference = writeMix("referencia.wav", {0.5, 44100, false});
    for (const OtherName& other : otherNamesOfTheSameFile()) {
        cases.push_back({std::string("the mix, ") + other.name, other.make(scratch.path(), "mezcla.wav"), true, false,
                         kExportOverwriteText});
        cases.push_back({std::string("the reference, ") + other.name, other.make(scratch.path(), "referencia.wav"),
                         true, false, kExportOverwriteText});
    }
    const test::Bytes mixBytes = test::readBytes(mix);
    const test::Bytes referenceBytes = test::readBytes(reference);
    // Taken after the cases were made, so the subfolder and the links they created are already in
    // the baseline.
    const std::vector<std::string> before = scratch.entries();

    for (const Case& k : cases) {
        // Both members are set for every case, since the previous case left its own values.
        c.current = k.withMaster ? &master.result : nullptr;
        c.dirty = k.dirty;
        TakenRequest r = request(JobKind::Export, mix, reference);
        r.exportPath = k.target;
        EXPECT_EQ(failureOf([&] { runExportJob(r, c.context); }), k.text) << k.name;
        EXPECT_EQ(test::readBytes(mix), mixBytes) << k.name;
        EXPECT_EQ(test::readBytes(reference), referenceBytes) << k.name;
        EXPECT_EQ(scratch.entries(), before) << k.name << ": a file was left behind";
    }

    // With no reference set only the mix is guarded: a file of the reference's
    // name may be replaced.
    c.current = &master.result;
    c.dirty = false;
    TakenRequest r = request(JobKind::Export, mix, "");
    r.exportPath = reference;
    EXPECT_EQ(failureOf([&] { runExportJob(r, c.context); }), "(no failure)");
}

// The report has an LF, a CRLF and no final newline, and must come back byte for byte, with no
// temporary file left beside it.
TEST_F(OfflineJobs, TheReportIsSavedByteForByteUnderANewName)
{
    c.report = "PROPUESTA: EQUILIBRAR | RECOMENDADA: EQUILIBRAR\nlinea\r\nsin final";
    TakenRequest r = request(JobKind::ReportExport, writeMix("mezcla.wav"));
    r.reportExportPath = scratch.file("informe.txt");
    runReportExportJob(r, c.context);
    const test::Bytes saved = test::readBytes(r.reportExportPath);
    EXPECT_EQ(std::string(saved.begin(), saved.end()), c.report);
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"informe.txt", "mezcla.wav"}));
}

// Each case must fail with its text, leave the source and the reference as they were, and add to
// the folder exactly its newFiles.
TEST_F(OfflineJobs, TheReportExportRefusesTheSourcesNothingToSayAndAnExistingFile)
{
    const std::string mix = writeMix("mezcla.wav", {0.5, 44100, true});
    const std::string reference = writeMix("referencia.wav", {0.5, 44100, false});
    // A mix whose name is a report's temporary name: that report would
    // truncate the mix when it opens its temporary file.
    const std::string mixNamedLikeATemporary = scratch.file("cancion.txt.tmp");
    // A copy of the mix under the name cancion.txt.tmp, used as the source of the two cases that
    // target cancion.txt.
    fs::copy_file(mix, mixNamedLikeATemporary);
    test::writeBytes(scratch.file("existente.txt"), {'v', 'i', 'e', 'j', 'o'});
    // Names already taken by a report's temporary file: a report left by a
    // failed rename, and a link to a file of the user's.
    test::writeBytes(scratch.file("pendiente.txt.tmp"), {'p', 'r', 'e', 'v', 'i', 'o'});
    test::writeBytes(scratch.file("ajeno.dat"), {'a', 'j', 'e', 'n', 'o'});
#ifndef _WIN32  // making a symbolic link on Windows needs a privilege; wine has none
    fs::create_symlink(scratch.file("ajeno.dat"), scratch.file("enlace.txt.tmp"));
#endif

    struct Case {
        std::string name;
        std::string target;
        std::string source;
        std::string report;
        std::string text;
        std::vector<std::string> newFiles;  // what the case leaves in the folder
    };
    // Any text other than the invitation, so these cases pass the nothing-to-report check.
    const std::string someReport = "Diagnostico\nLos controles cambiaron o aun no hay master verificado.";
    std::vector<Case> cases;
    for (const OtherName& other : otherNamesOfTheSameFile()) {
        cases.push_back({std::string("the mix, ") + other.name, other.make(scratch.path(), "mezcla.wav"), mix,
                         someReport, kReportOverwriteText, {}});
        cases.push_back({std::string("the reference, ") + other.name, other.make(scratch.path(), "referencia.wav"),
                         mix, someReport, kReportOverwriteText, {}});
    }
    cases.push_back({"a target whose temporary file is the mix", scratch.file("cancion.txt"), mixNamedLikeATemporary,
                     someReport, kReportOverwriteText, {}});
    cases.push_back({"a target whose temporary file is the mix through ./", scratch.path() + "/./cancion.txt",
                     mixNamedLikeATemporary, someReport, kReportOverwriteText, {}});
    cases.push_back({"nothing to report", scratch.file("vacio.txt"), mix, kJobReportInvitationText,
                     kReportNothingText, {}});
    cases.push_back({"a missing folder", scratch.file("no existe/informe.txt"), mix, someReport,
                     kReportWriteFailedText, {}});
    // pendiente.txt.tmp already exists, so the report for pendiente.txt fails to write and that
    // file keeps its bytes.
    cases.push_back({"a temporary file already there", scratch.file("pendiente.txt"), mix, someReport,
                     kReportWriteFailedText, {}});
#ifndef _WIN32
    cases.push_back({"a link named as the temporary file", scratch.file("enlace.txt"), mix, someReport,
                     kReportWriteFailedText, {}});
#endif
    // The only case that leaves a file: the report is written to existente.txt.tmp, and the rename
    // onto the existing existente.txt fails instead of replacing it.
    cases.push_back({"an existing file", scratch.file("existente.txt"), mix, someReport, kReportRenameFailedText,
                     {"existente.txt.tmp"}});

    for (const Case& k : cases) {
        // Read again for every case, because the links, the subfolder and the earlier cases' files
        // are already in the folder.
        std::vector<std::string> expected = scratch.entries();
        // The source is read from k.source, since two cases use the copy named cancion.txt.tmp as
        // the mix.
        const test::Bytes mixBytes = test::readBytes(k.source);
        const test::Bytes referenceBytes = test::readBytes(reference);
        c.report = k.report;
        TakenRequest r = request(JobKind::ReportExport, k.source, reference);
        r.reportExportPath = k.target;
        EXPECT_EQ(failureOf([&] { runReportExportJob(r, c.context); }), k.text) << k.name;
        EXPECT_EQ(test::readBytes(k.source), mixBytes) << k.name;
        EXPECT_EQ(test::readBytes(reference), referenceBytes) << k.name;
        expected.insert(expected.end(), k.newFiles.begin(), k.newFiles.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(scratch.entries(), expected) << k.name;
    }
    // The existing file keeps its bytes; the temporary file holds the new report.
    EXPECT_EQ(test::readBytes(scratch.file("existente.txt")), (test::Bytes{'v', 'i', 'e', 'j', 'o'}));
    const test::Bytes pending = test::readBytes(scratch.file("existente.txt.tmp"));
    EXPECT_EQ(std::string(pending.begin(), pending.end()), someReport);
    // What had a temporary file's name is left as it was.
    EXPECT_EQ(test::readBytes(scratch.file("pendiente.txt.tmp")), (test::Bytes{'p', 'r', 'e', 'v', 'i', 'o'}));
    EXPECT_EQ(test::readBytes(scratch.file("ajeno.dat")), (test::Bytes{'a', 'j', 'e', 'n', 'o'}));
}

TEST_F(OfflineJobs, AReportExportWithoutATargetWritesNothingInTheCurrentFolder)
{
    const std::string previous = fs::current_path().string();
    // Working inside the scratch folder means a file made from an empty or relative name would
    // land where scratch.entries() can see it.
    ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
    c.report = "Diagnostico";
    TakenRequest r = request(JobKind::ReportExport, "");
    r.reportExportPath = "";
    const std::string text = failureOf([&] { runReportExportJob(r, c.context); });
    const std::vector<std::string> left = scratch.entries();
    // The old folder is restored before any EXPECT, and before ScratchDir removes the scratch
    // folder at the end of the test.
    ASSERT_EQ(::chdir(previous.c_str()), 0);
    EXPECT_EQ(text, kReportWriteFailedText);
    // Google Test builds the failure message only when the check fails, that is when left is not
    // empty, so front() is never called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace velmora
