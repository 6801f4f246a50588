#!/usr/bin/env python3
"""Runs every end-to-end case against the given programs; exits non-zero when any case fails."""

import sys

import core_cases
import fault_cases
import input_cases
import line_end_cases
import lookahead_cases
import name_cases
import order_cases
from harness import Programs, program_options, programs, run_all


def main():
    options = program_options(with_version=True)
    under_test = Programs(programs(options), options.runner.split() if options.runner else [], options.windows,
                          options.cold)
    cases = core_cases.cases(options.version) + input_cases.cases() + line_end_cases.cases(options.version)
    cases += fault_cases.cases(options.windows)
    cases += lookahead_cases.cases() + order_cases.cases(options.windows) + name_cases.cases()
    cases = [case for case in cases if options.only in case.name]
    return 0 if run_all(under_test, cases) else 1


if __name__ == "__main__":
    sys.exit(main())
