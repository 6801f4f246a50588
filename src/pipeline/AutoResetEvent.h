// A wake-up signal that stays set until one wait consumes it; signals given in quick succession merge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class AutoResetEvent {
public:
    void signal()
    {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        condition_.notify_one();
    }

    // Returns when signalled or after `timeout`, whichever comes first, and clears the signal.
    void waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        condition_.wait_for(lock, timeout, [this] { return signalled_; });
        signalled_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;
};
