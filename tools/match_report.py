#!/usr/bin/python3
"""Makes the HTML page of a match again from its JSON file (tools/match_report.py --help).

The code is nimbro_tools/report.py; see docs/match.md.
"""

import os
import sys

# The package beside this file, wherever it is called from.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nimbro_tools import report  # noqa: E402

sys.exit(report.main(sys.argv[1:]))
