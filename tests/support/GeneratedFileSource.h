// A stand-in for the file service whose files are made on the fly from one shared pattern, so that very many
// large files cost no memory; each file can fail at a chosen chunk read.
#pragma once

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

// A file's bytes are the pattern read cyclically from `patternOffset` on, for `size` bytes.
struct GeneratedFile {
    std::uint64_t size = 0;
    std::size_t patternOffset = 0;
    // The zero-based chunk read that fails, if any.
    std::optional<std::size_t> failingRead;
};

class GeneratedFileSource final : public platform::FileSource {
public:
    // The pattern's length is no multiple of any chunk size, so chunk boundaries fall all over it.
    explicit GeneratedFileSource(std::uint64_t seed, std::size_t patternLength = (3u << 20) + 4099)
        : pattern_(patternLength)
    {
        std::mt19937_64 generator(seed);
        for (std::byte& value : pattern_) {
            value = static_cast<std::byte>(generator());
        }
    }

    // Not thread-safe: add every file before the reader stage starts.
    void add(const std::string& name, GeneratedFile file) { files_[name] = file; }

    std::size_t patternLength() const { return pattern_.size(); }

    // Calls `take(data, count)` on the file's bytes in order, in as many pieces as the pattern needs.
    template <typename Take>
    void forEachPiece(const GeneratedFile& file, Take&& take) const
    {
        copyOut(file.patternOffset, file.size, take);
    }

    platform::OpenOutcome openSequential(const std::string& name) override
    {
        auto found = files_.find(name);
        if (found == files_.end()) {
            return {.failure = std::errc::no_such_file_or_directory};
        }
        ++openCount;
        return {.file = std::make_unique<Reader>(found->second, *this)};
    }

    // Files opened and not yet closed; zero once every file is closed.
    std::atomic<int> openCount{0};

private:
    template <typename Take>
    void copyOut(std::size_t start, std::uint64_t count, Take&& take) const
    {
        std::size_t at = start % pattern_.size();
        while (count > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, pattern_.size() - at));
            take(pattern_.data() + at, piece);
            count -= piece;
            at = 0;
        }
    }

    class Reader final : public platform::SequentialFile {
    public:
        Reader(const GeneratedFile& file, GeneratedFileSource& source) : file_(file), source_(source) {}
        ~Reader() override { --source_.openCount; }

        platform::ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
        {
            if (file_.failingRead == readsDone_++) {
                return {.failed = true};
            }
            std::uint64_t count = std::min<std::uint64_t>(capacity, file_.size - position_);
            std::byte* into = chunk;
            source_.copyOut(file_.patternOffset + position_, count, [&](const std::byte* data, std::size_t piece) {
                std::memcpy(into, data, piece);
                into += piece;
            });
            position_ += count;
            return {.byteCount = static_cast<std::size_t>(count)};
        }

    private:
        const GeneratedFile& file_;
        GeneratedFileSource& source_;
        std::uint64_t position_ = 0;
        std::size_t readsDone_ = 0;
    };

    std::vector<std::byte> pattern_;
    std::unordered_map<std::string, GeneratedFile> files_;
};
