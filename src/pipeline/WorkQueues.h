// The three first-in first-out queues that connect the threads, each with its own lock.
#pragma once

#include "pipeline/AutoResetEvent.h"
#include "pipeline/Records.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// The longest a waiting consumer sleeps before it looks at its queue again.
inline constexpr std::chrono::milliseconds PollIntervalMs{20};

// A queue whose consumer waits for work. Producers signal after releasing the lock, so the woken consumer
// never blocks on it; the timed wait bounds the delay should a signal be merged away.
template <typename Record>
class WaitingQueue {
public:
    void push(const Record& record)
    {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        }
        event_.signal();
    }

    Record pop()
    {
        for (int look = 0;; ++look) {
            {
                std::lock_guard lock(mutex_);
                if (!records_.empty()) {
                    Record front = records_.front();
                    records_.pop_front();
                    return front;
                }
            }
            // With many small files the next record is usually microseconds away: looking again a few times
            // spares the producer the cost of waking a sleeping thread for every record.
            if (look < LooksBeforeSleeping) {
                std::this_thread::yield();
                continue;
            }
            look = 0;
            event_.waitFor(PollIntervalMs);
        }
    }

private:
    static constexpr int LooksBeforeSleeping = 64;

    std::mutex mutex_;
    AutoResetEvent event_;
    std::deque<Record> records_;
};

// One instance per run. Names are queued by the main thread before the workers start; jobs go from the
// reader stage to the digest stage; results from both workers to the printer.
class WorkQueues {
public:
    // Thread-safe. Takes ownership of the record until the reader stage pops it.
    void pushName(std::unique_ptr<NameRecord> record);

    // The next name, or null at once when none is left: the work list is complete before anyone pops.
    std::unique_ptr<NameRecord> popName();

    void pushJob(const ChunkJob& job) { jobs_.push(job); }
    ChunkJob popJob() { return jobs_.pop(); }

    void pushResult(const FileResult& result) { results_.push(result); }
    FileResult popResult() { return results_.pop(); }

private:
    std::mutex nameMutex_;
    std::deque<std::unique_ptr<NameRecord>> names_;
    WaitingQueue<ChunkJob> jobs_;
    WaitingQueue<FileResult> results_;
};
