// Opens a list or checksum file, or standard input for "-", for reading, and reports the ones that fail.
#pragma once

#include "pipeline/DigestProfile.h"
#include "inputs/InputOutcome.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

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

// What messages call the input: "stdin" for standard input, else its name as given. "-" may not even have been
// typed: with no input named, standard input is read.
inline std::string_view inputLabel(const std::string& name)
{
    return namesStandardInput(name) ? std::string_view("stdin") : std::string_view(name);
}
