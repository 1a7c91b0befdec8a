// The two formats a host test runs in, as GoogleTest parameters.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "test_host.h"

namespace velmora::testhost {

struct FormatCase {
    Format format;
    const char* binary;  // path of the built binary
};

inline void PrintTo(const FormatCase& c, std::ostream* os) { *os << formatName(c.format); }
inline std::string caseName(const testing::TestParamInfo<FormatCase>& info) { return formatName(info.param.format); }

#if defined(VELMORA_VST3_BINARY) && defined(VELMORA_CLAP_BINARY)
// The shipped deliverables.
inline const FormatCase kFormats[] = {
    {Format::Vst3, VELMORA_VST3_BINARY},
    {Format::Clap, VELMORA_CLAP_BINARY},
};
#endif

}  // namespace velmora::testhost
