// Windows side of the file-system layer: UTF-8 paths become UTF-16 for the
// wide-character calls, so any Unicode path opens. An absolute path is given
// to those calls in its long form ("\\?\C:\..."), so that a path past the old
// 260-character limit works as any other. The exclusive rename is the
// runtime's rename, which never replaces an existing file, in its wide form:
// the narrow one would read the UTF-8 bytes in the ANSI code page and name a
// different file.

#include "jobs/file_system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace velmora {

namespace {

// A path with a NUL byte would be cut short by the C interfaces and name a
// different file; such a path names nothing.
bool usablePath(const std::string& path)
{
    return !path.empty() && path.find('\0') == std::string::npos;
}

HANDLE handleOf(std::FILE* file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path as the wide-character calls get it. A full path (a drive letter
// and a separator, or a "\\server\share" network path) is made canonical the
// way Windows would make it ('/' becomes '\\', "." and ".." parts and doubled
// separators are resolved) and then given the "\\?\" prefix, which lifts the
// 260-character limit; with the prefix the system takes the path literally,
// hence the canonical form first. A relative path or a path that already has
// a prefix ("\\?\", "\\.\") is passed on as it is.
std::wstring systemPath(const std::string& path)
{
    std::wstring wide = utf8ToWide(path);
    const bool drivePath = wide.size() >= 3 && wide[1] == L':' && isSeparator(wide[2])
        && ((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z'));
    const bool networkPath = wide.size() >= 3 && isSeparator(wide[0]) && isSeparator(wide[1])
        && wide[2] != L'?' && wide[2] != L'.' && !isSeparator(wide[2]);
    if (!drivePath && !networkPath) return wide;

    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    if (written == 0 || written >= needed) return wide;
    full.resize(written);
    if (drivePath) return L"\\\\?\\" + full;
    return L"\\\\?\\UNC" + full.substr(1);  // "\\server\share" -> "\\?\UNC\server\share"
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::wstring utf8ToWide(const std::string& text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
    const int length = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    const int written = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &wide[0], units);
    if (written <= 0) return std::wstring();
    wide.resize(static_cast<std::size_t>(written));
    return wide;
}

std::FILE* openFileUtf8(const std::string& path, const char* mode)
{
    if (!usablePath(path) || mode == nullptr) return nullptr;
    const std::wstring widePath = systemPath(path);
    const std::wstring wideMode = utf8ToWide(mode);
    if (widePath.empty() || wideMode.empty()) return nullptr;
    std::FILE* file = _wfopen(widePath.c_str(), wideMode.c_str());
    if (file == nullptr) return nullptr;

    // Reading is only meant for files on a disk; a pipe or a device would
    // block the worker or deliver an endless stream.
    const bool readOnly = mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
    if (readOnly && GetFileType(handleOf(file)) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::FILE* createNewFileUtf8(const std::string& path)
{
    if (!usablePath(path)) return nullptr;
    const std::wstring widePath = systemPath(path);
    if (widePath.empty()) return nullptr;
    // The sharing of _wfopen, which the other files are opened with.
    const HANDLE handle = CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        DeleteFileW(widePath.c_str());  // the empty file just created here
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
        DeleteFileW(widePath.c_str());
    }
    return file;
}

bool fileSize(std::FILE* file, std::uint64_t& size)
{
    if (file == nullptr) return false;
    LARGE_INTEGER value;
    if (!GetFileSizeEx(handleOf(file), &value) || value.QuadPart < 0) return false;
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

bool flushToDisk(std::FILE* file)
{
    if (file == nullptr) return false;
    if (std::fflush(file) != 0) return false;
    return FlushFileBuffers(handleOf(file)) != 0;
}

bool replaceFile(const std::string& from, const std::string& to)
{
    if (!usablePath(from) || !usablePath(to)) return false;
    const std::wstring wideFrom = systemPath(from);
    const std::wstring wideTo = systemPath(to);
    if (wideFrom.empty() || wideTo.empty()) return false;
    // Where a POSIX rename simply succeeds, the move fails for a moment with
    // an access or sharing error while another writer replaces the same
    // target, or while a program that watches the folder (an indexer, a
    // virus scanner) has the file open. Such a failure is tried again for a
    // short while; a target that is a folder or read-only fails at once.
    constexpr int kAttempts = 50;
    constexpr DWORD kPauseMs = 10;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
            return true;
        const DWORD error = GetLastError();
        if (attempt >= kAttempts
            || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION))
            return false;
        const DWORD attributes = GetFileAttributesW(wideTo.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
            return false;
        Sleep(kPauseMs);
    }
}

bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (!usablePath(from) || !usablePath(to)) return false;
    const std::wstring wideFrom = systemPath(from);
    const std::wstring wideTo = systemPath(to);
    if (wideFrom.empty() || wideTo.empty()) return false;
    return _wrename(wideFrom.c_str(), wideTo.c_str()) == 0;
}

void removeFile(const std::string& path)
{
    if (!usablePath(path)) return;
    const std::wstring wide = systemPath(path);
    if (!wide.empty()) _wremove(wide.c_str());
}

bool pathExists(const std::string& path)
{
    if (!usablePath(path)) return false;
    const std::wstring wide = systemPath(path);
    return !wide.empty() && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool sameFileIdentity(const std::string& a, const std::string& b)
{
    FileHandle first(openFileUtf8(a, "rb"));
    FileHandle second(openFileUtf8(b, "rb"));
    if (!first || !second) return false;
    BY_HANDLE_FILE_INFORMATION infoA;
    BY_HANDLE_FILE_INFORMATION infoB;
    if (!GetFileInformationByHandle(handleOf(first.get()), &infoA)) return false;
    if (!GetFileInformationByHandle(handleOf(second.get()), &infoB)) return false;
    return infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber
        && infoA.nFileIndexHigh == infoB.nFileIndexHigh
        && infoA.nFileIndexLow == infoB.nFileIndexLow;
}

unsigned usableCoreCount() noexcept
{
    // The mask covers the process's processor group (up to 64 cores).
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    const unsigned threads = std::thread::hardware_concurrency();
    return threads > 0 ? threads : 1;
}

void adviseLargePages(void*, std::size_t) noexcept {}

}  // namespace velmora
