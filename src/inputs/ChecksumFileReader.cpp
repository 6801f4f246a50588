// The checksum line grammar: H hex digits, blanks, an optional asterisk, the name to the line end.
#include "inputs/ChecksumFileReader.h"

#include "inputs/InputStream.h"
#include "inputs/LineReader.h"
#include "pipeline/Diagnostics.h"

// Turns each line of a checksum stream into either a queued name with its expected digest or an
// unknown-format message. The parser works on views into the line and allocates nothing; the
// stream loop queues or reports its result before it reads the next line. The file-level function
// wraps that loop with opening and closing, and adds a failure of its own when nothing was queued.
int hexDigitValue(char character)
{
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61) and leaves lower case alone, so one range
    // test serves both cases.
    char lower = static_cast<char>(character | 0x20);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

ChecksumLine parseChecksumLine(const DigestProfile& profile, std::string_view line)
{
    const std::size_t hexLength = profile.hexLength();
    ChecksumLine parsed{.reportedText = line};
    // The digit loop indexes the line without bounds checks, so this minimum must cover at least
    // two characters per digest byte.
    if (line.size() < profile.minChecksumLine()) {
        return parsed;
    }
    for (std::size_t byte = 0; byte < profile.digestLength; ++byte) {
        int high = hexDigitValue(line[2 * byte]);
        int low = hexDigitValue(line[2 * byte + 1]);
        if (high < 0 || low < 0) {
            return parsed;
        }
        // The high digit comes first: "a7" gives 16 * 10 + 7 = 167.
        parsed.expected[byte] = static_cast<std::uint8_t>(16 * high + low);
    }
    const std::string_view text = withoutLineEnd(line);
    // Lines rejected from here on are reported without their line end; those rejected earlier keep
    // it.
    parsed.reportedText = text;
    if (text.size() <= hexLength) {
        return parsed;
    }
    // Blanks may be missing, but something must follow them: digits with only spaces or tabs
    // behind them are rejected.
    std::size_t nameStart = text.find_first_not_of(" \t", hexLength);
    if (nameStart == std::string_view::npos) {
        return parsed;
    }
    // Only one asterisk is dropped; a second one, or blanks after the first, belong to the name.
    if (text[nameStart] == '*') {
        ++nameStart;
    }
    parsed.accepted = true;
    parsed.name = text.substr(nameStart);
    return parsed;
}

void reportUnknownFormatLine(const DigestProfile& profile, std::string_view label, std::string_view text)
{
    // The line's own end, when it is shown, ends the message and is no part of what is made safe to show.
    std::size_t lineEnd = text.ends_with('\n') ? 1 : 0;
    if (lineEnd == 1 && text.substr(0, text.size() - 1).ends_with('\r')) {
        lineEnd = 2;
    }
    std::string message = "unknown format line in ";
    appendShown(message, label, platform::StandardStream::Error);
    message.append(": ");
    appendShown(message, text.substr(0, text.size() - lineEnd), platform::StandardStream::Error);
    writeDiagnostic(profile, message.append(text.substr(text.size() - lineEnd)));
}

ChecksumStreamRead readChecksumStream(const DigestProfile& profile, std::FILE* stream, std::string_view label,
                                      WorkQueues& queues)
{
    LineReader reader(stream, profile.checksumLineBuffer());
    ChecksumStreamRead read;
    std::string_view line;
    while (reader.nextLine(line)) {
        ChecksumLine parsed = parseChecksumLine(profile, line);
        // A bad line is reported and passed over; it does not make the read incomplete.
        if (!parsed.accepted) {
            reportUnknownFormatLine(profile, label, parsed.reportedText);
            continue;
        }
        queues.pushName(parsed.name, &parsed.expected);
        ++read.linesQueued;
    }
    // The loop ends in the same way at the end of the stream and on a read error, so the reader is
    // asked which it was.
    read.complete = !reader.failed();
    return read;
}

InputOutcome readChecksumFile(const DigestProfile& profile, const std::string& name, WorkQueues& queues)
{
    std::string_view label = inputLabel(name);
    // Carried out of the callback by reference, since its return value only tells whether the read
    // was complete.
    std::size_t linesQueued = 0;
    const InputOutcome outcome = withInputStream(profile, name, [&](std::FILE* stream) {
        const ChecksumStreamRead read = readChecksumStream(profile, stream, label, queues);
        linesQueued = read.linesQueued;
        return read.complete;
    });
    // A failed open or read has had its message already, so only a complete read without queued
    // lines goes on.
    if (outcome != InputOutcome::Read || linesQueued > 0) {
        return outcome;
    }
    // Nothing to verify is no verification: a file of another digest's lines, or no checksum file at all, must
    // not pass as one whose files all matched.
    std::string message;
    appendShown(message, label, platform::StandardStream::Error);
    message.append(": no ").append(profile.algorithmName).append(" checksum line\n");
    writeDiagnostic(profile, message);
    return InputOutcome::NoChecksumLine;
}
