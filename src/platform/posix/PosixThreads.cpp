// The POSIX worker threads and standard output: pthreads with a small stack, and the terminal test.
#include "platform/Platform.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace platform {

namespace {

constexpr std::size_t WorkerStackBytes = 1 << 20;

void* runWorkerBody(void* body)
{
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
}

}  // namespace

WorkerThread startWorkerThread(std::function<void()> body)
{
    // Threads share the main allocation arena: an arena of their own reserves 64 MiB of address space, more
    // than an address-space limit that the pool's fallback copes with can spare. They allocate little.
    static const bool sharedArena = mallopt(M_ARENA_MAX, 1) == 1;
    (void)sharedArena;
    WorkerThread thread;
    thread.body_ = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return {};
    }
    pthread_attr_setstacksize(&attributes, WorkerStackBytes);
    // The signals that end a run are taken by the main thread, which reads no file: their handler waits for
    // the workers' reads in progress, which it could not do on a worker's own stack. A new thread inherits
    // the mask of the one that starts it.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&ending, signalNumber);
    }
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    pthread_t started;
    int failed = pthread_create(&started, &attributes, runWorkerBody, thread.body_.get());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        return {};
    }
    thread.handle_ = static_cast<std::uintptr_t>(started);
    return thread;
}

void WorkerThread::waitAndRelease(std::uintptr_t handle)
{
    pthread_join(static_cast<pthread_t>(handle), nullptr);
}

void napBriefly(std::chrono::microseconds length)
{
    std::this_thread::sleep_for(length);
}

bool standardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

void setStandardOutputBinary()
{
    // POSIX streams never translate line ends.
}

}  // namespace platform
