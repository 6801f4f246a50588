// The ledger of open files and their snapshots, the settling of a file's reads, and the signal handlers.
#include "platform/posix/PageCacheLedger.h"

#include "platform/MachineryFault.h"
#include "platform/posix/EndingSignals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// A pidfd of one thread rather than of its process: the kernel's since 6.9, as O_EXCL.
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace platform::posix {

namespace {

// The longest a signal waits for a read in progress (a hung network file's, say) before the process ends.
constexpr long BusyWaitLimitMs = 2000;
// The longest a signal waits for the reader's thread to park before it gives back what the ring's reads in
// flight brought in.
constexpr long ParkingWaitLimitMs = 100;
// How often, and how long apart, the files the ring read are looked through again for late read-ahead.
constexpr int LateReadAheadSweeps = 2;
constexpr long LateReadAheadWaitMs = 10;

ssize_t readForSettling(const ReadsOfFile& reads, std::byte* destination, std::size_t length, std::uint64_t offset)
{
    if (!reads.dropBehindByKernel) {
        return pread(reads.descriptor, destination, length, static_cast<off_t>(offset));
    }
    iovec piece{destination, length};
    return preadv2(reads.descriptor, &piece, 1, static_cast<off_t>(offset), DontCacheReadFlag);
}

// Pages still being read count here too where cachestat sees the file's data; mincore only shows pages that
// hold data. So cachestat is asked even where it may not see the file's data, and mincore when it finds nothing.
std::optional<std::uint64_t> residentPagesIn(int descriptor, std::uint64_t offset, std::size_t length)
{
    std::optional<std::uint64_t> cached = cachedPagesByCachestat(descriptor, true, offset, length);
    if (cached && *cached != 0) {
        return cached;
    }
    unsigned char resident[SettlingPiece / 4096];
    const std::size_t pages = std::min<std::size_t>(roundUpToPage(length) / pageSize(), sizeof resident);
    if (residencyByMincore(descriptor, offset, std::min<std::uint64_t>(length, pages * pageSize()), resident)) {
        return static_cast<std::uint64_t>(
            std::count_if(resident, resident + pages, [](unsigned char page) { return (page & 1) != 0; }));
    }
    return cached;
}

// After a failed read, pages may have failed here and there: a page whose read fails was not in the cache
// before (a cached page reads), so it is dropped outright. The drop's result has nothing to tell: the settling
// runs only once the descriptor took its random-access advice, and the drop is refused for nothing that advice
// is not (a descriptor not open, a FIFO, no page cache behind it), with a page inside the file.
void settlePageByPage(const ReadsOfFile& reads, std::byte* scratch, std::uint64_t offset, std::size_t length)
{
    for (std::uint64_t page = offset; page < offset + length; page += pageSize()) {
        if (readForSettling(reads, scratch, pageSize(), page) < 0) {
            posix_fadvise(reads.descriptor, static_cast<off_t>(page), static_cast<off_t>(pageSize()),
                          POSIX_FADV_DONTNEED);
        }
    }
}

void sleepMilliseconds(long milliseconds)
{
    timespec length{milliseconds / 1000, (milliseconds % 1000) * 1000 * 1000};
    nanosleep(&length, nullptr);
}

long millisecondsSince(const timespec& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / (1000 * 1000);
}

alignas(4096) std::byte signalScratch[SettlingPiece];

// Set on the thread that has the ring read files first (the reader's), so that a signal waits for that thread
// to park, not for a worker's.
thread_local bool startsReadsElsewhere = false;

// The handle (a pidfd, in the process's table) of this thread's own descriptor table, or -1 while it shares the
// process's.
thread_local int ownTable = -1;

// Each thread with a table of its own keeps its handle in the process's table for the run: under a lower limit
// those few descriptors would be missed there.
constexpr rlim_t LeastDescriptorLimitForOwnTables = 1024;

// Set before the handlers are, so that a handler never meets the ledger half made.
std::atomic<PageCacheLedger*> ledgerForSignals{nullptr};

extern "C" void giveBackAndEnd(int signalNumber)
{
    if (PageCacheLedger* ledger = ledgerForSignals.load()) {
        ledger->giveBackEverything();
    }
    // The action is the default again (SA_RESETHAND) and the signal not held back (SA_NODEFER): this ends the
    // process as the signal would have without the handler.
    raise(signalNumber);
}

void installSignalHandlers()
{
    for (int signalNumber : EndingSignals) {
        struct sigaction current{};
        // An ignored signal stays ignored (nohup, a background job's SIGINT), a caught one is left alone.
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action{};
        action.sa_handler = giveBackAndEnd;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(signalNumber, &action, nullptr);
    }
}

}  // namespace

void settleAndGiveBack(const ReadsOfFile& reads, std::byte* scratch)
{
    if (reads.snapshot != nullptr && reads.snapshot->whole() == ResidencySnapshot::Whole::Cached) {
        return;
    }
    // Random access stops the reads here from opening new read-ahead windows, though one that meets the mark
    // of a window already read ahead still starts the next, so the pass may run to the end of its reach.
    // Read-ahead runs on from the last read without gaps, so the first piece with nothing cached ends it;
    // after a failed read it may have failed in places, so the whole reach is looked through. The advice is
    // refused only where no page cache stands behind the descriptor (a FIFO, ESPIPE; no mapping, EINVAL) or
    // none is open (EBADF): there is then nothing to settle or give back.
    if (posix_fadvise(reads.descriptor, 0, 0, POSIX_FADV_RANDOM) != 0) {
        return;
    }
    const std::uint64_t end = std::min(reads.size, reads.position + ReadAheadReach);
    const std::uint64_t askedUpTo = std::min(end, reads.askedAhead);
    for (std::uint64_t offset = reads.position; offset < end;) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(SettlingPiece, end - offset));
        const bool asked = offset < askedUpTo;
        std::optional<std::uint64_t> cached;
        if (!asked) {
            cached = residentPagesIn(reads.descriptor, offset, length);
            if (!cached || (*cached == 0 && !reads.readFailed)) {
                break;
            }
        }
        if ((asked || *cached != 0) && readForSettling(reads, scratch, length, offset) < 0) {
            if (!reads.readFailed && !asked) {
                break;
            }
            settlePageByPage(reads, scratch, offset, length);
        }
        offset += length;
    }
    if (reads.snapshot != nullptr) {
        reads.snapshot->dropUncached(reads.descriptor, 0, end);
    }
}

std::shared_ptr<const ResidencySnapshot> PageCacheLedger::snapshotOf(dev_t device, ino_t inode)
{
    // Where the kernel drops behind itself no file has a snapshot, and workers opening files side by side take
    // no lock for this.
    if (entriesWithSnapshot_.load() == 0) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    const std::size_t used = used_.load();
    for (std::size_t index = 0; index < used; ++index) {
        const Entry& entry = entries_[index];
        if (entry.shared && entry.device == device && entry.inode == inode) {
            return entry.shared;
        }
    }
    return nullptr;
}

int PageCacheLedger::enter(const ReadsOfFile& reads, dev_t device, ino_t inode,
                           std::shared_ptr<const ResidencySnapshot> snapshot)
{
    // Each thread starts where its last file was, most often free again, so that threads entering files side by
    // side do not all try the same entries first.
    thread_local std::size_t lastEntered = 0;
    for (std::size_t tried = 0; tried < Capacity; ++tried) {
        const std::size_t index = (lastEntered + tried) % Capacity;
        Entry& entry = entries_[index];
        int expected = Free;
        if (entry.state.load(std::memory_order_relaxed) != Free || !entry.state.compare_exchange_strong(expected, Owned)) {
            continue;
        }
        lastEntered = index;
        for (std::size_t used = used_.load(); used <= index && !used_.compare_exchange_weak(used, index + 1);) {
        }
        entry.device = device;
        entry.inode = inode;
        // Only an entry with a snapshot is looked through by snapshotOf, under the lock.
        if (snapshot) {
            std::lock_guard lock(mutex_);
            entry.shared = std::move(snapshot);
            entriesWithSnapshot_.fetch_add(1);
        }
        entry.descriptor.store(reads.descriptor, std::memory_order_relaxed);
        entry.table.store(ownTable, std::memory_order_relaxed);
        entry.snapshot.store(entry.shared.get(), std::memory_order_relaxed);
        record(entry, reads.position, reads.askedAhead, reads.size, reads.readFailed, reads.dropBehindByKernel);
        // Idle for a moment, so that a signal's giving back that began meanwhile finds it: it is then given
        // back, and beginReads waits for the end.
        entry.state.store(Idle, std::memory_order_release);
        beginReads(static_cast<int>(index));
        return static_cast<int>(index);
    }
    endWithMachineryFault(platform::MachineryFault::PageCacheLedgerFull);
}

void PageCacheLedger::beginReads(int index)
{
    Entry& entry = entries_[index];
    int expected = Idle;
    if (!entry.state.compare_exchange_strong(expected, Busy)) {
        endOnUnexpectedState();
    }
    if (ending_.load()) {
        entry.state.store(Idle);
        waitForTheEnd();
    }
}

void PageCacheLedger::endReads(int index, std::uint64_t position, std::uint64_t askedAhead, std::uint64_t size,
                               bool readFailed, bool dropBehindByKernel)
{
    Entry& entry = entries_[index];
    // A busy entry is never taken by a signal's giving back, so only a fault finds it otherwise.
    if (entry.state.load() != Busy) {
        endOnUnexpectedState();
    }
    record(entry, position, askedAhead, size, readFailed, dropBehindByKernel);
    // Handing an entry back only publishes what its owner wrote: a signal's giving back takes it with a
    // compare-exchange, which sees those writes. Three full fences per file fewer.
    entry.state.store(Idle, std::memory_order_release);
}

void PageCacheLedger::record(Entry& entry, std::uint64_t position, std::uint64_t askedAhead, std::uint64_t size,
                             bool readFailed, bool dropBehindByKernel)
{
    // Only the owner's thread writes these, while the entry is owned or busy: the store of its state that follows
    // publishes them to a signal's giving back, which reads them only after taking the entry from that state.
    entry.position.store(position, std::memory_order_relaxed);
    entry.askedAhead.store(askedAhead, std::memory_order_relaxed);
    entry.size.store(size, std::memory_order_relaxed);
    entry.readFailed.store(readFailed, std::memory_order_relaxed);
    entry.dropBehindByKernel.store(dropBehindByKernel, std::memory_order_relaxed);
}

void PageCacheLedger::beginReadElsewhere(int index, std::uint64_t askedAhead)
{
    startsReadsElsewhere = true;
    Entry& entry = entries_[index];
    entry.askedAhead.store(askedAhead);
    int expected = Idle;
    if (!entry.state.compare_exchange_strong(expected, ReadElsewhere)) {
        endOnUnexpectedState();
    }
    if (ending_.load()) {
        // Given back already, or left for the giving back to find: nothing of the read is asked for.
        expected = ReadElsewhere;
        entry.state.compare_exchange_strong(expected, Idle);
        waitForTheEnd();
    }
}

void PageCacheLedger::endReadElsewhere(int index)
{
    int expected = ReadElsewhere;
    if (!entries_[index].state.compare_exchange_strong(expected, Busy)) {
        endOnUnexpectedState();
    }
}

void PageCacheLedger::beginSubmitting()
{
    submitting_.fetch_add(1);
    if (ending_.load()) {
        submitting_.fetch_sub(1);
        waitForTheEnd();
    }
}

void PageCacheLedger::endSubmitting()
{
    submitting_.fetch_sub(1);
}

void PageCacheLedger::adoptSnapshot(int index, std::shared_ptr<const ResidencySnapshot> snapshot)
{
    Entry& entry = entries_[index];
    std::lock_guard lock(mutex_);
    entry.snapshot.store(snapshot.get());
    if (!entry.shared && snapshot) {
        entriesWithSnapshot_.fetch_add(1);
    } else if (entry.shared && !snapshot) {
        entriesWithSnapshot_.fetch_sub(1);
    }
    entry.shared = std::move(snapshot);
}

void PageCacheLedger::leave(int index)
{
    Entry& entry = entries_[index];
    int expected = Idle;
    if (!entry.state.compare_exchange_strong(expected, Owned)) {
        endOnUnexpectedState();
    }
    entry.snapshot.store(nullptr, std::memory_order_relaxed);
    entry.descriptor.store(-1, std::memory_order_relaxed);
    entry.table.store(-1, std::memory_order_relaxed);
    if (entry.shared) {
        std::lock_guard lock(mutex_);
        entry.shared.reset();
        entriesWithSnapshot_.fetch_sub(1);
    }
    entry.state.store(Free, std::memory_order_release);
}

template <typename Done>
bool PageCacheLedger::waitAWhileFor(Done&& done, const timespec& start, long limitMs)
{
    while (!done()) {
        if (millisecondsSince(start) >= limitMs) {
            return false;
        }
        sleepMilliseconds(1);
    }
    return true;
}

void PageCacheLedger::giveBackEverything()
{
    ending_.store(true);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Requests handed to the ring before the giving back began are in the kernel once this is over.
    waitAWhileFor([this] { return submitting_.load() == 0; }, start, BusyWaitLimitMs);
    const std::size_t used = used_.load();
    bool readsElsewhere = false;
    for (std::size_t index = 0; index < used; ++index) {
        Entry& entry = entries_[index];
        waitAWhileFor([&entry] { return entry.state.load() != Busy && entry.state.load() != Owned; }, start,
                      BusyWaitLimitMs);
        readsElsewhere = readsElsewhere || entry.state.load() == ReadElsewhere;
        giveBackIfIn(entry, Idle);
    }
    if (readsElsewhere) {
        // The ring's reads in flight are finished off by the reader's thread whenever it enters the kernel, a
        // read that waited for its pages reading on and asking for more: their pages are given back once that
        // thread is parked, or after a short while when it waits elsewhere (for room, or for the printer).
        timespec parking{};
        clock_gettime(CLOCK_MONOTONIC, &parking);
        waitAWhileFor([this] { return readerOfReadsElsewhereParked_.load(); }, parking, ParkingWaitLimitMs);
        sleepMilliseconds(1);
    }
    // A read elsewhere that ended meanwhile left its entry idle.
    for (std::size_t index = 0; index < used; ++index) {
        giveBackIfIn(entries_[index], ReadElsewhere);
        giveBackIfIn(entries_[index], Idle);
    }
    if (!readsElsewhere) {
        return;
    }
    // Read-ahead the kernel had under way for the ring's reads may bring pages in after they were looked
    // through, on a loaded machine: they are looked through again, twice, a little later.
    for (int sweep = 0; sweep < LateReadAheadSweeps; ++sweep) {
        sleepMilliseconds(LateReadAheadWaitMs);
        for (std::size_t index = 0; index < used; ++index) {
            if (entries_[index].state.load() == GivingBack) {
                settle(entries_[index]);
            }
        }
    }
}

void PageCacheLedger::giveBackIfIn(Entry& entry, int state)
{
    int expected = state;
    if (!entry.state.compare_exchange_strong(expected, GivingBack)) {
        return;
    }
    settle(entry);
}

void PageCacheLedger::settle(Entry& entry)
{
    int descriptor = entry.descriptor.load();
    // A file of a thread with a table of its own is reached through a copy of its descriptor here, which shares
    // its reads' state with it. Without one (no descriptor left here) nothing of it can be read or dropped.
    const int table = entry.table.load();
    if (table >= 0) {
        descriptor = static_cast<int>(syscall(SYS_pidfd_getfd, table, descriptor, 0));
        if (descriptor < 0) {
            return;
        }
    }
    const ReadsOfFile reads{.descriptor = descriptor,
                            .snapshot = entry.snapshot.load(),
                            .size = entry.size.load(),
                            .position = entry.position.load(),
                            .askedAhead = entry.askedAhead.load(),
                            .readFailed = entry.readFailed.load(),
                            .dropBehindByKernel = entry.dropBehindByKernel.load()};
    settleAndGiveBack(reads, signalScratch);
    if (table >= 0) {
        close(descriptor);
    }
}

bool PageCacheLedger::giveThreadOwnDescriptors()
{
    rlimit limit{};
    if (ownTable >= 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < LeastDescriptorLimitForOwnTables) {
        return false;
    }
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(gettid()), PIDFD_THREAD));
    if (handle < 0) {
        return false;
    }
    // The signal handler copies descriptors through the handle: a system that refuses that (a seccomp filter,
    // a kernel without it) keeps the thread in the process's table.
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, handle, handle, 0));
    if (copy < 0) {
        close(handle);
        return false;
    }
    close(copy);
    // The thread's copy of the table keeps the standard streams only; the handle stays in the process's.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
        close(handle);
        return false;
    }
    ownTable = handle;
    return true;
}

void PageCacheLedger::endOnUnexpectedState()
{
    if (ending_.load()) {
        waitForTheEnd();
    }
    endWithMachineryFault(platform::MachineryFault::PageCacheLedgerState);
}

void PageCacheLedger::waitForTheEnd()
{
    // Only a thread of ours that meets a signal's giving back comes here; the signal ends the process.
    if (startsReadsElsewhere) {
        readerOfReadsElsewhereParked_.store(true);
    }
    for (;;) {
        pause();
    }
}

PageCacheLedger& pageCacheLedger()
{
    static PageCacheLedger ledger;
    static const bool handled = (ledgerForSignals.store(&ledger), installSignalHandlers(), true);
    (void)handled;
    return ledger;
}

}  // namespace platform::posix
