// The page-cache tools, built on the POSIX backend's own residency probes so that tests see what it sees.
#include "PageCacheTools.h"

#include "platform/posix/PageCacheResidency.h"
#include "platform/posix/PosixSequentialFile.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pagecache {

using namespace platform::posix;

std::uint64_t systemPageSize()
{
    return pageSize();
}

// Empty when the file can't be opened or examined, or when neither probe gives an answer; an empty
// file has a known count of 0.
std::optional<std::uint64_t> residentPageCount(const std::string& name)
{
    int descriptor = openForReading(name.c_str());
    if (descriptor == -1) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> resident;
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        // A size of -1 matches neither branch below, so a failed fstat leaves the result empty and
        // still reaches the close.
        status.st_size = -1;
    }
    if (status.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        resident = cachedPagesByCachestat(descriptor, filesystemFacts(descriptor, status.st_dev).cachestatSeesFileData, 0, size);
        std::vector<unsigned char> pages;
        // The second probe runs only if the first gave no count. It fills one byte per page, whose
        // lowest bit alone says whether the page is resident.
        if (!resident && residencyByMincore(descriptor, 0, size, pages)) {
            resident = static_cast<std::uint64_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char page) {
                return (page & 1) != 0;
            }));
        }
    } else if (status.st_size == 0) {
        resident = 0;
    }
    close(descriptor);
    return resident;
}

// True means that write-back succeeded and the advice was accepted, not that every page has left:
// the kernel may keep pages in use.
bool dropFromPageCache(const std::string& name)
{
    int descriptor = openForReading(name.c_str());
    if (descriptor == -1) {
        return false;
    }
    // Dirty pages cannot be dropped: write them back first.
    bool dropped = fdatasync(descriptor) == 0 && posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(descriptor);
    return dropped;
}

bool loadIntoPageCache(const std::string& name, std::uint64_t offset, std::uint64_t length)
{
    int descriptor = openForReading(name.c_str());
    if (descriptor == -1) {
        return false;
    }
    // Without read-ahead exactly the asked pages come in.
    bool loaded = posix_fadvise(descriptor, 0, 0, POSIX_FADV_RANDOM) == 0;
    // One buffer of at most 1 MiB serves every read: a length of 2.5 MiB takes three full reads,
    // the last asking for 0.5 MiB.
    std::vector<unsigned char> buffer(std::min<std::uint64_t>(length, 1 << 20));
    for (std::uint64_t done = 0; loaded && done < length;) {
        ssize_t count = pread(descriptor, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - done),
                              static_cast<off_t>(offset + done));
        if (count <= 0) {
            // Zero is the end of the file, so a range reaching past it still counts as loaded; a
            // negative count is a failed read.
            loaded = count == 0;
            break;
        }
        done += static_cast<std::uint64_t>(count);
    }
    close(descriptor);
    return loaded;
}

// Also 0 when the counter can't be read, so only a change between two calls tells of a drop.
std::uint64_t wholeCacheDrops()
{
    std::ifstream counters("/proc/vmstat");
    std::string key;
    std::uint64_t value = 0;
    while (counters >> key >> value) {
        if (key == "drop_pagecache") {
            return value;
        }
    }
    return 0;
}

}  // namespace pagecache
