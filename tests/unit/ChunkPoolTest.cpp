// The pool's lending order, reuse, halving fallback, the waiting reader's wake-up and fatal bookkeeping errors.
#include "pipeline/ChunkPool.h"

#include "pipeline/WorkQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Grants a region only up to `largestGranted` bytes, recording every size asked for.
class LimitedRegionSource final : public RegionSource {
public:
    explicit LimitedRegionSource(std::size_t largestGranted) : largestGranted_(largestGranted) {}

    platform::MemoryRegion commit(std::size_t bytes) override
    {
        asked.push_back(bytes);
        return bytes <= largestGranted_ ? platform::commitRegion(bytes) : platform::MemoryRegion{};
    }

    std::vector<std::size_t> asked;

private:
    std::size_t largestGranted_;
};

constexpr std::size_t MiB = 1 << 20;

TEST(ChunkPool, SettlesOnTheLargestGrantedHalf)
{
    struct Case {
        std::size_t largestGranted;
        std::size_t chunkCount;
        std::vector<std::size_t> asked;
    };
    const Case cases[] = {
        {32 * MiB, 16, {32 * MiB, RunHeadroom}},
        {16 * MiB, 8, {32 * MiB, 16 * MiB, RunHeadroom}},
        {8 * MiB, 4, {32 * MiB, 16 * MiB, 8 * MiB, RunHeadroom}},
        {4 * MiB, 2, {32 * MiB, 16 * MiB, 8 * MiB, 4 * MiB, RunHeadroom}},
    };
    for (const Case& c : cases) {
        LimitedRegionSource source(c.largestGranted);
        ChunkPool pool(Sha1Profile, source);
        EXPECT_EQ(pool.chunkCount(), c.chunkCount) << c.largestGranted;
        EXPECT_EQ(pool.freeCount(), c.chunkCount);
        EXPECT_EQ(source.asked, c.asked);
    }
}

TEST(ChunkPoolDeathTest, NoRegionAtAllEndsTheRunWithoutToolPrefix)
{
    for (const DigestProfile* profile : {&Sha1Profile, &Md5Profile}) {
        EXPECT_EXIT(
            {
                // 2 MiB would be one chunk, fewer than the pipeline needs: it must never be asked for.
                LimitedRegionSource source(2 * MiB);
                ChunkPool pool(*profile, source);
            },
            testing::ExitedWithCode(255), "^Not enough memory\\.\n$")
            << profile->toolName;
    }
}

TEST(ChunkPool, LendsTheLowestFreeIndexAtAlignedAddresses)
{
    ChunkPool pool(Sha1Profile, systemRegionSource());
    Chunk* first = pool.acquireChunk();
    Chunk* second = pool.acquireChunk();
    EXPECT_EQ(first->index, 0u);
    EXPECT_EQ(second->index, 1u);
    EXPECT_EQ(second->address - first->address, static_cast<std::ptrdiff_t>(ChunkSize));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->address) % 4096, 0u);
    EXPECT_EQ(first->size, ChunkSize);

    pool.releaseChunk(first);
    EXPECT_EQ(pool.acquireChunk()->index, 0u);
    EXPECT_EQ(pool.freeCount(), pool.chunkCount() - 2);
}

TEST(ChunkPool, AcquireWaitsUntilAnotherThreadReturnsAChunk)
{
    LimitedRegionSource source(4 * MiB);
    ChunkPool pool(Sha1Profile, source);
    Chunk* first = pool.acquireChunk();
    pool.acquireChunk();
    std::thread returner([&] { pool.releaseChunk(first); });
    EXPECT_EQ(pool.acquireChunk()->index, 0u);
    returner.join();
    EXPECT_EQ(pool.freeCount(), 0u);
}

// The reader finds every chunk lent in each round and must be woken by the release, not by the 20 ms safety net:
// were releases not to wake it, the typical round would take the whole poll interval.
TEST(ChunkPool, EveryReleaseWakesAWaitingReaderWithoutTheSafetyNet)
{
    using Clock = std::chrono::steady_clock;
    LimitedRegionSource source(4 * MiB);
    ChunkPool pool(Sha1Profile, source);
    WaitingQueue<Chunk*> toReturn(JobNapLength);
    std::thread returner([&] {
        for (Chunk* chunk = toReturn.pop(); chunk != nullptr; chunk = toReturn.pop()) {
            pool.releaseChunk(chunk);
        }
    });
    pool.acquireChunk();
    toReturn.push(pool.acquireChunk());
    std::vector<Clock::duration> rounds;
    for (int round = 0; round < 200; ++round) {
        Clock::time_point start = Clock::now();
        Chunk* chunk = pool.acquireChunk();
        rounds.push_back(Clock::now() - start);
        toReturn.push(chunk);
    }
    toReturn.push(nullptr);
    returner.join();
    // The median, so that a loaded machine's occasional slow round cannot decide the verdict.
    std::nth_element(rounds.begin(), rounds.begin() + rounds.size() / 2, rounds.end());
    EXPECT_LT(rounds[rounds.size() / 2], PollIntervalMs / 2);
}

TEST(ChunkPoolDeathTest, ReturningAChunkTwiceIsFatal)
{
    ChunkPool pool(Md5Profile, systemRegionSource());
    Chunk* chunk = pool.acquireChunk();
    pool.releaseChunk(chunk);
    EXPECT_EXIT(pool.releaseChunk(chunk), testing::ExitedWithCode(255), "^tildry: internal buffer free error.\n$");
}

}  // namespace
