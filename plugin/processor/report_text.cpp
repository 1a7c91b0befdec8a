/*
 * Builds the processor's two report texts from values the caller has already read. The job report
 * gives the previewed and recommended proposal names plus the verification report when a master
 * exists and is not stale. Otherwise it gives the last diagnosis with a prompt to regenerate, or
 * the invitation text when neither exists. The live report lists paired input/output measurements
 * in fixed decimals, then warnings, limiter reduction and profile status.
 */
#include "processor/report_text.h"

#include "jobs/diagnostic_report.h"
#include "jobs/verification_report.h"
#include "processor/parameter_tables.h"
#include "processor/processor_core.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

// A proposal index from a stored value: truncated toward zero and limited to
// the three proposals (a value that is not a number counts as 0).
int proposalIndex(float value) noexcept
{
    // Negative values fail the test and get 0, and so do values that are not numbers, because
    // comparisons with them are false.
    if (!(value >= 0.0f)) return 0;
    // The float is capped at 2 before the cast, so a huge value such as 1e30 never reaches the int
    // conversion. For example, 1.7 gives 1 and 5 gives 2.
    return std::min(static_cast<int>(std::min(value, 2.0f)), 2);
}

}  // namespace

std::string buildJobReportText(const ProposalResult* current, bool dirty, float style, std::int32_t recommended,
                               const std::string& diagnosticText)
{
    // A stale master falls through to the diagnosis, so verification figures for outdated controls
    // are never shown.
    if (current != nullptr && !dirty) {
        std::string text = "PROPUESTA: ";
        text += proposalNames[proposalIndex(style)];
        text += " | RECOMENDADA: ";
        // Passing the index through the float helper bounds it as well: -1 gives 0 and 7 gives 2.
        text += proposalNames[proposalIndex(static_cast<float>(recommended))];
        text += "\n";
        text += buildVerificationReport(*current);
        return text;
    }
    if (!diagnosticText.empty())
        return diagnosticText + "\nLos controles cambiaron o aun no hay master verificado. Genera las propuestas.";
    return kJobReportInvitationText;
}

const char* const kJobReportInvitationText = "Carga un WAV y pulsa ANALIZAR. El original se conserva.";

const char* const kLiveReportNoDataText =
    "CANAL MASTER\nReproduce musica para medir. Pulsa ANALIZAR 20 s con verso y coro.\n"
    "La medicion parcial no certifica toda la cancion.";

bool liveSnapshotHasMeasurement(const LiveSnapshot& snapshot) noexcept
{
    // Both bounds are inclusive: 3 s at -60 LUFS passes, while 2.9 s fails.
    return !(snapshot.seconds < 3.0f || snapshot.inputLufs < -60.0f);
}

std::string buildLiveReportText(const LiveSnapshot& s, float reductionDb, bool profileValid)
{
    if (!liveSnapshotHasMeasurement(s)) return kLiveReportNoDataText;

    std::string text = "CANAL MASTER / MEDICION PARCIAL DE ";
    appendFixed(text, s.seconds, 1);
    text += " s\nSonoridad entrada/salida: ";
    appendFixed(text, s.inputLufs, 1);
    text += " / ";
    appendFixed(text, s.outputLufs, 1);
    text += " LUFS\nPicos de muestra entrada/salida: ";
    appendFixed(text, s.inputPeakDb, 1);
    text += " / ";
    appendFixed(text, s.outputPeakDb, 1);
    text += " dBFS\nCresta entrada/salida: ";
    appendFixed(text, s.inputCrestDb, 1);
    text += " / ";
    appendFixed(text, s.outputCrestDb, 1);
    text += " dB\nCorrelacion entrada/salida: ";
    appendFixed(text, s.inputCorrelation, 2);
    text += " / ";
    appendFixed(text, s.outputCorrelation, 2);
    text += "\n";
    // Any positive near-full-scale value adds the warning.
    if (s.inputNearFullScale > 0.0f)
        text += "REVISAR: la entrada alcanza escala completa; comprueba saturacion previa.\n";
    if (s.outputCorrelation < 0.0f) text += "REVISAR: posible cancelacion en mono.\n";
    text += "Reduccion de limitador actual: ";
    appendFixed(text, reductionDb, 1);
    text += " dB\nPerfil: ";
    text += profileValid ? "analizado" : "sin analizar";
    text += ". Revisa verso y coro, no solo la intro.\n\n"
            "Para diagnostico por secciones y comprobacion del archivo final, usa ARCHIVO WAV.\n"
            "Comparar original igualado y escuchar en mono sigue siendo necesario.\n"
            "Mediciones orientativas, no certificadas.";
    return text;
}

}  // namespace velmora
