// Threads kept on processors of their own: which processor each is kept on, under one lock for the process.
#include "platform/posix/ProcessorPlacement.h"

#include <array>
#include <mutex>
#include <sched.h>

namespace platform::posix {

namespace {

std::mutex placementMutex;
// How many threads of the process are kept on each processor. Under placementMutex.
std::array<int, CPU_SETSIZE> threadsKeptOn{};

void release(int processor)
{
    std::lock_guard lock(placementMutex);
    --threadsKeptOn[processor];
}

// A thread that ends kept on its processor leaves it to others.
struct KeptThread {
    int processor = -1;
    cpu_set_t before{};
    ~KeptThread()
    {
        if (processor >= 0) {
            release(processor);
        }
    }
};

thread_local KeptThread keptThread;

int chooseProcessor(const cpu_set_t& allowed)
{
    const int current = sched_getcpu();
    std::lock_guard lock(placementMutex);
    const bool currentAllowed = current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &allowed);
    int chosen = currentAllowed && threadsKeptOn[current] == 0 ? current : -1;
    for (int processor = 0; chosen < 0 && processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &allowed) && threadsKeptOn[processor] == 0) {
            chosen = processor;
        }
    }
    // More threads kept than processors: they share the one this thread is on.
    if (chosen < 0) {
        chosen = currentAllowed ? current : -1;
    }
    if (chosen >= 0) {
        ++threadsKeptOn[chosen];
    }
    return chosen;
}

}  // namespace

int keepThreadOnAProcessor()
{
    KeptThread& kept = keptThread;
    if (kept.processor >= 0) {
        return kept.processor;
    }
    if (sched_getaffinity(0, sizeof kept.before, &kept.before) != 0) {
        return -1;
    }
    const int processor = chooseProcessor(kept.before);
    if (processor < 0) {
        return -1;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        release(processor);
        return -1;
    }
    kept.processor = processor;
    return processor;
}

void letThreadMoveFreely()
{
    KeptThread& kept = keptThread;
    if (kept.processor < 0) {
        return;
    }
    (void)sched_setaffinity(0, sizeof kept.before, &kept.before);
    release(kept.processor);
    kept.processor = -1;
}

}  // namespace platform::posix
