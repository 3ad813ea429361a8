"""The tools' files: inputs read only when they are regular files of a
sane size, outputs written whole or not at all and checked before a run,
standard JSON, and the kind of file that stands at a name, which an
output replaces only when it is its own kind.
"""

import errno
import fcntl
import json
import math
import os
import re
import stat
import tempfile

def same_file(a, b):
    """Whether two paths name one file: the same device and inode when both
    exist (links and other spellings included), else the same real path."""
    try:
        sa, sb = os.stat(a), os.stat(b)
        return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


# The most a tool reads of one input file, in bytes (a run's JSON or
# journal, a hosts file): a run of the 100,000-game limit writes a few
# hundred MB; a file beyond this is no run of ours, and reading it whole
# would exhaust the memory first.
INPUT_LIMIT = 1 << 30


class InputError(ValueError):
    """An input file that is not read: what it is instead, in words."""


def _kind(mode):
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a regular file"


def input_error(path):
    """Why path is not an input a tool reads, or None: it must be a regular
    file (links followed). A named pipe would block the open until a writer
    comes, and a device such as /dev/zero never ends."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        return e.strerror or str(e)
    if not stat.S_ISREG(mode):
        kind = _kind(mode)
        return kind if kind.startswith("not") else f"it is {kind}, not a regular file"
    return None


def open_input(path, limit=INPUT_LIMIT):
    """A regular file opened for reading (binary), or InputError saying why
    not: not a regular file, or larger than limit bytes. The open itself
    never blocks (O_NONBLOCK, in case the name became a pipe after the
    check), and the open file is checked again."""
    why = input_error(path)
    if why:
        raise InputError(why)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise InputError(e.strerror or str(e))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise InputError(f"it is {_kind(info.st_mode)}, not a regular file")
        if info.st_size > limit:
            raise InputError(too_large(limit))
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def too_large(limit):
    return f"larger than the {limit:,} bytes an input may have"


def read_input(path, limit=INPUT_LIMIT):
    """The bytes of a regular file of at most limit bytes (open_input); a
    file that grows beyond the limit while it is read is refused too."""
    try:
        with open_input(path, limit) as f:
            data = f.read(limit + 1)
    except InputError:
        raise
    except OSError as e:
        raise InputError(e.strerror or str(e))
    if len(data) > limit:
        raise InputError(too_large(limit))
    return data


def json_text(value, **options):
    """json.dumps as standard JSON: a float that is not finite (which JSON
    has no word for) is written as null rather than as NaN or Infinity."""
    try:
        return json.dumps(value, allow_nan=False, **options)
    except ValueError:
        return json.dumps(_finite(value), allow_nan=False, **options)


def _finite(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def write_whole(path, data):
    """Writes bytes to path whole or not at all: a regular file (or a name
    not yet taken) through a new file beside it, renamed over it once
    complete, so that a failed or interrupted run leaves what stood there;
    a device or pipe (/dev/stdout) is written directly and never replaced.
    A symbolic link is followed and stays a link. A replaced file's
    permission bits carry over to the new one (a private file stays
    private); a new name gets the umask's mode. Raises OSError naming
    path."""
    path = os.fspath(path)
    target = os.path.realpath(path)
    try:
        if os.path.exists(target) and not os.path.isfile(target):
            if os.path.isdir(target):
                raise IsADirectoryError(errno.EISDIR, "it is a folder")
            with open(target, "wb") as f:
                f.write(data)
            return
        temp = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{os.getpid()}.tmp")
        try:
            old_mode = os.stat(target).st_mode
        except FileNotFoundError:
            old_mode = None
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            with os.fdopen(fd, "wb") as f:
                if old_mode is not None and stat.S_ISREG(old_mode):
                    os.fchmod(f.fileno(), old_mode & 0o777)
                f.write(data)
            os.replace(temp, target)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
    except OSError as e:
        raise OSError(e.errno, e.strerror or str(e), path) from e


def output_error(path, folder=False):
    """Why an output cannot go to path, or None: checked before any game so
    that no result is played in vain. A file must not be a folder and must
    be writable, or creatable in an existing writable folder (tried by
    creating and removing a file beside it); a folder (folder=True) is made
    when missing and must be writable."""
    path = os.fspath(path)
    if not path:
        return "an empty name"
    target = os.path.realpath(path)
    try:
        if folder:
            if os.path.exists(target) and not os.path.isdir(target):
                return "it is not a folder"
            os.makedirs(target, exist_ok=True)
            probe_dir = target
        elif os.path.isdir(target):
            return "it is a folder"
        elif os.path.exists(target) and not os.path.isfile(target):
            with open(target, "ab"):
                return None  # a device or pipe: written directly
        else:
            probe_dir = os.path.dirname(target)
            if not os.path.isdir(probe_dir):
                return f"no folder {probe_dir}"
        fd, probe_path = tempfile.mkstemp(prefix=".write-check-", dir=probe_dir)
        os.close(fd)
        os.unlink(probe_path)
    except OSError as e:
        return e.strerror or str(e)
    return None


# What an output may find where it is to be written, and replace: a file of
# its own kind only (or nothing, an empty file, a device such as /dev/null).
# Everything else (another run's journal, a league store, a program, another
# tool's file) is refused, naming what it is.
FILE_KIND_WORDS = {
    "folder": "a folder",
    "device": "a device or pipe",
    "empty": "an empty file",
    "journal": "the journal of a tools/match run (the games of a run that is playing or did not finish)",
    "store": "an SQLite database, such as a league store",
    "run": "the JSON of a tools/match run",
    "page": "an HTML page",
    "program": "a program (an executable file or a script)",
    "source": "a program's source file",
    "json": "a JSON file of another kind than a run's (such as a strategy record)",
    "text": "a text file",
    "data": "a file of binary data",
}
# The kinds each kind of output replaces.
OUTPUT_REPLACES = {
    "json": ("empty", "device", "run"),
    "page": ("empty", "device", "page"),
    "log": ("empty", "device", "text"),
    "store": ("empty", "store"),
}
OUTPUT_KIND_WORDS = {"json": "a run's JSON", "page": "a page", "log": "a log (a text file)",
                     "store": "a league store"}
SOURCE_SUFFIXES = (".py", ".sh", ".c", ".cc", ".cpp", ".h", ".hpp", ".js", ".pl", ".rb", ".go", ".rs", ".java")
_KIND_HEAD_BYTES = 1 << 16   # enough for a journal's first line of ordinary settings
_KIND_WHOLE_JSON = 1 << 20   # a JSON this small is read whole to tell a run's from another
_RUN_JSON_START = re.compile(rb'\A\s*\{\s*"settings"\s*:\s*\{')
_JOURNAL_START = re.compile(rb'\A\{\s*"journal"\s*:\s*"match"')


def _journal_line(line):
    try:
        record = json.loads(line)
    except (ValueError, RecursionError):
        return False
    return isinstance(record, dict) and (record.get("journal") == "match"
                                         or (isinstance(record.get("game"), dict) and "elapsed" in record))


def file_kind(path):
    """What kind of file stands at path (a key of FILE_KIND_WORDS), or None
    when nothing does. A symbolic link is followed. Only the first bytes
    of a regular file are read; anything else is never opened, so that a
    pipe cannot block the check."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError:
        return "data"  # there, but unreadable: no output replaces it blindly
    if stat.S_ISDIR(st.st_mode):
        return "folder"
    if not stat.S_ISREG(st.st_mode):
        return "device"
    if st.st_size == 0:
        return "empty"
    try:
        with open(path, "rb") as f:
            head = f.read(_KIND_HEAD_BYTES)
    except OSError:
        return "data"
    if head.startswith(b"SQLite format 3\x00"):
        return "store"
    if head.startswith((b"\x7fELF", b"#!")):
        return "program"
    # A journal: any whole line of its start is a part line or a game line
    # (its first line may be the damaged one).
    if _JOURNAL_START.match(head) or any(_journal_line(line) for line in head.split(b"\n")[:-1]
                                         if line.strip()[:1] == b"{"):
        return "journal"
    text = head.lstrip(b"\xef\xbb\xbf \t\r\n")
    if text[:15].lower().startswith((b"<!doctype html", b"<html")):
        return "page"
    if text[:1] in (b"{", b"["):
        if _RUN_JSON_START.match(head):
            return "run"
        if st.st_size <= _KIND_WHOLE_JSON:
            try:
                with open(path, "rb") as f:
                    doc = json.load(f)
                if isinstance(doc, dict) and isinstance(doc.get("settings"), dict) and "games" in doc:
                    return "run"
                return "json"
            except (OSError, ValueError, RecursionError):
                pass
        else:
            return "json"
        first = head.split(b"\n", 1)[0]
        try:
            json.loads(first)
            return "json"  # JSON lines of another kind (an arena's replay)
        except (ValueError, RecursionError):
            pass
    # Told by their content first, so that a file system that marks every
    # file executable still has runs' JSON and pages.
    if path.lower().endswith(SOURCE_SUFFIXES):
        return "source"
    if st.st_mode & 0o111:
        return "program"
    if b"\0" in head:
        return "data"
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.start < len(head) - 4:  # not only a character cut at the end of what was read
            return "data"
    return "text"


def held_by_a_run(path):
    """Whether another process holds a lock on the file (a live run holds
    its journal so). Only regular files are looked at."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
    return False


def replace_error(path, output):
    """Why an output of the kind `output` (a key of OUTPUT_REPLACES) may not
    replace what stands at path, or None when nothing stands there or a file
    it may replace does. Checked before the run and again just before the
    file is written, so that a file that took the name meanwhile is kept."""
    path = os.fspath(path)
    kind = file_kind(path)
    if kind is None:
        return None
    if held_by_a_run(path):
        return f"another process holds it (a live run's file: {FILE_KIND_WORDS[kind]}); it is left as it is"
    if kind in OUTPUT_REPLACES[output]:
        return None
    return (f"it is {FILE_KIND_WORDS[kind]}, not {OUTPUT_KIND_WORDS[output]}, and is left as it is; "
            f"name another file")
