// Formats and writes diagnostics; fatal ones end the process.
#include "pipeline/Diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

constexpr std::string_view NotEnoughMemoryMessage = "Not enough memory.\n";

[[noreturn]] void endForLackOfMemory()
{
    std::fflush(stdout);
    std::fwrite(NotEnoughMemoryMessage.data(), 1, NotEnoughMemoryMessage.size(), stderr);
    endProcessAtOnce(ExitStatus::Fatal);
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
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Windows' C runtime buffers standard error too when it is not a console.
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
