// Region commitment with halving fallback, and lowest-index lending.
#include "pipeline/ChunkPool.h"

#include "pipeline/Diagnostics.h"
#include "pipeline/WorkQueues.h"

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

ChunkPool::ChunkPool(const DigestProfile& profile, RegionSource& source) : profile_(profile)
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
    std::size_t count = region_.size() / ChunkSize;
    freeCount_ = count;
    inUse_.assign(count, 0);
    descriptors_.resize(count);
    for (std::size_t index = 0; index < count; ++index) {
        descriptors_[index] = Chunk{index, region_.base() + index * ChunkSize, ChunkSize};
    }
}

Chunk* ChunkPool::acquireChunk()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (freeCount_ != 0) {
                for (std::size_t index = 0; index < inUse_.size(); ++index) {
                    if (inUse_[index] == 0) {
                        inUse_[index] = 1;
                        --freeCount_;
                        return &descriptors_[index];
                    }
                }
                endWithFatalError(profile_, FatalError::BufferAllocation);
            }
            readerAsleep_ = true;
        }
        // A release after the flag was set signals, and a signal given before this wait begins stays pending.
        freedEvent_.waitFor(PollIntervalMs);
    }
}

void ChunkPool::releaseChunk(Chunk* chunk)
{
    bool wakeReader = false;
    {
        std::lock_guard lock(mutex_);
        if (chunk == nullptr || chunk->index >= inUse_.size() || inUse_[chunk->index] == 0) {
            endWithFatalError(profile_, FatalError::BufferFree);
        }
        inUse_[chunk->index] = 0;
        ++freeCount_;
        wakeReader = std::exchange(readerAsleep_, false);
    }
    if (wakeReader) {
        freedEvent_.signal();
    }
}

std::size_t ChunkPool::freeCount()
{
    std::lock_guard lock(mutex_);
    return freeCount_;
}
