#include "jobs/file_system.h"

#include "jobs_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using namespace velmora::test;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

TEST(FileSystem, OpensOnlyRegularFilesForReading)
{
    ScratchDir dir;
    writeBytes(dir.file("file.wav"), {1, 2, 3});
    makeFolder(dir.file("folder"));
    struct Case {
        const char* name;
        bool opens;
    };
    std::vector<Case> cases = {{"file.wav", true}, {"folder", false}, {"missing", false}};
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("file.wav").c_str(), dir.file("link.wav").c_str()), 0);
    cases.push_back({"link.wav", true});
    cases.push_back({"pipe", false});
#endif
    for (const Case& c : cases) {
        File file(openFileUtf8(dir.file(c.name), "rb"));
        EXPECT_EQ(file != nullptr, c.opens) << c.name;
    }
}

TEST(FileSystem, ReportsSizesPast4GiBWithoutWrapping)
{
    ScratchDir dir;
    const std::uint64_t size = (std::uint64_t{5} << 30) + 3;  // sparse: takes no disk space
    writeBytes(dir.file("big"), {});
    std::error_code error;
    std::filesystem::resize_file(fsPath(dir.file("big")), size, error);
    ASSERT_FALSE(error) << error.message();
    File file(openFileUtf8(dir.file("big"), "rb"));
    ASSERT_TRUE(file);
    std::uint64_t reported = 0;
    ASSERT_TRUE(fileSize(file.get(), reported));
    EXPECT_EQ(reported, static_cast<std::uint64_t>(size));
}

TEST(FileSystem, ReplacesAnExistingFileButNotAFolder)
{
    ScratchDir dir;
    writeBytes(dir.file("new"), {1});
    writeBytes(dir.file("old"), {2, 2});
    EXPECT_TRUE(replaceFile(dir.file("new"), dir.file("old")));
    EXPECT_EQ(readBytes(dir.file("old")), (Bytes{1}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old"}));

    makeFolder(dir.file("folder"));
    EXPECT_FALSE(replaceFile(dir.file("old"), dir.file("folder")));
    EXPECT_EQ(readBytes(dir.file("old")), (Bytes{1}));
}

TEST(FileSystem, RenamesWithoutReplacingOnlyWhenTheTargetIsFree)
{
    ScratchDir dir;
    writeBytes(dir.file("report.txt.tmp"), {'n', 'e', 'w'});
    writeBytes(dir.file("taken.txt"), {'o', 'l', 'd'});

    EXPECT_FALSE(renameWithoutReplacing(dir.file("report.txt.tmp"), dir.file("taken.txt")));
    EXPECT_EQ(readBytes(dir.file("taken.txt")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(readBytes(dir.file("report.txt.tmp")), (Bytes{'n', 'e', 'w'}));

    EXPECT_TRUE(renameWithoutReplacing(dir.file("report.txt.tmp"), dir.file("report.txt")));
    EXPECT_EQ(readBytes(dir.file("report.txt")), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"report.txt", "taken.txt"}));
}

}  // namespace
}  // namespace velmora
