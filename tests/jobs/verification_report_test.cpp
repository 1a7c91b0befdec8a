/*
 * Tests the text that buildVerificationReport produces. It is the mix diagnosis from
 * buildDiagnosticReport, followed by a master block made of a status line, three figure lines, any
 * warning lines, the notes line and the disclaimer. A fixed passing master is changed one field at
 * a time to pin each check's threshold. The checks are loudness within 1.0 LU of the target,
 * limiter and clip reduction, crest floor and crest drop, true peak against the ceiling, and
 * negative stereo correlation. A last test checks that the figures keep decimal points under a
 * locale that uses a decimal comma.
 */
#include "jobs/verification_report.h"

#include "jobs/diagnostic_report.h"

#include "comma_locale.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The status shown when every check passes. It still asks for a listening check.
const std::string kPassed = "OBJETIVOS MEDIDOS CUMPLIDOS; REVISAR ESCUCHA";
// The status shown when any check fails, including the true peak check, which adds no warning line
// of its own.
const std::string kReview = "REVISAR LOS AVISOS ANTES DE ENTREGAR";
const std::string kLevel = "NIVEL: no se alcanzo el objetivo; conserva margen o ajusta la mezcla.";
const std::string kDynamics = "DINAMICA: control intenso o cresta baja. Compara con Conservar y baja el objetivo.";
const std::string kStereo = "ESTEREO: revisa cancelacion mono en la fuente.";
const std::string kDisclaimer = "Mediciones orientativas, no certificadas. No califican la calidad artistica.\n";

// A small source (pop, -14.26 LUFS, crest 11 dB) and a master that meets every
// check: -14.0 LUFS for -14.0, limiter 3 dB, clip 1 dB, crest 11 -> 9 dB, true
// peak -1.1 under a -1.0 ceiling, correlation 0.8.
ProposalResult passingProposal()
{
    // Every value is placed just inside its threshold or well clear of it, so a single change in a
    // check case trips exactly one check.
    ProposalResult r;
    SourceAnalysis& a = r.sourceAnalysis;
    // -14.26 prints as -14.3 in the loudness line, which shows that figures are rounded to one
    // decimal.
    a.overall.integratedLufs = -14.26f;
    a.overall.samplePeakDb = -0.44f;
    a.overall.crestDb = 11.0f;
    a.overall.stereoCorrelation = 0.8449;
    a.overall.bandEnergy[0] = 0.25;
    a.overall.bandEnergy[1] = 0.25;
    a.overall.bandEnergy[2] = 0.25;
    a.overall.bandEnergy[3] = 0.25;
    a.overall.frameCount = 480000;
    a.durationSeconds = 10.0;
    a.balanceDb = 0.31;
    a.segmentSpread = 2.0f;
    a.audibleSegments = 3;
    // Genre index 3 shows up in the diagnosis as POP.
    r.genreIndex = 3;
    // The crest drop is taken from sourceStats and outputStats, not from the analysis. Tests can
    // therefore change the source crest without touching the diagnosis.
    r.sourceStats = a.overall;
    r.outputStats.integratedLufs = -14.0f;
    r.outputStats.crestDb = 9.0f;
    r.outputStats.stereoCorrelation = 0.8;
    r.ceilingDb = -1.0f;
    r.appliedTargetLufs = -14.0f;
    r.maxClipReductionDb = 1.0f;
    r.truePeakDb = -1.1f;
    r.maxLimiterReductionDb = 3.0f;
    return r;
}

TEST(VerificationReport, WritesTheDiagnosisThenTheWholeBlockOfAPassingMaster)
{
    const ProposalResult r = passingProposal();
    // The empty line just before the disclaimer is the notes line when there are no notes and no
    // warnings.
    const std::string expected = buildDiagnosticReport(r.sourceAnalysis, 3) +
                                 "\nVERIFICACION DEL MASTER\n"
                                 "Estado: OBJETIVOS MEDIDOS CUMPLIDOS; REVISAR ESCUCHA\n"
                                 "Sonoridad -14.3 -> -14.0 LUFS | Objetivo aplicado -14.0\n"
                                 "Pico reconstruido estimado -1.1 dBFS | Limitador max. 3.0 dB\n"
                                 "Recorte suave max. 1.0 dB | Cresta 11.0 -> 9.0 dB\n"
                                 "\n" +
                                 kDisclaimer;
    EXPECT_EQ(buildVerificationReport(r), expected);
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the diagnosis header.
    EXPECT_EQ(expected.rfind("DIAGNOSTICO DE LA MEZCLA\nDuracion 10.0 s | Genero elegido: POP\n", 0), 0u);
}

TEST(VerificationReport, PutsTheNotesOnTheLineBeforeTheDisclaimer)
{
    ProposalResult r = passingProposal();
    // The notes are copied verbatim, trailing space included, onto their own line just before the
    // disclaimer.
    r.notes = "Perfil tonal aplicado. Techo respetado. ";
    const std::string text = buildVerificationReport(r);
    const std::string tail = "Recorte suave max. 1.0 dB | Cresta 11.0 -> 9.0 dB\n"
                             "Perfil tonal aplicado. Techo respetado. \n" +
                             kDisclaimer;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(VerificationReport, FollowsASilentSourceDiagnosisWithTheWholeBlock)
{
    ProposalResult r = passingProposal();
    // A default analysis gives the short "not enough music" diagnosis and a source loudness of
    // -90.0. The master block still follows in full.
    r.sourceAnalysis = SourceAnalysis{};
    r.sourceStats = r.sourceAnalysis.overall;
    r.sourceStats.crestDb = 11.0f;  // keeps the crest drop within the check
    const std::string text = buildVerificationReport(r);
    EXPECT_EQ(text,
              "DIAGNOSTICO DE LA MEZCLA\n"
              "No hay musica suficiente. Comprueba el archivo y su nivel.\n"
              "\nVERIFICACION DEL MASTER\n"
              "Estado: OBJETIVOS MEDIDOS CUMPLIDOS; REVISAR ESCUCHA\n"
              "Sonoridad -90.0 -> -14.0 LUFS | Objetivo aplicado -14.0\n"
              "Pico reconstruido estimado -1.1 dBFS | Limitador max. 3.0 dB\n"
              "Recorte suave max. 1.0 dB | Cresta 11.0 -> 9.0 dB\n"
              "\n" +
                  kDisclaimer);
}

struct CheckCase {
    const char* name;
    // Each case starts from passingProposal and changes only what this function touches.
    std::function<void(ProposalResult&)> change;  // applied to the passing master
    std::string verdict;
    std::vector<std::string> warnings;
};

std::vector<CheckCase> checkCases()
{
    // Captured by copy in the lambdas that need a NaN. A NaN must fail every check it reaches,
    // never pass it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {
        {"a master on target", [](ProposalResult&) {}, kPassed, {}},
        {"1.0 LU above the target passes", [](ProposalResult& r) { r.outputStats.integratedLufs = -13.0f; }, kPassed, {}},
        {"1.0 LU below the target passes", [](ProposalResult& r) { r.outputStats.integratedLufs = -15.0f; }, kPassed, {}},
        {"1.1 LU above the target fails", [](ProposalResult& r) { r.outputStats.integratedLufs = -12.9f; }, kReview,
         {kLevel}},
        {"1.1 LU below the target fails", [](ProposalResult& r) { r.outputStats.integratedLufs = -15.1f; }, kReview,
         {kLevel}},
        {"a limiter of 6.0 dB passes", [](ProposalResult& r) { r.maxLimiterReductionDb = 6.0f; }, kPassed, {}},
        {"a limiter of 6.1 dB fails", [](ProposalResult& r) { r.maxLimiterReductionDb = 6.1f; }, kReview, {kDynamics}},
        {"a clip of 4.0 dB passes", [](ProposalResult& r) { r.maxClipReductionDb = 4.0f; }, kPassed, {}},
        {"a clip of 4.1 dB fails", [](ProposalResult& r) { r.maxClipReductionDb = 4.1f; }, kReview, {kDynamics}},
        {"an output crest of 6.0 dB (a drop of 5.0) passes", [](ProposalResult& r) { r.outputStats.crestDb = 6.0f; },
         kPassed, {}},
        {"an output crest of 5.9 dB fails",
         [](ProposalResult& r) {
             // With a source crest of 8 dB the drop is only 2.1 dB, so this case fails on the 6.0
             // dB output crest floor alone.
             r.sourceStats.crestDb = 8.0f;
             r.outputStats.crestDb = 5.9f;
         },
         kReview, {kDynamics}},
        {"a crest drop of 5.1 dB fails", [](ProposalResult& r) { r.sourceStats.crestDb = 14.1f; }, kReview,
         {kDynamics}},
        {"every dynamics failure gives the line once",
         [](ProposalResult& r) {
             // The limiter, the clip and the crest floor all fail at once, yet the dynamics
             // warning appears only once.
             r.maxLimiterReductionDb = 9.0f;
             r.maxClipReductionDb = 7.0f;
             r.outputStats.crestDb = 4.0f;
         },
         kReview, {kDynamics}},
        {"a true peak 0.05 dB over the ceiling passes", [](ProposalResult& r) { r.truePeakDb = -0.95f; }, kPassed, {}},
        {"a true peak further over turns only the verdict", [](ProposalResult& r) { r.truePeakDb = -0.94f; }, kReview,
         {}},
        {"a correlation of exactly 0 passes", [](ProposalResult& r) { r.outputStats.stereoCorrelation = 0.0; }, kPassed,
         {}},
        {"a negative correlation fails", [](ProposalResult& r) { r.outputStats.stereoCorrelation = -0.01; }, kReview,
         {kStereo}},
        {"every warning at once, in order",
         [](ProposalResult& r) {
             // Level 4 LU above target, limiter 8 dB, correlation -0.5 and a true peak 1.5 dB over
             // the ceiling. Only three warning lines appear, because the true peak changes just
             // the verdict.
             r.outputStats.integratedLufs = -10.0f;
             r.maxLimiterReductionDb = 8.0f;
             r.outputStats.stereoCorrelation = -0.5;
             r.truePeakDb = 0.5f;
         },
         kReview, {kLevel, kDynamics, kStereo}},
        {"a loudness that is not a number fails the level", [=](ProposalResult& r) { r.outputStats.integratedLufs = nan; },
         kReview, {kLevel}},
        {"a crest that is not a number fails the dynamics", [=](ProposalResult& r) { r.outputStats.crestDb = nan; },
         kReview, {kDynamics}},
        {"a true peak that is not a number fails the verdict", [=](ProposalResult& r) { r.truePeakDb = nan; }, kReview,
         {}},
        {"a correlation that is not a number fails the stereo",
         [](ProposalResult& r) { r.outputStats.stereoCorrelation = std::numeric_limits<double>::quiet_NaN(); },
         kReview, {kStereo}},
    };
}

TEST(VerificationReport, GivesTheVerdictAndTheWarningsOfEveryCheckCase)
{
    for (const CheckCase& c : checkCases()) {
        ProposalResult r = passingProposal();
        c.change(r);
        const std::string text = buildVerificationReport(r);

        // Whatever the case, the text must start with the unchanged diagnosis followed by the
        // master heading.
        EXPECT_EQ(text.rfind(buildDiagnosticReport(r.sourceAnalysis, r.genreIndex) + "\nVERIFICACION DEL MASTER\n", 0),
                  0u)
            << "case: " << c.name << "\n" << text;
        EXPECT_NE(text.find("\nEstado: " + c.verdict + "\n"), std::string::npos) << "case: " << c.name << "\n" << text;

        // Everything after the last figure line: the warnings, the empty notes
        // line and the disclaimer.
        const std::size_t figures = text.find("\nRecorte suave max. ");
        ASSERT_NE(figures, std::string::npos) << "case: " << c.name;
        // Skips to the character after the end of the figure line, so the substring begins at the
        // first warning line.
        const std::size_t afterFigures = text.find('\n', figures + 1) + 1;
        std::string expectedTail;
        // Warnings are expected one per line in the order listed, then the empty notes line and
        // the disclaimer.
        for (const std::string& w : c.warnings) expectedTail += w + "\n";
        expectedTail += "\n" + kDisclaimer;
        EXPECT_EQ(text.substr(afterFigures), expectedTail) << "case: " << c.name;
    }
}

TEST(VerificationReport, WritesTheFiguresWithDecimalPointsUnderADecimalCommaLocale)
{
    ProposalResult r = passingProposal();
    r.notes = "Nota. ";
    const std::string inClassicLocale = buildVerificationReport(r);
    // The comma locale stays active only while this scope object lives. The assertion guards
    // against a system where that locale is not available.
    test::CommaLocaleScope comma;
    ASSERT_TRUE(test::CommaLocaleScope::active());
    // The report must be byte-identical under the comma locale, so its number formatting must not
    // depend on the global locale.
    EXPECT_EQ(buildVerificationReport(r), inClassicLocale);
    EXPECT_NE(inClassicLocale.find("Sonoridad -14.3 -> -14.0 LUFS | Objetivo aplicado -14.0\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora
