// What both fuzz targets share: the invariant check and an independent split of the input into lines.
#pragma once

#include <cstdlib>
#include <string_view>

// Ends the run as a crash, so that the fuzzer keeps the input that broke an invariant.
inline void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Calls `take(line)` for every line of `content`, line feed included where there is one.
template <typename Take>
void forEachLine(std::string_view content, Take&& take)
{
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::size_t length = end == std::string_view::npos ? content.size() : end + 1;
        take(content.substr(0, length));
        content.remove_prefix(length);
    }
}
