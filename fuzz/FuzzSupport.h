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

// The lines the readers take from `content` are its bytes' when it begins with no byte-order mark, and the bytes
// after the UTF-8 mark when it begins with that one: `content` is left as those bytes and true returned. Text
// behind a UTF-16 mark is decoded first (checked by the unit tests of InputText), so its lines are not modelled
// here: false.
inline bool linesAreTheBytes(std::string_view& content)
{
    if (content.starts_with("\xef\xbb\xbf")) {
        content.remove_prefix(3);
        return true;
    }
    return !content.starts_with("\xff\xfe") && !content.starts_with("\xfe\xff");
}
