// Text split at line feeds; the buffer grows when a line outgrows it.
#include "inputs/LineReader.h"

#include <cstring>

LineReader::LineReader(std::FILE* stream, std::size_t initialCapacity, platform::TextFileRules rules)
    : text_(stream, rules)
{
    buffer_.resize(initialCapacity < 64 ? 64 : initialCapacity);
}

bool LineReader::refill()
{
    if (exhausted_) {
        return false;
    }
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == buffer_.size()) {
        buffer_.resize(buffer_.size() * 2);
    }
    std::size_t count = text_.read(buffer_.data() + end_, buffer_.size() - end_);
    end_ += count;
    if (count == 0) {
        exhausted_ = true;
        failed_ = text_.failed();
    }
    return count > 0;
}

bool LineReader::nextLine(std::string_view& line)
{
    std::size_t searched = start_;
    for (;;) {
        const void* found = std::memchr(buffer_.data() + searched, '\n', end_ - searched);
        if (found != nullptr) {
            std::size_t lineEnd = static_cast<const char*>(found) - buffer_.data() + 1;
            line = std::string_view(buffer_.data() + start_, lineEnd - start_);
            start_ = lineEnd;
            return true;
        }
        searched = end_ - start_;
        if (!refill()) {
            break;
        }
    }
    // A line cut off by a failed read is not the line the input holds: it names nothing.
    if (start_ == end_ || failed_) {
        return false;
    }
    line = std::string_view(buffer_.data() + start_, end_ - start_);
    start_ = end_;
    return true;
}
