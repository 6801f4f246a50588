// Region commitment with halving fallback, and pieces lent around the region as a ring.
#include "pipeline/ChunkPool.h"

#include "pipeline/Diagnostics.h"

#include <algorithm>
#include <utility>

namespace {

class SystemRegionSource final : public RegionSource {
public:
    platform::MemoryRegion commit(std::size_t bytes) override { return platform::commitRegion(bytes); }
};

}  // namespace

RegionSource& systemRegionSource()
{
    static SystemRegionSource source;
    return source;
}

std::size_t firstPieceSize(std::optional<std::uint64_t> sizeAtOpen)
{
    const std::size_t page = platform::memoryPageSize();
    if (!sizeAtOpen || *sizeAtOpen >= ChunkSize) {
        return ChunkSize;
    }
    const std::size_t rounded = (static_cast<std::size_t>(*sizeAtOpen) + page - 1) / page * page;
    return rounded + page <= ChunkSize ? rounded + page : ChunkSize;
}

ChunkPool::ChunkPool(const DigestProfile& profile, RegionSource& source, std::size_t readOnBuffersWanted)
    : profile_(profile), source_(source)
{
    for (std::size_t size = PoolInitialSize; size / ChunkSize >= PoolMinimumChunks; size /= 2) {
        region_ = source.commit(size);
        // The region is committed before the worker threads start: a size that leaves them no room would end
        // the run when a thread cannot start, where a smaller region lets it go on.
        if (region_ && source.commit(RunHeadroom)) {
            break;
        }
        region_ = {};
    }
    if (!region_) {
        endWithFatalError(profile_, FatalError::NotEnoughMemory);
    }
    const std::size_t readOnCount = std::min({readOnBuffersWanted, MostReadOnBuffers, region_.size() / ChunkSize / 2});
    ringSize_ = region_.size() - readOnCount * ChunkSize;
    for (std::size_t index = 0; index < readOnCount; ++index) {
        readOnBuffers_.push_back(region_.base() + ringSize_ + index * ChunkSize);
    }
    // No piece is smaller than a page, so this many loans fill the ring.
    loans_.resize(ringSize_ / platform::memoryPageSize());
    for (std::size_t index = 0; index < loans_.size(); ++index) {
        loans_[index].chunk.index = index;
    }
}

Chunk* ChunkPool::lendLocked(std::size_t bytes)
{
    const std::size_t page = platform::memoryPageSize();
    if (bytes == 0 || bytes % page != 0 || bytes > ChunkSize || bytes > ringSize_) {
        endWithFatalError(profile_, FatalError::BufferAllocation);
    }
    // An empty ring starts again at the region's start, so that while hashing keeps up the same few pages are
    // used over and over.
    std::size_t offset = 0;
    if (lentCount_ != 0) {
        if (lentCount_ == loans_.size()) {
            return nullptr;
        }
        const Chunk& oldest = loanAt(0).chunk;
        const Chunk& newest = loanAt(lentCount_ - 1).chunk;
        const std::size_t oldestStart = static_cast<std::size_t>(oldest.address - region_.base());
        const std::size_t newestEnd = static_cast<std::size_t>(newest.address - region_.base() + newest.size);
        if (newest.address >= oldest.address) {
            // Not wrapped: room after the newest piece, else from the start of the region; a piece never
            // straddles the end, so what is left there stays unused until the ring comes round.
            if (ringSize_ - newestEnd >= bytes) {
                offset = newestEnd;
            } else if (oldestStart >= bytes) {
                offset = 0;
            } else {
                return nullptr;
            }
        } else if (oldestStart - newestEnd >= bytes) {
            offset = newestEnd;
        } else {
            return nullptr;
        }
    }
    Loan& loan = loanAt(lentCount_++);
    loan.chunk.address = region_.base() + offset;
    loan.chunk.size = bytes;
    loan.returned = false;
    return &loan.chunk;
}

Chunk* ChunkPool::acquireChunk(std::size_t bytes)
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (Chunk* chunk = lendLocked(bytes)) {
                return chunk;
            }
            freedWakeUp_.goingToSleep();
        }
        freedWakeUp_.sleep();
    }
}

Chunk* ChunkPool::tryAcquireChunk(std::size_t bytes)
{
    std::lock_guard lock(mutex_);
    return lendLocked(bytes);
}

void ChunkPool::releaseChunk(Chunk* chunk)
{
    bool wakeReader = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t position = chunk == nullptr || chunk->index >= loans_.size()
                                         ? loans_.size()
                                         : (chunk->index + loans_.size() - oldest_) % loans_.size();
        if (position >= lentCount_ || &loans_[chunk->index].chunk != chunk || loans_[chunk->index].returned) {
            endWithFatalError(profile_, FatalError::BufferFree);
        }
        loans_[chunk->index].returned = true;
        while (lentCount_ != 0 && loanAt(0).returned) {
            oldest_ = (oldest_ + 1) % loans_.size();
            --lentCount_;
        }
        while (lentCount_ != 0 && loanAt(lentCount_ - 1).returned) {
            --lentCount_;
        }
        wakeReader = freedWakeUp_.claimWakeUp();
    }
    if (wakeReader) {
        freedWakeUp_.wake();
    }
}

bool ChunkPool::roomForAnotherWorker()
{
    return static_cast<bool>(source_.commit(WorkerStartRoom));
}
