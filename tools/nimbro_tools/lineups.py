"""Line-ups and their entries: a line-up's text split into its bots, each
a built-in kind, a bot of the build or a command (with a short name,
NAME=ENTRY), checked, resolved into the program it runs, the files it
names and the participant it stands for; and how a line-up is seated on
a seed.
"""

import os
import re
import shlex
import shutil

from nimbro_tools.bots import BUILTIN_KINDS, NAMED_CLIENTS

def split_lineup(text):
    """The entries of a line-up: its text split at the commas that stand
    outside shell quotes, so that an entry's command may hold a quoted
    comma (`./bot.py --mix 'a,b',greedy`). ValueError for an unclosed quote."""
    entries, current, quote, escaped = [], "", None, False
    for c in text:
        if escaped:
            escaped = False
        elif c == "\\" and quote != "'":
            escaped = True
        elif quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == ",":
            entries.append(current.strip())
            current = ""
            continue
        current += c
    if quote or escaped:
        raise ValueError("an unclosed quote")
    entries.append(current.strip())
    return entries


# A short name before the command: NAME=COMMAND. A name is one word without
# blanks, quotes, backslashes, '/', '=' or ',' that does not start with '-',
# so that a path (./a=b/bot) or an option (--level=3) is never taken for one.
NAMED_ENTRY_RE = re.compile(r"([^\s=,/'\"\\-][^\s=,/'\"\\]*)=(.*)", re.S)


def entry_name(entry):
    """A line-up entry or --bot split into (its name or None, its command).
    The path of an existing file is a command whole, '=' and all."""
    m = NAMED_ENTRY_RE.fullmatch(entry)
    if m is None or os.path.isfile(entry):
        return None, entry
    return m.group(1), m.group(2).strip()


def name_error(name):
    """What is wrong with a participant's name, or None."""
    if not name.isprintable():
        return f"the name {name!r} holds a character that is not printable"
    if name in BUILTIN_KINDS or name in NAMED_CLIENTS:
        return f"the name '{name}' is a bot's own name ({', '.join((*BUILTIN_KINDS, *NAMED_CLIENTS))}); choose another"
    return None


def entry_argv(entry):
    """A line-up entry or --bot as a command: its words, split like a shell
    would; the path of an existing file is a program alone, blanks and all.
    A name before the command (NAME=COMMAND) is left out."""
    entry = entry_name(entry)[1]
    if os.path.isfile(entry):
        return [entry]
    return shlex.split(entry)


NAME_RE = re.compile(r"[^\s=,/'\"\\-][^\s=,/'\"\\]*")


class _AnyName:
    """A set of names that holds every name: for a line-up read before the
    run's other line-ups, whose names it may use."""

    def __contains__(self, name):
        return True


ANY_NAME = _AnyName()


def bare_name(entry):
    """Whether an entry is a lone word that can only be a participant's short
    name (given with its command, NAME=ENTRY, elsewhere in the run): no
    built-in, bot of the build or file of this folder."""
    return (NAME_RE.fullmatch(entry) is not None and entry not in BUILTIN_KINDS and entry not in NAMED_CLIENTS
            and not is_path(entry))


def lineup_error(text, names=()):
    """What is wrong with a line-up's text, or None. Entries are built-in
    kinds, named client bots, or commands: the path of an executable (with a
    '/') or, when arguments follow, any program on the PATH, each with its
    arguments split like a shell would; an entry that is one of `names`
    alone stands for the participant of that name."""
    try:
        entries = split_lineup(text)
    except ValueError as e:
        return f"'{text}': {e}"
    if not text or any(not e for e in entries):
        return f"expected a comma-separated list of bots, got '{text}'"
    for e in entries:
        if any((ord(c) < 32 and c != "\t") or ord(c) == 127 for c in e):
            return f"'{e}': a line-up entry holds no control characters"
        if bare_name(e) and e in names:
            continue
        name, command = entry_name(e)
        if name is not None:
            if name_error(name):
                return f"'{e}': {name_error(name)}"
            if not command:
                return f"'{e}': the name {name} stands for no command"
            e = command
        try:
            argv = entry_argv(e)
        except ValueError as error:
            return f"'{e}': {error}"
        if not argv:
            return f"expected a comma-separated list of bots, got '{text}'"
        program = argv[0]
        if program.startswith("-"):
            return f"'{e}': a line-up entry does not start with '-'"
        if program in BUILTIN_KINDS and len(argv) > 1:
            return f"'{e}': a built-in bot takes no arguments"
        if len(argv) == 1 and program in (*BUILTIN_KINDS, *NAMED_CLIENTS) and e != program:
            # The arena and the runner know these by their bare names only.
            return f"the entry {e} names {program} in quotes or with backslashes: write it as {program}"
        if program not in BUILTIN_KINDS and program not in NAMED_CLIENTS and not is_path(program) and len(argv) == 1:
            return (f"'{e}' is neither a built-in bot ({', '.join(BUILTIN_KINDS)}), a bot of the "
                    f"build ({', '.join(NAMED_CLIENTS)}), a path (with a '/', e.g. ./mybot.py) "
                    f"nor a command with arguments (e.g. 'python3 mybot.py')")
    return None


def lineup_key(text, build=""):
    """What makes two line-ups the same games: their entries' bots (as
    command_key finds them), so that names, blanks around the commas or
    between words and other spellings of one path do not count."""
    return tuple(command_key(e, build) for e in split_lineup(text))


def _path_key(word):
    return os.path.normpath(os.path.abspath(word))


def command_key(entry, build):
    """What makes two entries one bot: its command's words with its program
    found as resolve_command finds it and every path in them (the program,
    an argument that is a file) made absolute and normalised, so that
    ./x.py, x.py and dir/../x.py taken from the run's folder are one.
    A built-in is its kind."""
    argv = entry_argv(entry)
    if argv and argv[0] in BUILTIN_KINDS:
        return (argv[0],)
    argv = entry_argv(resolve_command(entry, build))
    words = [_path_key(argv[0]) if is_path(argv[0]) else argv[0]]
    words += [_path_key(w) if os.path.isfile(w) else w for w in argv[1:]]
    return tuple(words)


def participant_names(entries, build):
    """{entry: its participant's name} for the entries of a run (its --bot
    and the entries of its line-ups, in the order given). A named entry is
    known by its name, and so is every other spelling of its bot; an
    unnamed one by its text as first spelled (./x.py and x.py are one bot).
    Raises ValueError naming both sides when one name stands for two bots
    or one bot is given two names."""
    key_of = {e: command_key(e, build) for e in entries}
    named = {}    # bot's key: (name, entry)
    by_name = {}  # name: (bot's key, entry)
    for e in entries:
        name, _ = entry_name(e)
        if name is None:
            continue
        key = key_of[e]
        other = by_name.setdefault(name, (key, e))
        if other[0] != key:
            raise ValueError(f"the name {name} stands for two bots: '{other[1]}' and '{e}'")
        other = named.setdefault(key, (name, e))
        if other[0] != name:
            raise ValueError(f"one bot has two names: '{other[1]}' and '{e}'")
    first = {}
    out = {}
    for e in entries:
        key = key_of[e]
        if key in named:
            out[e] = named[key][0]
        else:
            out[e] = first.setdefault(key, e)
    return out


def control_character(text):
    """The first control character in text (a tab is none), or None: a
    game's command line is one line of a job list, which cannot carry them."""
    return next((c for c in text if (ord(c) < 32 and c != "\t") or ord(c) == 127), None)


def is_client(entry):
    return entry_argv(entry)[0] not in BUILTIN_KINDS


def executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def runnable_problem(path):
    """Why the program at `path` cannot be started as a bot, naming the fix;
    None when it can."""
    if os.path.isdir(path):
        return f"{path}: not an executable file (a folder)"
    if not os.path.isfile(path):
        return f"{path}: not an executable file (there is no such file)"
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError as e:
        return f"{path}: cannot be read: {e.strerror}"
    native = head == b"\x7fELF"
    script = head[:2] == b"#!"
    interpreter = f"or run it through its interpreter: 'python3 {path}' (quoted as one --bot or line-up entry)"
    if not os.access(path, os.X_OK):
        first = "" if native or script else " and give it a first line such as '#!/usr/bin/env python3'"
        return f"{path}: not an executable file: make it one with 'chmod +x {path}'{first}, {interpreter}"
    if not native and not script:
        return (f"{path}: has no '#!' first line, so the system cannot start it (Exec format error): "
                f"add one such as '#!/usr/bin/env python3', {interpreter}")
    return None


def program_problem(program):
    """runnable_problem for a path; for a bare name not found on the PATH, that."""
    if os.sep in program or os.path.exists(program):
        return runnable_problem(program)
    if shutil.which(program):
        return None
    return f"{program}: no such program on the PATH"


def is_path(program):
    """Whether a command's program is a path: it holds a '/', or it names a
    file of this folder (x.py is ./x.py, not a program on the PATH)."""
    return "/" in program or os.path.isfile(program)


def resolve_command(entry, build):
    """The command of a client entry with its program made absolute: a bot of
    the build by its name, a path from here (a file of this folder named
    without a '/' too), another program from the PATH."""
    argv = entry_argv(entry)
    program = argv[0]
    if program in NAMED_CLIENTS:
        program = os.path.join(build, NAMED_CLIENTS[program])
    elif is_path(program):
        program = os.path.abspath(program)
    else:
        program = shutil.which(program) or program
    return shlex.join([program, *argv[1:]])


def command_program(command):
    return entry_argv(command)[0]


def command_files(entry, build):
    """The existing files a client entry or --bot runs or names: its program
    (as resolve_command finds it) and every argument, or value after '=' of
    an option, that is a file (a script, its configuration)."""
    argv = entry_argv(resolve_command(entry, build))
    words = [argv[0]]
    for w in argv[1:]:
        words.append(w)
        if w.startswith("-") and "=" in w:
            words.append(w.split("=", 1)[1])
    return [w for w in words if w and os.path.isfile(w)]


def rotated(items, by):
    """items rotated left by `by` places."""
    if not items:
        return list(items)
    by %= len(items)
    return list(items[by:]) + list(items[:by])


# How a run seats each line-up on a seed (its settings.seating):
# "rotated", the whole line-up, built-ins included, rotated by one place per
# seed; "mirror", every seating of the two compared bots; "clients", the
# client bots rotated and the built-ins after them (runs made before the
# other two, resumed as they were played).
SEATINGS = ("rotated", "mirror", "clients")


def seat_orders(entries, clients, seating, turn):
    """The seat orders of one line-up on one seed, each a list of indices
    into entries. clients: whether each entry is a client bot. With
    "mirror" the first two clients (A and B) take every pair of seats, the
    other entries the seats left in their written order."""
    n = len(entries)
    if seating == "clients":
        mine = [i for i in range(n) if clients[i]]
        return [rotated(mine, turn) + [i for i in range(n) if not clients[i]]]
    if seating == "rotated":
        return [rotated(list(range(n)), turn)]
    a, b = [i for i in range(n) if clients[i]][:2]
    rest = [i for i in range(n) if i not in (a, b)]
    orders = []
    for sa in range(n):
        for sb in range(n):
            if sa != sb:
                others = iter(rest)
                orders.append([a if s == sa else b if s == sb else next(others) for s in range(n)])
    return orders


def client_seats(job):
    """The seats of a job's client bots, in the order they join: the first
    seats unless the job says otherwise (jobs of earlier runs do not)."""
    return job.get("client_seats") or list(range(job["clients"]))
