// Reads a list or checksum file's text line by line, each line whole however long it is, NUL bytes included.
#pragma once

#include "inputs/InputText.h"
#include "platform/Platform.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// The line without its line end: a line feed, then a carriage return before it, if there are.
inline std::string_view withoutLineEnd(std::string_view line)
{
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

class LineReader {
public:
    // Reads the text of `stream` (see InputText), which the caller keeps open. `initialCapacity` is only a
    // starting size.
    LineReader(std::FILE* stream, std::size_t initialCapacity,
               platform::TextFileRules rules = platform::textFileRules());

    // The next line with its line feed, if it had one; false at the end of the input or on a read error.
    // A last line without a line feed comes only at the end of the input: after a read error what was read
    // of the line is dropped. The view stays valid until the next call.
    bool nextLine(std::string_view& line);

    // True when reading stopped on an error rather than at the end of the input.
    bool failed() const { return failed_; }

private:
    bool refill();

    InputText text_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool exhausted_ = false;
    bool failed_ = false;
};
