// Turns list files, one file name per line, into queued names.
#pragma once

#include "pipeline/DigestProfile.h"
#include "inputs/InputOutcome.h"
#include "pipeline/WorkQueues.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// The file name a list line holds (its line feed and then one carriage return removed), or nothing for a
// line left empty. Blanks are part of the name.
std::optional<std::string_view> listLineName(std::string_view line);

// Queues a name for every non-empty line of `stream`; false on a read error.
bool readListStream(std::FILE* stream, WorkQueues& queues);

// Reads the list file `name`, or standard input for "-".
InputOutcome readListFile(const DigestProfile& profile, const std::string& name, WorkQueues& queues);
