// The drawing of the editor window and its repeated elements. Everything is
// drawn from the editor's members alone, in the 960 x 700 logical space.

#include "editor/editor_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace velmora::editor {

namespace {

// Font name passed to painter.fontFace once per frame in paintEditor.
constexpr const char* kFontFace = "__dpf_dejavusans_ttf__";

constexpr Colour kBackground{10, 10, 16};
constexpr Colour kPanel{18, 18, 27};
constexpr Colour kRule{42, 54, 66};  // rules and the position track
constexpr Colour kOverlayPanel{24, 23, 35};

// Knob travel: 270 degrees clockwise from the lower left.
constexpr float kKnobStart = 2.3561945f;  // 3 pi / 4
constexpr float kKnobSweep = 4.712389f;   // 3 pi / 2
// End angle of the full track arc: start plus sweep.
constexpr float kKnobEnd = 7.0685835f;    // 9 pi / 4

int truncated(double v) noexcept
{
    // Same range-checked truncation as in the core: 2.7 gives 2, and NaN gives 0.
    return (v > -2147483648.0 && v < 2147483648.0) ? static_cast<int>(v) : 0;
}

// Texts of `limit` bytes or more show at most their first `keep` bytes and
// "...". The cut falls on the last character boundary at or before `keep`:
// the drawing drops everything after a split UTF-8 sequence, the "..."
// included, and a shortened name would look complete.
std::string cut(std::string text, std::size_t limit, std::size_t keep)
{
    if (text.size() >= limit) {
        // Every caller passes limit above keep, so text[keep] exists. A 45-byte name with limit 43
        // and keep 39 keeps its first 39 bytes plus "...", 42 in all. If byte 39 continues a
        // two-byte character that starts at 38, end steps back to 38 and the whole character goes.
        std::size_t end = keep;  // the first byte dropped
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
        text += "...";
    }
    return text;
}

// The logo's two shapes in their own units (the header draws them at a
// quarter size): a letter V, and a violet drop over its foot.
constexpr float kLogoLetter[14][2] = {
    {0, 0}, {34, 0}, {34, 12}, {25, 12}, {62, 126}, {99, 12}, {90, 12},
    {90, 0}, {124, 0}, {124, 12}, {113, 12}, {70, 169}, {54, 169}, {11, 12},
};
constexpr float kLogoDrop[14][2] = {
    {-15, 150}, {0, 126}, {14, 114}, {28, 118}, {38, 130}, {43, 148}, {40, 168},
    {32, 186}, {20, 202}, {8, 217}, {4, 200}, {-6, 184}, {-13, 168}, {-15, 158},
};

}  // namespace

std::vector<std::string> wrapReportText(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each pass takes one line up to the next line feed; empty text yields no lines, and "\n\n"
    // yields two empty ones.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // A line of 112 bytes or more splits at its last space at position 111 or earlier, and the
        // space is dropped. With a space at 100 in a 150-byte line, 100 bytes go out and 49 stay
        // for the next round; without such a space, the line is cut hard at 111 bytes.
        while (line.size() >= 112) {
            const std::size_t space = line.rfind(' ', 111);
            if (space != std::string::npos) {
                lines.push_back(line.substr(0, space));
                line.erase(0, space + 1);
            } else {
                lines.push_back(line.substr(0, 111));
                line.erase(0, 111);
            }
        }
        lines.push_back(std::move(line));
        start = end + 1;  // a final line feed adds no line
    }
    return lines;
}

// ---------------------------------------------------------------------------
// Helpers

void EditorCore::drawText(float x, float y, float size, Colour colour, int align, const char* text)
{
    painter.fontSize(size);
    painter.fillColor(colour);
    painter.textAlign(align);
    // The kit asserts on an empty string; an empty text draws nothing anyway.
    if (text != nullptr && text[0] != '\0') painter.text(x, y, text);
}

void EditorCore::drawLine(float x0, float y0, float x1, float y1, Colour colour, float width)
{
    // Each line is its own path, so the stroke covers only this segment and not shapes begun
    // before it.
    painter.beginPath();
    painter.moveTo(x0, y0);
    painter.lineTo(x1, y1);
    painter.strokeColor(colour);
    painter.strokeWidth(width);
    painter.stroke();
}

// ---------------------------------------------------------------------------
// Primitives

void EditorCore::drawLogo()
{
    // save and restore confine the translate and scale to the logo: the 124 x 169 letter lands
    // about 31 x 42 units in size at (50, 22).
    painter.save();
    painter.translate(50, 22);
    painter.scale(0.25f, 0.25f);
    const auto polygon = [this](const float (&points)[14][2], Colour colour) {
        painter.beginPath();
        painter.moveTo(points[0][0], points[0][1]);
        for (std::size_t i = 1; i < 14; ++i) painter.lineTo(points[i][0], points[i][1]);
        painter.closePath();
        painter.fillColor(colour);
        painter.fill();
    };
    polygon(kLogoLetter, textColour);
    polygon(kLogoDrop, accentColour);
    painter.restore();
}

void EditorCore::drawButton(float x, float y, float width, const char* label, bool active)
{
    painter.beginPath();
    // A dark copy 3 units lower is filled first, so only its bottom edge shows below the button as
    // a shadow. Buttons are always 32 units high, the band height leftPressOnBands tests.
    painter.roundedRect(x, y + 3, width, 32, 7);
    painter.fillColor({8, 9, 14});
    painter.fill();

    painter.beginPath();
    painter.roundedRect(x, y, width, 32, 7);
    if (active)
        painter.fillLinearGradient(x, y, x, y + 32, {95, 67, 148}, {57, 41, 88});
    else
        painter.fillLinearGradient(x, y, x, y + 32, {44, 45, 58}, {27, 28, 38});
    painter.fill();
    painter.strokeColor(active ? accentColour : Colour{65, 66, 82});
    painter.strokeWidth(1);
    painter.stroke();

    // The label is centred in both directions at the button's midpoint.
    drawText(x + width * 0.5f, y + 16, 11, textColour, kAlignCenterMiddle, label);
}

void EditorCore::drawKnob(const KnobSpec& knob)
{
    const std::uint32_t p = knob.parameter;
    const ParameterSpec& row = parameterTable[p];
    const float x = knob.x;
    const float y = knob.y;
    const float r = knob.radius;

    // raw is the position within the range, and capped holds values above the maximum at 1. A
    // range of -12 to 12 with value 6 gives 0.75, so lit = 15 and ticks 0 to 15 are lit.
    const float raw = (parameterCache[p] - row.minimum) / (row.maximum - row.minimum);
    const float capped = std::min(raw, 1.0f);
    const float pos = capped > 0.0f ? capped : 0.0f;  // also 0 for a value that is not a number
    const int lit = static_cast<int>(20.0f * pos);

    // 21 ticks, 13.5 degrees apart, cover the 270-degree travel just outside the knob.
    for (int i = 0; i <= 20; ++i) {
        const float a = static_cast<float>(i) * kKnobSweep / 20.0f + kKnobStart;
        const float c = std::cos(a);
        const float s = std::sin(a);
        drawLine(x + c * (r + 6), y + s * (r + 6), x + c * (r + 9), y + s * (r + 9),
                 i <= lit ? accentColour : Colour{53, 54, 68}, 1);
    }

    painter.beginPath();
    painter.arc(x, y, r, kKnobStart, kKnobEnd);
    painter.strokeColor({43, 42, 58});
    painter.strokeWidth(5);
    painter.stroke();

    // At or below the minimum the value arc is skipped, leaving only the grey track.
    if (capped > 0.0f) {
        painter.beginPath();
        painter.arc(x, y, r, kKnobStart, capped * kKnobSweep + kKnobStart);
        // kTarget is the one knob whose arc is drawn in gold.
        painter.strokeColor(p == kTarget ? goldColour : accentColour);
        painter.strokeWidth(5);
        painter.stroke();
    }

    painter.beginPath();
    painter.circle(x, y + 3, r - 6);
    painter.fillColor({7, 8, 13});
    painter.fill();

    painter.beginPath();
    painter.circle(x, y, r - 7);
    painter.fillLinearGradient(x - r, y - r, x + r, y + r, {86, 86, 108}, {22, 23, 32});
    painter.fill();
    painter.strokeColor({94, 93, 116});
    painter.strokeWidth(1);
    painter.stroke();

    painter.beginPath();
    painter.circle(x, y, r - 12);
    painter.fillLinearGradient(x, y - r, x, y + r, {39, 39, 54}, {18, 19, 28});
    painter.fill();

    // The pointer sits at the same angle as the end of the value arc.
    const float a = pos * kKnobSweep + kKnobStart;
    const float c = std::cos(a);
    const float s = std::sin(a);
    drawLine(x + c * (r - 19), y + s * (r - 19), x + c * (r - 10), y + s * (r - 10), {224, 209, 255}, 3);

    painter.beginPath();
    painter.roundedRect(x - 31, y + 1, 62, 22, 7);
    painter.fillColor({12, 13, 21});
    painter.fill();
    char value[32];
    // These knobs show a sign and one decimal, such as "+2.5"; the others show a whole number.
    const bool signedFormat = p == kBass || p == kTone || p == kAir || p == kTarget || p == kCeiling ||
                              p == kInput || p == kOutput;
    std::snprintf(value, sizeof value, signedFormat ? "%+.1f" : "%.0f", static_cast<double>(parameterCache[p]));
    drawText(x, y + 12, 14, textColour, kAlignCenterMiddle, value);

    drawText(x, y + r + 25, 11, mutedColour, kAlignCenterMiddle, knob.label);
}

void EditorCore::drawMeter(float x, const char* name, float peakDb, float loudnessLufs)
{
    char line[100];
    std::snprintf(line, sizeof line, "%s  %.1f dBFS  /  %.1f LUFS", name, static_cast<double>(peakDb),
                  static_cast<double>(loudnessLufs));
    drawText(x, 565, 11, mutedColour, kAlignLeftMiddle, line);

    painter.beginPath();
    painter.roundedRect(x, 580, 320, 5, 7);
    painter.fillColor({38, 48, 58});
    painter.fill();

    // The peak on a linear dB scale from -60 dBFS (empty) to 0 dBFS (full).
    const float f = std::min(std::max((peakDb + 60.0f) / 60.0f, 0.0f), 1.0f);
    // An empty bar is not drawn at all: the anti-aliased edge of a fill of no
    // width still lights a column of pixels at the start of the track.
    if (f > 0.0f) {
        // -15 dBFS fills (-15 + 60) / 60 = 0.75 of the track, 240 of its 320 units.
        painter.beginPath();
        painter.roundedRect(x, 580, 320 * f, 5, 7);
        painter.fillColor(accentColour);
        painter.fill();
    }
}

// ---------------------------------------------------------------------------
// The whole window

void EditorCore::paintEditor()
{
    // on treats any value above 0.5 as on, the same threshold toggleParameter uses.
    const float* cache = parameterCache;
    const auto on = [cache](std::uint32_t index) { return cache[index] > 0.5f; };
    const bool wavPage = editorMode == WavFile;

    // Frame set-up: from here on, logical units.
    painter.save();
    // The two axes stretch independently, the inverse of toLogical's mapping: an 840 x 612 window
    // gives a scale of about 0.875 on each.
    painter.scale(static_cast<float>(host.windowWidth()) / 960.0f, static_cast<float>(host.windowHeight()) / 700.0f);
    painter.fontFace(kFontFace);

    // Background and panel.
    painter.beginPath();
    painter.roundedRect(0, 0, 960, 700, 7);
    painter.fillColor(kBackground);
    painter.fill();
    painter.beginPath();
    painter.roundedRect(18, 16, 924, 668, 7);
    painter.fillColor(kPanel);
    painter.fill();

    // Header.
    drawLogo();
    drawText(100, 42, 25, textColour, kAlignLeftMiddle, "Velmora");
    drawText(100, 66, 9, mutedColour, kAlignLeftMiddle, "MASTER / STUDIO ENGINE");
    drawText(913, 43, 11, mutedColour, kAlignRightMiddle, "0.3.0 BETA");
    drawLine(45, 90, 915, 90, kRule, 1);

    // Mode row; the bypass button is lit while the chain is in use.
    drawButton(48, 107, 265, "CANAL MASTER", editorMode == LiveChannel);
    drawButton(328, 107, 265, "ARCHIVO WAV", editorMode == WavFile);
    drawButton(718, 107, 194, on(kBypass) ? "BYPASS / ORIGINAL" : "ACTIVO", cache[kBypass] < 0.5f);

    // Second row, by mode.
    if (wavPage) {
        drawButton(48, 155, 155, "CARGAR MEZCLA", false);
        drawButton(215, 155, 155, "ANALIZAR", false);
        drawButton(382, 155, 155, "REFERENCIA WAV", false);
        drawButton(549, 155, 172, "CREAR 3 MASTERS", false);
        drawButton(733, 155, 179, "EXPORTAR WAV", false);

        // A text of 43 bytes or more is cut to 39 bytes plus "...". The reference line is cut with
        // its prefix included, at 51 and 47.
        const std::string source = cut(
            shownSourcePath.empty() ? std::string("Carga tu mezcla estereo o mono (WAV).") : pathBaseName(shownSourcePath),
            43, 39);
        drawText(48, 207, 11, textColour, kAlignLeftMiddle, source.c_str());
        const std::string reference = cut(
            "Referencia: " + (shownReferencePath.empty() ? std::string("Perfil tonal equilibrado")
                                                         : pathBaseName(shownReferencePath)),
            51, 47);
        drawText(48, 225, 10, mutedColour, kAlignLeftMiddle, reference.c_str());
        // The clear button appears only while a reference is set; leftPressOnBands takes presses
        // on it from x 382 to 482.
        if (!shownReferencePath.empty()) drawButton(382, 199, 100, "SIN REF.", false);
    } else {
        drawButton(48, 155, 265, on(kLearn) ? "DETENER ANALISIS" : "ANALIZAR 20 s", on(kLearn));
        drawButton(334, 155, 178, "REFERENCIA WAV", false);
        drawButton(525, 155, 100, "SIN REF.", false);
        drawText(646, 171, 12, channelProfileReady ? accentColour : mutedColour, kAlignLeftMiddle,
                 channelProfileReady ? "PERFIL DEL CANAL LISTO" : "Analiza verso y coro.");
        drawText(48, 211, 11, mutedColour, kAlignLeftMiddle,
                 "Referencia opcional: orienta el tono tras analizar el canal.");
    }

    // Proposal row.
    const int style = truncated(cache[kStyle]);
    for (int i = 0; i < 3; ++i) {
        std::string label = proposalNames[i];
        if (mastersPresent && i == suggestedProposal) label += " / SUGERIDA";
        // The buttons sit at the 292-unit pitch the hit test divides by. The one matching the
        // truncated kStyle is lit, and the suggestion tag appears only once masters exist.
        drawButton(48.0f + 292.0f * static_cast<float>(i), 245, 280, label.c_str(), i == style);
    }

    // Third row: genre, report, page.
    const int genre = std::min(std::max(truncated(cache[kGenre]), 0), 5);
    drawButton(500, 199, 150, genreNames[genre], false);
    drawButton(665, 199, 120, "DIAGNOSTICO", reportOpen);
    drawButton(797, 199, 115, dynamicsPage ? "TONO / NIVEL" : "DINAMICA", dynamicsPage);

    // Knob page.
    if (dynamicsPage) {
        // Each page draws only its own knob table, the same one hitKnob tests.
        for (const KnobSpec& knob : dynamicsKnobs) drawKnob(knob);
        drawButton(80, 455, 245, "SUBGRAVE AL CENTRO", on(kBassMono));
        drawButton(352, 455, 245, "USAR REF. TONAL", on(kReferenceUse));
        drawButton(624, 455, 245, "ESCUCHAR MONO", on(kMono));
        char reduction[180];
        std::snprintf(reduction, sizeof reduction, "Graves -%.1f dB | Dureza -%.1f dB | Recorte %.1f dB | Correlacion %+.2f",
                      static_cast<double>(cache[kLowGr]), static_cast<double>(cache[kHarshGr]),
                      static_cast<double>(cache[kClipGr]), static_cast<double>(cache[kCorrelation]));
        drawText(480, 510, 12, mutedColour, kAlignCenterMiddle, reduction);
    } else {
        for (const KnobSpec& knob : toneLevelKnobs) drawKnob(knob);
    }

    // Meter area.
    drawLine(48, 535, 912, 535, kRule, 1);
    drawMeter(48, "ENTRADA", cache[kInPeak], cache[kInLufs]);
    drawMeter(408, "SALIDA", cache[kOutPeak], cache[kOutLufs]);
    drawText(837, 558, 10, mutedColour, kAlignCenterMiddle, "LIMITADOR");
    char limiter[80];
    std::snprintf(limiter, sizeof limiter, "%.1f dB", static_cast<double>(cache[kReduction]));
    drawText(837, 579, 14, goldColour, kAlignCenterMiddle, limiter);

    // Transport row, by mode.
    if (wavPage) {
        drawButton(48, 608, 145, on(kPlay) ? "PAUSAR WAV" : "ESCUCHAR WAV", on(kPlay));
        drawButton(207, 608, 130, "REPETIR", on(kLoop));
        drawButton(351, 608, 247, "ORIGINAL IGUALADO", on(kCompare));
        char position[80];
        // A set kDirty adds a suffix asking for the masters to be generated again.
        std::snprintf(position, sizeof position, "%.0f%% / %.1f s%s", static_cast<double>(cache[kPosition]),
                      static_cast<double>(cache[kDuration]), on(kDirty) ? " / GENERAR" : "");
        drawText(912, 623, 11, mutedColour, kAlignRightMiddle, position);
        drawLine(48, 651, 912, 651, kRule, 5);
        // kPosition is a percentage: 50 draws to 48 + 50 * 864 * 0.01 = 480, on the same 864-unit
        // bar the seek press measures.
        drawLine(48, 651, 48 + cache[kPosition] * 864 * 0.01f, 651, accentColour, 5);
    } else {
        drawButton(48, 608, 300, "ORIGINAL IGUALADO (estimado)", on(kCompare));
        char analysis[160];
        std::snprintf(analysis, sizeof analysis,
                      "Analisis: %.0f%%  |  Latencia 5 ms + 16 muestras  |  Picos de muestra",
                      static_cast<double>(cache[kProgress]));
        drawText(376, 624, 11, mutedColour, kAlignLeftMiddle, analysis);
    }

    // Status line.
    std::string status = cut(editorMessage.empty() ? processorLine : editorMessage, 119, 115);
    // The editor's own message wins over the processor's line; when both are empty, a fixed hint
    // is shown.
    if (status.empty()) status = "Conservar, Equilibrar o Impactar: tres resultados para comparar a igual volumen.";
    drawText(48, 673, 10, mutedColour, kAlignLeftMiddle, status.c_str());

    // The overlay is drawn last, inside the same scale, so it covers the page beneath it.
    if (reportOpen) drawReportOverlay();

    painter.restore();
}

void EditorCore::drawReportOverlay()
{
    painter.beginPath();
    painter.roundedRect(40, 145, 880, 515, 7);
    painter.fillColor(kOverlayPanel);
    painter.fill();
    drawText(62, 171, 16, textColour, kAlignLeftMiddle, "DIAGNOSTICO / ANTES Y DESPUES");
    // These buttons match the press test in handleMouseButton: x 795 and right closes, while 610
    // to 794 opens the save dialog only on the WAV page.
    drawButton(610, 154, 170, editorMode == WavFile ? "GUARDAR INFORME" : "INFORME EN WAV", false);
    drawButton(795, 154, 105, "CERRAR", false);

    // The text is wrapped again on every paint, so a report rebuilt by pollProcessor shows at
    // once.
    const std::vector<std::string> lines = wrapReportText(reportText);
    // The count is capped at the int32 maximum so that the index arithmetic below stays in range.
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::size_t>(lines.size(), 0x7fffffff));
    // A scroll position beyond the end of a shrunken report is pulled back.
    reportScroll = std::max(std::min(reportScroll, std::max(0, n - kReportVisibleLines)), 0);
    // With 30 lines the scroll is held to 0..9, so the last position still fills all 21 rows. The
    // first visible line is drawn in the accent colour, and the rest follow every 19 units from y
    // 229.
    if (reportScroll < n) drawText(62, 210, 12, accentColour, kAlignLeftMiddle, lines[reportScroll].c_str());
    for (std::int32_t k = 1; k < kReportVisibleLines && reportScroll + k < n; ++k)
        drawText(62, 229.0f + 19.0f * static_cast<float>(k - 1), 12, mutedColour, kAlignLeftMiddle,
                 lines[reportScroll + k].c_str());

    drawText(62, 642, 10, mutedColour, kAlignLeftMiddle,
             "Rueda: desplazar informe. Los objetivos medidos no certifican calidad artistica.");
}

}  // namespace velmora::editor
