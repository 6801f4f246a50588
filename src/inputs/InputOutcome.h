// How reading one list or checksum file went, for the run's exit status.
#pragma once

enum class InputOutcome {
    Read,        // read to its end; its bad lines, if any, were reported
    CannotOpen,  // reported, nothing queued from it
    ReadError,   // reported, the lines before the error were queued
    NoChecksumLine,  // a checksum file read to its end that holds no line of the program's format; reported
};
