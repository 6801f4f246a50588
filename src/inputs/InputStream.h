// Opens a list or checksum file, or standard input for "-", for reading, and reports the ones that fail.
#pragma once

#include "pipeline/DigestProfile.h"
#include "inputs/InputOutcome.h"

#include <cstdio>
#include <functional>
#include <string>

// Calls `readAll` on the opened stream and closes it afterwards (never standard input). An input that
// cannot be opened or fails while being read gets its message on standard error; standard input is
// called "stdin" there.
InputOutcome withInputStream(const DigestProfile& profile, const std::string& name,
                             const std::function<bool(std::FILE*)>& readAll);

// Whether `name` means standard input ("-" alone).
inline bool namesStandardInput(const std::string& name)
{
    return name == "-";
}
