// What the page cache holds of a file, read without disturbing it: cachestat and mincore probes, and the
// residency snapshot that the POSIX reads use to give back exactly the pages they brought in.
#pragma once

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform::posix {

inline std::uint64_t pageSize()
{
    return platform::memoryPageSize();
}
std::uint64_t roundUpToPage(std::uint64_t bytes);

// What the reads need to know of a file's filesystem, looked up once per device.
struct FilesystemFacts {
    // cachestat on the file's descriptors sees the file's data.
    bool cachestatSeesFileData = false;
    // The file's size says how much reading it gives: not on the kernel's generated filesystems (proc, sysfs
    // and their kind).
    bool sizesDescribeContent = true;
    // Looks and opens on it are served by this machine alone, never waiting on a server.
    bool local = false;
    // An uncached read the ring asks for waits for its data without a kernel worker thread of its own.
    bool readsWithoutKernelWorkers = false;
};
FilesystemFacts filesystemFacts(int descriptor, dev_t device);
// The facts of `device`, where a file on it was opened already; nothing otherwise. Any thread.
std::optional<FilesystemFacts> knownFilesystemFacts(dev_t device);
// readsWithoutKernelWorkers of the filesystem mounted from `device`, told by the system's table of this process's
// mounts, which asks no filesystem and so never waits on a server; false for a device not in it. Any thread.
bool mountReadsWithoutKernelWorkers(dev_t device);

// Resident pages of the byte range, or nothing when cachestat cannot tell: the kernel lacks it, the file's
// filesystem hides its pages from it, or it refuses this file.
std::optional<std::uint64_t> cachedPagesByCachestat(int descriptor, bool cachestatUsable, std::uint64_t offset,
                                                    std::uint64_t length);

// Fills `resident` with one byte per page of the range (page-aligned `offset`), bit 0 set where the page is
// in the page cache. Mapping a file faults nothing in, so the probe itself reads nothing.
bool residencyByMincore(int descriptor, std::uint64_t offset, std::uint64_t length,
                        std::vector<unsigned char>& resident);
// The same into `resident`, which holds a byte for every page of the range; allocates nothing.
bool residencyByMincore(int descriptor, std::uint64_t offset, std::uint64_t length, unsigned char* resident);

// Which pages of a file were in the page cache when it was opened. Taken before any read, so the file's own
// read-ahead can never be mistaken for data that was cached already.
class ResidencySnapshot {
public:
    // Granules of this size are probed one by one when the file is only partly cached.
    static constexpr std::uint64_t GranuleSize = 2 * 1024 * 1024;
    // Page maps kept for mixed granules at most (4 MiB of them); beyond, mixed granules count as cached, so
    // the cost is pages left behind in the cache, never evicted ones.
    static constexpr std::size_t MaxMixedGranules = 1 << 16;

    enum class Whole : std::uint8_t { Cached, Uncached, Mixed };

    ResidencySnapshot(int descriptor, bool cachestatUsable, std::uint64_t size);

    Whole whole() const { return whole_; }

    // Gives the pages of [offset, offset + length) back to the system that were not cached at the snapshot.
    void dropUncached(int descriptor, std::uint64_t offset, std::uint64_t length) const;

private:
    static Whole classify(const std::vector<unsigned char>& resident);
    bool wasCached(std::uint64_t page) const;
    static void drop(int descriptor, std::uint64_t offset, std::uint64_t length);

    std::uint64_t size_;
    Whole whole_ = Whole::Cached;
    std::vector<Whole> granules_;
    // Page maps of the mixed granules, in granule order.
    std::vector<std::pair<std::uint64_t, std::vector<bool>>> mixedPages_;
};

// RWF_DONTCACHE (Linux 6.14, after the installed headers): a buffered read whose pages leave the page cache
// once copied out, unless they were there before. Kernels and filesystems without it refuse the read.
constexpr int DontCacheReadFlag = 0x00000080;

// Devices whose filesystems refused RWF_DONTCACHE once; their files take the snapshot path from the start.
class DontCacheRefusals {
public:
    bool refusedOn(dev_t device)
    {
        // Asked at every open by every worker, and nearly always with no refusal noted: that answer takes no lock.
        if (!anyNoted_.load(std::memory_order_acquire)) {
            return false;
        }
        std::lock_guard lock(mutex_);
        return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
    }
    void noteRefusal(dev_t device)
    {
        std::lock_guard lock(mutex_);
        if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
            devices_.push_back(device);
        }
        anyNoted_.store(true, std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::vector<dev_t> devices_;
    std::atomic<bool> anyNoted_{false};
};

DontCacheRefusals& dontCacheRefusals();

}  // namespace platform::posix
