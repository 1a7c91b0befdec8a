#include "jobs/diagnostic_report.h"

#include "processor/parameter_tables.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace velmora {

void appendFixed(std::string& out, double value, int decimals)
{
    // to_chars formats as printf does in the C locale, so a host that switched
    // the process to a decimal-comma locale still gets "-14.3", never "-14,3".
    char buffer[400];  // the longest fixed double (about 310 digits) fits
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

namespace {

// Percentage of one band in the sum of the four, truncated toward zero.
long long bandPercent(const double (&energy)[4], int band)
{
    const double sum = energy[0] + energy[1] + energy[2] + energy[3];
    const double percent = energy[band] * 100.0 / std::max(sum, 1e-20);
    // Converting a value that is not finite to an integer is undefined; a
    // meter never gives one, but a foreign record must not crash the report.
    if (!std::isfinite(percent)) return 0;
    return static_cast<long long>(percent);
}

}  // namespace

std::string buildDiagnosticReport(const SourceAnalysis& analysis, int genre)
{
    const LoudnessStats& overall = analysis.overall;
    std::string text = "DIAGNOSTICO DE LA MEZCLA\n";
    if (overall.integratedLufs < -60.0f || overall.frameCount == 0) {
        text += "No hay musica suficiente. Comprueba el archivo y su nivel.\n";
        return text;
    }

    text += "Duracion ";
    appendFixed(text, analysis.durationSeconds, 1);
    text += " s | Genero elegido: ";
    text += genreNames[std::min(std::max(genre, 0), 5)];
    text += "\nSonoridad ";
    appendFixed(text, overall.integratedLufs, 1);
    text += " LUFS | Pico de muestra ";
    appendFixed(text, overall.samplePeakDb, 1);
    text += " dBFS\nCresta ";
    appendFixed(text, overall.crestDb, 1);
    text += " dB | Correlacion ";
    appendFixed(text, overall.stereoCorrelation, 2);
    text += " | Balance L/R ";
    appendFixed(text, analysis.balanceDb, 1);
    text += " dB\nVariacion entre tramos de 3 s: ";
    appendFixed(text, analysis.segmentSpread, 1);
    text += " LU (";
    text += std::to_string(analysis.audibleSegments);
    text += " tramos audibles; no es LRA certificada).\n";

    if (overall.nearFullScaleCount != 0)
        text += "REVISAR: muestras cerca de 0 dBFS. Puede venir limitada o saturada; no se repara informacion "
                "perdida.\n";
    if (overall.stereoCorrelation < 0.0)
        text += "REVISAR: correlacion negativa. Escucha en mono y corrige fase en la mezcla.\n";
    if (std::fabs(analysis.balanceDb) > 3.0)
        text += "REVISAR: diferencia global L/R mayor de 3 dB. Comprueba si el paneo es intencional.\n";
    if (std::fabs(analysis.channelMean[0]) > 0.002 || std::fabs(analysis.channelMean[1]) > 0.002)
        text += "DC: desplazamiento medido. Se propone retirarlo en el master procesado.\n";

    if (overall.integratedLufs > -12.0f && overall.crestDb < 7.0f)
        text += "PRUDENCIA: fuente densa. Se reduce la compresion/maximizacion automatica y la subida de nivel.\n";
    else
        text += "PUNTO DE PARTIDA: probar Equilibrar; compara con Conservar a igual volumen.\n";

    text += "Energia orientativa graves/medios bajos/medios/agudos: ";
    for (int band = 0; band < 4; ++band) {
        if (band > 0) text += " / ";
        text += std::to_string(bandPercent(overall.bandEnergy, band));
    }
    text += " %\n";
    text += "El genero orienta el perfil; no se detecta con certeza ni determina un objetivo obligatorio.\n";
    return text;
}

}  // namespace velmora
