// Fuzz target: arbitrary bytes as a checksum file, read the way the programs read one, checked against the line parser.
#include "pipeline/DigestProfile.h"
#include "inputs/ChecksumFileReader.h"
#include "pipeline/WorkQueues.h"

#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Expected {
    std::string name;
    DigestBytes digest;
};

// What one accepted line must satisfy, whatever else it holds.
void checkAcceptedLine(const DigestProfile& profile, std::string_view line, const ChecksumLine& parsed)
{
    const std::size_t hexLength = profile.hexLength();
    require(line.size() >= profile.minChecksumLine());
    for (std::size_t byte = 0; byte < profile.digestLength; ++byte) {
        int high = hexDigitValue(line[2 * byte]);
        int low = hexDigitValue(line[2 * byte + 1]);
        require(high >= 0 && low >= 0 && parsed.expected[byte] == 16 * high + low);
    }
    // The name is a view into the line, after the digits, and never carries the line end.
    require(parsed.name.data() >= line.data() + hexLength);
    require(parsed.name.data() + parsed.name.size() <= line.data() + line.size());
    require(!parsed.name.ends_with('\n'));
    std::string_view between(line.data() + hexLength, parsed.name.data() - (line.data() + hexLength));
    std::size_t blanks = between.find_first_not_of(" \t");
    require(blanks == std::string_view::npos || between.substr(blanks) == "*");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks the profile, so that both digest lengths are explored.
    const DigestProfile& profile = (data[0] & 1) != 0 ? Md5Profile : Sha1Profile;
    std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string_view bytes = content;
    const bool modelled = linesAreTheBytes(bytes);
    std::vector<Expected> expected;
    forEachLine(bytes, [&](std::string_view line) {
        ChecksumLine parsed = parseChecksumLine(profile, line);
        if (parsed.accepted) {
            checkAcceptedLine(profile, line, parsed);
            expected.push_back({std::string(parsed.name), parsed.expected});
        } else {
            require(line.starts_with(parsed.reportedText));
        }
        });

    // fmemopen refuses an empty buffer; one byte past the content keeps the stream's size right.
    content.push_back('\0');
    std::FILE* stream = fmemopen(content.data(), content.size() - 1, "r");
    require(stream != nullptr);
    WorkQueues queues;
    const ChecksumStreamRead read = readChecksumStream(profile, stream, "fuzz", queues);
    require(read.complete);
    std::fclose(stream);

    if (!modelled) {
        return 0;
    }
    require(read.linesQueued == expected.size());
    for (const Expected& line : expected) {
        const NameRecord* record = queues.popName();
        require(record != nullptr);
        require(record->hasExpected() && !record->hashObject);
        require(record->name == line.name);
        require(*record->expected == line.digest);
    }
    require(queues.popName() == nullptr);
    return 0;
}
