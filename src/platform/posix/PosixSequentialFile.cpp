// The POSIX chunk reads: buffered reads straight into the pool's chunks, dropping behind what was not cached.
#include "platform/posix/PosixSequentialFile.h"

#include "platform/posix/PageCacheResidency.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace platform::posix {

namespace {

// Reads every chunk through the page cache: the fast path for data already there and, with the kernel's
// read-ahead keeping the disk busy, for data that is not. Direct reads would keep the cache out of it but keep
// only one request in flight, which on the disk measured here reads cold data at a third of the buffered rate.
// Pages that were not cached before must not stay: where the kernel can, it drops them itself as each read
// copies them out (RWF_DONTCACHE), and leaves alone the pages it found cached. Elsewhere the file takes a
// residency snapshot before its first read and drops the pages that were absent after each chunk.
class PosixSequentialFile final : public SequentialFile {
public:
    PosixSequentialFile(const OpenedFile& file, std::optional<ResidencySnapshot> snapshotTakenAhead)
        : descriptor_(file.descriptor),
          device_(file.device),
          cachestatUsable_(file.cachestatUsable),
          dropBehindByKernel_(file.askKernelToDropBehind),
          sizeAtOpen_(file.size),
          positional_(file.positional),
          snapshot_(std::move(snapshotTakenAhead))
    {
        if (!snapshot_ && !dropBehindByKernel_) {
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
                if (!snapshot_) {
                    snapshot_.emplace(descriptor_, cachestatUsable_, sizeAtOpen_);
                }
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

}  // namespace

std::unique_ptr<SequentialFile> makeSequentialFile(const OpenedFile& file,
                                                   std::optional<ResidencySnapshot> snapshotTakenAhead)
{
    return std::make_unique<PosixSequentialFile>(file, std::move(snapshotTakenAhead));
}

OpenedFile describeOpenedFile(int descriptor, const struct stat& status, bool kernelMayDropBehind)
{
    return OpenedFile{
        .descriptor = descriptor,
        .device = status.st_dev,
        // Pipes and devices report no useful size: they are read plainly from the start.
        .size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0,
        .positional = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode),
        .cachestatUsable = cachestatSeesFileData(descriptor, status.st_dev),
        .askKernelToDropBehind = kernelMayDropBehind && !dontCacheRefusals().refusedOn(status.st_dev),
    };
}

int openForReading(const char* name)
{
    int descriptor;
    do {
        descriptor = open(name, O_RDONLY | O_CLOEXEC);
    } while (descriptor == -1 && errno == EINTR);
    return descriptor;
}

}  // namespace platform::posix
