#pragma once

// The constant tables that name and bound everything a host, the editor and
// the offline jobs can set or read: 39 parameters, 3 programs, 10 states.
// Host-free: the processor hands these rows to the kit one at a time.

#include <array>
#include <cstdint>

namespace velmora {

enum ParameterIndex : std::uint32_t {
    kAmount, kBass, kTone, kAir, kGlue, kWidth, kTarget, kCeiling, kCharacter, kInput, kOutput,
    kStyle, kCompare, kBypass, kLearn, kPlay, kLoop,
    kLowControl, kHarshControl, kPunch, kMaximize, kMono, kBassMono, kReferenceUse, kGenre,
    // outputs
    kInPeak, kOutPeak, kInLufs, kOutLufs, kReduction, kProgress, kPosition, kDuration, kStatus, kDirty,
    kLowGr, kHarshGr, kClipGr, kCorrelation,
};

constexpr std::uint32_t kParameterCount = 39;
constexpr std::uint32_t kInputParameterCount = 25;  // indices 0-24; 25-38 are outputs

// Hint bits, equal to the kit's parameter hints.
constexpr std::uint32_t kHintAutomatable = 0x01;
constexpr std::uint32_t kHintBoolean = 0x02;
constexpr std::uint32_t kHintInteger = 0x04;
constexpr std::uint32_t kHintOutput = 0x10;

struct ParameterSpec {
    const char* name;    // shown by hosts
    const char* symbol;  // stable id, lower_snake_case
    const char* unit;    // "" when none
    float minimum;
    float maximum;
    float defaultValue;
    std::uint32_t hints;  // kHint* bits
};

// The values of input parameters 0-24 in index order, as one request or one render uses them.
using ControlSnapshot = std::array<float, kInputParameterCount>;

extern const ParameterSpec parameterTable[kParameterCount];

// Inputs with the integer hint: rounded to whole numbers on every change.
constexpr std::array<std::uint32_t, 10> discreteParameters = {
    kStyle, kCompare, kBypass, kLearn, kPlay, kLoop, kMono, kBassMono, kReferenceUse, kGenre};

// Inputs whose change makes the rendered master stale.
constexpr std::array<std::uint32_t, 18> staleParameters = {
    kAmount, kBass, kTone, kAir, kGlue, kWidth, kTarget, kCeiling, kCharacter, kInput, kOutput,
    kLowControl, kHarshControl, kPunch, kMaximize, kBassMono, kReferenceUse, kGenre};

bool isDiscreteParameter(std::uint32_t index) noexcept;
bool isStaleParameter(std::uint32_t index) noexcept;

// The table defaults of the input parameters, in index order.
ControlSnapshot defaultControls() noexcept;

// Programs, and the names of the three proposals they select.
constexpr std::uint32_t kProgramCount = 3;
extern const char* const proposalNames[kProgramCount];

enum StateKey : std::uint32_t {
    kStateSource, kStateReference, kStateGenerate, kStateExport, kStateInfo,
    kStateProfile, kStateSeek, kStateAnalysis, kStateReport, kStateReportExport,
};
constexpr std::uint32_t kStateCount = 10;

// State hint bits, equal to the kit's state hints.
constexpr std::uint32_t kStateHostReadable = 0x01;
constexpr std::uint32_t kStateHostWritable = 0x03;
constexpr std::uint32_t kStateFilenamePath = 0x07;
constexpr std::uint32_t kStateOnlyForUI = 0x20;

struct StateSpec {
    const char* key;  // also the label; the default value is the empty text
    std::uint32_t hints;
};
extern const StateSpec stateTable[kStateCount];

// Names of the six values of the genre parameter.
extern const char* const genreNames[6];

}  // namespace velmora
