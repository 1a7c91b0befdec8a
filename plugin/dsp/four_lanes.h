#pragma once

// Where the four-lane kernels can run. They are built, in the units compiled
// with -mavx2 (and without FMA, which would round differently), on x86-64
// (on Windows with unaligned spills, see plugin/dsp/CMakeLists.txt); the build
// then defines VELMORA_HAVE_AVX2_KERNELS. Each takes the operations of its
// two-lane form in the same order, so the choice changes the speed only.

namespace velmora {

// True when the four-lane kernels are built in and this processor and system
// run them. [any thread] wait-free after the first call.
bool fourLanesAvailable() noexcept;

}  // namespace velmora
