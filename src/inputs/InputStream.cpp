// Text-mode opening of input files with their failure messages.
#include "inputs/InputStream.h"

#include "pipeline/Diagnostics.h"

InputOutcome withInputStream(const DigestProfile& profile, const std::string& name,
                             const std::function<bool(std::FILE*)>& readAll)
{
    bool fromStandardInput = namesStandardInput(name);
    std::FILE* stream = fromStandardInput ? stdin : std::fopen(name.c_str(), "r");
    if (stream == nullptr) {
        std::string message;
        appendShown(message, name, platform::StandardStream::Error);
        writeDiagnostic(profile, message.append(": No such file or directory\n"));
        return InputOutcome::CannotOpen;
    }
    bool complete = readAll(stream);
    if (!fromStandardInput) {
        std::fclose(stream);
    }
    if (!complete) {
        // "-" may not even have been typed: with no input named, standard input is read.
        std::string message;
        appendShown(message, fromStandardInput ? std::string_view("stdin") : std::string_view(name),
                    platform::StandardStream::Error);
        writeDiagnostic(profile, message.append(": File read error\n"));
        return InputOutcome::ReadError;
    }
    return InputOutcome::Read;
}
