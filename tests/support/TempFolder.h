// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

class TempFolder {
public:
    // Made inside `parent`, named after the running test. The default, the working directory, is the build
    // folder, on disk: a folder held in memory cannot show what reading does to the page cache.
    explicit TempFolder(const std::filesystem::path& parent = std::filesystem::current_path());
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& leaf) const { return (path_ / leaf).string(); }

private:
    std::filesystem::path path_;
};

// /dev/shm, a folder held in memory (tmpfs), or nothing where the system has none.
std::optional<std::filesystem::path> memoryFolder();
