// Formats and writes diagnostics; fatal ones end the process.
#include "pipeline/Diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string_view fatalMessage(FatalError error)
{
    switch (error) {
    case FatalError::NotEnoughMemory: return "Not enough memory.\n";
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
    std::string_view message = fatalMessage(error);
    if (error == FatalError::NotEnoughMemory) {
        std::fwrite(message.data(), 1, message.size(), stderr);
    } else {
        writeDiagnostic(profile, message);
    }
    endProcessAtOnce(ExitStatus::Fatal);
}

void endProcessAtOnce(ExitStatus status)
{
    std::fflush(nullptr);
    std::_Exit(toProcessStatus(status));
}
