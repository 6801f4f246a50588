#!/usr/bin/env python3
"""Runs every end-to-end case against the given programs; exits non-zero when any case fails."""

import argparse
import sys

import core_cases
import fault_cases
import input_cases
import line_end_cases
import lookahead_cases
import order_cases
from harness import Programs, run_all


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--tildry", required=True)
    parser.add_argument("--runner", default="", help="command that starts the programs, e.g. a wine loader")
    parser.add_argument("--windows", action="store_true", help="the programs are Windows builds")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    options = parser.parse_args()
    programs = Programs({"corvane": options.corvane, "tildry": options.tildry},
                        options.runner.split() if options.runner else [], options.windows)
    cases = core_cases.cases() + input_cases.cases() + line_end_cases.cases() + fault_cases.cases(options.windows)
    cases += lookahead_cases.cases() + order_cases.cases(options.windows)
    cases = [case for case in cases if options.only in case.name]
    return 0 if run_all(programs, cases) else 1


if __name__ == "__main__":
    sys.exit(main())
