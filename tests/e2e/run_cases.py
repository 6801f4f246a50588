#!/usr/bin/env python3
"""Runs every end-to-end case against the given programs; exits non-zero when any case fails."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import core_cases  # noqa: E402
import fault_cases  # noqa: E402
import input_cases  # noqa: E402
import line_end_cases  # noqa: E402
import lookahead_cases  # noqa: E402
import order_cases  # noqa: E402
from driver import argument_parser, programs  # noqa: E402
from harness import Programs, run_all  # noqa: E402


def main():
    parser = argument_parser()
    parser.add_argument("--runner", default="", help="command that starts the programs, e.g. a wine loader")
    parser.add_argument("--windows", action="store_true", help="the programs are Windows builds")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    options = parser.parse_args()
    under_test = Programs(programs(options), options.runner.split() if options.runner else [], options.windows)
    cases = core_cases.cases() + input_cases.cases() + line_end_cases.cases() + fault_cases.cases(options.windows)
    cases += lookahead_cases.cases() + order_cases.cases(options.windows)
    cases = [case for case in cases if options.only in case.name]
    return 0 if run_all(under_test, cases) else 1


if __name__ == "__main__":
    sys.exit(main())
