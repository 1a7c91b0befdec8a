/*
 * Tests the file layer the jobs rely on and two machine queries. The file tests cover opening only
 * regular files for reading, sizes past 32 bits, creating a file only under a free name, replacing
 * one file with another, and renaming without replacing. The machine tests cover counting the
 * cores the process may use and large-page advice. Each test works in its own ScratchDir and
 * builds its fixtures with the test-support helpers and, on POSIX, with mkfifo and symlink. It
 * then checks both the returned result and the bytes left on disk, so no state passes between
 * tests.
 */
#include "jobs/file_system.h"

#include "jobs_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using namespace velmora::test;

// Lets unique_ptr close handles from openFileUtf8 and createNewFileUtf8 at scope end, even when an
// ASSERT returns early; unique_ptr never calls the deleter on a null handle, so refused opens need
// no special case.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Only the regular file, and on POSIX a symlink that resolves to it, may yield a handle; a folder,
// a missing name and a FIFO must each give null.
TEST(FileSystem, OpensOnlyRegularFilesForReading)
{
    ScratchDir dir;
    writeBytes(dir.file("file.wav"), {1, 2, 3});
    makeFolder(dir.file("folder"));
    struct Case {
        const char* name;
        bool opens;
    };
    // The POSIX-only pipe and link cases are appended after their fixtures are created, so Windows
    // runs just the first three.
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
    // 5 GiB + 3 is 5368709123 bytes; cut to 32 bits it would read as 1073741827, so an exact match
    // shows that no 32-bit type was used anywhere on the way.
    const std::uint64_t size = (std::uint64_t{5} << 30) + 3;  // sparse: takes no disk space
    writeBytes(dir.file("big"), {});
    std::error_code error;
    // The error_code overload reports failure instead of throwing, and fsPath turns the UTF-8 name
    // into a std::filesystem path.
    std::filesystem::resize_file(fsPath(dir.file("big")), size, error);
    ASSERT_FALSE(error) << error.message();
    File file(openFileUtf8(dir.file("big"), "rb"));
    ASSERT_TRUE(file);
    std::uint64_t reported = 0;
    // fileSize returns whether it succeeded and writes the size through its out-parameter.
    ASSERT_TRUE(fileSize(file.get(), reported));
    EXPECT_EQ(reported, static_cast<std::uint64_t>(size));
}

// A temporary file is created new or not at all: whatever already has its
// name keeps its bytes, and a link is never written through.
TEST(FileSystem, CreatesANewFileOnlyWhenTheNameIsFree)
{
    ScratchDir dir;
    {
        // The inner block closes the handle, flushing "abc", before readBytes reads the file back.
        File created(createNewFileUtf8(dir.file("nuevo.tmp")));
        ASSERT_TRUE(created);
        ASSERT_EQ(std::fwrite("abc", 1, 3, created.get()), 3u);
    }
    EXPECT_EQ(readBytes(dir.file("nuevo.tmp")), (Bytes{'a', 'b', 'c'}));

    writeBytes(dir.file("victima"), {'v'});
    // Every entry already occupies its name. On POSIX these include a link to the existing victima
    // and a dangling link, so a create that followed a link would either overwrite victima or make
    // the missing target.
    const struct {
        const char* name;
        std::string path;
    } taken[] = {
        {"a file", dir.file("nuevo.tmp")},
        {"a folder", dir.file("carpeta")},
#ifndef _WIN32
        {"a link to a file", dir.file("enlace.tmp")},
        {"a dangling link", dir.file("suelto.tmp")},
#endif
    };
    // Each entry only names a path, so the folder and the links are made after the table is built.
    makeFolder(dir.file("carpeta"));
#ifndef _WIN32
    ASSERT_EQ(::symlink(dir.file("victima").c_str(), dir.file("enlace.tmp").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("no existe").c_str(), dir.file("suelto.tmp").c_str()), 0);
#endif
    for (const auto& t : taken) {
        File file(createNewFileUtf8(t.path));
        EXPECT_FALSE(file) << t.name;
    }
    // Neither the earlier file nor the link's target may have been truncated by the refused
    // creates.
    EXPECT_EQ(readBytes(dir.file("nuevo.tmp")), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(readBytes(dir.file("victima")), (Bytes{'v'}));
    // A missing parent folder is refused in the same way.
    EXPECT_FALSE(File(createNewFileUtf8(dir.file("no existe/nuevo.tmp")))) << "a missing folder";
}

TEST(FileSystem, ReplacesAnExistingFileButNotAFolder)
{
    ScratchDir dir;
    writeBytes(dir.file("new"), {1});
    writeBytes(dir.file("old"), {2, 2});
    // The source name disappears (only "old" remains) and its one byte replaces the two old bytes.
    EXPECT_TRUE(replaceFile(dir.file("new"), dir.file("old")));
    EXPECT_EQ(readBytes(dir.file("old")), (Bytes{1}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old"}));

    makeFolder(dir.file("folder"));
    // A folder as the target is refused, and the source keeps both its name and its byte.
    EXPECT_FALSE(replaceFile(dir.file("old"), dir.file("folder")));
    EXPECT_EQ(readBytes(dir.file("old")), (Bytes{1}));
}

TEST(FileSystem, RenamesWithoutReplacingOnlyWhenTheTargetIsFree)
{
    ScratchDir dir;
    writeBytes(dir.file("report.txt.tmp"), {'n', 'e', 'w'});
    writeBytes(dir.file("taken.txt"), {'o', 'l', 'd'});

    // A taken target refuses the rename and leaves both files' bytes as they were.
    EXPECT_FALSE(renameWithoutReplacing(dir.file("report.txt.tmp"), dir.file("taken.txt")));
    EXPECT_EQ(readBytes(dir.file("taken.txt")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(readBytes(dir.file("report.txt.tmp")), (Bytes{'n', 'e', 'w'}));

    EXPECT_TRUE(renameWithoutReplacing(dir.file("report.txt.tmp"), dir.file("report.txt")));
    EXPECT_EQ(readBytes(dir.file("report.txt")), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"report.txt", "taken.txt"}));
}

TEST(Machine, CountsTheCoresThisProcessMayUse)
{
    // At least one core is always reported, and never more than hardware_concurrency when that is
    // known (0 means unknown).
    const unsigned all = usableCoreCount();
    EXPECT_GE(all, 1u);
    const unsigned threads = std::thread::hardware_concurrency();
    if (threads > 0) {
        EXPECT_LE(all, threads);
    }
#ifdef __linux__
    // A thread pinned to the first one or two of its cores (as taskset pins a
    // process) counts only those.
    cpu_set_t allowed;
    // The process's own allowed set; a wanted count of 1 or 2 is skipped when fewer cores are
    // allowed.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int wanted : {1, 2}) {
        if (CPU_COUNT(&allowed) < wanted) continue;
        unsigned seen = 0;
        // Pinning happens on a fresh thread (pid 0 means the calling thread), so the test thread
        // keeps its affinity; if the pin fails, seen stays 0 and the check fails rather than
        // passing.
        std::thread pinned([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            int taken = 0;
            // Takes the lowest-numbered allowed CPUs until the wanted count is reached.
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &some);
                    ++taken;
                }
            if (sched_setaffinity(0, sizeof some, &some) == 0) seen = usableCoreCount();
        });
        pinned.join();
        EXPECT_EQ(seen, static_cast<unsigned>(wanted)) << wanted << " cores allowed";
    }
#endif
}

TEST(Machine, LargePageAdviceLeavesTheMemoryAsItWas)
{
    // Advice on ranges that hold no whole large page, on one that does, and
    // on nothing at all: the contents stay, nothing fails.
    std::vector<float> buffer(3u << 20, 0.5f);
    adviseLargePages(buffer.data(), buffer.size() * sizeof(float));
    // Four bytes past the start, 100 bytes long: an unaligned range far smaller than the buffer.
    adviseLargePages(buffer.data() + 1, 100);
    adviseLargePages(nullptr, 0);
    // A count equal to the size means every element still holds 0.5.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.5f), static_cast<std::ptrdiff_t>(buffer.size()));
}

}  // namespace
}  // namespace velmora
