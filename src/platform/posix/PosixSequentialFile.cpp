// The POSIX chunk reads: buffered reads straight into the pool's chunks, dropping behind what was not cached.
#include "platform/posix/PosixSequentialFile.h"

#include "platform/posix/PageCacheResidency.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <utility>
#include <sys/stat.h>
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
          sizeToTakeAtTurn_(file.sizeFromStatus && snapshotTakenAhead.has_value()),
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
        if (std::exchange(sizeToTakeAtTurn_, false)) {
            takeSizeAgain();
        }
        std::size_t filled = 0;
        while (filled < capacity) {
            const std::size_t asked = capacity - filled;
            ssize_t count = readAt(chunk + filled, asked, position_ + filled);
            if (count > 0) {
                filled += static_cast<std::size_t>(count);
                // A short read that reaches the size the file had at open is its end, with no further read to
                // confirm it. One that falls short of it or goes beyond (the file has grown) reads on.
                if (static_cast<std::size_t>(count) < asked && position_ + filled == sizeAtOpen_) {
                    break;
                }
                continue;
            }
            if (count == 0) {
                if (position_ + filled < sizeAtOpen_) {
                    // The file has shrunk under the read: what was read is no version the file ever had.
                    return fail(filled);
                }
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == ESPIPE && positional_ && position_ + filled == 0) {
                // Some file systems open regular files as streams, without positions to read at.
                positional_ = false;
                takeSnapshotInstead();
                continue;
            }
            if (dropBehindByKernel_ && (errno == EOPNOTSUPP || errno == EINVAL)) {
                // Refused before anything was read, so the snapshot still shows the cache as it was.
                dontCacheRefusals().noteRefusal(device_);
                takeSnapshotInstead();
                continue;
            }
            return fail(filled);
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

    // A file truncated or rewritten between its preparation and its turn is read as it is now. The snapshot
    // keeps the size it was taken with: pages beyond it were not cached then, nor are they dropped now, since
    // whatever wrote them put them there.
    void takeSizeAgain()
    {
        struct stat status;
        if (fstat(descriptor_, &status) == 0) {
            sizeAtOpen_ = static_cast<std::uint64_t>(status.st_size);
        }
    }

    ReadOutcome fail(std::size_t filled)
    {
        dropUncached(position_, filled);
        readFailed_ = true;
        return {.failed = true, .byteCount = 0};
    }

    // Before anything is read the cache is as the file found it, so a snapshot taken now is exact; unless the
    // file was prepared ahead, whose own snapshot was taken before its first bytes were asked for.
    void takeSnapshotInstead()
    {
        if (dropBehindByKernel_) {
            dropBehindByKernel_ = false;
            if (!snapshot_) {
                snapshot_.emplace(descriptor_, cachestatUsable_, sizeAtOpen_);
            }
        }
    }

    void dropUncached(std::uint64_t offset, std::uint64_t length)
    {
        if (snapshot_) {
            snapshot_->dropUncached(descriptor_, offset, length);
        }
    }

    // A file abandoned part-way leaves read-ahead running beyond its last chunk, and pages still being read
    // cannot be dropped. Reading them waits for that I/O. Random access stops these reads from opening new
    // read-ahead windows, though one that meets the mark of a window already read ahead still starts the
    // next, so the pass may run to the end of its reach. Read-ahead runs on from the last read without gaps,
    // so the first piece with nothing cached ends it; after a failed read it may have failed in places, so
    // the whole reach is looked through, and a piece that cannot be read is read page by page. A page whose
    // read fails was not in the cache before (a cached page reads), so it is dropped outright.
    void dropReadAheadBeyondLastChunk()
    {
        posix_fadvise(descriptor_, 0, 0, POSIX_FADV_RANDOM);
        const std::uint64_t end = std::min(sizeAtOpen_, position_ + ReadAheadReach);
        std::vector<std::byte> scratch(SettlingPiece);
        std::uint64_t offset = position_;
        while (offset < end) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(SettlingPiece, end - offset));
            std::optional<std::uint64_t> cached = residentPagesIn(offset, length);
            if (!cached || (*cached == 0 && !readFailed_)) {
                break;
            }
            if (*cached != 0 && readAt(scratch.data(), length, offset) < 0) {
                if (!readFailed_) {
                    break;
                }
                settlePageByPage(scratch.data(), offset, length);
            }
            offset += length;
        }
        dropUncached(position_, end - position_);
    }

    // Pages still being read count here too: cachestat counts them, mincore only shows pages that hold data.
    // So cachestat is asked even where it may not see the file's data, and mincore when it finds nothing.
    std::optional<std::uint64_t> residentPagesIn(std::uint64_t offset, std::size_t length)
    {
        std::optional<std::uint64_t> cached = cachedPagesByCachestat(descriptor_, true, offset, length);
        if ((!cached || *cached == 0) && residencyByMincore(descriptor_, offset, length, residency_)) {
            cached = static_cast<std::uint64_t>(
                std::count_if(residency_.begin(), residency_.end(), [](unsigned char page) { return (page & 1) != 0; }));
        }
        return cached;
    }

    void settlePageByPage(std::byte* scratch, std::uint64_t offset, std::size_t length)
    {
        for (std::uint64_t page = offset; page < offset + length; page += pageSize()) {
            if (readAt(scratch, pageSize(), page) < 0) {
                posix_fadvise(descriptor_, static_cast<off_t>(page), static_cast<off_t>(pageSize()),
                              POSIX_FADV_DONTNEED);
            }
        }
    }

    int descriptor_;
    dev_t device_;
    bool cachestatUsable_;
    bool dropBehindByKernel_;
    std::uint64_t sizeAtOpen_;
    bool sizeToTakeAtTurn_;
    bool positional_;
    std::optional<ResidencySnapshot> snapshot_;
    std::uint64_t position_ = 0;
    bool readFailed_ = false;
    std::vector<unsigned char> residency_;
};

}  // namespace

std::unique_ptr<SequentialFile> makeSequentialFile(const OpenedFile& file,
                                                   std::optional<ResidencySnapshot> snapshotTakenAhead)
{
    return std::make_unique<PosixSequentialFile>(file, std::move(snapshotTakenAhead));
}

OpenedFile describeOpenedFile(int descriptor, const struct stat& status, bool kernelMayDropBehind)
{
    const FilesystemFacts filesystem = filesystemFacts(descriptor, status.st_dev);
    const bool sizeFromStatus = S_ISREG(status.st_mode) && filesystem.sizesDescribeContent;
    return OpenedFile{
        .descriptor = descriptor,
        .device = status.st_dev,
        // Pipes, devices and generated files report no useful size: they are read until a read returns
        // nothing. Otherwise reaching the end before this size means the file shrank while it was read.
        .size = sizeFromStatus ? static_cast<std::uint64_t>(status.st_size) : 0,
        .sizeFromStatus = sizeFromStatus,
        .positional = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode),
        .cachestatUsable = filesystem.cachestatSeesFileData,
        .askKernelToDropBehind = kernelMayDropBehind && !dontCacheRefusals().refusedOn(status.st_dev),
    };
}

int openForReading(const char* name, int moreFlags)
{
    int descriptor;
    do {
        descriptor = open(name, O_RDONLY | O_CLOEXEC | moreFlags);
    } while (descriptor == -1 && errno == EINTR);
    return descriptor;
}

}  // namespace platform::posix
