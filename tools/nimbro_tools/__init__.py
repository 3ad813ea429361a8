"""The match runner, its statistics, pages and league, and the tuning kit:
the modules behind tools/match, tools/match-game, tools/tune,
tools/wind-repeats, tools/league, tools/match_report.py and tools/sprt.py.
"""
