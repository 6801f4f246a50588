// The POSIX backend of the platform layer: cache-aware file reads, mmap regions, libcrypto hashing.
#include "platform/Platform.h"

#include "platform/posix/PosixPageCache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <optional>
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

// Resident pages of the byte range, or nothing when the kernel has no cachestat or refuses this file.
std::optional<std::uint64_t> cachedPagesByCachestat(int descriptor, std::uint64_t offset, std::uint64_t length)
{
    if (cachestatMissing.load(std::memory_order_relaxed)) {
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

// A leading stretch of a byte range whose pages were all in the page cache, or all absent, when probed.
struct CacheRun {
    bool cached;
    std::uint64_t length;
};

// When residency cannot be told the range counts as cached: read plainly, nothing of it is ever evicted.
CacheRun leadingCacheRun(int descriptor, std::uint64_t offset, std::uint64_t length,
                         std::vector<unsigned char>& scratch)
{
    const std::uint64_t pages = roundUpToPage(length) / pageSize();
    if (std::optional<std::uint64_t> cached = cachedPagesByCachestat(descriptor, offset, length)) {
        if (*cached >= pages) {
            return {.cached = true, .length = length};
        }
        if (*cached == 0) {
            return {.cached = false, .length = length};
        }
    }
    if (!residencyByMincore(descriptor, offset, length, scratch)) {
        return {.cached = true, .length = length};
    }
    const bool firstCached = (scratch[0] & 1) != 0;
    std::uint64_t samePages = 1;
    while (samePages < pages && ((scratch[samePages] & 1) != 0) == firstCached) {
        ++samePages;
    }
    return {.cached = firstCached, .length = std::min(length, samePages * pageSize())};
}

// What one read of a run delivered: a failure, or a byte count and whether the file ended within it.
struct RunOutcome {
    bool failed = false;
    std::size_t byteCount = 0;
    bool ended = false;
};

// Reads each chunk so that the page cache ends as it began: pages that were cached are read through the cache
// (cheap, and left alone), pages that were not are read around it with O_DIRECT, or, where the filesystem
// refuses that, read buffered and dropped again at once.
class PosixSequentialFile final : public SequentialFile {
public:
    PosixSequentialFile(int descriptor, std::uint64_t sizeAtOpen) : descriptor_(descriptor), sizeAtOpen_(sizeAtOpen)
    {
    }
    PosixSequentialFile(const PosixSequentialFile&) = delete;
    PosixSequentialFile& operator=(const PosixSequentialFile&) = delete;
    ~PosixSequentialFile() override { close(descriptor_); }

    ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
    {
        std::size_t filled = 0;
        while (filled < capacity) {
            RunOutcome run = readNextRun(chunk + filled, position_ + filled, capacity - filled);
            if (run.failed) {
                return {.failed = true, .byteCount = 0};
            }
            filled += run.byteCount;
            if (run.ended) {
                break;
            }
        }
        position_ += filled;
        return {.failed = false, .byteCount = filled};
    }

private:
    RunOutcome readNextRun(std::byte* destination, std::uint64_t offset, std::size_t wanted)
    {
        if (offset >= sizeAtOpen_) {
            // Normally just the end of the file; should it have grown, direct reads keep the new data out of
            // the cache too.
            if (direct_ && offset % pageSize() == 0) {
                return directRead(destination, offset, wanted);
            }
            return bufferedRead(destination, offset, wanted);
        }
        const std::uint64_t known = std::min<std::uint64_t>(wanted, sizeAtOpen_ - offset);
        CacheRun run = leadingCacheRun(descriptor_, offset, known, residencyScratch_);
        if (run.cached) {
            return bufferedRead(destination, offset, run.length);
        }
        return uncachedRead(destination, offset, run.length);
    }

    RunOutcome uncachedRead(std::byte* destination, std::uint64_t offset, std::size_t length)
    {
        const bool aligned = offset % pageSize() == 0 && reinterpret_cast<std::uintptr_t>(destination) % pageSize() == 0;
        if (aligned && !directRefused_ && setDirect(true)) {
            RunOutcome outcome = directRead(destination, offset, length);
            if (!directRefused_) {
                return outcome;
            }
            if (outcome.failed) {
                return outcome;
            }
        }
        RunOutcome outcome = bufferedRead(destination, offset, length);
        if (!outcome.failed && outcome.byteCount != 0) {
            posix_fadvise(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(roundUpToPage(outcome.byteCount)),
                          POSIX_FADV_DONTNEED);
        }
        return outcome;
    }

    // Asks for whole pages, as direct reads require; at the end of the file the kernel returns the true count.
    // Sets `directRefused_` when the filesystem turns the read down, with nothing read.
    RunOutcome directRead(std::byte* destination, std::uint64_t offset, std::size_t length)
    {
        const std::size_t request = roundUpToPage(length);
        std::size_t done = 0;
        while (done < request) {
            ssize_t count = pread(descriptor_, destination + done, request - done, static_cast<off_t>(offset + done));
            if (count > 0) {
                done += static_cast<std::size_t>(count);
                // A count that leaves the position off the block grid happens only at the end of the file.
                if ((offset + done) % pageSize() != 0) {
                    return {.byteCount = done, .ended = true};
                }
                continue;
            }
            if (count == 0) {
                return {.byteCount = done, .ended = true};
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EINVAL && done == 0) {
                directRefused_ = true;
                setDirect(false);
                return {};
            }
            return {.failed = true};
        }
        return {.byteCount = done};
    }

    RunOutcome bufferedRead(std::byte* destination, std::uint64_t offset, std::size_t length)
    {
        if (!setDirect(false)) {
            return {.failed = true};
        }
        // Read-ahead would bring in pages beyond this run that the next probe would then take for cached.
        if (!readaheadOff_ && offset + length < sizeAtOpen_) {
            posix_fadvise(descriptor_, 0, 0, POSIX_FADV_RANDOM);
            readaheadOff_ = true;
        }
        std::size_t done = 0;
        while (done < length) {
            ssize_t count = pread(descriptor_, destination + done, length - done, static_cast<off_t>(offset + done));
            if (count > 0) {
                done += static_cast<std::size_t>(count);
                continue;
            }
            if (count == 0) {
                return {.byteCount = done, .ended = true};
            }
            if (errno == EINTR) {
                continue;
            }
            return {.failed = true};
        }
        return {.byteCount = done};
    }

    bool setDirect(bool wanted)
    {
        if (direct_ == wanted) {
            return true;
        }
        if (fcntl(descriptor_, F_SETFL, wanted ? O_DIRECT : 0) == -1) {
            if (wanted) {
                directRefused_ = true;
            }
            return false;
        }
        direct_ = wanted;
        return true;
    }

    int descriptor_;
    std::uint64_t sizeAtOpen_;
    std::uint64_t position_ = 0;
    bool direct_ = false;
    bool directRefused_ = false;
    bool readaheadOff_ = false;
    std::vector<unsigned char> residencyScratch_;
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
        // Pipes and devices report no useful size: they are read plainly from the start.
        std::uint64_t size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
        return std::make_unique<PosixSequentialFile>(descriptor, size);
    }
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
        resident = cachedPagesByCachestat(descriptor, 0, size);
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

}  // namespace posix

FileSource& systemFileSource()
{
    static PosixFileSource source;
    return source;
}

HashService& systemHashService()
{
    static LibcryptoHashService service;
    return service;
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
