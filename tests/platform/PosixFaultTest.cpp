// Real faults through the POSIX backend: an address-space limit, files that open but do not read or that change
// while being read, a file system that refuses reads which drop pages behind them, reads interrupted by a signal,
// pipes that deliver a few bytes at a time, and faults of the page-cache ledger's bookkeeping.
#include "RandomBytes.h"
#include "TempFolder.h"

#include "pipeline/ChunkPool.h"
#include "pipeline/Diagnostics.h"
#include "platform/MachineryFault.h"
#include "platform/Platform.h"
#include "platform/posix/FileSourceWithoutKernelDropBehind.h"
#include "platform/posix/PageCacheLedger.h"
#include "stages/ReaderStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t MiB = 1 << 20;

// The process's address space in use, from /proc/self/status.
std::size_t addressSpaceInUse()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::size_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// Limits this process's address space to what is in use plus `headroom`; a child that cannot ends with 100.
void limitAddressSpace(std::size_t headroom)
{
    std::size_t limit = addressSpaceInUse() + headroom;
    rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) {
        std::_Exit(100);
    }
}

// Limits the address space to what is in use plus `headroom`, then builds the pool from real memory; the
// child ends with the pool's chunk count.
[[noreturn]] void buildPoolUnderLimit(std::size_t headroom)
{
    limitAddressSpace(headroom);
    ChunkPool pool(Sha1Profile, systemRegionSource());
    std::_Exit(static_cast<int>(pool.regionSize() / ChunkSize));
}

// Limits the address space to what is in use plus `headroom`, then allocates small blocks until memory runs out.
[[noreturn]] void allocateUnderLimit(std::size_t headroom)
{
    endProcessWhenAllocationsFail();
    limitAddressSpace(headroom);
    std::vector<std::unique_ptr<char[]>> blocks;
    for (;;) {
        blocks.push_back(std::make_unique<char[]>(64 * 1024));
    }
}

// As a run does under an address-space limit: commits the pool into what the limit leaves, then starts the two
// worker threads, which allocate a little. The child ends with the pool's chunk count when both ran and their
// allocations succeeded.
[[noreturn]] void runWorkersUnderLimit(std::size_t headroom)
{
    limitAddressSpace(headroom);
    ChunkPool pool(Sha1Profile, systemRegionSource());
    std::atomic<int> allocated{0};
    auto allocate = [&] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int block = 0; block < 16; ++block) {
            blocks.push_back(std::unique_ptr<char[]>(new (std::nothrow) char[16 * 1024]));
        }
        if (std::all_of(blocks.begin(), blocks.end(), [](const auto& block) { return block != nullptr; })) {
            ++allocated;
        }
    };
    platform::WorkerThread first = platform::startWorkerThread(allocate);
    platform::WorkerThread second = platform::startWorkerThread(allocate);
    if (!first || !second) {
        std::_Exit(101);
    }
    first.join();
    second.join();
    std::_Exit(allocated == 2 ? static_cast<int>(pool.regionSize() / ChunkSize) : 102);
}

// As a run does under an address-space limit: commits the pool, starts the reader's and the digest thread's
// stand-ins, which wait, and asks the pool whether another worker may start. The child ends with 1 for yes, 0
// for no.
[[noreturn]] void askForAWorkerUnderLimit(std::size_t headroom)
{
    limitAddressSpace(headroom);
    ChunkPool pool(Sha1Profile, systemRegionSource());
    std::latch asked(1);
    platform::WorkerThread reader = platform::startWorkerThread([&] { asked.wait(); });
    platform::WorkerThread digest = platform::startWorkerThread([&] { asked.wait(); });
    if (!reader || !digest) {
        std::_Exit(101);
    }
    const bool room = pool.roomForAnotherWorker();
    asked.count_down();
    reader.join();
    digest.join();
    std::_Exit(room ? 1 : 0);
}

class AddressSpaceLimitDeathTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Address and thread sanitizers reserve terabytes of shadow memory up front.
        if (addressSpaceInUse() > (std::size_t{64} << 30)) {
            GTEST_SKIP() << "the address space is reserved by a sanitizer; a limit would stop it";
        }
    }
};

TEST_F(AddressSpaceLimitDeathTest, PoolShrinksToWhatTheLimitLeaves)
{
    EXPECT_EXIT(buildPoolUnderLimit(8 * MiB + RunHeadroom + MiB), testing::ExitedWithCode(4), "");
}

TEST_F(AddressSpaceLimitDeathTest, PoolLeavesRoomForTheRunBesideIt)
{
    // 8 MiB fit, but not with the room the worker threads need beside them: the next smaller size does.
    EXPECT_EXIT(buildPoolUnderLimit(8 * MiB + RunHeadroom / 2), testing::ExitedWithCode(2), "");
}

TEST_F(AddressSpaceLimitDeathTest, NotEvenFourMiBEndsTheRun)
{
    for (std::size_t headroom : {3 * MiB, 4 * MiB + RunHeadroom / 2}) {
        EXPECT_EXIT(buildPoolUnderLimit(headroom), testing::ExitedWithCode(255), "^Not enough memory\\.\n$")
            << headroom;
    }
}

TEST_F(AddressSpaceLimitDeathTest, WorkerThreadsFitWhereThePoolLeftLittleRoom)
{
    // A fresh process: a forked one would reuse the stacks and arenas that earlier tests' threads left behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runWorkersUnderLimit(16 * MiB + 4 * MiB), testing::ExitedWithCode(8), "");
}

// A worker's stack taken from the room the run's allocations need would make a later one fail part-way.
TEST_F(AddressSpaceLimitDeathTest, AWorkerStartsOnlyWhereItsStackLeavesTheRunItsRoom)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::size_t beyondPoolAndRoom;
        int roomForAWorker;
    };
    for (const Case& tried : {Case{MiB / 4, 0}, Case{WorkerStartRoom + MiB / 2, 1}}) {
        EXPECT_EXIT(askForAWorkerUnderLimit(8 * MiB + RunHeadroom + tried.beyondPoolAndRoom),
                    testing::ExitedWithCode(tried.roomForAWorker), "")
            << tried.beyondPoolAndRoom;
    }
}

TEST_F(AddressSpaceLimitDeathTest, AnyAllocationThatFailsEndsTheRunLikeThePool)
{
    EXPECT_EXIT(allocateUnderLimit(8 * MiB), testing::ExitedWithCode(255), "^Not enough memory\\.\n$");
}

// A file the reader holds open that the ledger had no room for would not be given back at a signal.
static_assert(platform::posix::PageCacheLedger::Capacity > FilesInFlight + 1 &&
                  platform::posix::PageCacheLedger::Capacity > FilesPreparedAhead + 1,
              "the page-cache ledger holds every file the reader may hold open at once");

// A ledger call out of its order, or more files open than it holds, is a fault of the machinery: reported, and the
// process ends with the fatal status, where it once waited for ever for an end that no signal would bring.
TEST(PageCacheLedgerDeathTest, AFaultOfItsBookkeepingEndsTheRunWithItsMessage)
{
    using platform::posix::PageCacheLedger;
    // Entered, and busy as between beginReads and endReads; then idle.
    const auto entered = [](PageCacheLedger& ledger) { return ledger.enter({}, 0, 0, nullptr); };
    const auto idle = [&](PageCacheLedger& ledger) {
        const int entry = entered(ledger);
        ledger.endReads(entry, 0, 0, 0, false, false);
        return entry;
    };
    struct Case {
        const char* what;
        std::function<void(PageCacheLedger&)> misuse;
        const char* message;
    };
    const char* const stateFault = "^internal page-cache ledger error\\.\n$";
    const Case cases[] = {
        {"reads begun twice", [&](PageCacheLedger& ledger) { ledger.beginReads(entered(ledger)); }, stateFault},
        {"reads ended twice",
         [&](PageCacheLedger& ledger) { ledger.endReads(idle(ledger), 0, 0, 0, false, false); }, stateFault},
        {"left while reading", [&](PageCacheLedger& ledger) { ledger.leave(entered(ledger)); }, stateFault},
        {"left twice",
         [&](PageCacheLedger& ledger) {
             const int entry = idle(ledger);
             ledger.leave(entry);
             ledger.leave(entry);
         },
         stateFault},
        {"a read elsewhere ended that never began",
         [&](PageCacheLedger& ledger) { ledger.endReadElsewhere(entered(ledger)); }, stateFault},
        {"a read elsewhere begun while reading",
         [&](PageCacheLedger& ledger) { ledger.beginReadElsewhere(entered(ledger), 4096); }, stateFault},
        {"more files than it holds",
         [&](PageCacheLedger& ledger) {
             for (std::size_t file = 0; file <= PageCacheLedger::Capacity; ++file) {
                 entered(ledger);
             }
         },
         "^internal page-cache ledger overflow\\.\n$"},
    };
    for (const Case& row : cases) {
        EXPECT_EXIT(
            {
                // A fault that waits for ever instead fails by the alarm's signal.
                alarm(10);
                auto ledger = std::make_unique<PageCacheLedger>();
                row.misuse(*ledger);
                std::_Exit(0);
            },
            testing::ExitedWithCode(255), row.message)
            << row.what;
    }
}

// The program's own handler, once installed, is the one that reports the fault.
TEST(PageCacheLedgerDeathTest, AFaultGoesToTheHandlerThatIsInstalled)
{
    EXPECT_EXIT(
        {
            alarm(10);
            platform::setMachineryFaultHandler([](platform::MachineryFault fault) {
                std::fprintf(stderr, "reported %d\n", fault == platform::MachineryFault::PageCacheLedgerState ? 1 : 2);
                std::_Exit(7);
            });
            auto ledger = std::make_unique<platform::posix::PageCacheLedger>();
            ledger->leave(ledger->enter({}, 0, 0, nullptr));
            std::_Exit(0);
        },
        testing::ExitedWithCode(7), "^reported 1\n$");
}

class PosixFault : public testing::Test {
protected:
    std::string path(const char* name) const { return folder_.file(name); }

    // Reads the whole file through the backend in chunks, as the reader stage does.
    static std::string readAll(platform::SequentialFile& file, std::byte* chunk)
    {
        std::string content;
        for (;;) {
            platform::ReadOutcome outcome = file.readChunk(chunk, ChunkSize);
            EXPECT_FALSE(outcome.failed);
            if (outcome.failed) {
                return content;
            }
            content.append(reinterpret_cast<const char*>(chunk), outcome.byteCount);
            if (outcome.byteCount < ChunkSize) {
                return content;
            }
        }
    }

    platform::MemoryRegion chunk_ = platform::commitRegion(ChunkSize + 4096);
    TempFolder folder_;
};

TEST_F(PosixFault, FileThatOpensButCannotBeRead)
{
    std::unique_ptr<platform::SequentialFile> file = platform::systemFileSource().openSequential("/proc/self/mem").file;
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->readChunk(chunk_.base(), ChunkSize).failed);
}

TEST_F(PosixFault, ReadThatDropsPagesBehindRefusedFallsBackToPlainReads)
{
    // tmpfs refuses a read that asks the kernel to drop its pages behind it (EOPNOTSUPP): the first read of the
    // first file meets the refusal, the second file goes the plain way from the start.
    const std::optional<std::filesystem::path> memory = memoryFolder();
    if (!memory) {
        GTEST_SKIP() << "no folder held in memory here";
    }
    TempFolder folder(*memory);
    for (const char* name : {"first", "second"}) {
        const std::string expected = randomString(3 * MiB + 5, 11);
        std::ofstream(folder.file(name), std::ios::binary) << expected;
        std::unique_ptr<platform::SequentialFile> file = platform::systemFileSource().openSequential(folder.file(name)).file;
        ASSERT_NE(file, nullptr) << name;
        EXPECT_TRUE(readAll(*file, chunk_.base()) == expected) << name << ": the bytes read differ from the file";
    }
}

TEST_F(PosixFault, GeneratedFilesAreReadToTheirEnd)
{
    // procfs reports a size of 0 and sysfs one of a page, whatever reading gives: neither is a shrunk file.
    for (const char* name : {"/proc/version", "/sys/devices/system/cpu/online"}) {
        std::ifstream stream(name, std::ios::binary);
        if (!stream) {
            continue;
        }
        std::string expected((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        std::unique_ptr<platform::SequentialFile> file = platform::systemFileSource().openSequential(name).file;
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(readAll(*file, chunk_.base()), expected) << name;
    }
}

// A file changed between two chunk reads: one that ends before the size it had at open has shrunk, and its
// read fails; one that has grown is read to its new end.
TEST_F(PosixFault, FileChangedWhileBeingRead)
{
    struct Case {
        const char* name;
        std::size_t sizeAfterFirstChunk;
        bool fails;
    };
    const Case cases[] = {
        {"shrunk inside the next chunk", 3 * MiB + 11, true},
        {"shrunk to the end of the first chunk", ChunkSize, true},
        {"grown", 6 * MiB + 3, false},
    };
    const std::string original = randomString(5 * MiB + 7, 1);
    const std::string longer = original + randomString(2 * MiB, 2);
    for (platform::FileSource* source :
         {&platform::systemFileSource(), &platform::posix::fileSourceWithoutKernelDropBehind()}) {
        for (const Case& c : cases) {
            std::ofstream(path("data"), std::ios::binary | std::ios::trunc) << original;
            std::unique_ptr<platform::SequentialFile> file = source->openSequential(path("data")).file;
            ASSERT_NE(file, nullptr);
            platform::ReadOutcome first = file->readChunk(chunk_.base(), ChunkSize);
            ASSERT_FALSE(first.failed);
            std::string content(reinterpret_cast<const char*>(chunk_.base()), first.byteCount);
            std::filesystem::resize_file(path("data"), std::min(c.sizeAfterFirstChunk, original.size()));
            if (c.sizeAfterFirstChunk > original.size()) {
                std::ofstream(path("data"), std::ios::binary | std::ios::app)
                    << longer.substr(original.size(), c.sizeAfterFirstChunk - original.size());
            }
            bool failed = false;
            for (;;) {
                platform::ReadOutcome outcome = file->readChunk(chunk_.base(), ChunkSize);
                if (outcome.failed) {
                    failed = true;
                    break;
                }
                content.append(reinterpret_cast<const char*>(chunk_.base()), outcome.byteCount);
                if (outcome.byteCount < ChunkSize) {
                    break;
                }
            }
            EXPECT_EQ(failed, c.fails) << c.name;
            if (!c.fails) {
                EXPECT_EQ(content, longer.substr(0, c.sizeAfterFirstChunk)) << c.name;
            }
        }
    }
}

std::atomic<int> signalsCaught{0};

void countSignal(int)
{
    ++signalsCaught;
}

// A FIFO the test writes into from a second thread, in pieces, while the backend reads it.
class FifoFault : public PosixFault {
protected:
    void SetUp() override
    {
        PosixFault::SetUp();
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        // Without SA_RESTART, a blocked open or read returns EINTR when the signal arrives.
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
        signalsCaught = 0;
    }
    void TearDown() override
    {
        if (writer_.joinable()) {
            writer_.join();
        }
        sigaction(SIGUSR1, &previous_, nullptr);
        PosixFault::TearDown();
    }

    // Signals `reader` several times, a little apart so that each finds it blocked in the kernel, and
    // each only once the last was handled, so that none merges into another.
    static void interrupt(pthread_t reader)
    {
        for (int round = 0; round < 5; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int before = signalsCaught;
            pthread_kill(reader, SIGUSR1);
            while (signalsCaught == before) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Opens the FIFO for writing and writes `content` in pieces of `piece` bytes; `between` runs after
    // the open and after each piece.
    void startWriter(std::string content, std::size_t piece, std::function<void(std::size_t)> between)
    {
        writer_ = std::thread([this, content = std::move(content), piece, between] {
            between(0);
            int descriptor = open(path("fifo").c_str(), O_WRONLY);
            if (descriptor == -1) {
                return;
            }
            for (std::size_t at = 0; at < content.size(); at += piece) {
                std::size_t count = std::min(piece, content.size() - at);
                if (write(descriptor, content.data() + at, count) != static_cast<ssize_t>(count)) {
                    break;
                }
                between(at + count);
            }
            close(descriptor);
        });
    }

    std::thread writer_;
    struct sigaction previous_ {};
};

TEST_F(FifoFault, SignalsDuringOpenAndReadAreRetried)
{
    const pthread_t reader = pthread_self();
    const std::string expected = randomString(1000, 3);
    // Signals before the writer opens (the reader is blocked in open) and after the first piece (blocked in
    // read, waiting for the rest of the chunk).
    startWriter(expected, 600, [reader](std::size_t written) {
        if (written < 1000) {
            interrupt(reader);
        }
    });
    std::unique_ptr<platform::SequentialFile> file = platform::systemFileSource().openSequential(path("fifo")).file;
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(readAll(*file, chunk_.base()), expected);
    EXPECT_EQ(signalsCaught.load(), 10);
}

TEST_F(FifoFault, WriterThatClosesAtOnceGivesAnEmptyFile)
{
    // The writer opens once and closes. Should the backend's open give up after meeting it and open
    // again, that second open would wait for a writer that never comes: after a while the test lets a
    // rescuing writer in, so that the fault fails the test instead of hanging it. Whether the writer closes
    // before the second open is a race, hence the rounds.
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> done{false};
        std::atomic<bool> rescued{false};
        std::thread writer([&] {
            close(open(path("fifo").c_str(), O_WRONLY));
            for (int waited = 0; !done; ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (waited % 200 == 199) {
                    rescued = true;
                    close(open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK));
                }
            }
        });
        std::unique_ptr<platform::SequentialFile> file = platform::systemFileSource().openSequential(path("fifo")).file;
        std::string content = file ? readAll(*file, chunk_.base()) : "(not opened)";
        done = true;
        writer.join();
        ASSERT_EQ(content, "");
        ASSERT_FALSE(rescued) << "the open waited for a second writer, in round " << round;
    }
}

TEST_F(FifoFault, ShortReadsFillWholeChunks)
{
    // Odd pieces, far smaller than a chunk, so that nearly every read returns short.
    const std::string expected = randomString(2 * ChunkSize + 12345, 4);
    startWriter(expected, 4093, [](std::size_t) {});
    std::unique_ptr<platform::SequentialFile> file = platform::systemFileSource().openSequential(path("fifo")).file;
    ASSERT_NE(file, nullptr);
    std::vector<std::size_t> counts;
    std::string content;
    for (;;) {
        platform::ReadOutcome outcome = file->readChunk(chunk_.base(), ChunkSize);
        ASSERT_FALSE(outcome.failed);
        counts.push_back(outcome.byteCount);
        content.append(reinterpret_cast<const char*>(chunk_.base()), outcome.byteCount);
        if (outcome.byteCount < ChunkSize) {
            break;
        }
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{ChunkSize, ChunkSize, 12345}));
    EXPECT_EQ(content, expected);
}

}  // namespace
