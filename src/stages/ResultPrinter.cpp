// Digest lines, verdict lines, per-file failures and the summary.
#include "stages/ResultPrinter.h"

#include "pipeline/Diagnostics.h"

#include <cstdio>
#include <string>

namespace {

struct Counters {
    int total = 0;
    int openFailures = 0;
    int readFailures = 0;
    int hashed = 0;
    int mismatches = 0;
    bool verifying = false;
};

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void appendHex(std::string& line, const DigestBytes& digest, std::size_t length)
{
    static constexpr char HexDigits[] = "0123456789abcdef";
    for (std::size_t index = 0; index < length; ++index) {
        line.push_back(HexDigits[digest[index] >> 4]);
        line.push_back(HexDigits[digest[index] & 0x0f]);
    }
}

void printResult(const FileResult& result, const DigestProfile& profile, Counters& counters, std::string& line)
{
    const NameRecord& file = *result.file;
    line.clear();
    ++counters.total;
    counters.verifying = counters.verifying || file.hasExpected();
    if (result.openFailed || result.readFailed) {
        (result.openFailed ? counters.openFailures : counters.readFailures) += 1;
        if (file.hasExpected()) {
            writeOut(line.append(file.name).append(result.openFailed ? ": FAILED open\n" : ": FAILED read\n"));
        } else if (result.openFailed) {
            writeDiagnostic(profile, line.append(file.name).append(": ").append(openFailureReason(result.openFailure))
                                         .append("\n"));
        } else {
            writeDiagnostic(profile, line.append(file.name).append(": File read error\n"));
        }
        return;
    }
    ++counters.hashed;
    if (file.hasExpected()) {
        counters.mismatches += result.mismatch ? 1 : 0;
        writeOut(line.append(file.name).append(result.mismatch ? ": FAILED\n" : ": OK\n"));
    } else {
        appendHex(line, result.digest, profile.digestLength);
        writeOut(line.append(" *").append(file.name).append("\n"));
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
        writeDiagnostic(profile, "WARNING: " + std::to_string(counters.openFailures + counters.readFailures) +
                                     " of " + total + " listed files could not be read\n");
    }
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
    for (FileResult result = queues.popResult(); !result.endOfResults; result = queues.popResult()) {
        printResult(result, profile, counters, line);
    }
    if (counters.verifying) {
        printSummary(profile, counters);
    }
    bool anyFailed = counters.openFailures + counters.readFailures + counters.mismatches > 0;
    return anyFailed ? ExitStatus::SomeFilesFailed : ExitStatus::Success;
}
