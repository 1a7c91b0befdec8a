#pragma once

// Switches the whole process, C and C++ alike (the C library's locale and the
// global C++ locale), to a decimal comma, as a host in a German or Spanish
// setting does, and back to the classic locale at the end of the scope. On Linux the locale
// is built for the test with the C library's localedef (scripts/setup
// installs it), so the test runs on machines that carry only the C locale.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace velmora::test {

class CommaLocaleScope {
    struct CommaPunctuation final : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };

public:
    CommaLocaleScope()
    {
#ifdef _WIN32
        const char* name = "German_Germany.1252";
#else
        char pattern[] = "/tmp/velmora-comma-locale-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a folder for the locale");
        directory_ = pattern;
        const std::string command = "localedef -i de_DE -f UTF-8 '" + directory_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("localedef could not build de_DE.UTF-8 (run scripts/setup)");
        ::setenv("LOCPATH", directory_.c_str(), 1);
        const char* name = "de_DE.UTF-8";
#endif
        if (std::setlocale(LC_ALL, name) == nullptr) throw std::runtime_error("the comma locale did not load");
        // The C++ side gets the same decimal comma through a facet of its own:
        // constructing std::locale by name leaks inside the C library when
        // LOCPATH is set, which the leak checker of the sanitizer build reports.
        std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
    }
    ~CommaLocaleScope()
    {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
#ifndef _WIN32
        ::unsetenv("LOCPATH");
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
#endif
    }
    CommaLocaleScope(const CommaLocaleScope&) = delete;
    CommaLocaleScope& operator=(const CommaLocaleScope&) = delete;

    // True when both the C and the C++ locale now write a decimal comma.
    static bool active()
    {
        return std::string(std::localeconv()->decimal_point) == "," &&
               std::use_facet<std::numpunct<char>>(std::locale()).decimal_point() == ',';
    }

private:
    std::string directory_;
};

}  // namespace velmora::test
