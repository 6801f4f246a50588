// The digest thread: feeds each chunk to its file's hash object and posts one result per file, in work-list
// order; its workers hash files read on past their first chunk, and batches of files they open from `files`.
#pragma once

#include "pipeline/DigestProfile.h"
#include "pipeline/ChunkPool.h"
#include "pipeline/WorkQueues.h"
#include "platform/Platform.h"

#include <cstddef>

// The files of a batch made outside a cached stretch that a worker holds open at once: it opens them a group at
// a time and reads their first pieces together (FileSource::readFirstPiecesTogether).
constexpr std::size_t FilesReadTogether = 16;

// Runs until the end-marker job, then pushes the end-marker result. Ends the process when the hash
// service cannot be acquired, cannot make a hash object or fails to take data.
void digestMain(WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile, platform::HashService& hashes,
                platform::FileSource& files);
