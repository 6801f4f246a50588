// Turns checksum files, lines of expected digest and file name, into queued names to verify.
#pragma once

#include "pipeline/DigestProfile.h"
#include "inputs/InputOutcome.h"
#include "pipeline/Records.h"
#include "pipeline/WorkQueues.h"

#include <cstdio>
#include <string>
#include <string_view>

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
int hexDigitValue(char character);

// What one checksum line holds: an accepted line's digest and name, or the text to report it with.
struct ChecksumLine {
    bool accepted = false;
    DigestBytes expected{};
    std::string_view name{};
    // For a rejected line: the text as the message shows it, with or without the line's own line end.
    std::string_view reportedText{};
};

// Parses one line as read, line end included. The views point into `line`.
ChecksumLine parseChecksumLine(const DigestProfile& profile, std::string_view line);

// Writes the unknown-format message for `text`, which ends the message with its own line end if it has one.
void reportUnknownFormatLine(const DigestProfile& profile, std::string_view label, std::string_view text);

// How much of a checksum stream was read, and how many of its lines were queued.
struct ChecksumStreamRead {
    bool complete = false;  // false on a read error
    std::size_t linesQueued = 0;
};

// Queues a record for every accepted line of `stream` and reports the others under `label`.
ChecksumStreamRead readChecksumStream(const DigestProfile& profile, std::FILE* stream, std::string_view label,
                                      WorkQueues& queues);

// Reads the checksum file `name`, or standard input for "-" (labelled "stdin" in messages). One that is read to
// its end without a single accepted line verifies nothing: it is reported ("no SHA-1 checksum line") and comes to
// NoChecksumLine, which fails the run.
InputOutcome readChecksumFile(const DigestProfile& profile, const std::string& name, WorkQueues& queues);
