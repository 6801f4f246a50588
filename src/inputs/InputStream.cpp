// Opening of list and checksum files, and standard input, with their failure messages.
#include "inputs/InputStream.h"

#include "pipeline/Diagnostics.h"
#include "platform/Platform.h"

// Gives list and checksum readers one path for opening, closing and reporting, while the callback
// does the reading. The callback returns false for a read error, which becomes a message and
// ReadError; whatever it queued before that stays queued. If opening fails, the callback is never
// called.
InputOutcome withInputStream(const DigestProfile& profile, const std::string& name,
                             const std::function<bool(std::FILE*)>& readAll)
{
    bool fromStandardInput = namesStandardInput(name);
    platform::TextInput input = fromStandardInput ? platform::TextInput{.stream = platform::standardInputBytes()} : platform::openTextInput(name);
    std::FILE* stream = input.stream;
    if (stream == nullptr) {
        std::string message;
        appendShown(message, name, platform::StandardStream::Error);
        writeDiagnostic(profile, message.append(": ").append(openFailureReason(input.failure)).append("\n"));
        return InputOutcome::CannotOpen;
    }
    bool complete = readAll(stream);
    // Standard input was not opened here, so it stays open and can be named again among the
    // inputs.
    if (!fromStandardInput) {
        std::fclose(stream);
    }
    if (!complete) {
        std::string message;
        appendShown(message, inputLabel(name), platform::StandardStream::Error);
        writeDiagnostic(profile, message.append(": File read error\n"));
        return InputOutcome::ReadError;
    }
    return InputOutcome::Read;
}
