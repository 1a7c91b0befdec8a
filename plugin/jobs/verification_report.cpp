/*
 * Builds the text for one rendered proposal. It starts with the source's diagnostic report, then
 * adds the results of the four checks that runChecks makes on the master. The verdict needs all
 * four checks to pass. Figures are shown to one decimal, and each failed check except the peak
 * check adds a warning line, before the notes and a disclaimer.
 */
#include "jobs/verification_report.h"

#include "jobs/diagnostic_report.h"

#include <cmath>

namespace velmora {

namespace {

// The four checks. Each is written as the condition that passes, so a NaN
// anywhere in a comparison fails its check.
struct Checks {
    bool level = false;
    bool dynamics = false;
    bool peak = false;
    bool stereo = false;
};

Checks runChecks(const ProposalResult& r)
{
    const float outputLufs = r.outputStats.integratedLufs;
    const float outputCrest = r.outputStats.crestDb;
    const float sourceCrest = r.sourceStats.crestDb;
    Checks c;
    // Level passes within 1 LU of the applied target either way: with a target of -14.0, an output
    // of -14.9 passes and -15.2 fails.
    c.level = std::fabs(outputLufs - r.appliedTargetLufs) <= 1.0f;
    // Dynamics fails when limiting exceeds 6 dB, clipping exceeds 4 dB, the output crest is under
    // 6 dB, or the crest loss exceeds 5 dB; source crest 12 with output 6.5 loses 5.5 and fails.
    c.dynamics = r.maxLimiterReductionDb <= 6.0f && r.maxClipReductionDb <= 4.0f && outputCrest >= 6.0f &&
                 sourceCrest - outputCrest <= 5.0f;
    // Allows 0.05 dB over the ceiling: with a ceiling of -1.0, a peak of -0.96 passes and -0.9
    // fails.
    c.peak = r.truePeakDb <= r.ceilingDb + 0.05f;
    // Any negative correlation fails; exactly 0 passes.
    c.stereo = r.outputStats.stereoCorrelation >= 0.0;
    return c;
}

}  // namespace

std::string buildVerificationReport(const ProposalResult& result)
{
    const Checks checks = runChecks(result);
    const bool allPass = checks.level && checks.dynamics && checks.peak && checks.stereo;

    std::string text = buildDiagnosticReport(result.sourceAnalysis, result.genreIndex);
    text += "\nVERIFICACION DEL MASTER\n";
    text += "Estado: ";
    text += allPass ? "OBJETIVOS MEDIDOS CUMPLIDOS; REVISAR ESCUCHA" : "REVISAR LOS AVISOS ANTES DE ENTREGAR";
    text += "\nSonoridad ";
    appendFixed(text, result.sourceStats.integratedLufs, 1);
    text += " -> ";
    appendFixed(text, result.outputStats.integratedLufs, 1);
    text += " LUFS | Objetivo aplicado ";
    appendFixed(text, result.appliedTargetLufs, 1);
    text += "\nPico reconstruido estimado ";
    appendFixed(text, result.truePeakDb, 1);
    text += " dBFS | Limitador max. ";
    appendFixed(text, result.maxLimiterReductionDb, 1);
    text += " dB\nRecorte suave max. ";
    appendFixed(text, result.maxClipReductionDb, 1);
    text += " dB | Cresta ";
    appendFixed(text, result.sourceStats.crestDb, 1);
    text += " -> ";
    appendFixed(text, result.outputStats.crestDb, 1);
    text += " dB\n";

    if (!checks.level) text += "NIVEL: no se alcanzo el objetivo; conserva margen o ajusta la mezcla.\n";
    if (!checks.dynamics) text += "DINAMICA: control intenso o cresta baja. Compara con Conservar y baja el objetivo.\n";
    if (!checks.stereo) text += "ESTEREO: revisa cancelacion mono en la fuente.\n";
    // The peak check has no line of its own: it only turns the verdict.

    text += result.notes;
    text += "\nMediciones orientativas, no certificadas. No califican la calidad artistica.\n";
    return text;
}

}  // namespace velmora
