// The fixed region that all file data passes through, lent in page-aligned pieces to the reader and returned by the digest stage.
#pragma once

#include "pipeline/ConsumerWakeUp.h"
#include "pipeline/DigestProfile.h"
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

inline constexpr std::size_t ChunkSize = 0x200000;
inline constexpr std::size_t PoolInitialSize = 0x2000000;
inline constexpr std::size_t PoolMinimumChunks = 2;
// What the run still needs once the pool is committed: the stacks of the reader and digest threads, 1 MiB each,
// their guards, and what the run allocates afterwards: the reader's ring (about 160 KiB), and the records of
// the queues while the printer lags behind, up to 4,096 results and their jobs, in vectors that grow by doubling
// (measured under 15 busy loops: about 0.95 MiB beside the stacks for 200,000 missing names; with half a MiB,
// such a run under 36 MiB ran out part-way, its first results printed). Each MiB more is a MiB more that the
// smallest runs need.
inline constexpr std::size_t RunHeadroom = 0x380000;
// A worker beyond those two starts only where its stack, its guard and that same room for the run's allocations
// can still be committed: a worker's stack taken from the room would leave a later allocation none, and the run
// would end part-way.
inline constexpr std::size_t WorkerStartRoom = RunHeadroom - platform::WorkerThreadStackBytes;

// One loan: `size` bytes at `address`, page-aligned, `size` a whole number of pages. `index` names the loan's
// place in the pool's books.
struct Chunk {
    std::uint64_t index = 0;
    std::byte* address = nullptr;
    std::uint64_t size = ChunkSize;
};

// The size of the piece a file's first read gets: a file known to be smaller than a chunk gets its size rounded up
// to the page, plus a page so that a read that stops short shows the end; anything else a whole chunk.
std::size_t firstPieceSize(std::optional<std::uint64_t> sizeAtOpen);

// Where the pool gets its region; tests stand in a source that refuses some sizes.
class RegionSource {
public:
    virtual ~RegionSource() = default;
    virtual platform::MemoryRegion commit(std::size_t bytes) = 0;
};

RegionSource& systemRegionSource();

// Pieces are lent one after the other around the region, and the digest stage returns them in the order they
// were lent, so the region is used as a ring: room is made at its oldest end. A piece returned out of order
// (the reader lent a later file's piece before an earlier file's next one) waits, marked, until the pieces lent
// before it are back, or gives its room back at once when it is the newest.
class ChunkPool {
public:
    // Commits the largest region of 32, 16, 8 or 4 MiB that the source grants with RunHeadroom to spare
    // beside it; ends the process with "Not enough memory." when it grants none. Up to `readOnBuffersWanted`
    // read-on buffers are set aside in it (see readOnBuffers).
    ChunkPool(const DigestProfile& profile, RegionSource& source, std::size_t readOnBuffersWanted = 0);
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // Lends a piece of `bytes` (a whole number of pages, at most ChunkSize), waiting while the ring has no room
    // for it. Reader stage only.
    Chunk* acquireChunk(std::size_t bytes = ChunkSize);

    // As acquireChunk, but returns null at once when the ring has no room now.
    Chunk* tryAcquireChunk(std::size_t bytes);

    // Takes a lent piece back; ends the process if it is not lent. The digest stage, and the reader stage for a
    // piece it lent ahead to a file that then did not open.
    void releaseChunk(Chunk* chunk);

    // The bytes pieces are lent from: the region less the read-on buffers.
    std::size_t regionSize() const { return ringSize_; }

    // Whether another worker thread may start now: WorkerStartRoom can be committed beside what is in use.
    bool roomForAnotherWorker();

    // Whole chunks of the region set aside, one for each worker that reads a large file on past its first piece
    // and hashes it on its own core: as many as wanted, at most `MostReadOnBuffers`, and never more than half
    // the region. Each is ChunkSize bytes, page-aligned, and never lent.
    const std::vector<std::byte*>& readOnBuffers() const { return readOnBuffers_; }
    static constexpr std::size_t MostReadOnBuffers = 8;

private:
    struct Loan {
        Chunk chunk;
        bool returned = false;
    };

    Chunk* lendLocked(std::size_t bytes);
    Loan& loanAt(std::size_t position) { return loans_[(oldest_ + position) % loans_.size()]; }

    const DigestProfile& profile_;
    RegionSource& source_;
    platform::MemoryRegion region_;
    std::size_t ringSize_ = 0;
    std::vector<std::byte*> readOnBuffers_;
    std::mutex mutex_;
    ConsumerWakeUp freedWakeUp_;
    // The loans in the order they were made, a ring of descriptors made once so that lending allocates nothing:
    // `lentCount_` of them from `oldest_` on.
    std::vector<Loan> loans_;
    std::size_t oldest_ = 0;
    std::size_t lentCount_ = 0;
};
