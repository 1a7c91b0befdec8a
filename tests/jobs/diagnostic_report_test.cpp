/*
 * Tests the Spanish diagnostic report and the fixed-point formatter it relies on. A table of cases
 * each applies one change to a fresh copy of a worked example analysis and expects the whole
 * report text byte for byte. The report is built by exampleReport from the title, duration,
 * loudness, crest and spread lines, any warnings, a starting line, the band energies and a closing
 * line. Further tests check that band percentages are truncated, that output is unchanged under a
 * decimal comma locale, and that appendFixed matches a classic-locale stream.
 */
#include "jobs/diagnostic_report.h"

#include "comma_locale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Each line followed by a line feed.
std::string lines(const std::vector<std::string>& items)
{
    std::string text;
    // Every line gets its own line feed, including the last, and an empty list gives an empty
    // string, so expected texts end with a newline as the report does.
    for (const std::string& line : items) text += line + "\n";
    return text;
}

// These are literal expected lines compared exactly, so any change of wording or punctuation in
// the report has to be copied here.
const std::string kTitle = "DIAGNOSTICO DE LA MEZCLA";
const std::string kNoMusic = "No hay musica suficiente. Comprueba el archivo y su nivel.";
const std::string kStart = "PUNTO DE PARTIDA: probar Equilibrar; compara con Conservar a igual volumen.";
const std::string kDense =
    "PRUDENCIA: fuente densa. Se reduce la compresion/maximizacion automatica y la subida de nivel.";
const std::string kClosing =
    "El genero orienta el perfil; no se detecta con certeza ni determina un objetivo obligatorio.";
const std::string kNearFullScale =
    "REVISAR: muestras cerca de 0 dBFS. Puede venir limitada o saturada; no se repara informacion perdida.";
const std::string kNegativeCorrelation =
    "REVISAR: correlacion negativa. Escucha en mono y corrige fase en la mezcla.";
const std::string kBalance = "REVISAR: diferencia global L/R mayor de 3 dB. Comprueba si el paneo es intencional.";
const std::string kDc = "DC: desplazamiento medido. Se propone retirarlo en el master procesado.";

// A 183.24 s pop mix at -14.26 LUFS: the worked example of the diagnosis.
SourceAnalysis exampleAnalysis()
{
    SourceAnalysis a;
    a.overall.integratedLufs = -14.26f;
    a.overall.samplePeakDb = -0.44f;
    a.overall.crestDb = 11.84f;
    a.overall.stereoCorrelation = 0.8449;
    // The four energies sum to 0.1000, giving shares of 31.9, 24.2, 33.1 and 10.8 percent;
    // truncation turns them into the 31 / 24 / 33 / 10 of kExampleEnergy.
    a.overall.bandEnergy[0] = 0.0319;
    a.overall.bandEnergy[1] = 0.0242;
    a.overall.bandEnergy[2] = 0.0331;
    a.overall.bandEnergy[3] = 0.0108;
    // A nonzero frame count is needed for a report at all; the case with zero frames expects only
    // the title and the no-music line.
    a.overall.frameCount = 8795520;
    a.overall.nearFullScaleCount = 0;
    a.durationSeconds = 183.24;
    // Both means stay under 0.002 in magnitude, so the example raises no DC warning; later cases
    // probe 0.002 exactly (silent) and -0.0021 (warns).
    a.channelMean[0] = 0.0011;
    a.channelMean[1] = -0.0015;
    a.balanceDb = 0.31;
    a.segmentSpread = 6.07f;
    a.audibleSegments = 60;
    return a;
}

const std::string kExampleDuration = "Duracion 183.2 s | Genero elegido: POP";
const std::string kExampleLoudness = "Sonoridad -14.3 LUFS | Pico de muestra -0.4 dBFS";
const std::string kExampleCrest = "Cresta 11.8 dB | Correlacion 0.84 | Balance L/R 0.3 dB";
const std::string kExampleSpread = "Variacion entre tramos de 3 s: 6.1 LU (60 tramos audibles; no es LRA certificada).";
const std::string kExampleEnergy = "Energia orientativa graves/medios bajos/medios/agudos: 31 / 24 / 33 / 10 %";

// The example's report with the given warning and starting lines.
std::string exampleReport(const std::vector<std::string>& warnings, const std::string& start = kStart,
                          const std::string& duration = kExampleDuration, const std::string& loudness = kExampleLoudness,
                          const std::string& crest = kExampleCrest)
{
    // Warnings sit between the spread line and the starting line, in the order the caller passes
    // them.
    std::vector<std::string> all = {kTitle, duration, loudness, crest, kExampleSpread};
    all.insert(all.end(), warnings.begin(), warnings.end());
    all.push_back(start);
    all.push_back(kExampleEnergy);
    all.push_back(kClosing);
    return lines(all);
}

// One row of the report table: change mutates a fresh copy of the example, genre is passed to the
// report unclamped, and name labels a failure.
struct DiagnosticCase {
    const char* name;
    std::function<void(SourceAnalysis&)> change;  // applied to the example
    int genre;
    std::string expected;
};

std::vector<DiagnosticCase> diagnosticCases()
{
    // Because the float is slightly above 11.85, the value handed to the formatter is above the
    // halfway point and must round up to 11.9, not to the even 11.8.
    const float f32Nearest1185 = 11.85f;  // the nearest float lies slightly above 11.85
    return {
        {"the worked example", [](SourceAnalysis&) {}, 3, exampleReport({})},
        {"silence", [](SourceAnalysis& a) { a = SourceAnalysis{}; }, 3, lines({kTitle, kNoMusic})},
        {"a source at -60.1 LUFS", [](SourceAnalysis& a) { a.overall.integratedLufs = -60.1f; }, 3,
         lines({kTitle, kNoMusic})},
        {"a loud source without frames", [](SourceAnalysis& a) { a.overall.frameCount = 0; }, 3,
         lines({kTitle, kNoMusic})},
        {"a source at exactly -60 LUFS goes on", [](SourceAnalysis& a) { a.overall.integratedLufs = -60.0f; }, 3,
         exampleReport({}, kStart, kExampleDuration, "Sonoridad -60.0 LUFS | Pico de muestra -0.4 dBFS")},
        {"the float nearest to 11.85 dB of crest is widened and prints 11.9",
         [=](SourceAnalysis& a) { a.overall.crestDb = f32Nearest1185; }, 3,
         exampleReport({}, kStart, kExampleDuration, kExampleLoudness,
                       "Cresta 11.9 dB | Correlacion 0.84 | Balance L/R 0.3 dB")},
        {"a correlation of -0.004 prints -0.00 and warns", [](SourceAnalysis& a) { a.overall.stereoCorrelation = -0.004; },
         3,
         exampleReport({kNegativeCorrelation}, kStart, kExampleDuration, kExampleLoudness,
                       "Cresta 11.8 dB | Correlacion -0.00 | Balance L/R 0.3 dB")},
        {"a small negative balance keeps its sign", [](SourceAnalysis& a) { a.balanceDb = -0.04; }, 3,
         exampleReport({}, kStart, kExampleDuration, kExampleLoudness,
                       "Cresta 11.8 dB | Correlacion 0.84 | Balance L/R -0.0 dB")},
        {"exact binary halves round as the stream does, to even",
         [](SourceAnalysis& a) {
             // These are exact binary ties, so ties go to even: 0.25 prints 0.2, 0.125 prints 0.12
             // and 0.75 prints 0.8, as std::fixed does.
             a.durationSeconds = 0.25;
             a.overall.stereoCorrelation = 0.125;
             a.balanceDb = 0.75;
         },
         3,
         exampleReport({}, kStart, "Duracion 0.2 s | Genero elegido: POP", kExampleLoudness,
                       "Cresta 11.8 dB | Correlacion 0.12 | Balance L/R 0.8 dB")},
        {"genre 7 is clamped to ELECTRONICA", [](SourceAnalysis&) {}, 7,
         exampleReport({}, kStart, "Duracion 183.2 s | Genero elegido: ELECTRONICA")},
        {"genre -1 is clamped to GENERAL", [](SourceAnalysis&) {}, -1,
         exampleReport({}, kStart, "Duracion 183.2 s | Genero elegido: GENERAL")},
        {"genre 2 keeps its slash", [](SourceAnalysis&) {}, 2,
         exampleReport({}, kStart, "Duracion 183.2 s | Genero elegido: TRAP / RAP")},
        {"-11.9 LUFS with 6.9 dB of crest is dense",
         [](SourceAnalysis& a) {
             // Together with the next two cases this pins the dense rule as strict on both sides:
             // louder than -12 LUFS and crest below 7 dB; -12.0 or 7.0 alone keep the normal
             // starting line.
             a.overall.integratedLufs = -11.9f;
             a.overall.crestDb = 6.9f;
         },
         3,
         exampleReport({}, kDense, kExampleDuration, "Sonoridad -11.9 LUFS | Pico de muestra -0.4 dBFS",
                       "Cresta 6.9 dB | Correlacion 0.84 | Balance L/R 0.3 dB")},
        {"-11.9 LUFS with exactly 7 dB of crest is not dense",
         [](SourceAnalysis& a) {
             a.overall.integratedLufs = -11.9f;
             a.overall.crestDb = 7.0f;
         },
         3,
         exampleReport({}, kStart, kExampleDuration, "Sonoridad -11.9 LUFS | Pico de muestra -0.4 dBFS",
                       "Cresta 7.0 dB | Correlacion 0.84 | Balance L/R 0.3 dB")},
        {"exactly -12 LUFS with 6.9 dB of crest is not dense",
         [](SourceAnalysis& a) {
             a.overall.integratedLufs = -12.0f;
             a.overall.crestDb = 6.9f;
         },
         3,
         exampleReport({}, kStart, kExampleDuration, "Sonoridad -12.0 LUFS | Pico de muestra -0.4 dBFS",
                       "Cresta 6.9 dB | Correlacion 0.84 | Balance L/R 0.3 dB")},
        {"a single sample near full scale warns", [](SourceAnalysis& a) { a.overall.nearFullScaleCount = 1; }, 3,
         exampleReport({kNearFullScale})},
        {"a correlation of exactly 0 raises nothing", [](SourceAnalysis& a) { a.overall.stereoCorrelation = 0.0; }, 3,
         exampleReport({}, kStart, kExampleDuration, kExampleLoudness,
                       "Cresta 11.8 dB | Correlacion 0.00 | Balance L/R 0.3 dB")},
        {"a balance of exactly -3 dB raises nothing", [](SourceAnalysis& a) { a.balanceDb = -3.0; }, 3,
         exampleReport({}, kStart, kExampleDuration, kExampleLoudness,
                       "Cresta 11.8 dB | Correlacion 0.84 | Balance L/R -3.0 dB")},
        {"a balance of -3.04 dB warns by its magnitude", [](SourceAnalysis& a) { a.balanceDb = -3.04; }, 3,
         exampleReport({kBalance}, kStart, kExampleDuration, kExampleLoudness,
                       "Cresta 11.8 dB | Correlacion 0.84 | Balance L/R -3.0 dB")},
        {"a mean of exactly 0.002 raises nothing", [](SourceAnalysis& a) { a.channelMean[0] = 0.002; }, 3,
         exampleReport({})},
        {"a right mean of -0.0021 warns of DC", [](SourceAnalysis& a) { a.channelMean[1] = -0.0021; }, 3,
         exampleReport({kDc})},
        {"every warning at once, in order",
         [](SourceAnalysis& a) {
             // Each value crosses one warning threshold, so the expected text fixes the order:
             // near full scale, negative correlation, L/R balance, then DC.
             a.overall.nearFullScaleCount = 12;
             a.overall.stereoCorrelation = -0.3;
             a.balanceDb = 4.0;
             a.channelMean[0] = 0.01;
         },
         3,
         exampleReport({kNearFullScale, kNegativeCorrelation, kBalance, kDc}, kStart, kExampleDuration,
                       kExampleLoudness, "Cresta 11.8 dB | Correlacion -0.30 | Balance L/R 4.0 dB")},
    };
}

TEST(DiagnosticReport, WritesEveryCaseOfTheTableExactly)
{
    // A fresh example per case keeps one case's changes from leaking into the next; the name
    // streamed on failure identifies the row.
    for (const DiagnosticCase& c : diagnosticCases()) {
        SourceAnalysis analysis = exampleAnalysis();
        c.change(analysis);
        EXPECT_EQ(buildDiagnosticReport(analysis, c.genre), c.expected) << "case: " << c.name;
    }
}

TEST(DiagnosticReport, TruncatesTheBandPercentagesTowardZero)
{
    struct Bands {
        const char* name;
        double energy[4];
        const char* expected;
    };
    // Thirds give 33.33 percent each and print 33, so the shares need not sum to 100; zero total
    // energy and a NaN band both fall back to all zeros.
    const Bands table[] = {
        {"thirds", {1.0, 1.0, 1.0, 0.0}, "33 / 33 / 33 / 0 %"},
        {"one band", {0.0, 0.0, 0.5, 0.0}, "0 / 0 / 100 / 0 %"},
        {"no energy at all", {0.0, 0.0, 0.0, 0.0}, "0 / 0 / 0 / 0 %"},
        {"a value that is not a number", {std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0, 1.0}, "0 / 0 / 0 / 0 %"},
    };
    for (const Bands& b : table) {
        SourceAnalysis analysis = exampleAnalysis();
        for (int i = 0; i < 4; ++i) analysis.overall.bandEnergy[i] = b.energy[i];
        const std::string text = buildDiagnosticReport(analysis, 3);
        // Searching with a line feed before and after matches the whole energy line, so a longer
        // number such as 330 would not pass as a prefix.
        EXPECT_NE(text.find(std::string("\nEnergia orientativa graves/medios bajos/medios/agudos: ") + b.expected + "\n"),
                  std::string::npos)
            << "case: " << b.name << "\n" << text;
    }
}

TEST(DiagnosticReport, WritesDecimalPointsUnderADecimalCommaLocale)
{
    // The classic-locale text is taken before the scope changes the process locale; the scope's
    // destructor restores the classic locale when the test ends.
    const std::string inClassicLocale = buildDiagnosticReport(exampleAnalysis(), 3);
    test::CommaLocaleScope comma;
    // Without this check a host that failed to switch would make the equalities below pass without
    // testing anything.
    ASSERT_TRUE(test::CommaLocaleScope::active());
    EXPECT_EQ(buildDiagnosticReport(exampleAnalysis(), 3), inClassicLocale);
    // Comparing with the literal example too keeps the test from passing if both runs were wrong
    // in the same way.
    EXPECT_EQ(buildDiagnosticReport(exampleAnalysis(), 3), exampleReport({}));
}

TEST(FixedNotation, WritesDigitsSignsAndSpecialValuesLikeTheStream)
{
    struct Case {
        double value;
        int decimals;
        const char* expected;
    };
    // -0.0 keeps its sign as -0.0; 0.05 prints 0.1 because its double lies slightly above 0.05;
    // 0.25 is an exact tie and goes to even, 0.2.
    const Case table[] = {
        {-14.26, 1, "-14.3"}, {0.8449, 2, "0.84"}, {-0.04, 1, "-0.0"}, {-0.0, 1, "-0.0"},  {0.05, 1, "0.1"},
        {0.25, 1, "0.2"},     {1e6, 1, "1000000.0"}, {-90.0, 1, "-90.0"},
    };
    for (const Case& c : table) {
        // The leading x shows that appendFixed appends to the string instead of replacing its
        // contents.
        std::string out = "x";
        appendFixed(out, c.value, c.decimals);
        EXPECT_EQ(out, std::string("x") + c.expected) << "value " << c.value << " with " << c.decimals << " decimals";
    }
    // And the same digits as a classic-locale stream over a sweep of values.
    for (int i = -20000; i <= 20000; i += 7) {
        // The sweep runs from -25 to 25 in steps of 0.00875, landing on exact binary ties such as
        // multiples of 0.125 and on many values near halfway points.
        const double value = i * 0.00125;
        for (int decimals = 1; decimals <= 2; ++decimals) {
            std::ostringstream stream;
            // Imbuing the classic locale keeps the reference digits independent of whatever global
            // locale is active.
            stream.imbue(std::locale::classic());
            stream << std::fixed << std::setprecision(decimals) << value;
            std::string out;
            appendFixed(out, value, decimals);
            ASSERT_EQ(out, stream.str()) << "value " << value << " with " << decimals << " decimals";
        }
    }
}

}  // namespace
}  // namespace velmora
