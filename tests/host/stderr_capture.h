// What the plug-in prints to the host's stderr while a test drives it. The kit
// prints its assertion lines there ("assertion failure: ..."), and a host's
// log must stay free of them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velmora::testhost {

class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        if (file_ != nullptr && saved_ >= 0)
            active_ = dup2(fileno(file_), 2) >= 0;
    }
    ~StderrCapture() { finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool active() const { return active_; }

    // Stops capturing; returns everything printed since construction.
    std::string finish()
    {
        if (active_) {
            std::fflush(stderr);
            dup2(saved_, 2);
            active_ = false;
            std::rewind(file_);
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0)
                text_.append(buffer, n);
        }
        if (saved_ >= 0) {
            close(saved_);
            saved_ = -1;
        }
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

    // The lines of `text` that are kit assertions.
    static std::vector<std::string> assertionLines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line.find("assertion failure") != std::string::npos)
                lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    bool active_ = false;
    std::string text_;
};

}  // namespace velmora::testhost
