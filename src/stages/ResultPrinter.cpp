// Digest lines, verdict lines, per-file failures and the summary.
#include "stages/ResultPrinter.h"

#include "pipeline/Diagnostics.h"
#include "platform/Platform.h"
#include "stages/ProgressLine.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

// Running totals that printResults owns, printResult updates and printSummary reads. After each
// result, total equals openFailures + readFailures + hashed; mismatches is a subset of hashed.
struct Counters {
    int total = 0;
    int openFailures = 0;
    int readFailures = 0;
    int hashed = 0;
    int mismatches = 0;
    // Set by the first result that carries an expected digest and never cleared, so one such file
    // is enough to bring the summary.
    bool verifying = false;
};

void writeOut(const std::string& text)
{
    // A failed write shows when standard output is finished.
    platform::writeStandardStream(platform::StandardStream::Output, text);
}

// Appends two lowercase digits per byte, high nibble first: 0x3a becomes "3a". The caller keeps
// length within the size of DigestBytes, which bounds the local buffer.
void appendHex(std::string& line, const DigestBytes& digest, std::size_t length)
{
    static constexpr char HexDigits[] = "0123456789abcdef";
    char hex[2 * sizeof(DigestBytes)];
    for (std::size_t index = 0; index < length; ++index) {
        hex[2 * index] = HexDigits[digest[index] >> 4];
        hex[2 * index + 1] = HexDigits[digest[index] & 0x0f];
    }
    line.append(hex, 2 * length);
}

// Counts one result and writes its single line. The caller lends `line` so that its storage is
// reused from file to file; it is cleared here, so nothing carries over.
void printResult(const FileResult& result, const DigestProfile& profile, Counters& counters, std::string& line)
{
    const NameRecord& file = *result.file;
    line.clear();
    ++counters.total;
    counters.verifying = counters.verifying || file.hasExpected();
    // An open failure takes precedence if both flags are set, so a file is counted under one kind
    // of failure only.
    if (result.openFailed || result.readFailed) {
        (result.openFailed ? counters.openFailures : counters.readFailures) += 1;
        // While verifying, a failure is a verdict and goes to standard output beside the OK lines;
        // otherwise it is a diagnostic, which keeps the digest list free of it.
        if (file.hasExpected()) {
            appendShown(line, file.name, platform::StandardStream::Output);
            writeOut(line.append(result.openFailed ? ": FAILED open\n" : ": FAILED read\n"));
        } else if (result.openFailed) {
            appendShown(line, file.name, platform::StandardStream::Error);
            writeDiagnostic(profile, line.append(": ").append(openFailureReason(result.openFailure)).append("\n"));
        } else {
            appendShown(line, file.name, platform::StandardStream::Error);
            writeDiagnostic(profile, line.append(": File read error\n"));
        }
        return;
    }
    ++counters.hashed;
    if (file.hasExpected()) {
        counters.mismatches += result.mismatch ? 1 : 0;
        appendShown(line, file.name, platform::StandardStream::Output);
        writeOut(line.append(result.mismatch ? ": FAILED\n" : ": OK\n"));
    } else {
        appendHex(line, result.digest, profile.digestLength);
        appendShown(line.append(" *"), file.name, platform::StandardStream::Output);
        writeOut(line.append("\n"));
    }
}

void printSummary(const DigestProfile& profile, const Counters& counters)
{
    const std::string total = std::to_string(counters.total);
    if (counters.openFailures > 0) {
        writeDiagnostic(profile, "WARNING: " + std::to_string(counters.openFailures) + " of " + total +
                                     " listed files could not be opened\n");
    }
    if (counters.readFailures > 0) {
        // This count includes the files that did not open: with 2 open failures and 1 read failure
        // among 10 files, the warnings say 2 of 10 not opened and 3 of 10 not read.
        writeDiagnostic(profile, "WARNING: " + std::to_string(counters.openFailures + counters.readFailures) +
                                     " of " + total + " listed files could not be read\n");
    }
    // Measured against the files that got a digest, not all listed: with 3 of 10 failed and 1
    // mismatch, it says 1 of 7.
    if (counters.mismatches > 0) {
        writeDiagnostic(profile, "WARNING: " + std::to_string(counters.mismatches) + " of " +
                                     std::to_string(counters.hashed) + " computed checksum did NOT match\n");
    }
}

}  // namespace

ExitStatus printResults(WorkQueues& queues, const DigestProfile& profile)
{
    Counters counters;
    std::string line;
    // Progress is for a person at the terminal while the results go elsewhere; with both on one terminal, the
    // results are the progress.
    std::optional<ProgressLine> progress;
    if (platform::isTerminal(platform::StandardStream::Error) && !platform::standardStreamsShareTerminal()) {
        progress.emplace(profile, queues.nameCount(), ProgressLine::Clock::now());
    }
    for (;;) {
        FileResult result;
        if (!progress) {
            result = queues.popResult();
        } else if (!queues.popResultBefore(progress->nextDrawAt(), result)) {
            // No result came in time, so `result` holds nothing to print. Drawing here keeps the
            // byte count moving while one large file is hashed.
            progress->drawIfDue(ProgressLine::Clock::now(), counters.total, queues.hashedBytes());
            continue;
        }
        // Checked before printResult, which would dereference the marker's file and count it.
        if (result.endOfResults) {
            break;
        }
        printResult(result, profile, counters, line);
        if (progress) {
            progress->drawIfDue(ProgressLine::Clock::now(), counters.total, queues.hashedBytes());
        }
    }
    // Gone before the summary, as before any message, so that the terminal ends as it would without it.
    progress.reset();
    if (counters.verifying) {
        printSummary(profile, counters);
    }
    bool anyFailed = counters.openFailures + counters.readFailures + counters.mismatches > 0;
    return anyFailed ? ExitStatus::SomeFilesFailed : ExitStatus::Success;
}
