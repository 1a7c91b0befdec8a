#pragma once

// The editor's own copy of the parameter table and the name lists it shows.
// The editor is built from the same rows as the processor but keeps them
// apart, so that it depends on nothing of the processor's but MasterAccess;
// a test checks that both copies stay identical.

#include <cstdint>

namespace velmora::editor {

constexpr std::uint32_t kParameterCount = 39;

enum ParameterIndex : std::uint32_t {
    kAmount, kBass, kTone, kAir, kGlue, kWidth, kTarget, kCeiling, kCharacter, kInput, kOutput,
    kStyle, kCompare, kBypass, kLearn, kPlay, kLoop,
    kLowControl, kHarshControl, kPunch, kMaximize, kMono, kBassMono, kReferenceUse, kGenre,
    // outputs
    kInPeak, kOutPeak, kInLufs, kOutLufs, kReduction, kProgress, kPosition, kDuration, kStatus, kDirty,
    kLowGr, kHarshGr, kClipGr, kCorrelation,
};

struct ParameterSpec {
    const char* name;
    const char* symbol;
    const char* unit;
    float minimum;
    float maximum;
    float defaultValue;
    std::uint32_t hints;
};

extern const ParameterSpec parameterTable[kParameterCount];

// Parameters whose values are whole numbers: the editor rounds what it sends.
constexpr std::uint32_t discreteParameters[] = {
    kStyle, kCompare, kBypass, kLearn, kPlay, kLoop, kMono, kBassMono, kReferenceUse, kGenre};

bool isDiscreteParameter(std::uint32_t index) noexcept;

extern const char* const proposalNames[3];
extern const char* const genreNames[6];

}  // namespace velmora::editor
