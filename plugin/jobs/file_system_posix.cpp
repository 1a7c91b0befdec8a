// POSIX side of the file-system layer: paths are UTF-8 bytes passed through.

#include "jobs/file_system.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#endif

namespace velmora {

namespace {

// A path with a NUL byte would be cut short by the C interfaces and name a
// different file; such a path names nothing.
bool usablePath(const std::string& path)
{
    return !path.empty() && path.find('\0') == std::string::npos;
}

// The folder that holds `path`, for the durability sync after a rename.
std::string containingFolder(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncFolderOf(const std::string& path)
{
    const int fd = ::open(containingFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::FILE* openFileUtf8(const std::string& path, const char* mode)
{
    if (!usablePath(path) || mode == nullptr) return nullptr;

    const bool readOnly = mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
    if (!readOnly) return std::fopen(path.c_str(), mode);

    // O_NONBLOCK keeps open() from waiting for a FIFO's writer; once fstat
    // has shown a regular file the flag is dropped again (it means nothing
    // for regular files, but stdio should see an ordinary descriptor).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) ::close(fd);
    return file;
}

std::FILE* createNewFileUtf8(const std::string& path)
{
    if (!usablePath(path)) return nullptr;
    // O_EXCL also refuses a symbolic link of that name, dangling or not.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(path.c_str());  // the empty file just created here
    }
    return file;
}

bool fileSize(std::FILE* file, std::uint64_t& size)
{
    if (file == nullptr) return false;
    struct stat info;
    if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool flushToDisk(std::FILE* file)
{
    if (file == nullptr) return false;
    if (std::fflush(file) != 0) return false;
    return ::fsync(::fileno(file)) == 0;
}

bool replaceFile(const std::string& from, const std::string& to)
{
    if (!usablePath(from) || !usablePath(to)) return false;
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    // The new directory entry reaches the disk with the folder's sync. If
    // that sync fails the target already is the new file, so the move still
    // counts as done.
    syncFolderOf(to);
    return true;
}

bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (!usablePath(from) || !usablePath(to)) return false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without exclusive rename: a hard link fails when the
    // target exists, which gives the same guarantee.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

void removeFile(const std::string& path)
{
    if (usablePath(path)) std::remove(path.c_str());
}

bool pathExists(const std::string& path)
{
    struct stat info;
    return usablePath(path) && ::stat(path.c_str(), &info) == 0;
}

bool sameFileIdentity(const std::string& a, const std::string& b)
{
    if (!usablePath(a) || !usablePath(b)) return false;
    struct stat first;
    struct stat second;
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

unsigned usableCoreCount() noexcept
{
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails only past CPU_SETSIZE cores; the thread count then stands in.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned threads = std::thread::hardware_concurrency();
    return threads > 0 ? threads : 1;
}

void adviseLargePages(void* data, std::size_t bytes) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLargePage = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
    if (data != nullptr && last > first)
        ::madvise(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first), MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace velmora
