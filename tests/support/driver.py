"""What the Python test drivers share: the command line that names the two programs, and how a driver that cannot
run on this machine says so. CTest is told that status 77 means skipped."""

import argparse
import os

TOOLS = ("corvane", "tildry")
SKIPPED = 77


def argument_parser(description=None):
    """A parser that takes the two programs under test as --corvane and --tildry."""
    parser = argparse.ArgumentParser(description=description)
    for tool in TOOLS:
        parser.add_argument(f"--{tool}", required=True, help=f"the {tool} program under test")
    return parser


def programs(options):
    """The programs named on the command line, by tool, as absolute paths: cases run in folders of their own."""
    return {tool: os.path.abspath(getattr(options, tool)) for tool in TOOLS}


def skip(reason, required_in_ci=False):
    """Prints why the driver cannot run here and gives its exit status: skipped, or failed when what is missing is
    required where CI=true."""
    if required_in_ci and os.environ.get("CI") == "true":
        print(f"FAILED: {reason}")
        return 1
    print(f"skipped: {reason}")
    return SKIPPED
