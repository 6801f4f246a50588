// The files this process holds open with what the page cache held of each before it: a second copy of a file
// (the same name again, a hard link) takes the first copy's residency, and a run ended by a signal gives back
// the pages it brought in before the process goes.
#pragma once

#include "platform/posix/PageCacheResidency.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ctime>
#include <sys/types.h>

namespace platform::posix {

// Reads ahead of a file's read position that the kernel may still have in flight when a file is abandoned;
// further than its read-ahead window ever runs.
inline constexpr std::uint64_t ReadAheadReach = 64 * 1024 * 1024;

// What is known of one file's reads, enough to wait for those in flight and give back what they brought in.
struct ReadsOfFile {
    int descriptor = -1;
    const ResidencySnapshot* snapshot = nullptr;
    std::uint64_t size = 0;
    // Where the reads have come to, and how far ahead of it the file's first bytes were asked for.
    std::uint64_t position = 0;
    std::uint64_t askedAhead = 0;
    bool readFailed = false;
    // Reads that the kernel drops behind itself (RWF_DONTCACHE).
    bool dropBehindByKernel = false;
};

// Waits for the reads of the file that may still be in flight to end, by reading them (which waits for a
// page being read), then gives back every page of it that the snapshot shows was not cached. Up to where its
// first bytes were asked for ahead, everything is read, since pages still being read are seen by no probe
// on some filesystems (mincore, and cachestat on stacking ones); beyond, up to `ReadAheadReach`, only what
// shows resident. Allocates nothing and takes no lock, so that a signal handler may call it; `scratch` holds
// `SettlingPiece` bytes.
inline constexpr std::size_t SettlingPiece = 256 * 1024;
void settleAndGiveBack(const ReadsOfFile& reads, std::byte* scratch);

// Every call below but `snapshotOf` is about one entry, which its owner's thread alone uses. An entry met in a
// state the calls never leave it in (a bookkeeping fault: a call out of its order, an entry used after it was
// left) ends the process as a machinery fault, unless a signal's giving back has begun, which may have taken the
// entry: the call then waits for the signal to end the process.
class PageCacheLedger {
public:
    // Room for every file the process holds open at once, with room to spare: the reader holds at most the
    // files its ring has in flight (128) and the one at its turn, or the files it prepares ahead (64) and the one
    // at its turn, and list and checksum files are read one at a time before it starts. A file beyond would be
    // read without being looked after at a signal, so `enter` finds that a machinery fault.
    static constexpr std::size_t Capacity = 1024;

    // The snapshot of a file with this identity that is entered now, or null.
    std::shared_ptr<const ResidencySnapshot> snapshotOf(dev_t device, ino_t inode);

    // Enters a file whose reads may bring pages into the cache, with its snapshot; the entry starts busy, as
    // between `beginReads` and `endReads`. Returns the entry.
    int enter(const ReadsOfFile& reads, dev_t device, ino_t inode, std::shared_ptr<const ResidencySnapshot> snapshot);

    // Reads that may bring pages in happen only between these two, so that the signal handler, which waits
    // for a busy entry, never gives pages back while a read brings more. Once the process is ending because of
    // a signal, `beginReads` does not return.
    void beginReads(int entry);
    void endReads(int entry, std::uint64_t position, std::uint64_t askedAhead, std::uint64_t size, bool readFailed,
                  bool dropBehindByKernel);

    // A read of the file's first `askedAhead` bytes that the kernel does for the ring, which only the reader's
    // thread collects: a signal does not wait for it (that thread may be parked by then) but reads those bytes
    // itself, which waits for their pages, and gives them back. `endReadElsewhere` makes the entry the caller's
    // again, as after `beginReads`; neither returns once the process is ending because of a signal.
    void beginReadElsewhere(int entry, std::uint64_t askedAhead);
    void endReadElsewhere(int entry);

    // Around every hand-over of requests to the ring: once a signal's giving back has begun, nothing more is
    // handed over (the call does not return), and the giving back waits for a hand-over under way.
    void beginSubmitting();
    void endSubmitting();

    // A snapshot taken for an entered file after it was entered (its reads fell back to the snapshot's way).
    void adoptSnapshot(int entry, std::shared_ptr<const ResidencySnapshot> snapshot);

    // Takes the file out; its pages must have been given back already.
    void leave(int entry);

    // Gives the calling thread a descriptor table of its own, where the signal handler can still reach the files
    // it enters: through a handle of the thread (a pidfd) kept in the process's table. False, the thread
    // sharing the process's table still, where the system offers no such handle or descriptors are few.
    bool giveThreadOwnDescriptors();

    // Run by the signal handler: stops new reads, waits for those in progress (a while at most) and gives back
    // what every entered file brought in.
    void giveBackEverything();

private:
    enum State : int { Free, Owned, Busy, Idle, GivingBack, ReadElsewhere };

    // One cache line each: the entries of files read on different cores change side by side.
    struct alignas(64) Entry {
        std::atomic<int> state{Free};
        std::atomic<int> descriptor{-1};
        // The handle of the thread whose own table `descriptor` is in, or -1 for the process's table.
        std::atomic<int> table{-1};
        std::atomic<const ResidencySnapshot*> snapshot{nullptr};
        std::atomic<std::uint64_t> size{0};
        std::atomic<std::uint64_t> position{0};
        std::atomic<std::uint64_t> askedAhead{0};
        std::atomic<bool> readFailed{false};
        std::atomic<bool> dropBehindByKernel{false};
        // Only the owners' threads touch these; `shared` under `mutex_`, which snapshotOf reads them under.
        dev_t device = 0;
        ino_t inode = 0;
        std::shared_ptr<const ResidencySnapshot> shared;
    };

    [[noreturn]] void waitForTheEnd();
    // An entry was not in the state a call expects: a signal's giving back took it, or the bookkeeping failed.
    [[noreturn]] void endOnUnexpectedState();
    static void record(Entry& entry, std::uint64_t position, std::uint64_t askedAhead, std::uint64_t size,
                       bool readFailed, bool dropBehindByKernel);
    void giveBackIfIn(Entry& entry, int state);
    static void settle(Entry& entry);
    // Waits up to `limitMs` since `start` for `done`; false when the time ran out.
    template <typename Done>
    static bool waitAWhileFor(Done&& done, const struct timespec& start, long limitMs);

    std::mutex mutex_;
    std::atomic<bool> ending_{false};
    std::atomic<int> submitting_{0};
    // The thread that has the ring read files first met the giving back and waits for the signal to end the
    // process: it enters the kernel no more, where it would finish off the ring's reads in flight.
    std::atomic<bool> readerOfReadsElsewhereParked_{false};
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> entriesWithSnapshot_{0};
    Entry entries_[Capacity];
};

// The process's one ledger. Its first use sets the handlers of the ending signals up (EndingSignals.h).
PageCacheLedger& pageCacheLedger();

}  // namespace platform::posix
