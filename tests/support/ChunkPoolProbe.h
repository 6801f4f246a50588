// What a test learns of a chunk pool by lending from it as the reader does, with nothing else using it meanwhile.
#pragma once

#include "pipeline/ChunkPool.h"

#include <cstddef>
#include <vector>

// Whole chunks the region holds.
inline std::size_t chunksInRegion(const ChunkPool& pool)
{
    return pool.regionSize() / ChunkSize;
}

// How many whole chunks the pool lends now, without waiting, before it has no room; they are given back before
// it returns. Every chunk of the region exactly when nothing is lent: any piece still out, however small, takes
// the room of a whole chunk from the ring.
inline std::size_t chunksLendableNow(ChunkPool& pool)
{
    std::vector<Chunk*> lent;
    while (lent.size() < chunksInRegion(pool)) {
        Chunk* chunk = pool.tryAcquireChunk(ChunkSize);
        if (chunk == nullptr) {
            break;
        }
        lent.push_back(chunk);
    }
    for (Chunk* chunk : lent) {
        pool.releaseChunk(chunk);
    }
    return lent.size();
}
