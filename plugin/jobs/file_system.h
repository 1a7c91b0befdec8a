#pragma once

// The few file-system operations the offline jobs need, behind one header so
// that the reader, the writer and the same-file test never touch a platform
// call directly. Paths are UTF-8 text at every interface; the Windows side
// converts them to UTF-16 for the wide-character calls, the POSIX side passes
// the bytes through.
//
// Implementations: file_system_posix.cpp (open/fstat/fsync/rename/stat) and
// file_system_win32.cpp (_wfopen, CreateFileW, GetFileInformationByHandle, MoveFileExW,
// _wremove, the runtime's rename in its wide form). On Windows an absolute
// path reaches those calls in its long "\\?\" form, so paths past 260
// characters work as on POSIX. Every operation runs on the job worker thread
// and holds no shared state.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velmora {

#ifdef _WIN32
// UTF-8 -> UTF-16 with MultiByteToWideChar(CP_UTF8, 0, ...): first the length,
// then the conversion. Malformed UTF-8 is replaced by the platform, never an
// error; a conversion that yields nothing gives the empty text. The
// std::string parameter also takes a NUL-terminated text.
std::wstring utf8ToWide(const std::string& text);
#endif

// Opens a file by its UTF-8 path with a stdio mode ("rb", "wb"). Null when the
// file cannot be opened. A read mode opens without blocking and refuses
// anything that is not a regular file (a FIFO would otherwise hang the worker
// in open or read, a directory would be "read" as garbage), so the caller sees
// such a path exactly like a missing one. Throws nothing.
std::FILE* openFileUtf8(const std::string& path, const char* mode);

// Creates a file by its UTF-8 path and opens it for writing in binary mode,
// only when nothing of that name exists yet (O_CREAT | O_EXCL; CREATE_NEW on
// Windows), so that a temporary file never truncates or writes through a file
// or a symbolic link that was already there. Null, with whatever had the name
// left untouched, when the name is taken or the file cannot be created.
// Throws nothing.
std::FILE* createNewFileUtf8(const std::string& path);

// The size of an open file in bytes, as 64 bits so that a file past 4 GiB is
// never mistaken for a small one. False when the platform cannot tell.
bool fileSize(std::FILE* file, std::uint64_t& size);

// Flushes the stream's buffer and asks the system to put the file's contents
// on the disk (fsync / FlushFileBuffers). False when either step fails, which
// the writer counts as a failed write.
bool flushToDisk(std::FILE* file);

// Moves `from` over `to` in one step, replacing an existing `to`, and returns
// only once the move is durable as far as the platform allows (rename plus a
// sync of the folder; MoveFileExW with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). True when the move itself succeeded: a failed
// folder sync after a completed rename cannot undo the replacement, so it is
// not reported as a failed move.
bool replaceFile(const std::string& from, const std::string& to);

// Moves `from` to `to` only when no file of the name `to` exists (the
// runtime's rename on Windows, which never replaces; an exclusive rename on
// POSIX). False, with both files untouched, when `to` exists or the
// move fails.
bool renameWithoutReplacing(const std::string& from, const std::string& to);

// Deletes a file; the result is ignored by every caller, so none is given.
void removeFile(const std::string& path);

// True when something (a file, a folder) exists under the name. False when
// nothing does or the name cannot be examined.
bool pathExists(const std::string& path);

// True when both paths name existing files that the file system identifies as
// one (device and inode through stat, which follows symbolic links; volume
// serial number and file index on Windows). False when either cannot be
// examined.
bool sameFileIdentity(const std::string& a, const std::string& b);

// The number of cores this process may run on, at least 1: the affinity mask
// where the platform keeps one (sched_getaffinity, GetProcessAffinityMask), so
// that taskset or a cgroup's cpuset is respected; otherwise the machine's
// thread count.
unsigned usableCoreCount() noexcept;

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes)
// of a fresh allocation with large pages, so that its first touch takes a few
// hundred page faults instead of tens of thousands (Linux: madvise
// MADV_HUGEPAGE; elsewhere nothing). A hint only: the contents and the
// lifetime of the memory do not change, and a refusal is ignored.
void adviseLargePages(void* data, std::size_t bytes) noexcept;

// Longest file name (one path component) that every supported file system
// takes, counted in UTF-8 bytes. UTF-8 never needs fewer bytes than UTF-16
// needs code units, so a name within this count also fits NTFS's 255 units.
constexpr std::size_t kMaxFileNameBytes = 255;

// Characters that end a folder part of a path.
#ifdef _WIN32
constexpr const char* kPathSeparators = "/\\";
#else
constexpr const char* kPathSeparators = "/";
#endif

}  // namespace velmora
