// The one capture of what the code under test prints on standard output.
#pragma once

#include <string>

// Redirects file descriptor 1 to a temporary file from construction until
// text() is called; text() restores it and returns everything printed.
struct StdoutCapture {
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();

    int saved = -1;  // the original stdout descriptor while capturing
    int file = -1;   // the temporary file receiving the output
};

// Everything run() prints on standard output.
template <class Run>
std::string printedBy(Run&& run) {
    StdoutCapture out;
    run();
    return out.text();
}
