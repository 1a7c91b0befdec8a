// The Windows deliverables' editor as a Windows host first meets it: the view
// (VST3 create_view) or gui (CLAP create) for the Win32 window API, created
// and destroyed without being embedded, twice in one instance. Embedding needs
// a window and an OpenGL context, which wine cannot give without a display;
// the editor's windows are tested on Linux.
#include <gtest/gtest.h>

#include <string>

#include "format_cases.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {

class WindowsEditorInEveryFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(WindowsEditorInEveryFormat, IsOfferedForWin32WindowsAndCreatedAndDestroyedWithoutEmbedding)
{
    std::string error;
    auto module = Module::load(GetParam().format, GetParam().binary, error);
    ASSERT_NE(module, nullptr) << GetParam().binary << ": " << error;
    auto instance = module->createInstance();
    ASSERT_NE(instance, nullptr);

    EditorOptions options;
    options.embed = false;
    for (int round = 1; round <= 2; ++round) {
        auto editor = instance->openEditor(options, error);
        EXPECT_NE(editor, nullptr) << "round " << round << ": " << error;
    }
    // the processor is untouched by the editor's coming and going
    ASSERT_TRUE(instance->activate(48000.0, 512));
    instance->deactivate();
}

INSTANTIATE_TEST_SUITE_P(Deliverables, WindowsEditorInEveryFormat, testing::ValuesIn(kFormats), caseName);

}  // namespace
}  // namespace velmora::testhost
