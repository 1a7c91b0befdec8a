#include "dsp/clip_stage.h"

#include <cmath>
#include <cstring>

namespace velmora {

void ClipStage::buildKernel() noexcept {}

void ClipStage::reset() noexcept
{
    std::memset(upHistory, 0, sizeof upHistory);
    std::memset(downHistory, 0, sizeof downHistory);
    historyIndex = 0;
    blockClipReduction = 0.0f;
}

void ClipStage::process(float*, float, float, float, float) noexcept {}

}  // namespace velmora
