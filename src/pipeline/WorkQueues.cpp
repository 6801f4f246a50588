// The name queue; the waiting queues live in the header.
#include "pipeline/WorkQueues.h"

void WorkQueues::pushName(std::unique_ptr<NameRecord> record)
{
    std::lock_guard lock(nameMutex_);
    names_.push_back(std::move(record));
}

std::unique_ptr<NameRecord> WorkQueues::popName()
{
    std::lock_guard lock(nameMutex_);
    if (names_.empty()) {
        return nullptr;
    }
    std::unique_ptr<NameRecord> front = std::move(names_.front());
    names_.pop_front();
    return front;
}
