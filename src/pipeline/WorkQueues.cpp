// The name queue and the arena its names live in; the waiting queues live in the header.
#include "pipeline/WorkQueues.h"

#include <algorithm>
#include <cstring>

std::string_view NameArena::copy(std::string_view name)
{
    if (name.empty()) {
        return {};
    }
    if (name.size() > BlockSize / 4) {
        // A block of its own, which leaves the open block open for the names that follow.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(name.size()));
        std::memcpy(blocks_.back().get(), name.data(), name.size());
        return {blocks_.back().get(), name.size()};
    }
    if (name.size() > freeLength_) {
        const std::size_t size = std::max(nextBlockSize_, name.size());
        nextBlockSize_ = std::min(2 * nextBlockSize_, BlockSize);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        free_ = blocks_.back().get();
        freeLength_ = size;
    }
    char* placed = free_;
    std::memcpy(placed, name.data(), name.size());
    free_ += name.size();
    freeLength_ -= name.size();
    return {placed, name.size()};
}

void WorkQueues::pushName(std::string_view name, const DigestBytes* expected)
{
    std::lock_guard lock(nameMutex_);
    NameRecord& record = names_.emplace_back();
    record.name = nameBytes_.copy(name);
    if (expected != nullptr) {
        record.expected = &expectedDigests_.emplace_back(*expected);
    }
}

NameRecord* WorkQueues::popName()
{
    for (;;) {
        {
            std::lock_guard lock(nameMutex_);
            if (nextName_ == names_.size()) {
                return nullptr;
            }
            readerHeldBack_ = readerHeldBack_ ? !printerCaughtUpLocked()
                                              : namesAheadOfPrinterLocked() >= NamesAheadOfPrinter;
            if (readerHeldBack_) {
                // Said before the count is looked at once more: a result taken after that look sees it said.
                readerWaitsForPrinter_.store(true);
                readerHeldBack_ = !printerCaughtUpLocked();
            }
            if (!readerHeldBack_) {
                if (readerWaitsForPrinter_.load(std::memory_order_relaxed)) {
                    readerWaitsForPrinter_.store(false, std::memory_order_relaxed);
                }
                return &names_[nextName_++];
            }
            roomWakeUp_.goingToSleep();
        }
        jobs_.wakeIfOwed();
        roomWakeUp_.sleep();
    }
}

void WorkQueues::resultTaken(const FileResult& result)
{
    if (result.endOfResults) {
        return;
    }
    // Counted without the lock, which is taken only while the reader waits for the printer: the printer takes every
    // result, and the reader a name, each on its own core.
    resultsTaken_.fetch_add(1);
    if (!readerWaitsForPrinter_.load()) {
        return;
    }
    bool wakeReader = false;
    {
        std::lock_guard lock(nameMutex_);
        // Woken at half, so that a reader held back costs one wake-up per half of the bound.
        wakeReader = printerCaughtUpLocked() && roomWakeUp_.claimWakeUp();
    }
    if (wakeReader) {
        roomWakeUp_.wake();
    }
}

std::size_t WorkQueues::nameCount()
{
    std::lock_guard lock(nameMutex_);
    return names_.size();
}

bool WorkQueues::namesLeft()
{
    std::lock_guard lock(nameMutex_);
    return nextName_ < names_.size();
}

void WorkQueues::fileReadOnOpened()
{
    filesReadOnOpened_.add(1);
}

void WorkQueues::fileReadOnClosed()
{
    // Workers open and close files side by side: the lock is taken only when someone waits.
    filesReadOnClosed_.add(1);
    if (waitersForClose_.load() != 0) {
        { std::lock_guard lock(readOnMutex_); }
        readOnClosed_.notify_all();
    }
}

void WorkQueues::claimDropped()
{
    filesReadOnDropped_.add(1);
    if (waitersForClose_.load() != 0) {
        { std::lock_guard lock(readOnMutex_); }
        readOnClosed_.notify_all();
    }
}

std::uint64_t WorkQueues::filesReadOnOpenNow() const
{
    const std::uint64_t closed = filesReadOnClosed_.sum();
    const std::uint64_t dropped = filesReadOnDropped_.sum();
    return filesReadOnOpened_.sum() - dropped - closed;
}

bool WorkQueues::waitForAFileReadOnToClose(std::uint64_t closedBefore)
{
    const auto closedSince = [&] { return filesReadOnClosed_.sum() != closedBefore; };
    if (filesReadOnOpenNow() == 0) {
        return closedSince();
    }
    jobs_.wakeIfOwed();
    std::unique_lock lock(readOnMutex_);
    waitersForClose_.fetch_add(1);
    bool closed = false;
    // Nothing open is looked for before a close, so that a close just before the last claim ended is seen.
    readOnClosed_.wait(lock, [&] {
        const bool noneOpen = filesReadOnOpenNow() == 0;
        closed = closedSince();
        return closed || noneOpen;
    });
    waitersForClose_.fetch_sub(1);
    return closed;
}

void WorkQueues::batchBegun()
{
    std::lock_guard lock(batchMutex_);
    ++batchesAlive_;
}

void WorkQueues::batchEnded()
{
    {
        std::lock_guard lock(batchMutex_);
        --batchesAlive_;
    }
    batchEnded_.notify_all();
}

void WorkQueues::waitForFewerBatchesThan(std::size_t limit)
{
    if (batchesAlive_.load() < limit) {
        return;
    }
    jobs_.wakeIfOwed();
    std::unique_lock lock(batchMutex_);
    batchEnded_.wait(lock, [&] { return batchesAlive_ < limit; });
}

bool WorkQueues::batchesHandedOn()
{
    return batchesAlive_.load() != 0;
}
