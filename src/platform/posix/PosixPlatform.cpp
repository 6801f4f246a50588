// The POSIX backend of the platform layer: cache-aware file reads, mmap regions, libcrypto hashing.
#include "platform/Platform.h"

#include "platform/posix/PosixPageCache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <iterator>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace platform {

void MemoryRegion::releaseRegion(std::byte* base, std::size_t size)
{
    if (base != nullptr) {
        munmap(base, size);
    }
}

MemoryRegion commitRegion(std::size_t bytes)
{
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return {};
    }
    return MemoryRegion(static_cast<std::byte*>(base), bytes);
}

namespace {

std::uint64_t pageSize()
{
    static const std::uint64_t size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::uint64_t roundUpToPage(std::uint64_t bytes)
{
    return (bytes + pageSize() - 1) / pageSize() * pageSize();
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

// Filesystems that keep a file's data in the file's own page-cache mapping, where cachestat looks. Stacking
// filesystems such as overlayfs read through another file's mapping: cachestat on their descriptors finds
// nothing even when everything is cached, while mincore on a mapping of them sees the real pages.
bool cachestatSeesFileData(int descriptor, dev_t device)
{
    static constexpr std::uint32_t OwnCacheFilesystems[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0xF2F52010,  // f2fs
        0x01021994,  // tmpfs
        0x6969,      // nfs
        0x4D44,      // vfat
        0x2011BAB0,  // exfat
    };
    static std::mutex mutex;
    static std::vector<std::pair<dev_t, bool>> known;
    std::lock_guard lock(mutex);
    for (const auto& [knownDevice, sees] : known) {
        if (knownDevice == device) {
            return sees;
        }
    }
    struct statfs filesystem;
    if (fstatfs(descriptor, &filesystem) != 0) {
        return false;
    }
    const auto type = static_cast<std::uint32_t>(filesystem.f_type);
    const bool sees = std::find(std::begin(OwnCacheFilesystems), std::end(OwnCacheFilesystems), type) !=
                      std::end(OwnCacheFilesystems);
    known.emplace_back(device, sees);
    return sees;
}

// Resident pages of the byte range, or nothing when cachestat cannot tell: the kernel lacks it, the file's
// filesystem hides its pages from it, or it refuses this file.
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

// Fills `resident` with one byte per page of the range (page-aligned `offset`), bit 0 set where the page is
// in the page cache. Mapping a file faults nothing in, so the probe itself reads nothing.
bool residencyByMincore(int descriptor, std::uint64_t offset, std::uint64_t length,
                        std::vector<unsigned char>& resident)
{
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor, static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) {
        return false;
    }
    resident.resize(roundUpToPage(length) / pageSize());
    bool probed = mincore(mapping, length, resident.data()) == 0;
    munmap(mapping, length);
    return probed;
}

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

    ResidencySnapshot(int descriptor, bool cachestatUsable, std::uint64_t size) : size_(size)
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

    Whole whole() const { return whole_; }

    // Gives the pages of [offset, offset + length) back to the system that were not cached at the snapshot.
    void dropUncached(int descriptor, std::uint64_t offset, std::uint64_t length) const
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

private:
    static std::uint64_t pageCount(std::uint64_t bytes) { return roundUpToPage(bytes) / pageSize(); }

    static Whole classify(const std::vector<unsigned char>& resident)
    {
        const auto cached = std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return (page & 1) != 0; });
        if (cached == 0) {
            return Whole::Uncached;
        }
        return static_cast<std::size_t>(cached) == resident.size() ? Whole::Cached : Whole::Mixed;
    }

    bool wasCached(std::uint64_t page) const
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

    static void drop(int descriptor, std::uint64_t offset, std::uint64_t length)
    {
        // Rounded up to whole pages, so that the file's last, partial page goes too.
        posix_fadvise(descriptor, static_cast<off_t>(offset), static_cast<off_t>(roundUpToPage(length)),
                      POSIX_FADV_DONTNEED);
    }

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
        std::lock_guard lock(mutex_);
        return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
    }
    void noteRefusal(dev_t device)
    {
        std::lock_guard lock(mutex_);
        if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
            devices_.push_back(device);
        }
    }

private:
    std::mutex mutex_;
    std::vector<dev_t> devices_;
};

DontCacheRefusals& dontCacheRefusals()
{
    static DontCacheRefusals refusals;
    return refusals;
}

// What the file source knows about a file when it opens it.
struct OpenedFile {
    int descriptor;
    dev_t device;
    std::uint64_t size;
    // Pipes and character devices have no file positions to read at: they are read in order, uncached.
    bool positional;
    bool cachestatUsable;
    bool askKernelToDropBehind;
};

// Reads every chunk through the page cache: the fast path for data already there and, with the kernel's
// read-ahead keeping the disk busy, for data that is not. Direct reads would keep the cache out of it but keep
// only one request in flight, which on the disk measured here reads cold data at a third of the buffered rate.
// Pages that were not cached before must not stay: where the kernel can, it drops them itself as each read
// copies them out (RWF_DONTCACHE), and leaves alone the pages it found cached. Elsewhere the file takes a
// residency snapshot before its first read and drops the pages that were absent after each chunk.
class PosixSequentialFile final : public SequentialFile {
public:
    explicit PosixSequentialFile(const OpenedFile& file)
        : descriptor_(file.descriptor),
          device_(file.device),
          cachestatUsable_(file.cachestatUsable),
          dropBehindByKernel_(file.askKernelToDropBehind),
          sizeAtOpen_(file.size),
          positional_(file.positional)
    {
        if (!dropBehindByKernel_) {
            snapshot_.emplace(descriptor_, cachestatUsable_, sizeAtOpen_);
        }
        if (sizeAtOpen_ > ResidencySnapshot::GranuleSize &&
            (dropBehindByKernel_ || snapshot_->whole() != ResidencySnapshot::Whole::Cached)) {
            posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    PosixSequentialFile(const PosixSequentialFile&) = delete;
    PosixSequentialFile& operator=(const PosixSequentialFile&) = delete;
    ~PosixSequentialFile() override
    {
        if (position_ < sizeAtOpen_ && (dropBehindByKernel_ || snapshot_->whole() != ResidencySnapshot::Whole::Cached)) {
            dropReadAheadBeyondLastChunk();
        }
        close(descriptor_);
    }

    ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
    {
        std::size_t filled = 0;
        while (filled < capacity) {
            ssize_t count = readAt(chunk + filled, capacity - filled, position_ + filled);
            if (count > 0) {
                filled += static_cast<std::size_t>(count);
                continue;
            }
            if (count == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (dropBehindByKernel_ && (errno == EOPNOTSUPP || errno == EINVAL)) {
                // Refused before anything was read, so the snapshot still shows the cache as it was.
                dropBehindByKernel_ = false;
                dontCacheRefusals().noteRefusal(device_);
                snapshot_.emplace(descriptor_, cachestatUsable_, sizeAtOpen_);
                continue;
            }
            dropUncached(position_, filled);
            return {.failed = true, .byteCount = 0};
        }
        dropUncached(position_, filled);
        position_ += filled;
        return {.failed = false, .byteCount = filled};
    }

private:
    // Further than the kernel's read-ahead window ever runs ahead of the reads.
    static constexpr std::uint64_t ReadAheadReach = 64 * 1024 * 1024;
    static constexpr std::size_t SettlingPiece = 256 * 1024;

    ssize_t readAt(std::byte* destination, std::size_t length, std::uint64_t offset)
    {
        if (!positional_) {
            return read(descriptor_, destination, length);
        }
        if (!dropBehindByKernel_) {
            return pread(descriptor_, destination, length, static_cast<off_t>(offset));
        }
        iovec piece{destination, length};
        return preadv2(descriptor_, &piece, 1, static_cast<off_t>(offset), DontCacheReadFlag);
    }

    void dropUncached(std::uint64_t offset, std::uint64_t length)
    {
        if (snapshot_) {
            snapshot_->dropUncached(descriptor_, offset, length);
        }
    }

    // A file abandoned part-way leaves read-ahead running beyond its last chunk, and pages still being read
    // cannot be dropped. Reading them waits for that I/O; with read-ahead switched off it starts no more.
    // Read-ahead runs on from the last read without gaps, so the first piece with nothing cached ends it.
    void dropReadAheadBeyondLastChunk()
    {
        posix_fadvise(descriptor_, 0, 0, POSIX_FADV_RANDOM);
        const std::uint64_t end = std::min(sizeAtOpen_, position_ + ReadAheadReach);
        std::vector<std::byte> scratch(SettlingPiece);
        std::uint64_t offset = position_;
        while (offset < end) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(SettlingPiece, end - offset));
            std::optional<std::uint64_t> cached = cachedPagesByCachestat(descriptor_, cachestatUsable_, offset, length);
            if (!cached || *cached == 0 || readAt(scratch.data(), length, offset) <= 0) {
                break;
            }
            offset += length;
        }
        dropUncached(position_, end - position_);
    }

    int descriptor_;
    dev_t device_;
    bool cachestatUsable_;
    bool dropBehindByKernel_;
    std::uint64_t sizeAtOpen_;
    bool positional_;
    std::optional<ResidencySnapshot> snapshot_;
    std::uint64_t position_ = 0;
};

int openForReading(const char* name)
{
    int descriptor;
    do {
        descriptor = open(name, O_RDONLY | O_CLOEXEC);
    } while (descriptor == -1 && errno == EINTR);
    return descriptor;
}

class PosixFileSource final : public FileSource {
public:
    explicit PosixFileSource(bool kernelMayDropBehind) : kernelMayDropBehind_(kernelMayDropBehind) {}

    std::unique_ptr<SequentialFile> openSequential(const std::string& name) override
    {
        // A C string would end at an embedded NUL and name a different file.
        if (name.find('\0') != std::string::npos) {
            return nullptr;
        }
        int descriptor = openForReading(name.c_str());
        if (descriptor == -1) {
            return nullptr;
        }
        struct stat status;
        if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
            close(descriptor);
            return nullptr;
        }
        return std::make_unique<PosixSequentialFile>(OpenedFile{
            .descriptor = descriptor,
            .device = status.st_dev,
            // Pipes and devices report no useful size: they are read plainly from the start.
            .size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0,
            .positional = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode),
            .cachestatUsable = cachestatSeesFileData(descriptor, status.st_dev),
            .askKernelToDropBehind = kernelMayDropBehind_ && !dontCacheRefusals().refusedOn(status.st_dev),
        });
    }

private:
    bool kernelMayDropBehind_;
};

class LibcryptoHashObject final : public HashObject {
public:
    explicit LibcryptoHashObject(EVP_MD_CTX* context) : context_(context) {}
    LibcryptoHashObject(const LibcryptoHashObject&) = delete;
    LibcryptoHashObject& operator=(const LibcryptoHashObject&) = delete;
    ~LibcryptoHashObject() override { EVP_MD_CTX_free(context_); }

    bool append(const std::byte* data, std::size_t byteCount) override
    {
        return EVP_DigestUpdate(context_, data, byteCount) == 1;
    }

    bool finish(std::uint8_t* digest, std::size_t length) override
    {
        unsigned char full[EVP_MAX_MD_SIZE];
        unsigned int fullLength = 0;
        if (EVP_DigestFinal_ex(context_, full, &fullLength) != 1 || fullLength != length) {
            return false;
        }
        std::memcpy(digest, full, length);
        return true;
    }

private:
    EVP_MD_CTX* context_;
};

class LibcryptoHashProvider final : public HashProvider {
public:
    explicit LibcryptoHashProvider(EVP_MD* algorithm) : algorithm_(algorithm) {}
    LibcryptoHashProvider(const LibcryptoHashProvider&) = delete;
    LibcryptoHashProvider& operator=(const LibcryptoHashProvider&) = delete;
    ~LibcryptoHashProvider() override { EVP_MD_free(algorithm_); }

    std::unique_ptr<HashObject> createHash() override
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (context == nullptr) {
            return nullptr;
        }
        if (EVP_DigestInit_ex2(context, algorithm_, nullptr) != 1) {
            EVP_MD_CTX_free(context);
            return nullptr;
        }
        return std::make_unique<LibcryptoHashObject>(context);
    }

private:
    // Fetched once per provider, so that per-file hash objects skip the algorithm lookup.
    EVP_MD* algorithm_;
};

class LibcryptoHashService final : public HashService {
public:
    std::unique_ptr<HashProvider> acquireProvider(HashAlgorithm algorithm) override
    {
        const char* algorithmName = algorithm == HashAlgorithm::Sha1 ? "SHA1" : "MD5";
        EVP_MD* fetched = EVP_MD_fetch(nullptr, algorithmName, nullptr);
        if (fetched == nullptr) {
            return nullptr;
        }
        return std::make_unique<LibcryptoHashProvider>(fetched);
    }
};

}  // namespace

namespace posix {

std::uint64_t systemPageSize()
{
    return pageSize();
}

std::optional<std::uint64_t> residentPageCount(const std::string& name)
{
    int descriptor = openForReading(name.c_str());
    if (descriptor == -1) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> resident;
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        status.st_size = -1;
    }
    if (status.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        resident = cachedPagesByCachestat(descriptor, cachestatSeesFileData(descriptor, status.st_dev), 0, size);
        std::vector<unsigned char> pages;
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
    std::vector<unsigned char> buffer(std::min<std::uint64_t>(length, 1 << 20));
    for (std::uint64_t done = 0; loaded && done < length;) {
        ssize_t count = pread(descriptor, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - done),
                              static_cast<off_t>(offset + done));
        if (count <= 0) {
            loaded = count == 0;
            break;
        }
        done += static_cast<std::uint64_t>(count);
    }
    close(descriptor);
    return loaded;
}

FileSource& fileSourceWithoutKernelDropBehind()
{
    static PosixFileSource source(false);
    return source;
}

}  // namespace posix

FileSource& systemFileSource()
{
    static PosixFileSource source(true);
    return source;
}

HashService& systemHashService()
{
    static LibcryptoHashService service;
    return service;
}

namespace {

constexpr std::size_t WorkerStackBytes = 1 << 20;

void* runWorkerBody(void* body)
{
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
}

}  // namespace

WorkerThread startWorkerThread(std::function<void()> body)
{
    // Threads share the main allocation arena: an arena of their own reserves 64 MiB of address space, more
    // than an address-space limit that the pool's fallback copes with can spare. They allocate little.
    static const bool sharedArena = mallopt(M_ARENA_MAX, 1) == 1;
    (void)sharedArena;
    WorkerThread thread;
    thread.body_ = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return {};
    }
    pthread_attr_setstacksize(&attributes, WorkerStackBytes);
    pthread_t started;
    int failed = pthread_create(&started, &attributes, runWorkerBody, thread.body_.get());
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        return {};
    }
    thread.handle_ = static_cast<std::uintptr_t>(started);
    return thread;
}

void WorkerThread::waitAndRelease(std::uintptr_t handle)
{
    pthread_join(static_cast<pthread_t>(handle), nullptr);
}

bool standardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

void setStandardOutputBinary()
{
    // POSIX streams never translate line ends.
}

}  // namespace platform
