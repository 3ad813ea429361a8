"""The namespace set-ups that let many games dial 127.0.0.1:1986 at once,
and the best this machine allows.
"""

import os
import shutil
import subprocess

# Namespace set-ups and their unshare options. With a PID namespace the
# kernel removes every process of the game when the job ends, and the game
# gets a /proc of its own (tools that read /proc/PID, such as the leak
# checker of a sanitizer build, would read another process's entries in the
# host's); with a network namespace alone match-game stops its children
# itself.
NAMESPACE_MODES = {
    "root": ["-n", "-p", "--fork", "--kill-child", "--mount-proc"],
    "user": ["-r", "-n", "-p", "--fork", "--kill-child", "--mount-proc"],
    "root-net": ["-n"],
    "user-net": ["-r", "-n"],
}


def probe(mode):
    unshare = shutil.which("unshare")
    if not unshare:
        return False
    try:
        return subprocess.run([unshare, *NAMESPACE_MODES[mode], "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def pick_isolation(requested="auto"):
    """The namespace mode to use: the requested one, or with auto the best that works."""
    if requested != "auto":
        return requested
    order = ["root", "user"] if os.geteuid() == 0 else ["user", "root"]
    order += [m + "-net" for m in order]
    for mode in order:
        if probe(mode):
            return mode
    return "none"
