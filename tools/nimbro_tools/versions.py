"""Versions of the programs a run plays: the digest of each file, the
commit a build was made from, and a client participant's version (what
makes it that bot) with its id and short name.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess

from nimbro_tools.lineups import entry_argv

def file_digest(path):
    """The SHA-256 of a file's contents, or None when it cannot be read."""
    try:
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        return digest.hexdigest()
    except OSError:
        return None


def git_head(tree):
    """The commit a git checkout at `tree` stands at (git rev-parse HEAD),
    or None without git or a checkout there."""
    git = shutil.which("git")
    if not git:
        return None
    try:
        p = subprocess.run([git, "-c", f"safe.directory={tree}", "-C", tree, "rev-parse", "HEAD"],
                           capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    head = p.stdout.strip()
    return head if p.returncode == 0 and re.fullmatch(r"[0-9a-f]{40,64}", head) else None


def build_commit(program):
    """The commit of the tree a program was built from, when it lies in a
    CMake build folder (its CMakeCache.txt names the source tree) of a git
    checkout; None otherwise."""
    folder = os.path.dirname(os.path.abspath(program))
    for _ in range(6):
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            try:
                with open(cache, errors="replace") as f:
                    source = next((line.split("=", 1)[1].strip() for line in f
                                   if line.startswith("CMAKE_HOME_DIRECTORY:")), None)
            except OSError:
                return None
            return git_head(source) if source else None
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return None


def version_identity(participant, command):
    """What a client participant is when it plays: its name, the command
    that ran (its program absolute), the content of every file the command
    names (program, script, configuration) and, for a program built in a
    CMake build folder of a git checkout, the commit of that build. Its id
    digests what makes it that version (the name, the contents and the
    other arguments, the commit), not where its files lie: a rebuilt or
    edited bot is a new version of the same participant."""
    argv = entry_argv(command)
    files, contents = {}, []
    for i, word in enumerate(argv):
        path = word if i or os.sep in word else (shutil.which(word) or word)
        if os.path.isfile(path):
            files[word] = file_digest(path)
            contents.append({"file": files[word]})
        else:
            contents.append({"word": word})
    program = argv[0] if os.sep in argv[0] else (shutil.which(argv[0]) or argv[0])
    commit = build_commit(program) if os.path.isfile(program) else None
    identity = {"participant": participant, "command": command, "files": files, "contents": contents,
                "commit": commit}
    identity["id"] = version_id(identity)
    return identity


def version_id(identity):
    """The id of a version: a digest of its name, its contents and words,
    and its commit."""
    key = {k: identity.get(k) for k in ("participant", "contents", "commit")}
    return hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()


def version_label(identity):
    """A version's short name: its id's first 12 digits, and its commit's
    first 8 for a build."""
    if not isinstance(identity, dict) or not isinstance(identity.get("id"), str):
        return "?"
    commit = identity.get("commit")
    return identity["id"][:12] + (f" @{commit[:8]}" if isinstance(commit, str) else "")
