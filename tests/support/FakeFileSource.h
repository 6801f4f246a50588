// An in-memory stand-in for the file service: files of any content, read failures at a chosen chunk.
#pragma once

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct FakeFile {
    std::vector<std::byte> content{};
    // The zero-based chunk read that fails, if any.
    std::optional<std::size_t> failingRead{};
};

class FakeFileSource final : public platform::FileSource {
public:
    void add(const std::string& name, FakeFile file) { files_[name] = std::move(file); }

    std::unique_ptr<platform::SequentialFile> openSequential(const std::string& name) override
    {
        auto found = files_.find(name);
        if (found == files_.end()) {
            return nullptr;
        }
        ++openCount;
        return std::make_unique<Reader>(found->second, *this);
    }

    // Files opened and not yet closed; zero once every file is closed.
    std::atomic<int> openCount{0};

private:
    class Reader final : public platform::SequentialFile {
    public:
        Reader(const FakeFile& file, FakeFileSource& source) : file_(file), source_(source) {}
        ~Reader() override { --source_.openCount; }

        platform::ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
        {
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
        std::size_t position_ = 0;
        std::size_t readsDone_ = 0;
    };

    std::map<std::string, FakeFile> files_;
};
