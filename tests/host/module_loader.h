// Loading a plug-in binary and finding its entry points: dlopen()/dlsym() on
// Linux, LoadLibraryW()/GetProcAddress() on Windows. Modules are never
// unloaded (see the hosts for why).
#pragma once

#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace velmora::testhost {

#ifdef _WIN32
// The path is UTF-8, as everywhere in the host; Windows takes it as UTF-16.
// Forward slashes become backslashes, the separator LoadLibrary documents.
inline void* openModule(const std::string& path, std::string& error)
{
    std::wstring wide;
    const int units = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (units > 0) {
        wide.resize(static_cast<std::size_t>(units));
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &wide[0], units);
    }
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    HMODULE module = LoadLibraryW(wide.c_str());
    if (module == nullptr)
        error = "LoadLibraryW(" + path + ") failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

inline void* moduleSymbol(void* module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
#else
inline void* openModule(const std::string& path, std::string& error)
{
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        error = dlerror();
    return module;
}

inline void* moduleSymbol(void* module, const char* name) { return dlsym(module, name); }
#endif

}  // namespace velmora::testhost
