// The text of a list or checksum file, made from its bytes: a byte-order mark dropped, UTF-16 turned into UTF-8,
// and the system's rules for text files applied.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Bytes asked of the stream at a time: as much as one read of the system's gives, so that a read failing
// part-way through a file fails only the text after the bytes that could be read.
inline constexpr std::size_t InputTextReadSize = 4096;

// Text that begins with the UTF-8 mark is read without it; text that begins with a UTF-16 mark (little- or
// big-endian) is read as UTF-16 and given as UTF-8, a lone surrogate as its own three bytes and an odd last byte as
// U+FFFD; any other text is its bytes. Then `rules` apply: a carriage return before a line feed dropped, a Ctrl-Z
// ending the text, where the system's text files have them.
class InputText {
public:
    // Reads from `stream`, which the caller keeps open.
    InputText(std::FILE* stream, platform::TextFileRules rules);

    // Places at most `capacity` bytes of the text at `into` and returns their count: 0 only once the text has
    // ended or reading has failed.
    std::size_t read(char* into, std::size_t capacity);

    // True when reading stopped on an error rather than at the end of the input.
    bool failed() const { return failed_; }

private:
    enum class Encoding : std::uint8_t { NotYetKnown, Bytes, Utf16LittleEndian, Utf16BigEndian };

    // Makes more text ready; false when there is none left.
    bool produceText();
    bool readBytes();
    void takeMark();
    std::string decodeBytes();
    void applyRules(std::string_view decoded);

    std::FILE* stream_;
    platform::TextFileRules rules_;
    Encoding encoding_ = Encoding::NotYetKnown;
    // Bytes read and not yet decoded: the start of a UTF-16 unit cut by the end of a read.
    std::string bytes_;
    std::string text_;
    std::size_t textStart_ = 0;
    // A UTF-16 high surrogate at the end of what was decoded, waiting for the low one after it.
    std::uint16_t surrogateHeld_ = 0;
    // A carriage return at the end of what was decoded: whether it is text depends on what follows it.
    bool carriageReturnHeld_ = false;
    bool bytesEnded_ = false;
    bool textEnded_ = false;
    bool failed_ = false;
};
