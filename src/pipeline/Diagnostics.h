// Messages to standard error: the one place that words and writes diagnostics and ends the process on fatal ones.
#pragma once

#include "pipeline/DigestProfile.h"
#include "pipeline/ExitStatus.h"

#include <string>
#include <string_view>
#include <system_error>

enum class FatalError {
    NotEnoughMemory,
    BufferAllocation,
    BufferFree,
    HashContext,
    HashCreate,
    HashData,
};

// Writes "<toolName>: <message>" to standard error; `message` brings its own line end, if any. Standard output is
// flushed first, so that where both streams go to one place every line stands after the lines written before it.
void writeDiagnostic(const DigestProfile& profile, std::string_view message);

// Why a file could not be opened, in the C library's words ("No such file or directory", "Permission denied",
// "Is a directory", ...), worded alike on every platform.
std::string openFailureReason(std::errc failure);

// Writes the fatal error's message and ends the process at once with the fatal exit status. Safe from any thread.
[[noreturn]] void endWithFatalError(const DigestProfile& profile, FatalError error);

// From now on, memory that cannot be allocated anywhere in the process ends it like a pool that cannot be
// committed, with "Not enough memory." and the fatal status, instead of an exception no thread catches.
void endProcessWhenAllocationsFail();

// Ends the process with `status` at once, from any thread: output already written is flushed, but no
// destructor runs under threads that may still be working.
[[noreturn]] void endProcessAtOnce(ExitStatus status);
