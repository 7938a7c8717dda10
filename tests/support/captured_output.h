#pragma once
// Standard output captured at the file descriptor, as emit writes it: from construction until
// text() or the end of the scope, into a file in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class CapturedOutput {
public:
    CapturedOutput() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = memfd_create("captured-output", MFD_CLOEXEC);
        if (saved_ < 0 || file_ < 0 || dup2(file_, STDOUT_FILENO) < 0)
            throw std::runtime_error("cannot capture output");
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    ~CapturedOutput() {
        restore();
        if (file_ >= 0) close(file_);
    }

    // Everything written since the capture began; standard output is the terminal's again.
    std::string text() {
        restore();
        std::string text;
        char chunk[4096];
        for (off_t offset = 0;;) {
            const ssize_t got = pread(file_, chunk, sizeof chunk, offset);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
            offset += got;
        }
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    int file_ = -1;
};
