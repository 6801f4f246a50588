// The POSIX worker threads and standard streams: pthreads with a small stack, and the terminal questions.
#include "platform/Platform.h"

#include "platform/posix/EndingSignals.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace platform {

namespace {

void* runWorkerBody(void* body)
{
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
}

}  // namespace

WorkerThread startWorkerThread(std::function<void()> body)
{
    // Threads share the main allocation arena: an arena of their own reserves 64 MiB of address space, more
    // than an address-space limit that the pool's fallback copes with can spare. They allocate little. mallopt
    // refuses only an option or value it does not know, which these are not; were it refused, the threads would
    // take arenas of their own, and a run under such a limit could end with "Not enough memory.", as reported.
    static const bool sharedArena = mallopt(M_ARENA_MAX, 1) == 1;
    (void)sharedArena;
    WorkerThread thread;
    thread.body_ = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return {};
    }
    // Refused only for a size below the system's least, which 1 MiB is not; a thread started anyway would get a
    // stack the size of the stack limit, which the room the pool leaves under an address-space limit cannot hold,
    // so a refusal is a thread that could not start.
    if (pthread_attr_setstacksize(&attributes, WorkerThreadStackBytes) != 0) {
        pthread_attr_destroy(&attributes);
        return {};
    }
    // A new thread inherits the mask of the one that starts it, so the ending signals are held back around its
    // start. pthread_sigmask refuses only a `how` it does not know (EINVAL), which these are not; were the block
    // refused all the same, the thread would take the signals on its own stack, so it does not start.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signalNumber : posix::EndingSignals) {
        sigaddset(&ending, signalNumber);
    }
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &ending, &before) != 0) {
        pthread_attr_destroy(&attributes);
        return {};
    }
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

std::size_t usableProcessorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<std::size_t>(online) : 1;
    }
    const int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

namespace {

int descriptorOf(StandardStream stream)
{
    return stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool isTerminal(StandardStream stream)
{
    return isatty(descriptorOf(stream)) == 1;
}

bool standardStreamsShareTerminal()
{
    struct stat output {};
    struct stat error {};
    if (!isTerminal(StandardStream::Output) || !isTerminal(StandardStream::Error) ||
        fstat(STDOUT_FILENO, &output) != 0 || fstat(STDERR_FILENO, &error) != 0) {
        return false;
    }
    return output.st_rdev == error.st_rdev;
}

int standardErrorColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

void setStandardOutputBinary()
{
    // POSIX streams never translate line ends.
}

}  // namespace platform
