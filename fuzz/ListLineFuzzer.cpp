// Fuzz target: arbitrary bytes as a list file, read the way the programs read one, checked line by line.
#include "inputs/ListFileReader.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string content(reinterpret_cast<const char*>(data), size);

    std::string_view bytes = content;
    const bool modelled = linesAreTheBytes(bytes);
    std::vector<std::string> expected;
    forEachLine(bytes, [&](std::string_view line) {
        std::optional<std::string_view> name = listLineName(line);
        // A name is the line less its line end and at most one carriage return; only an emptied line has none.
        std::string_view stripped = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
        stripped = stripped.ends_with('\r') ? stripped.substr(0, stripped.size() - 1) : stripped;
        require(name.has_value() == !stripped.empty());
        if (name) {
            require(*name == stripped);
            expected.emplace_back(*name);
        }
        });

    // fmemopen refuses an empty buffer; one byte past the content keeps the stream's size right.
    content.push_back('\0');
    std::FILE* stream = fmemopen(content.data(), content.size() - 1, "r");
    require(stream != nullptr);
    WorkQueues queues;
    require(readListStream(stream, queues));
    std::fclose(stream);

    if (!modelled) {
        return 0;
    }
    for (const std::string& name : expected) {
        const NameRecord* record = queues.popName();
        require(record != nullptr);
        require(!record->hasExpected() && !record->hashObject);
        require(record->name == name);
    }
    require(queues.popName() == nullptr);
    return 0;
}
