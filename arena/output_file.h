// The files the arena and the replay page tool write their outputs to:
// checked writes, and a file only replaced once it is complete.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace arena {

// A file the arena writes its output to. Every write is checked: the first
// failure is reported on stderr with the file's name and the error, and
// later writes are skipped. A regular file (or a name not yet taken) is
// written to a temporary file beside it and only moved into place by
// commitOutput, so a failed or stopped run never empties or half-replaces
// what stood there; a device or pipe (/dev/null, /dev/full) is written
// directly.
struct OutputFile {
    std::FILE* file = nullptr;      // open stream, nullptr when none or closed
    std::string name;               // shown in the error message
    std::string program = "arena";  // the program named in front of the message
    std::string path;               // where the output goes (a symbolic link's target)
    std::string temporary;          // the file written until commitOutput; empty when written directly
    bool lost = false;              // a write or the close failed: the output is incomplete
    std::string lostWhy;            // the first failure as reported, without the program's name; empty when none
    bool owned = true;              // closed by closeOutput (false for standard output)
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // closes the stream and removes an uncommitted temporary file
};

// Opens `path` for writing (its temporary file, see OutputFile); `what`
// names it in messages ("the replay file"). False with errno set when it
// cannot, and nothing is created.
bool openOutput(OutputFile& out, const std::string& path, const std::string& what = "the replay file");

// Standard output as an OutputFile (never closed by closeOutput).
void useStandardOutput(OutputFile& out);

// Writes the text and flushes it. False when the output is lost.
bool writeOutput(OutputFile& out, std::string_view text);

// Flushes and closes the file. False when the output is lost.
bool closeOutput(OutputFile& out);

// Closes the file and moves the temporary file into place: over what
// stands there when `replace`, else only where no file stands (an existing
// one is left and reported). A replaced file's permission bits carry over
// to the new one; a new name gets the umask's mode. A lost output is
// removed, never moved. False when the output did not reach its place.
bool commitOutput(OutputFile& out, bool replace = true);

}  // namespace arena
