// The three first-in first-out queues that connect the threads, each with its own lock.
#pragma once

#include "pipeline/ConsumerWakeUp.h"
#include "pipeline/Records.h"
#include "pipeline/SpreadSum.h"
#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// The longest a record given by pushLeavingAsleep waits while its consumer sleeps: a producer that never waits
// (the digest stage hashing one large file after another, say) still has its earlier records taken soon.
inline constexpr std::chrono::microseconds OwedWakeUpLimit{1000};

// A queue whose consumer waits for work. A consumer that finds the queue empty sleeps until woken
// (ConsumerWakeUp). Every waiting record is taken in one visit to the lock and handed out from the consumer's own
// batch, oldest first. A producer that gives records in runs (a file after another) gives them with
// pushLeavingAsleep and wakes the consumer once, with wakeIfOwed, before it waits for anything itself: the
// consumer then takes the run in one visit instead of being woken for each record.
template <typename Record>
class WaitingQueue {
public:
    // `safetyNet`: the longest the consumer sleeps before it looks again, should a wake-up ever go astray.
    explicit WaitingQueue(std::chrono::milliseconds safetyNet = WakeUpSafetyNet) : wakeUp_(safetyNet) {}

    // Thread-safe; any number of producers. Wakes the consumer if it sleeps.
    void push(const Record& record)
    {
        bool wakeConsumer = false;
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
            wakeConsumer = wakeUp_.claimWakeUp();
            owed_.store(false, std::memory_order_relaxed);
        }
        if (wakeConsumer) {
            wakeUp_.wake();
        }
    }

    // As push, but a consumer asleep sleeps on while its producer goes on giving, unless what it was left has
    // waited OwedWakeUpLimit. The producer owes it the wake-up.
    void pushLeavingAsleep(const Record& record) { pushAllLeavingAsleep(std::span<const Record>(&record, 1)); }

    // The same for a run of records at once, in their order: one visit to the lock.
    void pushAllLeavingAsleep(std::span<const Record> records)
    {
        if (records.empty()) {
            return;
        }
        bool wakeConsumer = false;
        {
            std::lock_guard lock(mutex_);
            records_.insert(records_.end(), records.begin(), records.end());
            if (wakeUp_.asleep()) {
                const auto now = std::chrono::steady_clock::now();
                if (!owed_.load(std::memory_order_relaxed)) {
                    owedSince_ = now;
                    owed_.store(true, std::memory_order_relaxed);
                } else if (now - owedSince_ >= OwedWakeUpLimit) {
                    wakeConsumer = wakeUp_.claimWakeUp();
                    owed_.store(false, std::memory_order_relaxed);
                }
            }
        }
        if (wakeConsumer) {
            wakeUp_.wake();
        }
    }

    // Wakes the consumer if it sleeps with records given by pushLeavingAsleep. Called by their producer before
    // it waits; costs no lock when nothing is owed.
    void wakeIfOwed()
    {
        if (!owed_.load(std::memory_order_relaxed)) {
            return;
        }
        bool wakeConsumer = false;
        {
            std::lock_guard lock(mutex_);
            wakeConsumer = wakeUp_.claimWakeUp();
            owed_.store(false, std::memory_order_relaxed);
        }
        if (wakeConsumer) {
            wakeUp_.wake();
        }
    }

    // The oldest record, waiting for one when none is queued. One consumer thread only. `beforeSleeping` runs
    // once, outside the lock, before the consumer would sleep: a consumer that is a producer too pays what it owes.
    template <typename BeforeSleeping>
    Record pop(BeforeSleeping&& beforeSleeping)
    {
        if (nextTaken_ == taken_.size()) {
            takeWaitingRecords(std::nullopt, beforeSleeping);
        }
        return taken_[nextTaken_++];
    }
    Record pop()
    {
        return pop([] {});
    }

    // Like pop(), but waits no later than `deadline`: false when no record came by then.
    bool popBefore(std::chrono::steady_clock::time_point deadline, Record& record)
    {
        if (nextTaken_ == taken_.size() && !takeWaitingRecords(deadline, [] {})) {
            return false;
        }
        record = taken_[nextTaken_++];
        return true;
    }

private:
    // False only when `deadline` passed with the queue still empty.
    template <typename BeforeSleeping>
    bool takeWaitingRecords(std::optional<std::chrono::steady_clock::time_point> deadline,
                            BeforeSleeping&& beforeSleeping)
    {
        taken_.clear();
        nextTaken_ = 0;
        for (bool paid = false;;) {
            {
                std::lock_guard lock(mutex_);
                if (!records_.empty()) {
                    // The emptied batch goes back to the producers with its capacity, so that steady hand-offs
                    // allocate nothing.
                    taken_.swap(records_);
                    owed_.store(false, std::memory_order_relaxed);
                    wakeUp_.stayingAwake();
                    return true;
                }
                if (paid) {
                    wakeUp_.goingToSleep();
                }
            }
            if (!paid) {
                paid = true;
                beforeSleeping();
                continue;
            }
            if (!deadline) {
                wakeUp_.sleep();
                continue;
            }
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) {
                return false;
            }
            wakeUp_.sleepAtMost(std::chrono::ceil<std::chrono::milliseconds>(left));
        }
    }

    std::mutex mutex_;
    ConsumerWakeUp wakeUp_;
    std::vector<Record> records_;
    // Records were given while the consumer slept and it was not woken; since `owedSince_` (under the lock).
    std::atomic<bool> owed_{false};
    std::chrono::steady_clock::time_point owedSince_{};
    // The consumer's own: records taken from the queue and not yet handed out.
    std::vector<Record> taken_;
    std::size_t nextTaken_ = 0;
};

// Copies of names packed one after another into large blocks, so that a long work list costs little beyond
// its bytes. What it hands out stays in place until the arena is destroyed. Blocks start small and double up
// to `BlockSize`, so that a short work list takes little memory: under an address-space limit the room left
// beside the pool is needed for the worker threads.
class NameArena {
public:
    std::string_view copy(std::string_view name);

private:
    static constexpr std::size_t FirstBlockSize = 4096;
    static constexpr std::size_t BlockSize = 1 << 20;

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t freeLength_ = 0;
    std::size_t nextBlockSize_ = FirstBlockSize;
};

// One instance per run. Names are queued by the main thread before the workers start; jobs go from the
// reader stage to the digest stage; results from the digest stage, their one producer, to the printer, in
// work-list order.
class WorkQueues {
public:
    // Thread-safe. Queues a record holding copies of `name` and, when verifying, of the digest it must have.
    void pushName(std::string_view name, const DigestBytes* expected = nullptr);

    // The next record, or null at once when none is left: the work list is complete before anyone pops. The
    // record, its name and its expected digest belong to the WorkQueues and stay valid and in place for as
    // long as they live; the stages pass the pointer on and nobody frees it. Waits while `NamesAheadOfPrinter`
    // names taken are still without a printed result, until the printer has taken half of them: every name
    // taken must come to one result that the printer takes, and no result comes without its name taken.
    NameRecord* popName();

    // Files with data are held back by the pool, but a file that cannot be opened holds no chunk: without this
    // bound a long list of missing names would pile up its results in memory while the printer lags behind (on
    // a loaded machine, or with standard output blocked), until memory ran out. It leaves the reader far more
    // room than the files it keeps in flight.
    static constexpr std::size_t NamesAheadOfPrinter = 4096;

    // How many names were queued. Only meaningful once the work list is complete.
    std::size_t nameCount();

    // Whether names are left for popName to hand out.
    bool namesLeft();

    // How many files read on have closed so far: taken before an open, so that one closing while the open fails
    // is not missed.
    std::uint64_t filesReadOnClosed() const { return filesReadOnClosed_.sum(); }
    // Waits until a file read on has closed since `closedBefore` was taken, at once when one has; false, at once or
    // once the last claim is dropped, when none has and none is open or claimed.
    bool waitForAFileReadOnToClose(std::uint64_t closedBefore);

    // Opens a file at its turn with `open`, which makes one attempt, until it gives the file or fails for a reason
    // of the file's own: running out of descriptors never is one. `giveBack` lets go of descriptors held ahead,
    // saying whether it had any; without any, the open waits for a file read on to close, one that closed while it
    // failed included, and is tried again.
    template <typename Open, typename GiveBack>
    platform::OpenOutcome openGivingBackDescriptors(Open&& open, GiveBack&& giveBack)
    {
        for (;;) {
            const std::uint64_t closedBefore = filesReadOnClosed();
            platform::OpenOutcome opened = open();
            if (opened.file ||
                (opened.failure != std::errc::too_many_files_open &&
                 opened.failure != std::errc::too_many_files_open_in_system) ||
                (!giveBack() && !waitForAFileReadOnToClose(closedBefore))) {
                return opened;
            }
        }
    }

    // Waits while `limit` or more NameBatches are alive.
    void waitForFewerBatchesThan(std::size_t limit);
    // Whether any NameBatch is alive: its files may be opened meanwhile, each holding a descriptor.
    bool batchesHandedOn();

    // A file of a batch waiting for its turn holds up the turns of the files after it, which other workers may
    // have read out of their turn meanwhile, or may read now: a file read out of its turn while any such wait
    // went on, or that began one since, is looked at again at its turn (the digest stage).
    struct TurnHoldUps {
        std::uint64_t begun = 0;
        bool underWay = false;
    };
    // Counted under way before begun, and looked at the other way round, so that a wait a look misses as under way
    // is one it finds begun since.
    void beginHoldingUpTurns()
    {
        turnHoldUpsUnderWay_.fetch_add(1);
        turnHoldUpsBegun_.fetch_add(1);
    }
    void endHoldingUpTurns() { turnHoldUpsUnderWay_.fetch_sub(1); }
    TurnHoldUps turnHoldUps() const
    {
        const std::uint64_t begun = turnHoldUpsBegun_.load();
        return {.begun = begun, .underWay = turnHoldUpsUnderWay_.load() != 0};
    }

    // A worker opening files out of their turn found one that was not wholly cached: the reader takes this
    // (once) as the end of a cached stretch. Any thread.
    void noteUncachedOutOfTurn() { uncachedOutOfTurn_.store(true, std::memory_order_relaxed); }
    bool takeUncachedOutOfTurn() { return uncachedOutOfTurn_.exchange(false, std::memory_order_relaxed); }
    // A worker found a group of an uncached batch's files cached whole: the reader takes this (once) as the
    // beginning of a cached stretch. Any thread.
    void noteCachedOutOfTurn() { cachedOutOfTurn_.store(true, std::memory_order_relaxed); }
    bool takeCachedOutOfTurn() { return cachedOutOfTurn_.exchange(false, std::memory_order_relaxed); }

    // Jobs: the reader gives them in runs (pushJobLeavingAsleep) and wakes the digest stage before it waits for
    // anything (wakeForJobsGiven); workers and end markers wake it at once.
    void pushJob(const ChunkJob& job) { jobs_.push(job); }
    void pushJobLeavingAsleep(const ChunkJob& job) { jobs_.pushLeavingAsleep(job); }
    void wakeForJobsGiven() { jobs_.wakeIfOwed(); }
    // The digest stage wakes the printer for the results it gave before it waits for jobs.
    ChunkJob popJob()
    {
        return jobs_.pop([this] { results_.wakeIfOwed(); });
    }

    // Results: the digest stage gives them in runs; the end marker wakes the printer at once.
    void pushResultLeavingAsleep(const FileResult& result) { results_.pushLeavingAsleep(result); }
    void pushResultsLeavingAsleep(std::span<const FileResult> results) { results_.pushAllLeavingAsleep(results); }
    void pushResult(const FileResult& result) { results_.push(result); }
    FileResult popResult()
    {
        FileResult result = results_.pop();
        resultTaken(result);
        return result;
    }
    // The next result, waiting no later than `deadline`; false when none came by then.
    bool popResultBefore(std::chrono::steady_clock::time_point deadline, FileResult& result)
    {
        if (!results_.popBefore(deadline, result)) {
            return false;
        }
        resultTaken(result);
        return true;
    }

    // Bytes of file content hashed so far, in every file together, counted by the digest stage; any thread may
    // read it at any time.
    void countHashedBytes(std::uint64_t byteCount) { hashedBytes_.add(byteCount, std::memory_order_relaxed); }
    std::uint64_t hashedBytes() const { return hashedBytes_.sum(std::memory_order_relaxed); }

private:
    friend class FileToReadOn;
    friend class DescriptorClaim;
    friend class NameBatch;
    void fileReadOnOpened();
    void fileReadOnClosed();
    // A claim that came to no file: no longer open, and no close to count.
    void claimDropped();
    void batchBegun();
    void batchEnded();
    void resultTaken(const FileResult& result);
    // Names taken by popName whose results the printer has not taken yet. Under nameMutex_.
    std::size_t namesAheadOfPrinterLocked() const { return nextName_ - resultsTaken_.load(); }
    // A reader held back goes on, and is woken, once the printer has taken half of the bound. Under nameMutex_.
    bool printerCaughtUpLocked() const { return namesAheadOfPrinterLocked() <= NamesAheadOfPrinter / 2; }

    // The files read on that are open or claimed. Every claim is counted opened as it begins, then closed or
    // dropped: a claim that came to no file has no close to count. Looked at closed first, then dropped, then
    // opened, so that every close or drop seen has its opening seen too.
    std::uint64_t filesReadOnOpenNow() const;
    SpreadSum filesReadOnOpened_;
    SpreadSum filesReadOnDropped_;
    SpreadSum filesReadOnClosed_;
    SpreadSum hashedBytes_;
    std::mutex readOnMutex_;
    std::condition_variable readOnClosed_;
    // Threads waiting on `readOnClosed_`; one that counts itself in, under the lock, before it looks at the
    // counts is woken by every close after. Read for every close: kept off the lines that change often.
    alignas(CacheLineSize) std::atomic<int> waitersForClose_{0};
    std::mutex batchMutex_;
    std::condition_variable batchEnded_;
    // Changed under batchMutex_, read without it.
    std::atomic<std::size_t> batchesAlive_{0};
    std::atomic<bool> uncachedOutOfTurn_{false};
    std::atomic<bool> cachedOutOfTurn_{false};
    std::atomic<std::uint64_t> turnHoldUpsBegun_{0};
    std::atomic<int> turnHoldUpsUnderWay_{0};
    std::mutex nameMutex_;
    // Every name taken comes to exactly one result, so this never passes the names taken. Changed by the printer
    // alone; it looks at readerWaitsForPrinter_ after each change, and the reader says it waits before its last look
    // at this, so that neither misses the other. A line of their own: the printer changes the count for every
    // result, and the reader takes nameMutex_ for every name.
    alignas(CacheLineSize) std::atomic<std::size_t> resultsTaken_{0};
    // Changed by the reader alone, seldom.
    std::atomic<bool> readerWaitsForPrinter_{false};
    // What the reader changes for every name starts on the next line.
    alignas(CacheLineSize) bool readerHeldBack_ = false;
    // The reader, waiting in popName for the printer to catch up.
    ConsumerWakeUp roomWakeUp_;
    NameArena nameBytes_;
    // Deques, because they never move what they hold as they grow.
    std::deque<DigestBytes> expectedDigests_;
    std::deque<NameRecord> names_;
    std::size_t nextName_ = 0;
    WaitingQueue<ChunkJob> jobs_;
    WaitingQueue<FileResult> results_;
};

// A file open for reading whose first piece is in a job and whose rest is still to be read: whoever hashes the
// job reads the rest too, and destroys it. Counted in `queues` for as long as it lives.
class FileToReadOn {
public:
    FileToReadOn(WorkQueues& queues, std::unique_ptr<platform::SequentialFile> file)
        : queues_(queues), file_(std::move(file))
    {
        queues_.fileReadOnOpened();
    }
    FileToReadOn(const FileToReadOn&) = delete;
    FileToReadOn& operator=(const FileToReadOn&) = delete;
    ~FileToReadOn()
    {
        file_.reset();
        queues_.fileReadOnClosed();
    }

    platform::SequentialFile& file() { return *file_; }

private:
    WorkQueues& queues_;
    std::unique_ptr<platform::SequentialFile> file_;
};

// A descriptor a worker is about to take: counted as a file read on from before its open, so that an open at a
// file's turn refused one meanwhile waits for it instead of finding nothing open. Its end counts as a close only
// when the open gave a file (holdsAFile), which must be closed by then. Moved, it goes with its file.
class DescriptorClaim {
public:
    explicit DescriptorClaim(WorkQueues& queues) : queues_(&queues) { queues_->fileReadOnOpened(); }
    DescriptorClaim(DescriptorClaim&& other) noexcept
        : queues_(std::exchange(other.queues_, nullptr)), holdsAFile_(other.holdsAFile_)
    {
    }
    DescriptorClaim(const DescriptorClaim&) = delete;
    DescriptorClaim& operator=(const DescriptorClaim&) = delete;
    DescriptorClaim& operator=(DescriptorClaim&&) = delete;
    ~DescriptorClaim()
    {
        if (queues_ == nullptr) {
            return;
        }
        if (holdsAFile_) {
            queues_->fileReadOnClosed();
        } else {
            queues_->claimDropped();
        }
    }

    void holdsAFile() { holdsAFile_ = true; }

private:
    WorkQueues* queues_;
    bool holdsAFile_ = false;
};

// Files of the work list, in order, handed to a worker that opens, reads and hashes each itself, on its core.
// Counted in `queues` for as long as it lives.
class NameBatch {
public:
    // The first batches of a stretch are large enough that their hand-offs cost little beside their files, small
    // enough that a short list still makes one for each of a few workers. While the stretch stays cached each is
    // twice the last, up to MostFiles: fewer hand-offs, each waking threads that would rather sleep.
    static constexpr std::size_t FirstFiles = 128;
    static constexpr std::size_t MostFiles = 512;
    static constexpr std::size_t filesAfter(std::size_t last) { return std::min(2 * last, MostFiles); }

    explicit NameBatch(WorkQueues& queues, std::size_t mostFiles = MostFiles) : queues_(queues), mostFiles_(mostFiles)
    {
        queues_.batchBegun();
    }
    NameBatch(const NameBatch&) = delete;
    NameBatch& operator=(const NameBatch&) = delete;
    ~NameBatch() { queues_.batchEnded(); }

    std::size_t size() const { return count_; }
    bool full() const { return count_ == mostFiles_; }
    void add(NameRecord* file) { files_[count_++] = file; }
    // The files after `index`, in a batch of their own; this one keeps those up to it.
    std::unique_ptr<NameBatch> splitAfter(std::size_t index)
    {
        auto rest = std::make_unique<NameBatch>(queues_);
        rest->continuesAnother_ = true;
        rest->uncached_ = uncached_;
        for (std::size_t moved = index + 1; moved < count_; ++moved) {
            rest->add(files_[moved]);
        }
        count_ = index + 1;
        return rest;
    }
    NameRecord& operator[](std::size_t index) const { return *files_[index]; }
    // Made by splitAfter: the files after a large one of a batch the reader handed on.
    bool continuesAnother() const { return continuesAnother_; }
    // Made outside a cached stretch: its files are likely not cached, and are read a group at a time.
    void markUncached() { uncached_ = true; }
    bool uncached() const { return uncached_; }

private:
    WorkQueues& queues_;
    std::size_t mostFiles_;
    std::array<NameRecord*, MostFiles> files_{};
    std::size_t count_ = 0;
    bool continuesAnother_ = false;
    bool uncached_ = false;
};
