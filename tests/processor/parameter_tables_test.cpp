/*
 * Pins the processor's parameter, program, state and genre tables to fixed expected values. The
 * first test compares every parameter row field by field against expectedRows. Later tests check
 * rules that span rows: defaults lie within range, the input/output split follows the hint flags,
 * discreteness matches the integer hint, and the stale set is the inputs minus a fixed list. Named
 * index constants such as kGenre, kCeiling and kStateReportExport are checked against the rows
 * they should reach, so constants and tables cannot drift apart.
 */
#include "processor/parameter_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace velmora {
namespace {

// The table hosts and saved projects depend on: index, symbol, unit, range,
// default and hints. Any change here breaks existing sessions.
struct Row {
    const char* name;
    const char* symbol;
    const char* unit;
    // Compared with exact float equality, so each value must match the stored float bit for bit;
    // the integer literals convert exactly.
    float minimum, maximum, defaultValue;
    std::uint32_t hints;
};

// Hint masks are compared whole, so one extra or missing bit in a table row fails the test.
constexpr std::uint32_t A = 0x01, AI = 0x05, AB = 0x07, O = 0x10;

// Sized by kParameterCount; if the count grows without new rows here, the trailing rows are
// value-initialised with null strings and fail the string checks.
const Row expectedRows[kParameterCount] = {
    {"Acercar al perfil", "amount", "%", 0, 100, 70, A},
    {"Graves", "bass", "dB", -6, 6, 0, A},
    {"Balance tonal", "tone", "dB", -3, 3, 0, A},
    {"Aire", "air", "dB", -6, 6, 0, A},
    {"Cohesion", "glue", "%", 0, 100, 20, A},
    {"Anchura", "width", "%", 0, 130, 100, A},
    {"Objetivo", "target", "LUFS", -18, -8, -12, A},
    {"Techo", "ceiling", "dBFS", -3, -0.5f, -1.3f, A},
    {"Caracter", "character", "%", 0, 100, 0, A},
    {"Entrada", "input", "dB", -18, 18, 0, A},
    {"Salida antes del limitador", "output", "dB", -12, 3, 0, A},
    {"Propuesta", "style", "", 0, 2, 1, AI},
    {"Original al mismo volumen", "compare", "", 0, 1, 0, AB},
    {"Bypass", "bypass", "", 0, 1, 0, AB},
    {"Analizar canal", "learn", "", 0, 1, 0, AB},
    {"Reproducir WAV", "play", "", 0, 1, 0, AB},
    {"Repetir WAV", "loop", "", 0, 1, 0, AB},
    {"Control de graves", "low_control", "%", 0, 100, 40, A},
    {"Control de dureza", "harsh_control", "%", 0, 100, 35, A},
    {"Conservar pegada", "punch", "%", 0, 100, 45, A},
    {"Maximizacion", "maximize", "%", 0, 100, 65, A},
    {"Escuchar mono", "mono", "", 0, 1, 0, AB},
    {"Subgrave al centro", "bass_mono", "", 0, 1, 1, AB},
    {"Usar referencia tonal", "reference_use", "", 0, 1, 1, AB},
    {"Genero orientativo", "genre", "", 0, 5, 0, AI},
    {"Pico entrada", "in_peak", "dBFS", -90, 24, -90, O},
    {"Pico salida", "out_peak", "dBFS", -90, 24, -90, O},
    {"Entrada integrada", "in_lufs", "LUFS", -90, 6, -90, O},
    {"Salida integrada", "out_lufs", "LUFS", -90, 6, -90, O},
    {"Reduccion maxima", "reduction", "dB", 0, 36, 0, O},
    {"Progreso", "progress", "%", 0, 100, 0, O},
    {"Posicion", "position", "%", 0, 100, 0, O},
    {"Duracion", "duration", "s", 0, 600, 0, O},
    {"Estado", "status", "", 0, 10, 0, O},
    {"WAV pendiente", "dirty", "", 0, 1, 1, O},
    {"Reduccion graves", "low_gr", "dB", 0, 6, 0, O},
    {"Reduccion dureza", "harsh_gr", "dB", 0, 6, 0, O},
    {"Recorte de picos", "clip_gr", "dB", 0, 36, 0, O},
    {"Correlacion", "correlation", "", -1, 1, 1, O},
};

TEST(ParameterTable, HoldsAll39RowsInIndexOrder)
{
    for (std::uint32_t i = 0; i < kParameterCount; ++i) {
        const ParameterSpec& p = parameterTable[i];
        const Row& e = expectedRows[i];
        EXPECT_STREQ(p.name, e.name) << "index " << i;
        EXPECT_STREQ(p.symbol, e.symbol) << "index " << i;
        EXPECT_STREQ(p.unit, e.unit) << "index " << i;
        EXPECT_EQ(p.minimum, e.minimum) << e.symbol;
        EXPECT_EQ(p.maximum, e.maximum) << e.symbol;
        EXPECT_EQ(p.defaultValue, e.defaultValue) << e.symbol;
        EXPECT_EQ(p.hints, e.hints) << e.symbol;
    }
    // These spot checks tie the named constants to their rows, catching a constant that has
    // shifted while the table stays in order.
    EXPECT_STREQ(parameterTable[kGenre].symbol, "genre");
    EXPECT_STREQ(parameterTable[kCorrelation].symbol, "correlation");
    // The cast rounds the double -1.3 to the same float as the literal -1.3f, so the stored
    // default must hold that float value.
    EXPECT_EQ(parameterTable[kCeiling].defaultValue, static_cast<float>(-1.3));
}

TEST(ParameterTable, DefaultsLieInRangeInputsAreAutomatableAndOutputsAreNot)
{
    for (std::uint32_t i = 0; i < kParameterCount; ++i) {
        const ParameterSpec& p = parameterTable[i];
        EXPECT_LT(p.minimum, p.maximum) << p.symbol;
        EXPECT_GE(p.defaultValue, p.minimum) << p.symbol;
        EXPECT_LE(p.defaultValue, p.maximum) << p.symbol;
        // Per expectedRows, in_peak is the first output row; every row after it must carry the
        // output flag and none before it.
        const bool output = i >= kInputParameterCount;
        EXPECT_EQ((p.hints & kHintOutput) != 0, output) << p.symbol;
        EXPECT_EQ((p.hints & kHintAutomatable) != 0, !output) << p.symbol;
    }
}

TEST(ParameterTable, DiscreteParametersAreExactlyTheIntegerInputsWithWholeDefaults)
{
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) {
        const ParameterSpec& p = parameterTable[i];
        // A parameter counts as discrete exactly when its integer hint bit is set; the trunc check
        // then rejects a default with a fractional part.
        EXPECT_EQ(isDiscreteParameter(i), (p.hints & kHintInteger) != 0) << p.symbol;
        if (isDiscreteParameter(i)) {
            EXPECT_EQ(p.defaultValue, std::trunc(p.defaultValue)) << p.symbol;
        }
    }
    // Outputs are never discrete, whatever their hints hold.
    for (std::uint32_t i = kInputParameterCount; i < kParameterCount; ++i) EXPECT_FALSE(isDiscreteParameter(i));
}

TEST(ParameterTable, StaleParametersAreTheSoundShapingInputs)
{
    const std::uint32_t notStale[] = {kStyle, kCompare, kBypass, kLearn, kPlay, kLoop, kMono};
    for (std::uint32_t i = 0; i < kParameterCount; ++i) {
        // For example, amount (index 0) is expected stale, style is not because it is in the list,
        // and in_peak is not because it is an output.
        bool expected = i < kInputParameterCount;
        for (std::uint32_t n : notStale)
            if (n == i) expected = false;
        EXPECT_EQ(isStaleParameter(i), expected) << parameterTable[i].symbol;
    }
}

TEST(ParameterTable, DefaultControlsAreTheInputDefaultsInIndexOrder)
{
    const ControlSnapshot controls = defaultControls();
    // The snapshot is indexed by parameter index and covers only the input range.
    for (std::uint32_t i = 0; i < kInputParameterCount; ++i) EXPECT_EQ(controls[i], parameterTable[i].defaultValue) << i;
}

TEST(ProgramAndStateTables, NameThreeProgramsTenStatesAndSixGenres)
{
    // Three names, one for each value of the style parameter's 0 to 2 range.
    EXPECT_STREQ(proposalNames[0], "CONSERVAR");
    EXPECT_STREQ(proposalNames[1], "EQUILIBRAR");
    EXPECT_STREQ(proposalNames[2], "IMPACTAR");

    struct State {
        const char* key;
        std::uint32_t hints;
    } states[kStateCount] = {{"source", 7},  {"reference", 7}, {"generate", 0}, {"export", 0},   {"info", 0x21},
                             {"profile", 1}, {"seek", 0},      {"analysis", 0}, {"report", 0x21}, {"report_export", 0}};
    for (std::uint32_t i = 0; i < kStateCount; ++i) {
        EXPECT_STREQ(stateTable[i].key, states[i].key) << i;
        EXPECT_EQ(stateTable[i].hints, states[i].hints) << states[i].key;
    }
    EXPECT_STREQ(stateTable[kStateReportExport].key, "report_export");

    const char* genres[] = {"GENERAL", "URBANO", "TRAP / RAP", "POP", "ACUSTICO", "ELECTRONICA"};
    // Six names, one for each value of the genre parameter's 0 to 5 range.
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(genreNames[i], genres[i]) << i;
}

}  // namespace
}  // namespace velmora
