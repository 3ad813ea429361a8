#!/usr/bin/python3
"""Simulates tools/match --sprt on outcomes of known strength (tools/sprt.py --help).

The code is nimbro_tools/sprt.py; see docs/match.md.
"""

import os
import sys

# The package beside this file, wherever it is called from.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nimbro_tools import sprt  # noqa: E402

sys.exit(sprt.main(sys.argv[1:]))
