// Messages to standard error: the one place that words and writes diagnostics and ends the process on fatal ones.
#pragma once

#include "pipeline/DigestProfile.h"
#include "pipeline/ExitStatus.h"
#include "platform/Platform.h"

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
    PageCacheLedgerState,
    PageCacheLedgerFull,
};

// Writes "<toolName>: <message>" to standard error; `message` brings its own line end, if any. Standard output is
// flushed first, so that where both streams go to one place every line stands after the lines written before it,
// and a status line on the terminal is erased, so that the message stands alone on its line. Safe from any thread.
void writeDiagnostic(const DigestProfile& profile, std::string_view message);

// Why a file could not be opened, in the C library's words ("No such file or directory", "Permission denied",
// "Is a directory", ...), worded alike on every platform.
std::string openFailureReason(std::errc failure);

// Appends `text` (a name, or a line read from a list or checksum file) to `line`, which is bound for `stream`:
// byte for byte, except where that stream is a terminal, which would obey the control characters a name from
// outside can hold; there each is shown as '?' instead.
void appendShown(std::string& line, std::string_view text, platform::StandardStream stream);

// Appends `text` with every control character replaced by one '?': the bytes 0x00 to 0x1f and 0x7f, and the
// C1 controls U+0080 to U+009F encoded in UTF-8. All other bytes, UTF-8 or not, are copied as they are.
void appendWithoutControls(std::string& line, std::string_view text);

// Draws `text`, one line shorter than the terminal is wide, as the status line on standard error, in place of
// the one drawn before: a carriage return and no line end, so that the next one overwrites it. Nothing is drawn
// while the last message has not ended its line. For the main thread only; the caller decides that standard
// error is a terminal.
void showStatusLine(std::string_view text);

// Blanks the status line, if one is shown, and leaves the cursor at the start of its line.
void eraseStatusLine();

// Writes the fatal error's message and ends the process at once with the fatal exit status. Safe from any thread.
[[noreturn]] void endWithFatalError(const DigestProfile& profile, FatalError error);

// From now on, memory that cannot be allocated anywhere in the process ends it like a pool that cannot be
// committed, with "Not enough memory." and the fatal status, instead of an exception no thread catches.
void endProcessWhenAllocationsFail();

// Ends the process with `status` at once, from any thread: output already written is flushed, but no
// destructor runs under threads that may still be working.
[[noreturn]] void endProcessAtOnce(ExitStatus status);
