// Page-cache residency probes and snapshots of the POSIX backend.
#include "platform/posix/PageCacheResidency.h"

#include "platform/posix/FilesystemTypes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace platform::posix {

namespace {

std::uint64_t pageCount(std::uint64_t bytes)
{
    return roundUpToPage(bytes) / pageSize();
}

// cachestat(2) arrived in Linux 6.5, after the installed kernel headers: its number and records by hand.
constexpr long CachestatSystemCall = 451;
struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
};
struct CachestatCounts {
    std::uint64_t cachedPages;
    std::uint64_t dirtyPages;
    std::uint64_t writebackPages;
    std::uint64_t evictedPages;
    std::uint64_t recentlyEvictedPages;
};

std::atomic<bool> cachestatMissing{false};

}  // namespace

std::uint64_t roundUpToPage(std::uint64_t bytes)
{
    return (bytes + pageSize() - 1) / pageSize() * pageSize();
}

namespace {

// Filesystems that keep a file's data in the file's own page-cache mapping, where cachestat looks. Stacking
// filesystems such as overlayfs read through another file's mapping: cachestat on their descriptors finds
// nothing even when everything is cached, while mincore on a mapping of them sees the real pages.
constexpr std::uint32_t OwnCacheFilesystems[] = {
    filesystem_type::Ext,  filesystem_type::Xfs, filesystem_type::Btrfs, filesystem_type::F2fs,
    filesystem_type::Tmpfs, filesystem_type::Nfs, filesystem_type::Vfat, filesystem_type::Exfat,
};

// Filesystems whose looks and opens are served by this machine alone. Network and FUSE filesystems may wait
// on a server that does not answer, and FUSE ignores O_NONBLOCK on open. overlayfs counts as local: it stacks
// local filesystems where it is met (containers), and refusing it would cost every container the look-ahead.
constexpr std::uint32_t LocalFilesystems[] = {
    filesystem_type::Ext,      filesystem_type::Xfs,      filesystem_type::Btrfs,     filesystem_type::F2fs,
    filesystem_type::Tmpfs,    filesystem_type::Ramfs,    filesystem_type::Vfat,      filesystem_type::Exfat,
    filesystem_type::Ntfs,     filesystem_type::Ntfs3,    filesystem_type::Jfs,       filesystem_type::Reiserfs,
    filesystem_type::Overlayfs, filesystem_type::Squashfs, filesystem_type::Erofs,    filesystem_type::Iso9660,
    filesystem_type::Udf,      filesystem_type::Proc,     filesystem_type::Sysfs,
};

// Filesystems whose buffered reads can wait for their pages without blocking the thread that asks, so that the
// ring's reads of uncached data take no kernel worker thread.
constexpr std::uint32_t ReadWithoutKernelWorkersFilesystems[] = {
    filesystem_type::Ext, filesystem_type::Xfs, filesystem_type::Btrfs, filesystem_type::F2fs,
};

// The same filesystems by the names the mount table gives them (ext2 and ext3 are mounted by ext4's driver).
constexpr std::string_view ReadWithoutKernelWorkersFilesystemNames[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs"};

// The kernel's own filesystems, whose files report a size (0, or a page) that says nothing of what reading
// them gives.
constexpr std::uint32_t GeneratedContentFilesystems[] = {
    filesystem_type::Proc,     filesystem_type::Sysfs,   filesystem_type::Debugfs, filesystem_type::Tracefs,
    filesystem_type::Securityfs, filesystem_type::Configfs, filesystem_type::Cgroup, filesystem_type::Cgroup2,
    filesystem_type::Efivarfs, filesystem_type::Bpf,     filesystem_type::Pstore,
};

template <std::size_t Count>
bool listed(const std::uint32_t (&types)[Count], std::uint32_t type)
{
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

}  // namespace

namespace {

std::mutex knownFilesystemsMutex;
std::vector<std::pair<dev_t, FilesystemFacts>> knownFilesystems;

std::optional<FilesystemFacts> knownFilesystemFactsLocked(dev_t device)
{
    for (const auto& [knownDevice, facts] : knownFilesystems) {
        if (knownDevice == device) {
            return facts;
        }
    }
    return std::nullopt;
}

}  // namespace

FilesystemFacts filesystemFacts(int descriptor, dev_t device)
{
    // A device's facts never change once known, so each thread keeps the last it asked for and spares the lock
    // that workers opening files side by side would otherwise take in turns.
    thread_local std::optional<std::pair<dev_t, FilesystemFacts>> lastAsked;
    if (lastAsked && lastAsked->first == device) {
        return lastAsked->second;
    }
    std::lock_guard lock(knownFilesystemsMutex);
    std::optional<FilesystemFacts> facts = knownFilesystemFactsLocked(device);
    if (!facts) {
        struct statfs filesystem;
        if (fstatfs(descriptor, &filesystem) != 0) {
            return {};
        }
        const auto type = static_cast<std::uint32_t>(filesystem.f_type);
        facts = FilesystemFacts{.cachestatSeesFileData = listed(OwnCacheFilesystems, type),
                                .sizesDescribeContent = !listed(GeneratedContentFilesystems, type),
                                .local = listed(LocalFilesystems, type),
                                .readsWithoutKernelWorkers = listed(ReadWithoutKernelWorkersFilesystems, type)};
        knownFilesystems.emplace_back(device, *facts);
    }
    lastAsked.emplace(device, *facts);
    return *facts;
}

std::optional<FilesystemFacts> knownFilesystemFacts(dev_t device)
{
    std::lock_guard lock(knownFilesystemsMutex);
    return knownFilesystemFactsLocked(device);
}

bool mountReadsWithoutKernelWorkers(dev_t device)
{
    static std::mutex mutex;
    static std::vector<std::pair<dev_t, bool>> answered;
    std::lock_guard lock(mutex);
    for (const auto& [known, reads] : answered) {
        if (known == device) {
            return reads;
        }
    }
    // "36 35 98:0 /root /mount options [optional fields...] - type source options", one mount a line.
    bool reads = false;
    if (FILE* table = std::fopen("/proc/self/mountinfo", "re")) {
        char* line = nullptr;
        std::size_t capacity = 0;
        while (getline(&line, &capacity, table) > 0) {
            unsigned major = 0;
            unsigned minor = 0;
            const char* separator = std::strstr(line, " - ");
            if (std::sscanf(line, "%*u %*u %u:%u", &major, &minor) != 2 || makedev(major, minor) != device ||
                separator == nullptr) {
                continue;
            }
            const std::string_view rest(separator + 3);
            const std::string_view type = rest.substr(0, rest.find(' '));
            reads = std::find(std::begin(ReadWithoutKernelWorkersFilesystemNames),
                              std::end(ReadWithoutKernelWorkersFilesystemNames), type) !=
                    std::end(ReadWithoutKernelWorkersFilesystemNames);
            break;
        }
        std::free(line);
        std::fclose(table);
    }
    answered.emplace_back(device, reads);
    return reads;
}

std::optional<std::uint64_t> cachedPagesByCachestat(int descriptor, bool cachestatUsable, std::uint64_t offset,
                                                    std::uint64_t length)
{
    if (!cachestatUsable || cachestatMissing.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    CachestatRange range{offset, length};
    CachestatCounts counts{};
    if (syscall(CachestatSystemCall, descriptor, &range, &counts, 0) == 0) {
        return counts.cachedPages;
    }
    if (errno == ENOSYS) {
        cachestatMissing.store(true, std::memory_order_relaxed);
    }
    return std::nullopt;
}

bool residencyByMincore(int descriptor, std::uint64_t offset, std::uint64_t length,
                        std::vector<unsigned char>& resident)
{
    resident.resize(roundUpToPage(length) / pageSize());
    return residencyByMincore(descriptor, offset, length, resident.data());
}

bool residencyByMincore(int descriptor, std::uint64_t offset, std::uint64_t length, unsigned char* resident)
{
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor, static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) {
        return false;
    }
    bool probed = mincore(mapping, length, resident) == 0;
    munmap(mapping, length);
    return probed;
}

ResidencySnapshot::ResidencySnapshot(int descriptor, bool cachestatUsable, std::uint64_t size) : size_(size)
{
    if (size == 0) {
        return;
    }
    std::optional<std::uint64_t> cached = cachedPagesByCachestat(descriptor, cachestatUsable, 0, size);
    if (cached && *cached == 0) {
        whole_ = Whole::Uncached;
        return;
    }
    if (cached && *cached >= pageCount(size)) {
        return;
    }
    // Partly cached, or cachestat is missing: look granule by granule.
    const std::uint64_t granules = (size + GranuleSize - 1) / GranuleSize;
    granules_.assign(granules, Whole::Cached);
    std::vector<unsigned char> resident;
    for (std::uint64_t index = 0; index < granules; ++index) {
        const std::uint64_t offset = index * GranuleSize;
        const std::uint64_t length = std::min(GranuleSize, size - offset);
        cached = cachedPagesByCachestat(descriptor, cachestatUsable, offset, length);
        if (cached && *cached == 0) {
            granules_[index] = Whole::Uncached;
            continue;
        }
        if (cached && *cached >= pageCount(length)) {
            continue;
        }
        if (mixedPages_.size() >= MaxMixedGranules || !residencyByMincore(descriptor, offset, length, resident)) {
            continue;
        }
        granules_[index] = classify(resident);
        if (granules_[index] == Whole::Mixed) {
            mixedPages_.emplace_back(index, std::vector<bool>(resident.size()));
            std::vector<bool>& pages = mixedPages_.back().second;
            for (std::size_t page = 0; page < resident.size(); ++page) {
                pages[page] = (resident[page] & 1) != 0;
            }
        }
    }
    whole_ = std::all_of(granules_.begin(), granules_.end(), [](Whole granule) { return granule == Whole::Cached; })
                 ? Whole::Cached
                 : Whole::Mixed;
}

void ResidencySnapshot::dropUncached(int descriptor, std::uint64_t offset, std::uint64_t length) const
{
    const std::uint64_t end = std::min(offset + length, size_);
    if (whole_ == Whole::Cached || offset >= end) {
        return;
    }
    if (whole_ == Whole::Uncached) {
        drop(descriptor, offset, end - offset);
        return;
    }
    std::uint64_t runStart = offset;
    bool inRun = false;
    for (std::uint64_t page = offset / pageSize(); page * pageSize() < end; ++page) {
        const bool uncached = !wasCached(page);
        if (uncached && !inRun) {
            runStart = page * pageSize();
        } else if (!uncached && inRun) {
            drop(descriptor, runStart, page * pageSize() - runStart);
        }
        inRun = uncached;
    }
    if (inRun) {
        drop(descriptor, runStart, end - runStart);
    }
}

ResidencySnapshot::Whole ResidencySnapshot::classify(const std::vector<unsigned char>& resident)
{
    const auto cached = std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return (page & 1) != 0; });
    if (cached == 0) {
        return Whole::Uncached;
    }
    return static_cast<std::size_t>(cached) == resident.size() ? Whole::Cached : Whole::Mixed;
}

bool ResidencySnapshot::wasCached(std::uint64_t page) const
{
    const std::uint64_t pagesPerGranule = GranuleSize / pageSize();
    const std::uint64_t granule = page / pagesPerGranule;
    if (granules_[granule] != Whole::Mixed) {
        return granules_[granule] == Whole::Cached;
    }
    auto found = std::lower_bound(mixedPages_.begin(), mixedPages_.end(), granule,
                                  [](const auto& entry, std::uint64_t index) { return entry.first < index; });
    return found->second[page % pagesPerGranule];
}

void ResidencySnapshot::drop(int descriptor, std::uint64_t offset, std::uint64_t length)
{
    // Rounded up to whole pages, so that the file's last, partial page goes too. Its result is not looked at, as it
    // has nothing to tell: posix_fadvise refuses only a descriptor that is not open (EBADF), a FIFO (ESPIPE), or an
    // unknown advice or a negative length (EINVAL), and this is the file's own open descriptor, never a FIFO's (one
    // has no size, so its snapshot drops nothing), with a range inside the size the file had at open. The advice
    // only ever gives pages back; a drop not done could leave pages cached, never change what is read.
    posix_fadvise(descriptor, static_cast<off_t>(offset), static_cast<off_t>(roundUpToPage(length)),
                  POSIX_FADV_DONTNEED);
}

DontCacheRefusals& dontCacheRefusals()
{
    static DontCacheRefusals refusals;
    return refusals;
}

}  // namespace platform::posix
