// The pool's fallback when the system refuses memory: halving from 32 MiB down to 4 MiB, then the fatal end.
#include "pipeline/ChunkPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::size_t MiB = 1 << 20;

// Refuses every region larger than `largestGranted`, and remembers what it was asked for.
class RefusingRegionSource final : public RegionSource {
public:
    explicit RefusingRegionSource(std::size_t largestGranted) : largestGranted_(largestGranted) {}

    platform::MemoryRegion commit(std::size_t bytes) override
    {
        requested.push_back(bytes);
        return bytes <= largestGranted_ ? platform::commitRegion(bytes) : platform::MemoryRegion();
    }

    std::vector<std::size_t> requested;

private:
    std::size_t largestGranted_;
};

TEST(RegionRefusal, PoolSettlesOnTheLargestGrantedHalf)
{
    struct Case {
        std::size_t largestGranted;
        std::size_t chunks;
        std::vector<std::size_t> requested;
    };
    const Case cases[] = {
        {32 * MiB, 16, {32 * MiB}},
        {16 * MiB, 8, {32 * MiB, 16 * MiB}},
        {8 * MiB, 4, {32 * MiB, 16 * MiB, 8 * MiB}},
        {4 * MiB, 2, {32 * MiB, 16 * MiB, 8 * MiB, 4 * MiB}},
    };
    for (const Case& c : cases) {
        RefusingRegionSource source(c.largestGranted);
        ChunkPool pool(Sha1Profile, source);
        EXPECT_EQ(pool.chunkCount(), c.chunks) << "largest granted " << c.largestGranted;
        EXPECT_EQ(pool.freeCount(), c.chunks);
        EXPECT_EQ(source.requested, c.requested);
    }
}

TEST(RegionRefusalDeathTest, NoRegionAtAllEndsTheRunWithoutToolPrefix)
{
    for (const DigestProfile* profile : {&Sha1Profile, &Md5Profile}) {
        EXPECT_EXIT(
            {
                // 2 MiB would be one chunk, fewer than the pipeline needs: it must never be asked for.
                RefusingRegionSource source(2 * MiB);
                ChunkPool pool(*profile, source);
            },
            testing::ExitedWithCode(255), "^Not enough memory\\.\n$")
            << profile->toolName;
    }
}

}  // namespace
