// The fixed region of 2 MiB chunks that all file data passes through, lent to the reader and returned by the digest stage.
#pragma once

#include "pipeline/DigestProfile.h"
#include "platform/Platform.h"
#include "pipeline/AutoResetEvent.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

inline constexpr std::size_t ChunkSize = 0x200000;
inline constexpr std::size_t PoolInitialSize = 0x2000000;
inline constexpr std::size_t PoolMinimumChunks = 2;
// What the run still needs once the pool is committed: the stacks of the two worker threads, 1 MiB each, and
// half a MiB for their guards and the allocations the run makes afterwards (measured: the stacks and their
// guards need a little over 2 MiB on glibc). More would leave runs that hash today at 17 MiB without a pool.
inline constexpr std::size_t RunHeadroom = 0x280000;

// One loan: the chunk at `index`, `size` bytes at `address`.
struct Chunk {
    std::uint64_t index = 0;
    std::byte* address = nullptr;
    std::uint64_t size = ChunkSize;
};

// Where the pool gets its region; tests stand in a source that refuses some sizes.
class RegionSource {
public:
    virtual ~RegionSource() = default;
    virtual platform::MemoryRegion commit(std::size_t bytes) = 0;
};

RegionSource& systemRegionSource();

class ChunkPool {
public:
    // Commits the largest region of 32, 16, 8 or 4 MiB that the source grants with RunHeadroom to spare
    // beside it; ends the process with "Not enough memory." when it grants none.
    ChunkPool(const DigestProfile& profile, RegionSource& source);
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // Lends the free chunk with the lowest index, waiting while every chunk is lent. Reader stage only.
    Chunk* acquireChunk();

    // Takes a lent chunk back; ends the process if it is not lent. Digest stage only.
    void releaseChunk(Chunk* chunk);

    std::size_t chunkCount() const { return descriptors_.size(); }
    std::size_t freeCount();

private:
    const DigestProfile& profile_;
    platform::MemoryRegion region_;
    std::mutex mutex_;
    AutoResetEvent freedEvent_;
    // Set by the reader, under the lock, when it finds every chunk lent; cleared by the release that wakes it.
    bool readerAsleep_ = false;
    std::size_t freeCount_ = 0;
    std::vector<std::uint8_t> inUse_;
    // One descriptor per index, made once, so that lending allocates nothing.
    std::vector<Chunk> descriptors_;
};
