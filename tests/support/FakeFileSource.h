// An in-memory stand-in for the file service: files of any content, or slices of one shared random pattern so
// that very many large files cost no memory; read failures at a chosen chunk; files prepared ahead under a limit
// of open files, with a record of what was prepared when.
#pragma once

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

// `size` bytes of the source's pattern, read cyclically from `offset` on.
struct PatternSlice {
    std::size_t offset = 0;
    std::uint64_t size = 0;
};

struct FakeFile {
    std::vector<std::byte> content{};
    // When set, the file's bytes come from the source's pattern instead of `content`.
    std::optional<PatternSlice> fromPattern{};
    // The zero-based chunk read that fails, if any.
    std::optional<std::size_t> failingRead{};
    // Refused when asked for ahead, as a file that is not regular is; it still opens at its turn.
    bool refusedAhead = false;
    // Cached already: preparing it asks for nothing.
    bool cached = false;
    // Refused at its turn for this reason, as a folder or a file not permitted is.
    std::optional<std::errc> openFailure{};

    std::uint64_t size() const { return fromPattern ? fromPattern->size : content.size(); }
};

class FakeFileSource final : public platform::FileSource {
public:
    FakeFileSource() = default;
    // With a pattern for files made from it. Its length is no multiple of any chunk size, so chunk boundaries
    // fall all over it.
    explicit FakeFileSource(std::uint64_t seed, std::size_t patternLength = (3u << 20) + 4099) : pattern_(patternLength)
    {
        std::mt19937_64 generator(seed);
        for (std::byte& value : pattern_) {
            value = static_cast<std::byte>(generator());
        }
    }

    // Not thread-safe: add every file before the reader stage starts.
    void add(const std::string& name, FakeFile file) { files_[name] = std::move(file); }

    std::size_t patternLength() const { return pattern_.size(); }

    // Calls `take(data, count)` on the file's bytes in order, in as many pieces as they need.
    template <typename Take>
    void forEachPiece(const FakeFile& file, Take&& take) const
    {
        copyOut(file, 0, file.size(), take);
    }

    platform::OpenOutcome openSequential(const std::string& name) override
    {
        auto found = files_.find(name);
        if (found == files_.end()) {
            return {.failure = std::errc::no_such_file_or_directory};
        }
        if (found->second.openFailure) {
            return {.failure = *found->second.openFailure};
        }
        if (openLimit && openCount >= *openLimit) {
            return {.failure = std::errc::too_many_files_open};
        }
        ++openCount;
        return {.file = std::make_unique<Reader>(found->second, *this, 0, false)};
    }

    platform::PreparedFile prepareAhead(const std::string& name, std::uint64_t bytesAhead) override
    {
        preparedNames.push_back(name);
        auto found = files_.find(name);
        if (found == files_.end() || found->second.refusedAhead || found->second.openFailure) {
            return {};
        }
        if (openLimit && openCount >= *openLimit) {
            ++limitsMet;
            return {.outcome = platform::PrepareOutcome::NoDescriptorsLeft};
        }
        ++openCount;
        const std::uint64_t requested = found->second.cached ? 0 : std::min<std::uint64_t>(bytesAhead, found->second.size());
        bytesRequested += requested;
        mostBytesRequested = std::max(mostBytesRequested, bytesRequested);
        mostOpen = std::max(mostOpen, openCount.load());
        return {.outcome = platform::PrepareOutcome::Prepared,
                .file = std::make_unique<Reader>(found->second, *this, requested, true),
                .bytesRequested = requested};
    }

    // Files opened and not yet closed; zero once every file is closed.
    std::atomic<int> openCount{0};
    // When set, opening or preparing a file while this many are open fails, as under a descriptor limit.
    std::optional<int> openLimit{};

    // Kept by the reader's thread; look at them once it has ended.
    std::vector<std::string> preparedNames{};
    // Prepared files that were then read, as a prepared file is at its turn.
    int preparedFilesRead = 0;
    std::uint64_t bytesRequested = 0;
    std::uint64_t mostBytesRequested = 0;
    int mostOpen = 0;
    int limitsMet = 0;

private:
    template <typename Take>
    void copyOut(const FakeFile& file, std::uint64_t position, std::uint64_t count, Take&& take) const
    {
        if (!file.fromPattern) {
            take(file.content.data() + position, static_cast<std::size_t>(count));
            return;
        }
        std::size_t at = static_cast<std::size_t>((file.fromPattern->offset + position) % pattern_.size());
        while (count > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, pattern_.size() - at));
            take(pattern_.data() + at, piece);
            count -= piece;
            at = 0;
        }
    }

    class Reader final : public platform::SequentialFile {
    public:
        Reader(const FakeFile& file, FakeFileSource& source, std::uint64_t requestedAhead, bool prepared)
            : file_(file), source_(source), requestedAhead_(requestedAhead), prepared_(prepared)
        {
        }
        ~Reader() override
        {
            source_.bytesRequested -= requestedAhead_;
            --source_.openCount;
        }

        platform::ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
        {
            // What was asked for ahead is consumed by the file's first read.
            source_.bytesRequested -= std::exchange(requestedAhead_, 0);
            source_.preparedFilesRead += std::exchange(prepared_, false) ? 1 : 0;
            if (file_.failingRead == readsDone_++) {
                return {.failed = true};
            }
            const std::uint64_t count = std::min<std::uint64_t>(capacity, file_.size() - position_);
            std::byte* into = chunk;
            source_.copyOut(file_, position_, count, [&](const std::byte* data, std::size_t piece) {
                if (piece > 0) {
                    std::memcpy(into, data, piece);
                }
                into += piece;
            });
            position_ += count;
            return {.byteCount = static_cast<std::size_t>(count)};
        }

    private:
        const FakeFile& file_;
        FakeFileSource& source_;
        std::uint64_t requestedAhead_;
        bool prepared_;
        std::uint64_t position_ = 0;
        std::size_t readsDone_ = 0;
    };

    std::vector<std::byte> pattern_;
    std::map<std::string, FakeFile> files_;
};
