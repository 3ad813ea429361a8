/*
 * Swaps descriptor 1 for a temporary file and back; saved, negative once restored, makes a second
 * text() return an empty string.
 */
#include "capture.h"

#include <unistd.h>

#include <cstdio>

StdoutCapture::StdoutCapture() {
    // Flushed first, or text buffered earlier would land in the capture.
    std::fflush(stdout);
    saved = dup(1);
    FILE* tmp = std::tmpfile();
    file = dup(fileno(tmp));
    std::fclose(tmp);
    dup2(file, 1);
}

StdoutCapture::~StdoutCapture() {
    if (saved >= 0) text();
}

std::string StdoutCapture::text() {
    std::string out;
    if (saved < 0) return out;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    saved = -1;
    lseek(file, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = read(file, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    close(file);
    file = -1;
    return out;
}
