// Sorts the command line into its forms, collects the work list, runs the three stages and decides the status.
#include "driver/Program.h"

#include "pipeline/ExitStatus.h"
#include "inputs/ChecksumFileReader.h"
#include "inputs/ListFileReader.h"
#include "pipeline/ChunkPool.h"
#include "pipeline/Diagnostics.h"
#include "pipeline/WorkQueues.h"
#include "platform/MachineryFault.h"
#include "platform/Platform.h"
#include "stages/DigestStage.h"
#include "stages/ReaderStage.h"
#include "stages/ResultPrinter.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string usageText(const DigestProfile& profile)
{
    const std::string tool(profile.toolName);
    const std::string label(profile.algorithmLabel);
    // PROGRAM_VERSION is the version project() sets, given by the build.
    return "[ " + tool + " ] Version " PROGRAM_VERSION " - print or check " + label + " checksums.\n"
           "\n"
           "To calculate and print " + label + " value of files:\n"
           "\n"
           "  % " + tool + " [-b] file [file2 ...]\n"
           "\n"
           "   Reading from stdin is not supported.\n"
           "   Each input file is processed as a binary file. (A text mode option, -t, is\n"
           "   not supported, and -b option is always specified.)\n"
           "\n"
           "Same as previous case, but to feed filename list with a text file:\n"
           "\n"
           "  % " + tool + " -l [list-file list-file2 ...]\n"
           "\n"
           "   The list-files must be one-filename-per-one-line style.\n"
           "   If no list-file specified or '-' specified, stdin is used for input.\n"
           "\n"
           "To check hash file:\n"
           "\n"
           "  % " + tool + " -c [checksum-file checksum-file2 ...]\n"
           "\n"
           "   The checksum-files must hold one digest line per file.\n"
           "   If no checksum-file specified or '-' specified, stdin is used for input.\n"
           "\n"
           "To print this message:\n"
           "\n"
           "  % " + tool + " --help\n"
           "\n"
           "Exit with status 0      => no error occurred.\n"
           "                 1      => some open/read/hash-check failed.\n"
           "                 others => some error occurred.\n";
}

enum class Form { Digest, ListFiles, ChecksumFiles, Help };

// The form the first argument chooses, and the argument the names start at. Every argument after the first is a
// name, whatever it looks like; so is the first when it is no option.
struct Invocation {
    Form form;
    int firstName;
};

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view option)
{
    if (text.size() != option.size()) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        char character = text[index];
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
        if (character != option[index]) {
            return false;
        }
    }
    return true;
}

Invocation invocationOf(std::string_view firstArgument)
{
    if (equalsIgnoringAsciiCase(firstArgument, "-c")) {
        return {Form::ChecksumFiles, 2};
    }
    if (equalsIgnoringAsciiCase(firstArgument, "-l")) {
        return {Form::ListFiles, 2};
    }
    if (equalsIgnoringAsciiCase(firstArgument, "--help")) {
        return {Form::Help, 2};
    }
    // Files are always read as binary data, so -b asks for what the plain form does anyway.
    if (equalsIgnoringAsciiCase(firstArgument, "-b")) {
        return {Form::Digest, 2};
    }
    return {Form::Digest, 1};
}

// Flushes standard output and turns a failure to write it into the fatal status: lost digest lines must
// never end the run as a success.
ExitStatus finishStandardOutput(const DigestProfile& profile, ExitStatus status)
{
    if (!platform::flushStandardOutput()) {
        writeDiagnostic(profile, "write error on standard output\n");
        return ExitStatus::Fatal;
    }
    return status;
}

ExitStatus printUsage(const DigestProfile& profile)
{
    const std::string text = usageText(profile);
    platform::writeStandardStream(platform::StandardStream::Output, text);
    return finishStandardOutput(profile, ExitStatus::Success);
}

// Queues the work list of the chosen form; false when a list or checksum file could not be read whole.
bool collectWorkList(const DigestProfile& profile, Form form, const std::vector<std::string>& operands,
                     WorkQueues& queues)
{
    if (form == Form::Digest) {
        for (const std::string& name : operands) {
            queues.pushName(name);
        }
        return true;
    }
    const std::vector<std::string> fromStandardInput{"-"};
    bool allRead = true;
    for (const std::string& input : operands.empty() ? fromStandardInput : operands) {
        InputOutcome outcome = form == Form::ListFiles ? readListFile(profile, input, queues)
                                                       : readChecksumFile(profile, input, queues);
        allRead = allRead && outcome == InputOutcome::Read;
    }
    return allRead;
}

// The profile a fault of the platform layer's bookkeeping is reported under: its handler takes no context.
const DigestProfile* faultProfile = nullptr;

void reportMachineryFault(platform::MachineryFault fault)
{
    endWithFatalError(*faultProfile, fault == platform::MachineryFault::PageCacheLedgerFull
                                         ? FatalError::PageCacheLedgerFull
                                         : FatalError::PageCacheLedgerState);
}

}  // namespace

int runProgram(const DigestProfile& profile, int argumentCount, char** givenArguments)
{
    endProcessWhenAllocationsFail();
    faultProfile = &profile;
    platform::setMachineryFaultHandler(reportMachineryFault);
    const std::vector<std::string> arguments = platform::commandLineArguments(argumentCount, givenArguments);
    if (arguments.size() < 2) {
        return toProcessStatus(printUsage(profile));
    }
    if (!platform::isTerminal(platform::StandardStream::Output)) {
        platform::setStandardOutputBinary();
    }
    WorkQueues queues;

    const Invocation invocation = invocationOf(arguments[1]);
    if (invocation.form == Form::Help) {
        return toProcessStatus(printUsage(profile));
    }
    std::vector<std::string> operands(arguments.begin() + invocation.firstName, arguments.end());
    bool inputsRead = collectWorkList(profile, invocation.form, operands, queues);
    // Committed once the work list holds its memory, so that the room the pool leaves for the worker threads
    // is room that is still there when they start.
    // A worker for each processor the process may use reads on and hashes a large file of its own.
    ChunkPool pool(profile, systemRegionSource(), platform::usableProcessorCount());

    // A thread that cannot start has found no memory for its stack. With the digest stage already waiting on
    // the queues, they must not be torn down under it: the process ends at once.
    platform::WorkerThread digester =
        platform::startWorkerThread([&] { digestMain(queues, pool, profile, platform::systemHashService(), platform::systemFileSource()); });
    if (!digester) {
        endWithFatalError(profile, FatalError::NotEnoughMemory);
    }
    platform::WorkerThread reader =
        platform::startWorkerThread([&] { readerMain(queues, pool, platform::systemFileSource()); });
    if (!reader) {
        endWithFatalError(profile, FatalError::NotEnoughMemory);
    }
    ExitStatus status = printResults(queues, profile);
    // The workers may still be in their last signal; the queues and the pool outlive them.
    reader.join();
    digester.join();
    if (!inputsRead && status == ExitStatus::Success) {
        status = ExitStatus::SomeFilesFailed;
    }
    return toProcessStatus(finishStandardOutput(profile, status));
}
