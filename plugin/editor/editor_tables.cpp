/*
 * Defines the editor's parameter rows, indexed by ParameterIndex, each with display name, symbol,
 * unit, range, default and hint bits. It also defines the proposal and genre names the editor
 * shows, and a lookup over discreteParameters. A row's position is its parameter index, so rows
 * must stay in the enum's order.
 */
#include "editor/editor_tables.h"

namespace velmora::editor {

namespace {
// Each constant ORs the hint bits its trailing comment names. A boolean row also carries the
// integer and automatable bits, so a test for either of those still matches it.
constexpr std::uint32_t kIn = 0x01;                // automatable
constexpr std::uint32_t kInt = 0x01 | 0x04;        // automatable, integer
constexpr std::uint32_t kBool = 0x01 | 0x04 | 0x02;  // automatable, integer, boolean
// Output rows carry only this bit. They report values and are not automatable.
constexpr std::uint32_t kOut = 0x10;               // output
}  // namespace

// A list shorter than kParameterCount would leave the rest zero-filled, with null name, symbol and
// unit; a longer one fails to compile. Every row's default lies within its own range, e.g. target
// defaults to -12 within -18..-8.
const ParameterSpec parameterTable[kParameterCount] = {
    {"Acercar al perfil", "amount", "%", 0.0f, 100.0f, 70.0f, kIn},
    {"Graves", "bass", "dB", -6.0f, 6.0f, 0.0f, kIn},
    {"Balance tonal", "tone", "dB", -3.0f, 3.0f, 0.0f, kIn},
    {"Aire", "air", "dB", -6.0f, 6.0f, 0.0f, kIn},
    {"Cohesion", "glue", "%", 0.0f, 100.0f, 20.0f, kIn},
    {"Anchura", "width", "%", 0.0f, 130.0f, 100.0f, kIn},
    {"Objetivo", "target", "LUFS", -18.0f, -8.0f, -12.0f, kIn},
    {"Techo", "ceiling", "dBFS", -3.0f, -0.5f, -1.3f, kIn},
    {"Caracter", "character", "%", 0.0f, 100.0f, 0.0f, kIn},
    {"Entrada", "input", "dB", -18.0f, 18.0f, 0.0f, kIn},
    {"Salida antes del limitador", "output", "dB", -12.0f, 3.0f, 0.0f, kIn},
    {"Propuesta", "style", "", 0.0f, 2.0f, 1.0f, kInt},
    {"Original al mismo volumen", "compare", "", 0.0f, 1.0f, 0.0f, kBool},
    {"Bypass", "bypass", "", 0.0f, 1.0f, 0.0f, kBool},
    {"Analizar canal", "learn", "", 0.0f, 1.0f, 0.0f, kBool},
    {"Reproducir WAV", "play", "", 0.0f, 1.0f, 0.0f, kBool},
    {"Repetir WAV", "loop", "", 0.0f, 1.0f, 0.0f, kBool},
    {"Control de graves", "low_control", "%", 0.0f, 100.0f, 40.0f, kIn},
    {"Control de dureza", "harsh_control", "%", 0.0f, 100.0f, 35.0f, kIn},
    {"Conservar pegada", "punch", "%", 0.0f, 100.0f, 45.0f, kIn},
    {"Maximizacion", "maximize", "%", 0.0f, 100.0f, 65.0f, kIn},
    {"Escuchar mono", "mono", "", 0.0f, 1.0f, 0.0f, kBool},
    {"Subgrave al centro", "bass_mono", "", 0.0f, 1.0f, 1.0f, kBool},
    {"Usar referencia tonal", "reference_use", "", 0.0f, 1.0f, 1.0f, kBool},
    {"Genero orientativo", "genre", "", 0.0f, 5.0f, 0.0f, kInt},
    {"Pico entrada", "in_peak", "dBFS", -90.0f, 24.0f, -90.0f, kOut},
    {"Pico salida", "out_peak", "dBFS", -90.0f, 24.0f, -90.0f, kOut},
    {"Entrada integrada", "in_lufs", "LUFS", -90.0f, 6.0f, -90.0f, kOut},
    {"Salida integrada", "out_lufs", "LUFS", -90.0f, 6.0f, -90.0f, kOut},
    {"Reduccion maxima", "reduction", "dB", 0.0f, 36.0f, 0.0f, kOut},
    {"Progreso", "progress", "%", 0.0f, 100.0f, 0.0f, kOut},
    {"Posicion", "position", "%", 0.0f, 100.0f, 0.0f, kOut},
    {"Duracion", "duration", "s", 0.0f, 600.0f, 0.0f, kOut},
    {"Estado", "status", "", 0.0f, 10.0f, 0.0f, kOut},
    {"WAV pendiente", "dirty", "", 0.0f, 1.0f, 1.0f, kOut},
    {"Reduccion graves", "low_gr", "dB", 0.0f, 6.0f, 0.0f, kOut},
    {"Reduccion dureza", "harsh_gr", "dB", 0.0f, 6.0f, 0.0f, kOut},
    {"Recorte de picos", "clip_gr", "dB", 0.0f, 36.0f, 0.0f, kOut},
    {"Correlacion", "correlation", "", -1.0f, 1.0f, 1.0f, kOut},
};

// Three names, matching style's whole-number range 0..2.
const char* const proposalNames[3] = {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"};

// Six names, matching genre's whole-number range 0..5.
const char* const genreNames[6] = {"GENERAL", "URBANO", "TRAP / RAP", "POP", "ACUSTICO", "ELECTRONICA"};

// A linear scan over the ten discreteParameters entries. For example kGenre (24) gives true and
// kAmount (0) gives false. Any index past the table, as well as any continuous parameter, gives
// false.
bool isDiscreteParameter(std::uint32_t index) noexcept
{
    for (std::uint32_t discrete : discreteParameters)
        if (discrete == index) return true;
    return false;
}

}  // namespace velmora::editor
