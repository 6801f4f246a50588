// The pool's pieces and their order around the region, halving fallback, the waiting reader's wake-up and fatal bookkeeping errors.
#include "pipeline/ChunkPool.h"

#include "pipeline/WorkQueues.h"

#include "ChunkPoolProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
        EXPECT_EQ(chunksInRegion(pool), c.chunkCount) << c.largestGranted;
        EXPECT_EQ(chunksLendableNow(pool), c.chunkCount) << c.largestGranted;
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

constexpr std::size_t Page = 4096;

// Lends without waiting, so that a pool that finds no room where it should fails the case instead of hanging it.
Chunk* lend(ChunkPool& pool, std::size_t bytes)
{
    Chunk* chunk = pool.tryAcquireChunk(bytes);
    EXPECT_NE(chunk, nullptr) << "no room for " << bytes << " bytes";
    return chunk;
}

std::ptrdiff_t offsetOf(const Chunk* chunk, const Chunk* first) { return chunk->address - first->address; }

TEST(ChunkPool, FirstPiecesAreSizedToTheFile)
{
    struct Case {
        std::optional<std::uint64_t> size;
        std::size_t piece;
    };
    const Case cases[] = {
        {0, Page},
        {1, 2 * Page},
        {Page, 2 * Page},
        {Page + 1, 3 * Page},
        {ChunkSize - Page, ChunkSize},
        {ChunkSize - 1, ChunkSize},
        {ChunkSize, ChunkSize},
        {std::uint64_t{1} << 40, ChunkSize},
        {std::nullopt, ChunkSize},
    };
    ASSERT_EQ(platform::memoryPageSize(), Page);
    for (const Case& c : cases) {
        EXPECT_EQ(firstPieceSize(c.size), c.piece) << (c.size ? std::to_string(*c.size) : "unknown");
    }
}

TEST(ChunkPool, LendsPiecesOneAfterAnotherAroundTheRegion)
{
    LimitedRegionSource source(4 * MiB);
    ChunkPool pool(Sha1Profile, source);
    Chunk* first = lend(pool, ChunkSize);
    Chunk* second = lend(pool, 256 * Page);
    Chunk* third = lend(pool, 255 * Page);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->address) % Page, 0u);
    EXPECT_EQ(offsetOf(second, first), static_cast<std::ptrdiff_t>(ChunkSize));
    EXPECT_EQ(offsetOf(third, first), static_cast<std::ptrdiff_t>(ChunkSize + 256 * Page));
    EXPECT_EQ(third->size, 255 * Page);
    // One page is left at the end, and the oldest piece holds the start.
    EXPECT_EQ(pool.tryAcquireChunk(2 * Page), nullptr);

    // The room at the start opens once the oldest piece is back; a piece never straddles the end.
    pool.releaseChunk(first);
    Chunk* wrapped = lend(pool, ChunkSize);
    EXPECT_EQ(wrapped->address, first->address);
    EXPECT_EQ(pool.tryAcquireChunk(Page), nullptr) << "no room between the newest and the oldest";
    pool.releaseChunk(second);
    EXPECT_EQ(offsetOf(lend(pool, Page), first), static_cast<std::ptrdiff_t>(ChunkSize));
}

TEST(ChunkPool, AnEmptyRingStartsAgainAtTheBeginning)
{
    LimitedRegionSource source(4 * MiB);
    ChunkPool pool(Sha1Profile, source);
    Chunk* first = lend(pool, Page);
    Chunk* second = lend(pool, Page);
    pool.releaseChunk(first);
    pool.releaseChunk(second);
    EXPECT_EQ(chunksLendableNow(pool), chunksInRegion(pool));
    EXPECT_EQ(lend(pool, ChunkSize)->address, first->address);
    EXPECT_NE(pool.tryAcquireChunk(ChunkSize), nullptr);
}

// A file that grew gets its next pieces after those lent to later files already; they come back first.
TEST(ChunkPool, APieceReturnedOutOfOrderGivesItsRoomBackWhenTheNewestOrTheOldest)
{
    LimitedRegionSource source(4 * MiB);
    ChunkPool pool(Sha1Profile, source);
    Chunk* grown = lend(pool, Page);
    Chunk* later = lend(pool, Page);
    Chunk* next = lend(pool, ChunkSize);
    pool.releaseChunk(grown);
    pool.releaseChunk(next);
    // The newest came back: its room is there again, right after the piece still lent.
    Chunk* again = lend(pool, ChunkSize);
    EXPECT_EQ(offsetOf(again, later), static_cast<std::ptrdiff_t>(Page));
    Chunk* behind = lend(pool, ChunkSize - 2 * Page);
    pool.releaseChunk(again);
    EXPECT_EQ(pool.tryAcquireChunk(ChunkSize), nullptr) << "held behind the newest piece";
    pool.releaseChunk(later);
    pool.releaseChunk(behind);
    EXPECT_EQ(chunksLendableNow(pool), chunksInRegion(pool));
}

TEST(ChunkPoolDeathTest, APieceThatCannotBeCutIsFatal)
{
    for (std::size_t bytes : {std::size_t{0}, Page + 1, ChunkSize + Page}) {
        EXPECT_EXIT(
            {
                ChunkPool pool(Md5Profile, systemRegionSource());
                pool.acquireChunk(bytes);
            },
            testing::ExitedWithCode(255), "^tildry: internal buffer allocation error.\n$")
            << bytes;
    }
}

TEST(ChunkPool, AcquireWaitsUntilAnotherThreadReturnsAChunk)
{
    LimitedRegionSource source(4 * MiB);
    ChunkPool pool(Sha1Profile, source);
    Chunk* first = pool.acquireChunk();
    pool.acquireChunk();
    std::thread returner([&] { pool.releaseChunk(first); });
    EXPECT_EQ(pool.acquireChunk()->address, first->address);
    returner.join();
    EXPECT_EQ(pool.tryAcquireChunk(Page), nullptr);
}

// The reader finds every chunk lent in each round and must be woken by the release, not by the 20 ms safety net:
// were releases not to wake it, the typical round would take the whole poll interval.
TEST(ChunkPool, EveryReleaseWakesAWaitingReaderWithoutTheSafetyNet)
{
    using Clock = std::chrono::steady_clock;
    LimitedRegionSource source(4 * MiB);
    ChunkPool pool(Sha1Profile, source);
    WaitingQueue<Chunk*> toReturn;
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
    EXPECT_LT(rounds[rounds.size() / 2], WakeUpSafetyNet / 2);
}

TEST(ChunkPoolDeathTest, ReturningAChunkTwiceIsFatal)
{
    ChunkPool pool(Md5Profile, systemRegionSource());
    Chunk* chunk = pool.acquireChunk();
    pool.releaseChunk(chunk);
    EXPECT_EXIT(pool.releaseChunk(chunk), testing::ExitedWithCode(255), "^tildry: internal buffer free error.\n$");
}

}  // namespace
