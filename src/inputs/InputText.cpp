// Byte-order marks, UTF-16 to UTF-8, and the text-file rules, between a stream's bytes and the line reader.
#include "inputs/InputText.h"

#include "platform/Utf8.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Pulls bytes from a C stream in blocks and hands them out as text in whatever portions the caller
// asks for. Each block passes through mark detection, decoding and the text-file rules in that
// order, and the result waits in `text_` until `read` has copied it out. Whatever a block's end
// cuts in two is held in members and settled by the next block or at the end of input.
constexpr char ControlZ = '\x1a';

bool isHighSurrogate(std::uint32_t unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool isLowSurrogate(std::uint32_t unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

}  // namespace

InputText::InputText(std::FILE* stream, platform::TextFileRules rules) : stream_(stream), rules_(rules) {}

std::size_t InputText::read(char* into, std::size_t capacity)
{
    // More is produced only once everything ready has been handed out, because `produceText`
    // clears `text_`.
    if (textStart_ == text_.size() && !produceText()) {
        return 0;
    }
    const std::size_t count = std::min(capacity, text_.size() - textStart_);
    std::memcpy(into, text_.data() + textStart_, count);
    textStart_ += count;
    return count;
}

bool InputText::produceText()
{
    text_.clear();
    textStart_ = 0;
    // A block can yield no text, for instance a mark alone or a single held carriage return, so
    // reading goes on; otherwise `read` would return 0 too early.
    while (text_.empty() && !textEnded_ && !bytesEnded_) {
        // Set before decoding, so that the last pass, which has no new bytes, still settles what
        // is held.
        bytesEnded_ = !readBytes();
        // A read gives less than it was asked for only at the end, so the mark is known after the first one.
        takeMark();
        applyRules(decodeBytes());
    }
    return !text_.empty();
}

bool InputText::readBytes()
{
    // New bytes go behind an odd byte left by the previous block, which completes its unit.
    const std::size_t held = bytes_.size();
    bytes_.resize(held + InputTextReadSize);
    const std::size_t count = std::fread(bytes_.data() + held, 1, InputTextReadSize, stream_);
    bytes_.resize(held + count);
    if (count == 0) {
        failed_ = std::ferror(stream_) != 0;
        return false;
    }
    return true;
}

void InputText::takeMark()
{
    // Decided once: the same bytes later in the stream are text, not a mark.
    if (encoding_ != Encoding::NotYetKnown) {
        return;
    }
    const std::string_view start(bytes_);
    if (start.starts_with("\xef\xbb\xbf")) {
        encoding_ = Encoding::Bytes;
        bytes_.erase(0, 3);
    } else if (start.starts_with("\xff\xfe")) {
        encoding_ = Encoding::Utf16LittleEndian;
        bytes_.erase(0, 2);
    } else if (start.starts_with("\xfe\xff")) {
        encoding_ = Encoding::Utf16BigEndian;
        bytes_.erase(0, 2);
    } else {
        encoding_ = Encoding::Bytes;
    }
}

std::string InputText::decodeBytes()
{
    std::string decoded;
    if (encoding_ == Encoding::Bytes) {
        decoded.swap(bytes_);
        return decoded;
    }
    const bool littleEndian = encoding_ == Encoding::Utf16LittleEndian;
    const std::size_t units = bytes_.size() / 2;
    decoded.reserve(units * 3 / 2 + 8);
    for (std::size_t index = 0; index < units; ++index) {
        const auto first = static_cast<unsigned char>(bytes_[2 * index]);
        const auto second = static_cast<unsigned char>(bytes_[2 * index + 1]);
        const std::uint32_t unit = littleEndian ? first | (second << 8) : (first << 8) | second;
        if (surrogateHeld_ != 0) {
            const std::uint32_t high = std::exchange(surrogateHeld_, 0);
            if (isLowSurrogate(unit)) {
                // For example, d83d then de00 gives 0x10000 + 0xf400 + 0x200 = U+1F600.
                platform::appendUtf8(decoded, 0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00));
                continue;
            }
            // The held unit had no partner; the current one is still handled below and may itself
            // be a high surrogate.
            platform::appendUtf8(decoded, high);
        }
        if (isHighSurrogate(unit)) {
            surrogateHeld_ = static_cast<std::uint16_t>(unit);
        } else {
            platform::appendUtf8(decoded, unit);
        }
    }
    bytes_.erase(0, 2 * units);
    // After a failed read the missing half may exist, so nothing is made up for it.
    if (bytesEnded_ && !failed_) {
        if (surrogateHeld_ != 0) {
            platform::appendUtf8(decoded, std::exchange(surrogateHeld_, 0));
        }
        if (!bytes_.empty()) {
            platform::appendUtf8(decoded, 0xfffd);
            bytes_.clear();
        }
    }
    return decoded;
}

void InputText::applyRules(std::string_view decoded)
{
    if (!rules_.carriageReturnLineFeedIsLineFeed && !rules_.controlZEndsText) {
        text_.append(decoded);
        return;
    }
    for (const char character : decoded) {
        // Of CR CR LF, the first CR is kept and the second merges with the line feed, giving CR
        // LF.
        if (carriageReturnHeld_) {
            carriageReturnHeld_ = false;
            if (character == '\n') {
                text_.push_back('\n');
                continue;
            }
            text_.push_back('\r');
        }
        if (rules_.controlZEndsText && character == ControlZ) {
            // Stops `produceText` from reading further; text before the Ctrl-Z is still delivered.
            textEnded_ = true;
            return;
        }
        if (rules_.carriageReturnLineFeedIsLineFeed && character == '\r') {
            carriageReturnHeld_ = true;
            continue;
        }
        text_.push_back(character);
    }
    // With nothing to follow, the carriage return is ordinary text.
    if (bytesEnded_ && !failed_ && carriageReturnHeld_) {
        carriageReturnHeld_ = false;
        text_.push_back('\r');
    }
}
