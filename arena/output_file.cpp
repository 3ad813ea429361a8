/*
 * Writes an output so that its target changes only on success: text goes to a temporary file
 * beside the target, which a commit moves into place. Devices, pipes and standard output are
 * written directly and have no temporary. The first write or close error marks the output lost,
 * which makes later writes return false and a commit discard the temporary. Open or attach first,
 * then write, then commit, which closes the file itself.
 */
#include "arena/output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arena {

namespace {

// The first failure of an output, on stderr and in `lostWhy`.
void reportFailure(OutputFile& out, const std::string& why) {
    // `lostWhy` keeps the first reason, while stderr gets every message passed here.
    if (out.lostWhy.empty()) out.lostWhy = why;
    std::fprintf(stderr, "%s: %s\n", out.program.c_str(), why.c_str());
}

void reportLost(OutputFile& out, int error) {
    if (!out.lost) {
        reportFailure(out, "cannot write " + out.name + ": " + std::strerror(error) + "; that output is incomplete");
    }
    out.lost = true;
}

}  // namespace

// An output that was never committed leaves no trace: its temporary goes and the target stays as
// it was.
OutputFile::~OutputFile() {
    if (file != nullptr && owned) std::fclose(file);
    if (!temporary.empty()) ::unlink(temporary.c_str());
}

// On false, errno holds the reason for the caller to report; nothing is printed here.
bool openOutput(OutputFile& out, const std::string& path, const std::string& what) {
    out.name = what + " " + path;
    out.path = path;
    out.temporary.clear();
    out.owned = true;
    out.lost = false;
    out.lostWhy.clear();
    out.file = nullptr;
    // Through a symbolic link to its target, so that the link stays a link.
    struct stat st {};
    // realpath allocates the result, hence the free. Where it fails, the path stays as given.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            out.path = real;
            std::free(real);
        }
    }
    if (::stat(out.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        out.file = std::fopen(out.path.c_str(), "w");  // a device or pipe: nothing to keep
        return out.file != nullptr;
    }
    // The temporary must share the target's directory, because rename and link do not work across
    // file systems. For "out/page.html" and process 42 the first try is "out/.page.html.42.0.tmp".
    const size_t slash = out.path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : out.path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
        // O_EXCL refuses a name that exists, so a leftover file is never overwritten; the loop
        // then tries the next number.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        out.file = ::fdopen(fd, "w");
        if (out.file == nullptr) {
            // Saved because close and unlink may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = error;
            return false;
        }
        out.temporary = temp;
        return true;
    }
    errno = EEXIST;
    return false;
}

void useStandardOutput(OutputFile& out) {
    out.file = stdout;
    out.name = "the result to standard output";
    // Keeps closeOutput and the destructor from closing stdout; it is only flushed.
    out.owned = false;
}

bool writeOutput(OutputFile& out, std::string_view text) {
    if (out.file == nullptr || out.lost) return false;
    // Cleared so that a stale value is not reported; EIO stands in when the failing call sets
    // none. The flush makes an error show at the write that caused it.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size() || std::fflush(out.file) != 0) {
        reportLost(out, errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool closeOutput(OutputFile& out) {
    if (out.file == nullptr) return !out.lost;
    // Cleared before closing, so that neither a second call nor the destructor closes the stream
    // again.
    std::FILE* f = std::exchange(out.file, nullptr);
    errno = 0;
    int error = 0;
    if (std::fflush(f) != 0) error = errno != 0 ? errno : EIO;
    // fclose runs even after a failed flush, so the descriptor is released, but the first error is
    // the one kept.
    if (out.owned && std::fclose(f) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error != 0) reportLost(out, error);
    return !out.lost;
}

bool commitOutput(OutputFile& out, bool replace) {
    // The new file takes the permissions of the one it replaces (a page or
    // replay kept private stays private); a new name keeps the mode open()
    // gave it under the umask. Set-id bits are not carried over to new content.
    struct stat old {};
    // Done by descriptor while the file is open, else by name. A failure only warns, and the
    // commit goes on.
    if (replace && !out.temporary.empty() && ::stat(out.path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        (out.file != nullptr ? ::fchmod(::fileno(out.file), old.st_mode & 0777)
                             : ::chmod(out.temporary.c_str(), old.st_mode & 0777)) != 0) {
        std::fprintf(stderr, "%s: warning: %s does not keep the old file's mode: %s\n", out.program.c_str(),
                     out.name.c_str(), std::strerror(errno));
    }
    // Closed before the move, so that an error in the last flush is found while the old file still
    // stands.
    const bool kept = closeOutput(out);
    if (out.temporary.empty()) return kept;
    const std::string temp = std::exchange(out.temporary, std::string());
    if (!kept) {
        ::unlink(temp.c_str());
        return false;
    }
    // link() fails where a file stands, so nothing is replaced by accident.
    const int moved = replace ? ::rename(temp.c_str(), out.path.c_str()) : ::link(temp.c_str(), out.path.c_str());
    // Saved before unlink can change it. After a successful link both names lead to the same file,
    // so removing the temporary name leaves the target whole; after a successful rename that name
    // is already gone.
    const int error = errno;
    if (!replace || moved != 0) ::unlink(temp.c_str());
    if (moved == 0) return true;
    if (!replace && error == EEXIST) {
        reportFailure(out, out.name + " already exists and is left as it was");
    } else {
        reportFailure(out, "cannot write " + out.name + ": " + std::strerror(error));
    }
    out.lost = true;
    return false;
}

}  // namespace arena
