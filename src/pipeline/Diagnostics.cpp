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

void writeDiagnostic(const DigestProfile& profile, std::string_view message)
{
    // One write per message, so that messages from two threads never mix within a line.
    std::string line;
    line.reserve(profile.toolName.size() + 2 + message.size());
    line.append(profile.toolName).append(": ").append(message);
    std::fwrite(line.data(), 1, line.size(), stderr);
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
