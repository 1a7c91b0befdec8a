// The paths the offline jobs meet, one table for every platform: accented
// folders and names, scripts beyond Latin, a character outside the Basic
// Multilingual Plane (a surrogate pair in UTF-16), and paths past the old
// Windows limit of 260 characters. Each path goes through everything the jobs
// do with a file: export a WAV, read it back, export over it, tell it apart
// from other files, move a report next to it without replacing anything, and
// delete it.
#include "jobs/file_system.h"
#include "jobs/wav_reader.h"
#include "jobs/wav_writer.h"

#include "jobs_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace velmora {
namespace {

using namespace velmora::test;

constexpr const char* kCannotCreate = "No se pudo escribir el WAV en esa carpeta.";
constexpr const char* kNotCompleted = "No se completo la exportacion; el archivo anterior se ha conservado.";

std::string writeRefusal(const std::string& path, const ensemble::Audio& audio)
{
    try {
        writeWav24(path, audio, 1.0f);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

ensemble::Audio silence(std::size_t frames)
{
    ensemble::Audio audio;
    audio.sampleRate = 48000;
    audio.samples.assign(frames * 2, 0.25f);
    return audio;
}

// Creates a folder whatever the length of its path. The test's own set-up
// must not depend on the layer under test, so on Windows it calls the system
// directly with the long form of the path.
void makeAnyFolder(const std::string& path)
{
#ifdef _WIN32
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.pop_back();
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + wide).c_str(), nullptr)) << path << ": error " << GetLastError();
#else
    makeFolder(path);
#endif
}

bool opens(const std::string& path)
{
    std::FILE* file = openFileUtf8(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// The same text repeated until it has at least `units` UTF-16 code units
// (a path's length as Windows counts it).
std::string repeated(const std::string& text, int unitsOfText, int units)
{
    std::string out;
    for (int n = 0; n < units; n += unitsOfText) out += text;
    return out;
}

struct PathCase {
    const char* name;
    std::vector<std::string> folders;  // created below the scratch folder, in order
    std::string file;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPathCases[] = {
    {"an accented folder", {"Users", "Jos\xC3\xA9"}, "mezcla.wav"},
    {"Spanish, Chinese and an emoji", {"Canci\xC3\xB3n"}, "m\xC3\xA1ster \xE6\xB7\xB7\xE9\x9F\xB3 \xF0\x9F\x8E\xB5.wav"},
    {"a path past 260 characters", {std::string(120, 'a'), std::string(120, 'b')}, "mezcla.wav"},
    {"a path past 260 characters of accented names",
     {repeated("\xC3\xA9", 1, 120), repeated("\xC3\xB1", 1, 120)},
     repeated("\xC3\xBC", 1, 40) + ".wav"},
};

class PathsTheJobsMeet : public testing::TestWithParam<PathCase> {
protected:
    void SetUp() override
    {
        folder_ = dir_.path();
        for (const std::string& part : GetParam().folders) {
            folder_ += "/" + part;
            makeAnyFolder(folder_);
            if (HasFatalFailure()) return;
        }
        target_ = folder_ + "/" + GetParam().file;
    }

    ScratchDir dir_;
    std::string folder_;
    std::string target_;
};

TEST_P(PathsTheJobsMeet, ExportAReadBackAndAnExportOverTheFile)
{
    ASSERT_EQ(writeRefusal(target_, silence(9600)), "");
    EXPECT_EQ(readWavFile(target_).frameCount(), 9600u);
    // a shorter export replaces the file completely
    ASSERT_EQ(writeRefusal(target_, silence(4800)), "");
    const ensemble::Audio back = readWavFile(target_);
    EXPECT_EQ(back.frameCount(), 4800u);
    EXPECT_EQ(back.samples[1], 0.25f);
}

TEST_P(PathsTheJobsMeet, ASecondFormOfThePathIsTheSameFileAndAnotherFileIsNot)
{
    ASSERT_EQ(writeRefusal(target_, silence(4800)), "");
    const std::string other = folder_ + "/otra.wav";
    ASSERT_EQ(writeRefusal(other, silence(4800)), "");
    const std::string lastFolder = GetParam().folders.back();
    const std::string roundabout = folder_ + "/../" + lastFolder + "//" + GetParam().file;
    EXPECT_TRUE(isSameFile(target_, roundabout));
    EXPECT_FALSE(isSameFile(target_, other));
    EXPECT_FALSE(isSameFile(target_, target_ + ".missing"));
}

TEST_P(PathsTheJobsMeet, AReportMovesInOnlyWhileItsNameIsFree)
{
    const std::string report = folder_ + "/Velmora-Master-Informe.txt";
    const std::string temporary = report + ".tmp";
    writeBytes(temporary, {'n', 'e', 'w'});
    ASSERT_EQ(writeRefusal(target_, silence(4800)), "");
    // the name is taken by the exported WAV: nothing moves
    EXPECT_FALSE(renameWithoutReplacing(temporary, target_));
    EXPECT_EQ(readWavFile(target_).frameCount(), 4800u);
    EXPECT_TRUE(opens(temporary));
    // a free name: the report moves in, under exactly that name
    EXPECT_TRUE(renameWithoutReplacing(temporary, report));
    EXPECT_TRUE(opens(report));
    EXPECT_FALSE(opens(temporary));
}

TEST_P(PathsTheJobsMeet, AMissingFolderIsRefusedAndADeletedFileIsGone)
{
    EXPECT_EQ(writeRefusal(folder_ + "/falta/" + GetParam().file, silence(4800)), kCannotCreate);
    ASSERT_EQ(writeRefusal(target_, silence(4800)), "");
    removeFile(target_);
    EXPECT_FALSE(opens(target_));
}

// A file name longer than any file system takes (255 units) is refused after
// the write, the old file kept; the temporary file's name is cut to fit.
TEST_P(PathsTheJobsMeet, ANameLongerThanTheFileSystemTakesIsRefused)
{
    const std::string tooLong = folder_ + "/" + std::string(300, 'n') + ".wav";
    EXPECT_EQ(writeRefusal(tooLong, silence(4800)), kNotCompleted);
    EXPECT_FALSE(opens(tooLong));
}

INSTANTIATE_TEST_SUITE_P(Paths, PathsTheJobsMeet, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
}  // namespace velmora
