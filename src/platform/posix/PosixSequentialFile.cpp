// The POSIX chunk reads: buffered reads straight into the pool's chunks, dropping behind what was not cached, and
// the first pieces of small uncached files read together past the cache.
#include "platform/posix/PosixSequentialFile.h"

#include "platform/posix/PageCacheLedger.h"
#include "platform/posix/PageCacheResidency.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace platform::posix {

namespace {

// The largest uncached file whose first read goes past the page cache.
constexpr std::uint64_t MostReadDirect = 1024 * 1024;

// This thread's context of the system's asynchronous reads (io_setup), made at its first use, for direct reads
// asked for together; none where the system refuses one (a seccomp filter, the system's limit on contexts).
class DirectReadContext {
public:
    static constexpr std::size_t Depth = 64;

    DirectReadContext()
    {
        if (syscall(SYS_io_setup, static_cast<unsigned>(Depth), &context_) != 0) {
            context_ = 0;
        }
    }
    DirectReadContext(const DirectReadContext&) = delete;
    DirectReadContext& operator=(const DirectReadContext&) = delete;
    ~DirectReadContext() { giveUp(); }

    aio_context_t id() const { return context_; }

    // Waits for the reads still in flight, which io_destroy does for those it cannot cancel, and gives the
    // context up: this thread reads as usual from then on.
    void giveUp()
    {
        if (context_ != 0) {
            syscall(SYS_io_destroy, context_);
            context_ = 0;
        }
    }

private:
    aio_context_t context_ = 0;
};

// The memory of one file object, kept by a thread until it ends.
struct SpareMemory {
    void* block = nullptr;
    SpareMemory() = default;
    SpareMemory(const SpareMemory&) = delete;
    SpareMemory& operator=(const SpareMemory&) = delete;
    ~SpareMemory() { ::operator delete(block); }
};

SpareMemory& spareMemory()
{
    thread_local SpareMemory spare;
    return spare;
}

// Reads every chunk through the page cache: the fast path for data already there and, with the kernel's
// read-ahead keeping the disk busy, for data that is not. Direct reads would keep the cache out of it but keep
// only one request in flight, which on the disk measured here reads cold data at a third of the buffered rate.
// Pages that were not cached before must not stay: where the kernel can, it drops them itself as each read
// copies them out (RWF_DONTCACHE), and leaves alone the pages it found cached. Elsewhere the file takes a
// residency snapshot before its first read and drops the pages that were absent after each chunk.
class PosixSequentialFile final : public RingReadFile {
public:
    PosixSequentialFile(const OpenedFile& file, std::shared_ptr<const ResidencySnapshot> earlierSnapshot,
                        std::uint64_t bytesToAskAhead)
        : descriptor_(file.descriptor),
          device_(file.device),
          cachestatUsable_(file.cachestatUsable),
          dropBehindByKernel_(file.askKernelToDropBehind),
          sizeAtOpen_(file.size),
          sizeFromStatus_(file.sizeFromStatus),
          preparedAhead_(file.sizeFromStatus && earlierSnapshot != nullptr),
          positional_(file.positional),
          firstReadMayGoDirect_(firstReadMayGoDirect(file)),
          versionAtOpen_(file.version),
          snapshot_(std::move(earlierSnapshot))
    {
        if (!snapshot_ && !dropBehindByKernel_) {
            snapshot_ = std::make_shared<const ResidencySnapshot>(descriptor_, cachestatUsable_, sizeAtOpen_);
        }
        ledgerEntry_ = pageCacheLedger().enter(reads(), file.device, file.inode, snapshot_);
        // Both are refused only for a descriptor with no page cache behind it (a FIFO, or no mapping), and a
        // file with a size to read ahead in has one. Were the sequential advice refused all the same, the kernel
        // would read ahead by its default window: the same bytes, each chunk's pages dropped as before. First
        // bytes whose asking was refused were never asked for, so closing the file does not wait for them.
        if (sizeAtOpen_ > ResidencySnapshot::GranuleSize && mayBringPagesIn()) {
            posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        if (bytesToAskAhead > 0 &&
            posix_fadvise(descriptor_, 0, static_cast<off_t>(bytesToAskAhead), POSIX_FADV_WILLNEED) == 0) {
            askedAhead_ = bytesToAskAhead;
        }
        endReads();
    }
    PosixSequentialFile(const PosixSequentialFile&) = delete;
    PosixSequentialFile& operator=(const PosixSequentialFile&) = delete;

    // Workers open and close one small file after another: each thread keeps the memory of the last file it
    // closed for the next it opens, which spares every file a visit to the allocation arena that all threads
    // share.
    static void* operator new(std::size_t size)
    {
        if (void* kept = std::exchange(spareMemory().block, nullptr)) {
            return kept;
        }
        return ::operator new(size);
    }
    static void operator delete(void* block)
    {
        SpareMemory& spare = spareMemory();
        if (spare.block == nullptr) {
            spare.block = block;
        } else {
            ::operator delete(block);
        }
    }

    ~PosixSequentialFile() override
    {
        pageCacheLedger().beginReads(ledgerEntry_);
        if (position_ < sizeAtOpen_ && mayBringPagesIn()) {
            std::vector<std::byte> scratch(SettlingPiece);
            settleAndGiveBack(reads(), scratch.data());
        }
        endReads();
        pageCacheLedger().leave(ledgerEntry_);
        close(descriptor_);
    }

    ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
    {
        pageCacheLedger().beginReads(ledgerEntry_);
        const ReadOutcome outcome = readChunkInLedger(chunk, capacity);
        endReads();
        return outcome;
    }

    std::optional<FileVersion> versionAtOpen() const override { return versionAtOpen_; }

    std::optional<std::uint64_t> sizeAtOpen() const override
    {
        return sizeFromStatus_ ? std::optional<std::uint64_t>(sizeAtOpen_) : std::nullopt;
    }

    bool cachedWhole() const override
    {
        if (snapshot_) {
            return snapshot_->whole() == ResidencySnapshot::Whole::Cached;
        }
        const std::optional<std::uint64_t> cached = cachedPagesByCachestat(descriptor_, cachestatUsable_, 0, sizeAtOpen_);
        return sizeFromStatus_ && cached && *cached * pageSize() >= sizeAtOpen_;
    }

    void beginFirstRead(std::size_t length) override
    {
        // Counted as asked for ahead, so that a signal during the read waits for its pages before giving them
        // back.
        askedAhead_ = std::min<std::uint64_t>(length, sizeAtOpen_);
        pageCacheLedger().beginReadElsewhere(ledgerEntry_, askedAhead_);
    }

    void endFirstRead(ReadOutcome outcome) override
    {
        pageCacheLedger().endReadElsewhere(ledgerEntry_);
        if (outcome.failed) {
            readFailed_ = true;
        } else {
            if (sizeFromStatus_ && outcome.byteCount < sizeAtOpen_ && endsThereNow(outcome.byteCount)) {
                sizeAtOpen_ = outcome.byteCount;
            }
            dropUncached(0, outcome.byteCount);
            position_ = outcome.byteCount;
            // The ring read at the file's own position and moved it on, so a stream reads on from there.
            readsFollowFilePosition_ = true;
        }
        endReads();
    }

    bool dropsBehindItself() const override { return dropBehindByKernel_; }

    void readWithSnapshotInstead() override
    {
        dontCacheRefusals().noteRefusal(device_);
        takeSnapshotInstead();
        // It is now read at its turn, and may be cut short before then.
        preparedAhead_ = sizeFromStatus_;
    }

    // Sets the file up for a direct read of the whole of it into a piece of `capacity` bytes, which the caller
    // asks the system for together with other files' reads and ends with endDirectFirstRead; gives the length to
    // ask for, or 0 where the file is to be read as usual. Only a first read that may go direct, of a file none
    // of whose pages are cached. A page more than the file holds is asked for, so that a file grown since its
    // open is seen to go on.
    std::size_t beginDirectFirstRead(std::size_t capacity)
    {
        if (!readsFasterTogether()) {
            return 0;
        }
        const std::uint64_t length = roundUpToPage(sizeAtOpen_ + 1);
        if (length > capacity) {
            return 0;
        }
        const std::optional<std::uint64_t> cached =
            cachedPagesByCachestat(descriptor_, cachestatUsable_, 0, sizeAtOpen_);
        if (!cached || *cached != 0) {
            return 0;
        }
        flagsBeforeDirectRead_ = fcntl(descriptor_, F_GETFL);
        if (flagsBeforeDirectRead_ == -1 || fcntl(descriptor_, F_SETFL, flagsBeforeDirectRead_ | O_DIRECT) != 0) {
            return 0;
        }
        // The kernel reads it while this thread asks for the others' reads and waits for them all: a signal
        // meanwhile reads the file's bytes itself and gives back what that brings in, as for a ring's read.
        askedAhead_ = sizeAtOpen_;
        pageCacheLedger().beginReadElsewhere(ledgerEntry_, askedAhead_);
        return static_cast<std::size_t>(length);
    }

    // What the direct read came to, `result` as the system gave it (a byte count, or minus the error): the first
    // piece's outcome where it read the whole file, nothing where the file is to be read as usual, from its start.
    std::optional<ReadOutcome> endDirectFirstRead(long result)
    {
        pageCacheLedger().endReadElsewhere(ledgerEntry_);
        const bool flagsRestored = fcntl(descriptor_, F_SETFL, flagsBeforeDirectRead_) == 0;
        endReads();
        if (!flagsRestored) {
            // Every later read would be a direct one, at offsets it cannot take.
            return fail(0);
        }
        if (result < 0 || static_cast<std::uint64_t>(result) != sizeAtOpen_) {
            return std::nullopt;
        }
        position_ = sizeAtOpen_;
        return ReadOutcome{.failed = false, .byteCount = static_cast<std::size_t>(result)};
    }

    int descriptor() const { return descriptor_; }

    // Where the page cache holds none of it, its first read can be a direct one asked for together with others'.
    bool readsFasterTogether() const override
    {
        return position_ == 0 && !readFailed_ && dropBehindByKernel_ && positional_ && firstReadMayGoDirect_;
    }

private:
    ReadOutcome readChunkInLedger(std::byte* chunk, std::size_t capacity)
    {
        std::size_t filled = 0;
        while (filled < capacity) {
            const std::size_t asked = capacity - filled;
            ssize_t count = readAt(chunk + filled, asked, position_ + filled);
            if (count > 0) {
                readsFollowFilePosition_ = !positional_;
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
                    if (!(preparedAhead_ && endsThereNow(position_ + filled))) {
                        // The file has shrunk under the read: what was read is no version the file ever had.
                        return fail(filled);
                    }
                    sizeAtOpen_ = position_ + filled;
                }
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == ESPIPE && positional_ && readsFollowFilePosition_) {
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

    bool mayBringPagesIn() const
    {
        return dropBehindByKernel_ || snapshot_->whole() != ResidencySnapshot::Whole::Cached;
    }

    ReadsOfFile reads() const
    {
        return ReadsOfFile{.descriptor = descriptor_,
                           .snapshot = snapshot_.get(),
                           .size = sizeAtOpen_,
                           .position = position_,
                           .askedAhead = askedAhead_,
                           .readFailed = readFailed_,
                           .dropBehindByKernel = dropBehindByKernel_};
    }

    void endReads()
    {
        pageCacheLedger().endReads(ledgerEntry_, position_, askedAhead_, sizeAtOpen_, readFailed_,
                                   dropBehindByKernel_);
    }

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

    // A file prepared ahead may have been truncated or rewritten shorter before its turn: one that ends where
    // its size now says is read as it is now. Looked at only when the end comes early, so that the files that
    // keep their size cost no system call for it. The snapshot keeps the size it was taken with.
    bool endsThereNow(std::uint64_t end) const
    {
        struct stat status;
        return statusOfOpenFile(descriptor_, status) == 0 && static_cast<std::uint64_t>(status.st_size) == end;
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
                snapshot_ = std::make_shared<const ResidencySnapshot>(descriptor_, cachestatUsable_, sizeAtOpen_);
                pageCacheLedger().adoptSnapshot(ledgerEntry_, snapshot_);
            }
        }
    }

    void dropUncached(std::uint64_t offset, std::uint64_t length)
    {
        if (snapshot_) {
            snapshot_->dropUncached(descriptor_, offset, length);
        }
    }

    int descriptor_;
    dev_t device_;
    bool cachestatUsable_;
    bool dropBehindByKernel_;
    std::uint64_t sizeAtOpen_;
    bool sizeFromStatus_;
    bool preparedAhead_;
    bool positional_;
    bool firstReadMayGoDirect_;
    std::optional<FileVersion> versionAtOpen_;
    std::shared_ptr<const ResidencySnapshot> snapshot_;
    std::uint64_t position_ = 0;
    // What was read so far moved the file's own position too (nothing read yet, or read by the ring), so a
    // file that turns out to be a stream can read on from there.
    bool readsFollowFilePosition_ = true;
    std::uint64_t askedAhead_ = 0;
    bool readFailed_ = false;
    int ledgerEntry_ = -1;
    int flagsBeforeDirectRead_ = 0;
};

}  // namespace

std::size_t readFirstPiecesTogether(std::span<FirstPieceRead> reads)
{
    thread_local DirectReadContext context;
    std::size_t together = 0;
    // Each read, as it comes to be made alone afterwards, or in flight, or made directly.
    enum class First : std::uint8_t { Alone, InFlight, Direct };
    std::vector<First> first(reads.size(), First::Alone);
    const auto end = [&](std::size_t index, long result) {
        const std::optional<ReadOutcome> outcome =
            static_cast<PosixSequentialFile*>(reads[index].file)->endDirectFirstRead(result);
        first[index] = outcome ? First::Direct : First::Alone;
        if (outcome) {
            reads[index].outcome = *outcome;
        }
    };
    for (std::size_t start = 0; start < reads.size() && context.id() != 0; start += DirectReadContext::Depth) {
        std::array<iocb, DirectReadContext::Depth> requests{};
        std::array<iocb*, DirectReadContext::Depth> asked{};
        long count = 0;
        for (std::size_t index = start; index < std::min(reads.size(), start + DirectReadContext::Depth); ++index) {
            auto* file = dynamic_cast<PosixSequentialFile*>(reads[index].file);
            const std::size_t length = file != nullptr ? file->beginDirectFirstRead(reads[index].capacity) : 0;
            if (length == 0) {
                continue;
            }
            iocb& request = requests[static_cast<std::size_t>(count)];
            request.aio_data = index;
            request.aio_lio_opcode = IOCB_CMD_PREAD;
            request.aio_fildes = static_cast<std::uint32_t>(file->descriptor());
            request.aio_buf = reinterpret_cast<std::uintptr_t>(reads[index].piece);
            request.aio_nbytes = length;
            request.aio_offset = 0;
            // Should the filesystem read it through the page cache after all, what it brings in leaves again.
            request.aio_rw_flags = DontCacheReadFlag;
            asked[static_cast<std::size_t>(count++)] = &request;
            first[index] = First::InFlight;
        }
        long submitted = 0;
        if (count > 0) {
            pageCacheLedger().beginSubmitting();
            submitted = std::max(syscall(SYS_io_submit, context.id(), count, asked.data()), 0L);
            pageCacheLedger().endSubmitting();
        }
        together += static_cast<std::size_t>(submitted);
        // Those the system did not take are read as usual.
        for (long unasked = submitted; unasked < count; ++unasked) {
            end(static_cast<std::size_t>(asked[static_cast<std::size_t>(unasked)]->aio_data), -1);
        }
        std::array<io_event, DirectReadContext::Depth> events{};
        for (long reaped = 0; reaped < submitted;) {
            const long got = syscall(SYS_io_getevents, context.id(), submitted - reaped, submitted - reaped,
                                     events.data(), nullptr);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                // Not met on a context of our own: once the reads in flight have ended, their files are read as usual.
                context.giveUp();
                for (long ask = 0; ask < submitted; ++ask) {
                    const auto index = static_cast<std::size_t>(asked[static_cast<std::size_t>(ask)]->aio_data);
                    if (first[index] == First::InFlight) {
                        end(index, -1);
                    }
                }
                break;
            }
            for (long event = 0; event < got; ++event) {
                end(static_cast<std::size_t>(events[static_cast<std::size_t>(event)].data),
                    static_cast<long>(events[static_cast<std::size_t>(event)].res));
            }
            reaped += got;
        }
    }
    for (std::size_t index = 0; index < reads.size(); ++index) {
        if (first[index] != First::Direct) {
            reads[index].outcome = reads[index].file->readChunk(reads[index].piece, reads[index].capacity);
        }
    }
    return together;
}

std::unique_ptr<RingReadFile> makePosixSequentialFile(
    const OpenedFile& file, std::shared_ptr<const ResidencySnapshot> earlierSnapshot, std::uint64_t bytesToAskAhead)
{
    return std::make_unique<PosixSequentialFile>(file, std::move(earlierSnapshot), bytesToAskAhead);
}

bool firstReadMayGoDirect(const OpenedFile& file)
{
    return file.readsWithoutKernelWorkers && file.sizeFromStatus && file.size > 0 && file.size <= MostReadDirect;
}

OpenedFile describeOpenedFile(int descriptor, const struct stat& status, bool kernelMayDropBehind)
{
    const FilesystemFacts filesystem = filesystemFacts(descriptor, status.st_dev);
    const bool sizeFromStatus = S_ISREG(status.st_mode) && filesystem.sizesDescribeContent;
    return OpenedFile{
        .descriptor = descriptor,
        .device = status.st_dev,
        .inode = status.st_ino,
        // Pipes, devices and generated files report no useful size: they are read until a read returns
        // nothing. Otherwise reaching the end before this size means the file shrank while it was read.
        .size = sizeFromStatus ? static_cast<std::uint64_t>(status.st_size) : 0,
        .sizeFromStatus = sizeFromStatus,
        .positional = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode),
        .cachestatUsable = filesystem.cachestatSeesFileData,
        .askKernelToDropBehind = kernelMayDropBehind && !dontCacheRefusals().refusedOn(status.st_dev),
        .onLocalFilesystem = filesystem.local,
        .readsWithoutKernelWorkers = filesystem.readsWithoutKernelWorkers,
        .version = versionFromStatus(status),
    };
}

std::optional<FileVersion> versionFromStatus(const struct stat& status)
{
    if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileVersion{.device = static_cast<std::uint64_t>(status.st_dev),
                       .inode = static_cast<std::uint64_t>(status.st_ino),
                       .size = static_cast<std::uint64_t>(status.st_size),
                       .modifiedNs = nanoseconds(status.st_mtim),
                       .changedNs = nanoseconds(status.st_ctim)};
}

int openForReading(const char* name, int moreFlags)
{
    return openForReadingIn(AT_FDCWD, name, moreFlags);
}

int openForReadingIn(int folder, const char* leaf, int moreFlags)
{
    int descriptor;
    do {
        descriptor = openat(folder, leaf, O_RDONLY | O_CLOEXEC | moreFlags);
    } while (descriptor == -1 && errno == EINTR);
    return descriptor;
}

int statusOfOpenFile(int descriptor, struct stat& status)
{
#if defined(__linux__) && defined(__x86_64__) && defined(SYS_fstat)
    // The C library's fstat asks for the descriptor's status by an empty name, which the kernel copies in and
    // looks at before it finds the descriptor; the older call takes the descriptor alone, with the same layout
    // here. Every file opened costs one: 1.5 % of one thread's CPU over cached small files.
    return static_cast<int>(syscall(SYS_fstat, descriptor, &status));
#else
    return fstat(descriptor, &status);
#endif
}

}  // namespace platform::posix
