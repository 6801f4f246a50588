// An in-memory stand-in for the file service: files of any content, read failures at a chosen chunk, files
// prepared ahead under a limit of open files, with a record of what was prepared when.
#pragma once

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct FakeFile {
    std::vector<std::byte> content{};
    // The zero-based chunk read that fails, if any.
    std::optional<std::size_t> failingRead{};
    // Refused when asked for ahead, as a file that is not regular is; it still opens at its turn.
    bool refusedAhead = false;
    // Cached already: preparing it asks for nothing.
    bool cached = false;
    // Refused at its turn for this reason, as a folder or a file not permitted is.
    std::optional<std::errc> openFailure{};
};

class FakeFileSource final : public platform::FileSource {
public:
    void add(const std::string& name, FakeFile file) { files_[name] = std::move(file); }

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
        return {.file = std::make_unique<Reader>(found->second, *this, 0)};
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
        const std::uint64_t requested =
            found->second.cached ? 0 : std::min<std::uint64_t>(bytesAhead, found->second.content.size());
        bytesRequested += requested;
        mostBytesRequested = std::max(mostBytesRequested, bytesRequested);
        mostOpen = std::max(mostOpen, openCount.load());
        return {.outcome = platform::PrepareOutcome::Prepared,
                .file = std::make_unique<Reader>(found->second, *this, requested),
                .bytesRequested = requested};
    }

    // Files opened and not yet closed; zero once every file is closed.
    std::atomic<int> openCount{0};
    // When set, opening or preparing a file while this many are open fails, as under a descriptor limit.
    std::optional<int> openLimit{};

    // Kept by the reader's thread; look at them once it has ended.
    std::vector<std::string> preparedNames{};
    std::uint64_t bytesRequested = 0;
    std::uint64_t mostBytesRequested = 0;
    int mostOpen = 0;
    int limitsMet = 0;

private:
    class Reader final : public platform::SequentialFile {
    public:
        Reader(const FakeFile& file, FakeFileSource& source, std::uint64_t requestedAhead)
            : file_(file), source_(source), requestedAhead_(requestedAhead)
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
            if (file_.failingRead == readsDone_++) {
                return {.failed = true};
            }
            std::size_t count = std::min(capacity, file_.content.size() - position_);
            if (count > 0) {
                std::memcpy(chunk, file_.content.data() + position_, count);
            }
            position_ += count;
            return {.byteCount = count};
        }

    private:
        const FakeFile& file_;
        FakeFileSource& source_;
        std::uint64_t requestedAhead_;
        std::size_t position_ = 0;
        std::size_t readsDone_ = 0;
    };

    std::map<std::string, FakeFile> files_;
};
