// Windows side of the file-system layer: UTF-8 paths become UTF-16 for the
// wide-character calls, so any Unicode path opens; the exclusive rename is
// the runtime's narrow rename, which never replaces an existing file.

#include "jobs/file_system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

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
    const std::wstring widePath = utf8ToWide(path);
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
    const std::wstring wideFrom = utf8ToWide(from);
    const std::wstring wideTo = utf8ToWide(to);
    if (wideFrom.empty() || wideTo.empty()) return false;
    return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (!usablePath(from) || !usablePath(to)) return false;
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void removeFile(const std::string& path)
{
    if (!usablePath(path)) return;
    const std::wstring wide = utf8ToWide(path);
    if (!wide.empty()) _wremove(wide.c_str());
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

}  // namespace velmora
