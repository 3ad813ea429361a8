"""Client bots that the tools' tests play, as any bot author might write them."""

# Joins, blows one wind and leaves at once, so that its storm drifts on
# without it.
QUITTER = """#!/usr/bin/python3
import socket
s = socket.create_connection(("127.0.0.1", 1986))
f = s.makefile("rw")
f.write("NAME quitter\\n"); f.flush()
assert f.readline().startswith("WELCOME")
f.write("WIND 2 0\\n"); f.flush()
f.readline()
"""
