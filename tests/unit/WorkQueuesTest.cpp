// The queues' order from one and two producers, the waiting pops' wake-up, and the counts of open files.
#include "pipeline/WorkQueues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

TEST(WorkQueues, PopNameOnEmptyQueueReturnsNullAtOnce)
{
    WorkQueues queues;
    EXPECT_EQ(queues.popName(), nullptr);
    queues.pushName("a");
    EXPECT_EQ(queues.popName()->name, "a");
    EXPECT_EQ(queues.popName(), nullptr);
}

// Names of every length, around the arena's block size and across block ends, come back whole and in order,
// with their expected digests, and stay in place while more names are queued.
TEST(WorkQueues, NamesOfAnyLengthComeBackWholeAndInOrder)
{
    constexpr std::size_t MiB = 1 << 20;
    const std::vector<std::size_t> lengths = {0, 1, 52, MiB / 4, MiB / 4 + 1, 5, MiB, MiB - 3, 7, 3 * MiB, 2};
    WorkQueues queues;
    std::vector<std::string> names;
    for (std::size_t index = 0; index < 3000; ++index) {
        std::size_t length = index < lengths.size() ? lengths[index] : 700 + index % 13;
        names.push_back(std::string(length, static_cast<char>('a' + index % 26)) + std::to_string(index));
        DigestBytes expected{};
        expected[0] = static_cast<std::uint8_t>(index);
        queues.pushName(names.back(), index % 2 == 0 ? &expected : nullptr);
    }
    const NameRecord* first = queues.popName();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, names[0]);
    for (std::size_t index = 1; index < names.size(); ++index) {
        const NameRecord* record = queues.popName();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->name, names[index]);
        ASSERT_EQ(record->hasExpected(), index % 2 == 0) << index;
        if (record->hasExpected()) {
            EXPECT_EQ((*record->expected)[0], static_cast<std::uint8_t>(index));
        }
    }
    EXPECT_EQ(queues.popName(), nullptr);
    EXPECT_EQ(first->name, names[0]);
}

// A reader taking names runs no further ahead of the printer than the bound, and goes on once the printer has
// taken half of those results. Each name taken comes straight to its result, as a missing file's does.
TEST(WorkQueues, NamesAreHeldBackWhileTooManyResultsAreUnprinted)
{
    constexpr std::size_t Bound = WorkQueues::NamesAheadOfPrinter;
    WorkQueues queues;
    for (std::size_t index = 0; index < 2 * Bound; ++index) {
        queues.pushName("f" + std::to_string(index));
    }
    std::atomic<std::size_t> taken{0};
    std::thread reader([&] {
        while (NameRecord* record = queues.popName()) {
            taken.fetch_add(1);
            queues.pushResult(FileResult::cannotOpen(record, std::errc::no_such_file_or_directory));
        }
        queues.pushResult(FileResult::endMarker());
    });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (taken.load() < Bound && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(taken.load(), Bound) << "the reader went past the bound";

    // Each result the printer takes makes room; the reader waits until half of them are taken.
    std::size_t printed = 0;
    for (; printed < Bound / 2 - 1; ++printed) {
        EXPECT_EQ(queues.popResult().file->name, "f" + std::to_string(printed));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(taken.load(), Bound) << "the reader was woken before half of the results were taken";
    for (FileResult result = queues.popResult(); !result.endOfResults; result = queues.popResult()) {
        ASSERT_EQ(result.file->name, "f" + std::to_string(printed));
        ++printed;
    }
    reader.join();
    EXPECT_EQ(printed, 2 * Bound);
}

TEST(WaitingQueue, ResultsFromTwoProducersKeepEachProducersOrder)
{
    WaitingQueue<FileResult> results;
    constexpr int PerProducer = 5000;
    std::vector<NameRecord> first(PerProducer);
    std::vector<NameRecord> second(PerProducer);
    auto produce = [&](std::vector<NameRecord>& records) {
        for (NameRecord& record : records) {
            results.push(FileResult::cannotOpen(&record, std::errc::no_such_file_or_directory));
        }
    };
    std::thread one(produce, std::ref(first));
    std::thread two(produce, std::ref(second));
    std::size_t nextOfFirst = 0;
    std::size_t nextOfSecond = 0;
    for (int taken = 0; taken < 2 * PerProducer; ++taken) {
        FileResult result = results.pop();
        if (result.file == &first[nextOfFirst]) {
            ++nextOfFirst;
        } else {
            ASSERT_EQ(result.file, &second[nextOfSecond]);
            ++nextOfSecond;
        }
    }
    one.join();
    two.join();
    EXPECT_EQ(nextOfFirst, first.size());
    EXPECT_EQ(nextOfSecond, second.size());
}

TEST(WorkQueues, JobsFromOneProducerComeOutInOrder)
{
    WorkQueues queues;
    for (std::uint64_t count = 0; count < 100; ++count) {
        queues.pushJob({.byteCount = count});
    }
    for (std::uint64_t count = 0; count < 100; ++count) {
        EXPECT_EQ(queues.popJob().byteCount, count);
    }
}

// Each round trip finds the job queue empty, so the digest side sleeps and must be woken by the next job. A
// lost wake-up costs a whole safety-net interval, so lost wake-ups would take the round trips at least four times
// longer than allowed, while those of queues that wake their consumer take a small part of it.
TEST(WorkQueues, WaitingPopsWakeOnPushNotAtTheSafetyNet)
{
    constexpr int RoundTrips = 200;
    WorkQueues queues;
    for (int round = 0; round < RoundTrips; ++round) {
        queues.pushName("f" + std::to_string(round));
    }
    std::thread echo([&] {
        for (ChunkJob job = queues.popJob(); !job.endOfInput; job = queues.popJob()) {
            queues.pushResult(FileResult::cannotOpen(job.file, std::errc::no_such_file_or_directory));
        }
    });
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < RoundTrips; ++round) {
        queues.pushJob(ChunkJob::cannotOpen(queues.popName(), std::errc::no_such_file_or_directory));
        queues.popResult();
    }
    const Clock::duration took = Clock::now() - start;
    queues.pushJob(ChunkJob::endMarker());
    echo.join();
    EXPECT_LT(took, RoundTrips * WakeUpSafetyNet / 4);
}

// Every round trip finds both queues empty, so each pop sleeps and must be woken by the other side: by its push,
// or, for records given leaving the consumer asleep, by the producer's wakeIfOwed before it waits. The safety net
// is made so long that a single lost wake-up would take longer than the whole run is allowed, while the thousand
// round trips of a correct queue take well under a second.
TEST(WaitingQueue, EveryPushOrOwedWakeUpWakesASleepingConsumerWithoutTheSafetyNet)
{
    constexpr auto SafetyNet = std::chrono::seconds(10);
    constexpr int RoundTrips = 1000;
    for (bool leavingAsleep : {false, true}) {
        SCOPED_TRACE(leavingAsleep ? "pushed leaving the consumer asleep" : "pushed");
        WaitingQueue<int> there(SafetyNet);
        WaitingQueue<int> back(SafetyNet);
        std::thread echo([&] {
            for (int value = there.pop(); value >= 0; value = there.pop()) {
                back.push(value);
            }
        });
        Clock::time_point start = Clock::now();
        int round = 0;
        for (; round < RoundTrips && Clock::now() - start < SafetyNet; ++round) {
            if (leavingAsleep) {
                there.pushLeavingAsleep(round);
                there.wakeIfOwed();
            } else {
                there.push(round);
            }
            if (back.pop() != round) {
                break;
            }
        }
        there.push(-1);
        echo.join();
        EXPECT_EQ(round, RoundTrips);
        EXPECT_LT(Clock::now() - start, SafetyNet);
    }
}

// A producer that gives record after record and never waits, so never pays the wake-up it owes: a consumer left
// asleep is still woken once what it was left has waited OwedWakeUpLimit, long before the safety net.
TEST(WaitingQueue, AConsumerLeftAsleepIsWokenOnceItsRecordsHaveWaitedTheirLimit)
{
    constexpr auto SafetyNet = std::chrono::seconds(10);
    WaitingQueue<int> queue(SafetyNet);
    std::atomic<bool> taken = false;
    std::thread producer([&] {
        for (int value = 0; !taken; ++value) {
            queue.pushLeavingAsleep(value);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Sleeping before the first record comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(queue.pop(), 0);
    taken = true;
    producer.join();
    EXPECT_LT(Clock::now() - start, SafetyNet / 4);
}

TEST(WaitingQueue, OneVisitTakesEverythingWaitingAndHandsItOutInOrder)
{
    WaitingQueue<int> queue;
    for (int value = 0; value < 10; ++value) {
        queue.push(value);
    }
    EXPECT_EQ(queue.pop(), 0);
    // Pushed behind a batch the consumer already holds: it must come out after the whole batch.
    queue.push(10);
    for (int value = 1; value <= 10; ++value) {
        EXPECT_EQ(queue.pop(), value);
    }
}

// The printer's clock: a pop with a deadline gives up at the deadline, not at the far longer safety net, and
// still hands out what arrives before it, in order. A watchdog push bounds the case should the deadline be
// ignored, so that it fails instead of hanging.
TEST(WaitingQueue, PopBeforeGivesUpAtItsDeadlineAndTakesWhatCameBefore)
{
    constexpr auto SafetyNet = std::chrono::seconds(10);
    constexpr int Watchdog = -1;
    WaitingQueue<int> queue(SafetyNet);
    std::atomic<bool> finished = false;
    std::thread watchdog([&] {
        for (const Clock::time_point end = Clock::now() + std::chrono::seconds(5); !finished && Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!finished) {
            queue.push(Watchdog);
        }
    });
    int value = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(50);
    EXPECT_FALSE(queue.popBefore(deadline, value)) << value;
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.push(1);
        queue.push(2);
    });
    EXPECT_TRUE(queue.popBefore(Clock::now() + std::chrono::seconds(4), value));
    EXPECT_EQ(value, 1);
    producer.join();
    EXPECT_TRUE(queue.popBefore(Clock::now(), value));
    EXPECT_EQ(value, 2);
    finished = true;
    watchdog.join();
}

}  // namespace

TEST(SpreadSum, AdditionsFromManyThreadsAllCountAndAReaderNeverSeesTheSumFall)
{
    SpreadSum sum;
    constexpr int Threads = 20;
    constexpr std::uint64_t PerThread = 50000;
    std::atomic<bool> adding{true};
    std::atomic<bool> fell{false};
    std::thread reader([&] {
        for (std::uint64_t last = 0; adding.load();) {
            const std::uint64_t now = sum.sum();
            fell.store(fell.load() || now < last);
            last = now;
        }
    });
    std::vector<std::thread> adders;
    for (int index = 0; index < Threads; ++index) {
        adders.emplace_back([&, index] {
            for (std::uint64_t count = 0; count < PerThread; ++count) {
                sum.add(index % 2 == 0 ? 1 : 3, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread& adder : adders) {
        adder.join();
    }
    adding.store(false);
    reader.join();
    EXPECT_EQ(sum.sum(), Threads / 2 * PerThread * (1 + 3));
    EXPECT_FALSE(fell.load());
}

// An open refused a descriptor waits for a claim taken on another thread to end there: retried after a close,
// given up after a claim that came to no file.
TEST(WorkQueues, AnOpenRefusedADescriptorWaitsForAClaimEndedOnAnotherThread)
{
    struct Case {
        const char* claimEnds;
        bool holdsAFile;
        int attemptsExpected;
        std::errc outcomeExpected;
    };
    const Case cases[] = {
        {"closed", true, 2, std::errc::no_such_file_or_directory},
        {"dropped", false, 1, std::errc::too_many_files_open},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.claimEnds);
        WorkQueues queues;
        DescriptorClaim claim(queues);
        if (test.holdsAFile) {
            claim.holdsAFile();
        }
        std::atomic<bool> claimEnded{false};
        std::thread holder([&, moved = std::move(claim)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            claimEnded.store(true);
            DescriptorClaim ending(std::move(moved));
        });
        int attempts = 0;
        bool endedBeforeLastAttempt = false;
        const platform::OpenOutcome outcome = queues.openGivingBackDescriptors(
            [&] {
                ++attempts;
                endedBeforeLastAttempt = claimEnded.load();
                return platform::OpenOutcome{.failure = attempts == 1 ? std::errc::too_many_files_open
                                                                      : std::errc::no_such_file_or_directory};
            },
            [] { return false; });
        const bool endedBeforeReturn = claimEnded.load();
        holder.join();
        EXPECT_EQ(attempts, test.attemptsExpected);
        EXPECT_EQ(outcome.failure, test.outcomeExpected);
        EXPECT_TRUE(endedBeforeReturn) << "the open did not wait for the claim";
        EXPECT_EQ(endedBeforeLastAttempt, test.holdsAFile);
    }
}
