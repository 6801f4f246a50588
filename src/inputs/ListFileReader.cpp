// List lines to name records.
#include "inputs/ListFileReader.h"

#include "inputs/InputStream.h"
#include "inputs/LineReader.h"

namespace {

// The size the line buffer starts at, grown for longer lines: a name of 260 characters (the Windows path limit),
// CR LF and the terminator a C string of that line needs.
constexpr std::size_t ListLineBuffer = 263;

}  // namespace

std::optional<std::string_view> listLineName(std::string_view line)
{
    line = withoutLineEnd(line);
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

bool readListStream(std::FILE* stream, WorkQueues& queues)
{
    LineReader reader(stream, ListLineBuffer);
    std::string_view line;
    while (reader.nextLine(line)) {
        if (std::optional<std::string_view> name = listLineName(line)) {
            queues.pushName(*name);
        }
    }
    return !reader.failed();
}

InputOutcome readListFile(const DigestProfile& profile, const std::string& name, WorkQueues& queues)
{
    return withInputStream(profile, name, [&](std::FILE* stream) { return readListStream(stream, queues); });
}
