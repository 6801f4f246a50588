// The Linux ring of files in flight: each file's look, open and first read submitted through io_uring.
#include "platform/posix/PosixReadRing.h"

#include "platform/FileNames.h"
#include "platform/posix/LocalFilesystems.h"
#include "platform/posix/PageCacheLedger.h"
#include "platform/posix/PageCacheResidency.h"
#include "platform/posix/PosixSequentialFile.h"
#include "platform/posix/ProcessorPlacement.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <liburing.h>
#include <sched.h>
#include <ctime>
#include <optional>
#include <utility>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

namespace platform::posix {

namespace {

// memcheck does not see what the kernel writes through the ring's completions; tell it, where it is installed.
void tellMemcheckKernelWrote(const void* address, std::size_t length)
{
#if defined(VALGRIND_MAKE_MEM_DEFINED)
    VALGRIND_MAKE_MEM_DEFINED(address, length);
#else
    (void)address;
    (void)length;
#endif
}

// What a file read at its turn has asked for ahead, as the look-ahead asks: at most its first chunk.
constexpr std::uint64_t FirstReadAhead = 2 * 1024 * 1024;

// The most kernel worker threads the ring's requests may occupy at once. Every look runs on one, and so does an
// open or a read that cannot complete at once where the filesystem cannot read for the ring without one. Looks
// in the folders of a cold local tree contend for those folders' locks: eight workers took 1.3 times the CPU of
// two on a cold /usr/include, for the same wall time (docs/performance.md). So the ring starts with two, and
// takes eight from the first file it looks at or opens on any other filesystem than those that read for it
// without a worker (network and FUSE filesystems among them), where each request waiting on a server or a slow
// device holds one and eight leave room for the others.
constexpr unsigned FewKernelWorkers = 2;
constexpr unsigned KernelWorkers = 8;

// Submissions wait until this many are queued, or until the reader is about to wait, so that a stream of small
// files costs one system call per batch, and the reads of a batch reach the disk as one notification of the
// device: on a virtual machine each notification exits to the host, and batches of 64 instead of 16 took a tenth
// off the CPU and wall time of cold small files (1,607 entries into the kernel a run and 1,430 notifications
// before, 535 and 614 after).
constexpr unsigned SubmitBatch = 64;

// Each file is looked at, then opened, then read: one request of its own at a time, never linked, since linked
// requests are handed to the kernel's worker threads, which costs several times the CPU (measured). The look
// and the open still go there when they cannot complete at once; the reads of cached or uncached data do not.
enum class Operation : std::uint64_t { Look = 0, Open = 1, Read = 2 };

class LinuxFileRing final : public FileRing {
public:
    LinuxFileRing(std::size_t depth, bool kernelMayDropBehind, RingUser user)
        : slots_(depth), kernelMayDropBehind_(kernelMayDropBehind), user_(user)
    {
    }

    // Refused with EPERM under a container's seccomp profile or kernel.io_uring_disabled, ENOSYS before Linux
    // 5.1, ENOMEM under memory limits; a kernel too old for the operations used here is refused too.
    bool setUp()
    {
        // A request refused as it is submitted (a name too long) would otherwise stop the submission of those
        // behind it. The work that finishes a completion (the copy of an uncached read, for one) waits for this
        // thread's next entry into the kernel, which comes within microseconds, instead of interrupting it:
        // a fifth less CPU and wall time on a cold tree of small files (measured). Kernels before 5.19 lack the
        // second flag, before 5.18 the first, and are asked without them.
        const unsigned entries = static_cast<unsigned>(slots_.size());
        if (io_uring_queue_init(entries, &ring_, IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN) != 0 &&
            io_uring_queue_init(entries, &ring_, IORING_SETUP_SUBMIT_ALL) != 0 &&
            io_uring_queue_init(entries, &ring_, 0) != 0) {
            return false;
        }
        setUp_ = true;
        boundKernelWorkers(FewKernelWorkers);
        return offers({IORING_OP_STATX, IORING_OP_OPENAT, IORING_OP_READ}) && entersTheKernel();
    }
    LinuxFileRing(const LinuxFileRing&) = delete;
    LinuxFileRing& operator=(const LinuxFileRing&) = delete;
    ~LinuxFileRing() override
    {
        // Requests still in flight would write into pieces and descriptors that go away with their owners.
        while (setUp_ && inFlight_ != 0) {
            std::vector<Event> ignored;
            collect(true, ignored);
        }
        for (Slot& slot : slots_) {
            closeSlot(slot);
        }
        if (setUp_) {
            io_uring_queue_exit(&ring_);
        }
    }

    std::size_t depth() const override { return slots_.size(); }

    bool ended() const override { return ended_; }

    void start(std::uint32_t index, std::string_view name) override
    {
        Slot& slot = slots_[index];
        slot = Slot{};
        slot.name.assign(name);
        // A worker's file is got ready out of its turn, as FileSource::openOutOfTurn opens one: only a regular
        // file, named without a symbolic link, in a folder known local, where neither the look nor the open can
        // wait long.
        const bool outOfTurn = user_ == RingUser::Worker;
        if (!systemCanTakeName(slot.name) || (outOfTurn && !folderKnownLocal(slot.name))) {
            events_.push_back({.slot = index, .progress = Progress::NotPrepared});
            return;
        }
        if (outOfTurn) {
            keepKernelWorkWithThisThread();
        }
        io_uring_sqe* request = nextRequest();
        if (request == nullptr) {
            events_.push_back({.slot = index, .progress = Progress::NotPrepared});
            return;
        }
        io_uring_prep_statx(request, AT_FDCWD, slot.name.c_str(), outOfTurn ? AT_SYMLINK_NOFOLLOW : 0,
                            STATX_TYPE | STATX_SIZE, &slot.status);
        send(request, index, Operation::Look);
    }

    void readFirstPiece(std::uint32_t index, std::byte* piece, std::size_t capacity) override
    {
        Slot& slot = slots_[index];
        slot.piece = piece;
        slot.capacity = capacity;
        if (slot.file) {
            submitRead(index);
        }
    }

    void collect(bool wait, std::vector<Event>& events) override
    {
        if (unsubmitted() >= SubmitBatch || (wait && unsubmitted() != 0)) {
            submit();
        }
        harvest();
        // Completions may have asked for more (an open after a look, a read after an open): all of it goes to the
        // kernel before the wait.
        while (wait && events_.empty() && unsubmitted() != 0 && !ended_) {
            submit();
            harvest();
        }
        if (wait && events_.empty() && inFlight_ != 0) {
            waitForACompletion();
            harvest();
        }
        events.insert(events.end(), events_.begin(), events_.end());
        events_.clear();
    }

    void submitNow() override
    {
        if (unsubmitted() != 0) {
            submit();
        }
        harvest();
        if (unsubmitted() != 0) {
            submit();
        }
    }

    std::unique_ptr<SequentialFile> take(std::uint32_t index) override
    {
        Slot& slot = slots_[index];
        // A file read at its turn has nothing read ahead that could be out of date.
        if (slot.reader && !slot.readAtTurn && !unchangedSinceOpen(slot)) {
            // What was read ahead is no longer what the file holds, or only part of it is.
            closeSlot(slot);
        }
        slot.file.reset();
        return std::move(slot.reader);
    }

    void giveUp(std::uint32_t index) override
    {
        Slot& slot = slots_[index];
        slot.givenUp = true;
        // Events that came without a completion and were not yet collected end with it.
        std::erase_if(events_, [index](const Event& event) { return event.slot == index; });
        if (!slot.inFlight) {
            notPrepared(index, Progress::NotPrepared);
        }
    }

private:
    struct Slot {
        bool inFlight = false;
        bool givenUp = false;
        std::string name{};
        struct statx status {};
        std::optional<OpenedFile> file{};
        // Made once the file is open, before its read: it is in the page-cache ledger from then on.
        std::unique_ptr<RingReadFile> reader{};
        bool reading = false;
        bool wasCached = false;
        bool readAtTurn = false;
        bool readsDirect = false;
        std::byte* piece = nullptr;
        std::size_t capacity = 0;
        ReadOutcome firstRead{};
    };

    void submit()
    {
        if (ended_) {
            return;
        }
        pageCacheLedger().beginSubmitting();
        int submitted;
        do {
            submitted = io_uring_submit(&ring_);
        } while (submitted == -EINTR);
        pageCacheLedger().endSubmitting();
        if (submitted >= 0) {
            // What the kernel did not take stays queued for the next submission.
            unsubmittedRequests_.erase(unsubmittedRequests_.begin(),
                                       unsubmittedRequests_.begin() +
                                           std::min<std::ptrdiff_t>(submitted, std::ssize(unsubmittedRequests_)));
            return;
        }
        // Busy or short of memory, the kernel takes more once completions have been collected; with nothing in
        // flight to wait for, or refused outright, the ring is of no further use.
        if ((submitted == -EBUSY || submitted == -EAGAIN) && inFlight_ > unsubmitted()) {
            waitForACompletion();
            return;
        }
        endRing();
    }

    void waitForACompletion()
    {
        if (!ended_) {
            io_uring_cqe* completion;
            int waited;
            do {
                waited = io_uring_wait_cqe(&ring_, &completion);
            } while (waited == -EINTR);
            if (waited == 0) {
                return;
            }
            endRing();
        }
        // The kernel finishes what it took without being asked again; its completions are read without
        // entering it, and any system call lets it post them.
        while (inFlight_ != 0 && io_uring_cq_ready(&ring_) == 0) {
            timespec length{0, 1000 * 1000};
            nanosleep(&length, nullptr);
        }
    }

    // The system refused a call of the ring for good: what was never handed to the kernel comes to nothing at
    // once, every file started from now on too, and the user goes on without the ring.
    void endRing()
    {
        ended_ = true;
        for (const auto& [index, operation] : unsubmittedRequests_) {
            Slot& slot = slots_[index];
            slot.inFlight = false;
            --inFlight_;
            if (operation == Operation::Read) {
                endRead(slot, {});
            }
            notPrepared(index, Progress::NotPrepared);
        }
        unsubmittedRequests_.clear();
    }

    // Proves that the kernel takes the ring's requests: a filter may refuse io_uring_enter alone, after
    // allowing the ring to be set up.
    bool entersTheKernel()
    {
        io_uring_sqe* request = io_uring_get_sqe(&ring_);
        if (request == nullptr) {
            return false;
        }
        io_uring_prep_nop(request);
        if (io_uring_submit_and_wait(&ring_, 1) != 1) {
            return false;
        }
        io_uring_cqe* completion;
        if (io_uring_peek_cqe(&ring_, &completion) != 0) {
            return false;
        }
        io_uring_cqe_seen(&ring_, completion);
        return true;
    }

    void harvest()
    {
        io_uring_cqe* completion;
        unsigned head;
        unsigned seen = 0;
        io_uring_for_each_cqe(&ring_, head, completion)
        {
            ++seen;
            --inFlight_;
            const auto index = static_cast<std::uint32_t>(completion->user_data >> 2);
            const auto operation = static_cast<Operation>(completion->user_data & 3);
            complete(index, operation, completion->res);
        }
        io_uring_cq_advance(&ring_, seen);
    }

    std::size_t unsubmitted() const { return unsubmittedRequests_.size(); }

    // A request to fill in, or null once the ring has ended.
    io_uring_sqe* nextRequest()
    {
        io_uring_sqe* request = ended_ ? nullptr : io_uring_get_sqe(&ring_);
        while (request == nullptr && !ended_) {
            submit();
            request = ended_ ? nullptr : io_uring_get_sqe(&ring_);
        }
        return request;
    }

    void send(io_uring_sqe* request, std::uint32_t index, Operation operation)
    {
        io_uring_sqe_set_data64(request, (std::uint64_t{index} << 2) | static_cast<std::uint64_t>(operation));
        slots_[index].inFlight = true;
        ++inFlight_;
        unsubmittedRequests_.emplace_back(index, operation);
    }

    void complete(std::uint32_t index, Operation operation, int result)
    {
        Slot& slot = slots_[index];
        slot.inFlight = false;
        if (slot.givenUp) {
            if (operation == Operation::Open && result >= 0) {
                close(result);
            }
            if (operation == Operation::Read) {
                endRead(slot, {.failed = result < 0, .byteCount = result < 0 ? 0 : static_cast<std::size_t>(result)});
            }
            notPrepared(index, Progress::NotPrepared);
            return;
        }
        switch (operation) {
        case Operation::Look:
            tellMemcheckKernelWrote(&slot.status, sizeof slot.status);
            if (result < 0 || !S_ISREG(slot.status.stx_mode)) {
                notPrepared(index, Progress::NotPrepared);
                return;
            }
            events_.push_back({.slot = index, .progress = Progress::Looked, .size = slot.status.stx_size});
            {
                const dev_t device = makedev(slot.status.stx_dev_major, slot.status.stx_dev_minor);
                const std::optional<FilesystemFacts> filesystem = knownFilesystemFacts(device);
                // Before the open is queued for a worker: the first file of its device has no facts known yet.
                if (!(filesystem ? filesystem->readsWithoutKernelWorkers : mountReadsWithoutKernelWorkers(device))) {
                    raiseKernelWorkers();
                }
                // Should the name have become a FIFO since, O_NONBLOCK keeps the open from waiting for a writer.
                io_uring_sqe* request = nextRequest();
                if (request == nullptr) {
                    notPrepared(index, Progress::NotPrepared);
                    return;
                }
                // A worker's name that has become a link since is not followed.
                io_uring_prep_openat(request, AT_FDCWD, slot.name.c_str(),
                                     O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                         (user_ == RingUser::Worker ? O_NOFOLLOW : 0),
                                     0);
                // The ring first tries an open in this thread, where a filesystem that waits on a server (FUSE,
                // which ignores O_NONBLOCK, NFS, SMB) would hold back every file before this one. Only a
                // device known local keeps it here; elsewhere it goes to the kernel's workers.
                if (!filesystem || !filesystem->local) {
                    io_uring_sqe_set_flags(request, IOSQE_ASYNC);
                }
                send(request, index, Operation::Open);
            }
            return;
        case Operation::Open:
            if (result < 0) {
                notPrepared(index, result == -EMFILE || result == -ENFILE ? Progress::NoDescriptorsLeft
                                                                         : Progress::NotPrepared);
                return;
            }
            opened(index, result);
            return;
        case Operation::Read:
            if (slot.readsDirect && result == -EINVAL) {
                // A direct read this filesystem or device cannot align: the file is read through the cache.
                readThroughTheCache(slot);
                submitRead(index);
                return;
            }
            if (slot.reader->dropsBehindItself() && (result == -EOPNOTSUPP || result == -EINVAL)) {
                // Refused before anything was read: the file goes the snapshot's way, read at its turn.
                endRead(slot, {});
                slot.reader->readWithSnapshotInstead();
                slot.readAtTurn = true;
                submitRead(index);
                return;
            }
            if (result == -EINTR || result == -EAGAIN) {
                submitRead(index);
                return;
            }
            if (result < 0) {
                slot.firstRead = {.failed = true, .byteCount = 0};
            } else {
                tellMemcheckKernelWrote(slot.piece, static_cast<std::size_t>(result));
                slot.firstRead = {.failed = false, .byteCount = static_cast<std::size_t>(result)};
            }
            endRead(slot, slot.firstRead);
            {
                const std::uint64_t count = slot.firstRead.byteCount;
                const bool endOfFile =
                    !slot.firstRead.failed && count < slot.capacity && slot.reader->sizeAtOpen() == count;
                // Every later read of the file (reading on, giving back its pages) goes through the page cache.
                if (slot.readsDirect && !endOfFile) {
                    readThroughTheCache(slot);
                }
                events_.push_back({.slot = index,
                                   .progress = Progress::FirstRead,
                                   .size = slot.file->size,
                                   .read = slot.firstRead,
                                   .endOfFile = endOfFile,
                                   .cachedBefore = slot.wasCached});
            }
            return;
        }
    }

    void opened(std::uint32_t index, int descriptor)
    {
        Slot& slot = slots_[index];
        struct stat status;
        if (statusOfOpenFile(descriptor, status) != 0 || !S_ISREG(status.st_mode)) {
            close(descriptor);
            notPrepared(index, Progress::NotPrepared);
            return;
        }
        slot.file = describeOpenedFile(descriptor, status, kernelMayDropBehind_);
        // A file bound over a worker's name from another filesystem is that filesystem's, read at its turn.
        if (user_ == RingUser::Worker && !slot.file->onLocalFilesystem) {
            slot.file.reset();
            close(descriptor);
            notPrepared(index, Progress::NotPrepared);
            return;
        }
        if (!slot.file->readsWithoutKernelWorkers) {
            raiseKernelWorkers();
        }
        noteOpenedInFolder(slot.name, slot.file->onLocalFilesystem);
        // A copy of a file open already (the same name again, a hard link) takes that copy's snapshot, which
        // knows what was cached before either read; otherwise the reader takes its own, before its read.
        std::shared_ptr<const ResidencySnapshot> snapshot = pageCacheLedger().snapshotOf(status.st_dev, status.st_ino);
        if (slot.file->askKernelToDropBehind) {
            slot.reader = makePosixSequentialFile(*slot.file, std::move(snapshot));
            // Whether getting the file ready ahead gains anything: not where all of it is cached already.
            const std::optional<std::uint64_t> cached =
                cachedPagesByCachestat(descriptor, slot.file->cachestatUsable, 0, slot.file->size);
            slot.wasCached = cached && *cached * pageSize() >= slot.file->size;
            // A small file with none of its pages cached is read past the cache: no pages are brought in to be
            // copied out by the reader and dropped again, a tenth of the reader's time on cold small files. Only
            // where reads need no kernel worker (a direct read that waits would hold one).
            slot.readsDirect = cached && *cached == 0 && firstReadMayGoDirect(*slot.file);
        } else {
            // Where reads cannot drop behind themselves the file is prepared as the look-ahead prepares it (its
            // snapshot, then its first bytes asked for) and read at its turn, so that its reads happen in the
            // page-cache ledger's sight: a read in the ring could still bring pages in after a signal gave
            // them back.
            if (!snapshot) {
                snapshot = std::make_shared<const ResidencySnapshot>(descriptor, slot.file->cachestatUsable,
                                                                     slot.file->size);
            }
            slot.wasCached = snapshot->whole() == ResidencySnapshot::Whole::Cached;
            const std::uint64_t asked = slot.wasCached ? 0 : std::min<std::uint64_t>(slot.file->size, FirstReadAhead);
            slot.reader = makePosixSequentialFile(*slot.file, std::move(snapshot), asked);
            slot.readAtTurn = true;
        }
        // Some filesystems (FUSE among them) see the open flags on every read, and the ring answers a read of a
        // non-blocking file that would wait with EAGAIN: the file is read blocking, as one opened at its turn.
        const bool flagsSet = fcntl(descriptor, F_SETFL, slot.readsDirect ? O_DIRECT : 0) == 0 ||
                              (slot.readsDirect && readThroughTheCache(slot));
        if (!flagsSet) {
            notPrepared(index, Progress::NotPrepared);
            return;
        }
        if (slot.piece != nullptr) {
            submitRead(index);
        }
    }

    void submitRead(std::uint32_t index)
    {
        Slot& slot = slots_[index];
        // A file longer than its piece is read at its turn, where it may go to a worker from its start: read here,
        // the first pieces of several large files would be read one after the other, since the pieces of the
        // files after a large one wait until it is handed on.
        if (slot.file->size > slot.capacity) {
            slot.readAtTurn = true;
            if (slot.readsDirect && !readThroughTheCache(slot)) {
                notPrepared(index, Progress::NotPrepared);
                return;
            }
        }
        if (slot.readAtTurn) {
            events_.push_back({.slot = index, .progress = Progress::FirstRead, .size = slot.file->size,
                               .cachedBefore = slot.wasCached, .readAtTurn = true});
            return;
        }
        io_uring_sqe* request = nextRequest();
        if (request == nullptr) {
            endRead(slot, {});
            notPrepared(index, Progress::NotPrepared);
            return;
        }
        if (!slot.reading) {
            slot.reading = true;
            slot.reader->beginFirstRead(slot.capacity);
        }
        // At offset -1 the ring reads at the file's own position and moves it on, so that a file some file
        // systems open as a stream, without positions to read at, reads on after it with read(2).
        // A direct read asks for the file's pages only: past its end the filesystem maps a hole, and the kernel
        // would look that up and zero the rest of the piece, touching a page nothing else needs. That the file
        // did not grow meanwhile is checked at its turn, as every file read ahead is.
        const std::size_t length =
            slot.readsDirect ? static_cast<std::size_t>(std::min<std::uint64_t>(slot.capacity, roundUpToPage(slot.file->size)))
                             : slot.capacity;
        io_uring_prep_read(request, slot.file->descriptor, slot.piece, static_cast<unsigned>(length),
                           ~std::uint64_t{0});
        request->rw_flags = slot.reader->dropsBehindItself() ? DontCacheReadFlag : 0;
        send(request, index, Operation::Read);
    }

    // The open file is still as it was when opened (its size, modification and change times): nothing was
    // written to it, truncated or appended since. Timestamps alone could miss a write within the clock's tick; the
    // change time of a file that was looked at is taken at a finer grain by the kernel since 6.13.
    static bool unchangedSinceOpen(const Slot& slot)
    {
        struct stat now;
        return statusOfOpenFile(slot.file->descriptor, now) == 0 && versionFromStatus(now) == slot.file->version;
    }

    void notPrepared(std::uint32_t index, Progress progress)
    {
        closeSlot(slots_[index]);
        events_.push_back({.slot = index, .progress = progress});
    }

    static bool readThroughTheCache(Slot& slot)
    {
        slot.readsDirect = false;
        return fcntl(slot.file->descriptor, F_SETFL, 0) == 0;
    }

    static void endRead(Slot& slot, ReadOutcome outcome)
    {
        if (slot.reading) {
            slot.reading = false;
            slot.reader->endFirstRead(outcome);
        }
    }

    // The reader closes the file it owns, giving back what its read brought in.
    static void closeSlot(Slot& slot)
    {
        if (slot.reader) {
            slot.reader.reset();
        } else if (slot.file) {
            close(slot.file->descriptor);
        }
        slot.file.reset();
    }

    // A worker and the kernel's work for its files stay on one processor while it gets them ready: the look
    // builds the inode and the folder's entries that the open, the read and the close then read back, from
    // another processor's cache when they run elsewhere (docs/performance.md).
    void keepKernelWorkWithThisThread()
    {
        const int processor = keepThreadOnAProcessor();
        if (processor < 0 || processor == kernelWorkProcessor_) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        if (io_uring_register_iowq_aff(&ring_, sizeof one, &one) == 0) {
            kernelWorkProcessor_ = processor;
        }
    }

    // Kernels before 5.15 cannot be told, and keep their own number of workers: the ring works as well.
    void boundKernelWorkers(unsigned most)
    {
        kernelWorkers_ = most;
        unsigned workers[2] = {most, most};
        (void)io_uring_register_iowq_max_workers(&ring_, workers);
    }

    // Before the first request of a file on a filesystem that may hold a worker: the kernel starts workers
    // only as requests are queued for them.
    void raiseKernelWorkers()
    {
        if (kernelWorkers_ < KernelWorkers) {
            boundKernelWorkers(KernelWorkers);
        }
    }

    bool offers(std::initializer_list<int> operations)
    {
        io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
        if (probe == nullptr) {
            return false;
        }
        bool all = true;
        for (int operation : operations) {
            all = all && io_uring_opcode_supported(probe, operation);
        }
        io_uring_free_probe(probe);
        return all;
    }

    io_uring ring_{};
    bool setUp_ = false;
    std::vector<Slot> slots_;
    bool kernelMayDropBehind_;
    const RingUser user_;
    // The processor the kernel's workers for the ring's requests are bound to, if any.
    int kernelWorkProcessor_ = -1;
    unsigned kernelWorkers_ = 0;
    unsigned inFlight_ = 0;
    // The requests sent and not yet handed to the kernel, oldest first.
    std::vector<std::pair<std::uint32_t, Operation>> unsubmittedRequests_;
    bool ended_ = false;
    // Events that came without a completion, handed out at the next collect.
    std::vector<Event> events_;
};

// The descriptors the process may still open, beside those it holds now.
std::size_t descriptorsToSpare()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    // The folder lists "." and "..", and the descriptor of the listing itself, none of which stays open.
    std::size_t open = 0;
    if (DIR* held = opendir("/proc/self/fd")) {
        const std::string ownDescriptor = std::to_string(dirfd(held));
        while (const dirent* entry = readdir(held)) {
            open += entry->d_name[0] != '.' && entry->d_name != ownDescriptor ? 1 : 0;
        }
        closedir(held);
    }
    return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur) - open : 0;
}

}  // namespace

std::unique_ptr<FileRing> openFileRing(std::size_t depth, bool kernelMayDropBehind, RingUser user)
{
    // Files in flight each hold a descriptor; those opened at their turn, beside, need some left. Under a
    // descriptor limit too low for a ring worth having, the look-ahead, which meets the limit one file at a
    // time, does better.
    static constexpr std::size_t KeptFree = 16;
    static constexpr std::size_t SmallestDepth = 8;
    const std::size_t spare = descriptorsToSpare();
    const std::size_t allowed = spare > KeptFree ? spare - KeptFree : 0;
    if (allowed < std::min(depth, SmallestDepth)) {
        return nullptr;
    }
    depth = std::min(depth, allowed);
    auto ring = std::make_unique<LinuxFileRing>(depth, kernelMayDropBehind, user);
    if (!ring->setUp()) {
        return nullptr;
    }
    return ring;
}

bool ringsBuiltIn()
{
    return true;
}

}  // namespace platform::posix
