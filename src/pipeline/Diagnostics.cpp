// Formats and writes diagnostics; fatal ones end the process.
#include "pipeline/Diagnostics.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr std::string_view NotEnoughMemoryMessage = "Not enough memory.\n";

// Guards standard error and the width of the status line drawn on it. Nothing is allocated while it is held:
// a failed allocation ends the process through endForLackOfMemory(), which takes it too.
std::mutex standardErrorMutex;
std::size_t statusLineLength = 0;
// A message may end without a line end (an echoed checksum line that had none); a status line drawn with a
// carriage return would then overwrite it, so none is drawn until a message ends its line.
bool messageLineOpen = false;

void writeStandardError(std::string_view text)
{
    platform::writeStandardStream(platform::StandardStream::Error, text);
}

// Overwrites the status line with blanks, the terminal's own erase sequences being no part of what a Windows
// console shows as it is. The caller holds the lock.
void blankStatusLineLocked()
{
    if (statusLineLength == 0) {
        return;
    }
    static constexpr std::string_view Blanks = "                                                                ";
    writeStandardError("\r");
    for (std::size_t left = statusLineLength; left > 0;) {
        const std::size_t piece = std::min(left, Blanks.size());
        writeStandardError(Blanks.substr(0, piece));
        left -= piece;
    }
    writeStandardError("\r");
    statusLineLength = 0;
}

[[noreturn]] void endForLackOfMemory()
{
    std::fflush(stdout);
    // The lock may be held by the very thread whose allocation failed; then the status line stays.
    std::unique_lock lock(standardErrorMutex, std::try_to_lock);
    if (lock.owns_lock()) {
        blankStatusLineLocked();
    }
    writeStandardError(NotEnoughMemoryMessage);
    endProcessAtOnce(ExitStatus::Fatal);
}

bool isControl(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f;
}

// U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f.
bool startsUtf8C1Control(std::string_view text, std::size_t index)
{
    return static_cast<unsigned char>(text[index]) == 0xc2 && index + 1 < text.size() &&
           static_cast<unsigned char>(text[index + 1]) >= 0x80 && static_cast<unsigned char>(text[index + 1]) <= 0x9f;
}

bool shownOnTerminal(platform::StandardStream stream)
{
    // Asked once: a stream does not change what it is during a run, and digest lines are many.
    static const std::array<bool, 2> onTerminal{platform::isTerminal(platform::StandardStream::Output),
                                                platform::isTerminal(platform::StandardStream::Error)};
    return onTerminal[stream == platform::StandardStream::Output ? 0 : 1];
}

std::string_view fatalMessage(FatalError error)
{
    switch (error) {
    case FatalError::NotEnoughMemory: return NotEnoughMemoryMessage;
    case FatalError::BufferAllocation: return "internal buffer allocation error.\n";
    case FatalError::BufferFree: return "internal buffer free error.\n";
    case FatalError::HashContext: return "CryptAcquireContext() failed\n";
    case FatalError::HashCreate: return "CryptCreateHash() failed\n";
    case FatalError::HashData: return "CryptHashData() failed\n";
    case FatalError::PageCacheLedgerState: return "internal page-cache ledger error.\n";
    case FatalError::PageCacheLedgerFull: return "internal page-cache ledger overflow.\n";
    }
    return "internal error\n";
}

}  // namespace

std::string openFailureReason(std::errc failure)
{
    // The runtimes of the two platforms word some of these differently; the user reads the same words on both.
    switch (failure) {
    case std::errc::no_such_file_or_directory: return "No such file or directory";
    case std::errc::permission_denied: return "Permission denied";
    case std::errc::is_a_directory: return "Is a directory";
    case std::errc::too_many_symbolic_link_levels: return "Too many levels of symbolic links";
    case std::errc::filename_too_long: return "File name too long";
    case std::errc::not_a_directory: return "Not a directory";
    case std::errc::too_many_files_open: return "Too many open files";
    case std::errc::too_many_files_open_in_system: return "Too many open files in system";
    case std::errc::not_enough_memory: return "Cannot allocate memory";
    case std::errc::operation_not_permitted: return "Operation not permitted";
    case std::errc::no_such_device_or_address: return "No such device or address";
    case std::errc::no_such_device: return "No such device";
    case std::errc::device_or_resource_busy: return "Device or resource busy";
    case std::errc::text_file_busy: return "Text file busy";
    case std::errc::io_error: return "Input/output error";
    case std::errc::invalid_argument: return "Invalid argument";
    case std::errc::value_too_large: return "Value too large for defined data type";
    case std::errc::resource_unavailable_try_again: return "Resource temporarily unavailable";
    case std::errc::bad_file_descriptor: return "Bad file descriptor";
    case std::errc::broken_pipe: return "Broken pipe";
    case std::errc::no_space_on_device: return "No space left on device";
    default: return std::make_error_code(failure).message();
    }
}

void writeDiagnostic(const DigestProfile& profile, std::string_view message)
{
    // One write per message, so that messages from two threads never mix within a line.
    std::string line;
    line.reserve(profile.toolName.size() + 2 + message.size());
    line.append(profile.toolName).append(": ").append(message);
    std::fflush(stdout);
    std::lock_guard lock(standardErrorMutex);
    blankStatusLineLocked();
    writeStandardError(line);
    messageLineOpen = !line.ends_with('\n');
    // Windows' C runtime buffers standard error too when it is not a console.
    std::fflush(stderr);
}

void appendShown(std::string& line, std::string_view text, platform::StandardStream stream)
{
    if (shownOnTerminal(stream)) {
        appendWithoutControls(line, text);
    } else {
        line.append(text);
    }
}

void appendWithoutControls(std::string& line, std::string_view text)
{
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (isControl(static_cast<unsigned char>(text[index]))) {
            line.push_back('?');
        } else if (startsUtf8C1Control(text, index)) {
            line.push_back('?');
            ++index;
        } else {
            line.push_back(text[index]);
        }
    }
}

void showStatusLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 2);
    line.append("\r").append(text);
    std::lock_guard lock(standardErrorMutex);
    if (messageLineOpen) {
        return;
    }
    if (text.size() < statusLineLength) {
        // The new line is shorter: blank the old one's tail first.
        blankStatusLineLocked();
    }
    writeStandardError(line);
    statusLineLength = text.size();
    std::fflush(stderr);
}

void eraseStatusLine()
{
    std::lock_guard lock(standardErrorMutex);
    blankStatusLineLocked();
    std::fflush(stderr);
}

void endWithFatalError(const DigestProfile& profile, FatalError error)
{
    if (error == FatalError::NotEnoughMemory) {
        endForLackOfMemory();
    }
    writeDiagnostic(profile, fatalMessage(error));
    endProcessAtOnce(ExitStatus::Fatal);
}

void endProcessWhenAllocationsFail()
{
    std::set_new_handler(endForLackOfMemory);
}

void endProcessAtOnce(ExitStatus status)
{
    std::fflush(nullptr);
    std::_Exit(toProcessStatus(status));
}
