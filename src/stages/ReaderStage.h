// The reader thread: opens each queued file and hands its content to the digest stage chunk by chunk.
#pragma once

#include "pipeline/ChunkPool.h"
#include "pipeline/WorkQueues.h"
#include "platform/Platform.h"

// How far the reader looks ahead of the file it reads: files prepared ahead at most (each holds a descriptor
// until its turn), and bytes asked for ahead at most over all of them (what may wait in memory for its turn).
// The measurements that chose them are in docs/performance.md.
inline constexpr std::size_t FilesPreparedAhead = 64;
inline constexpr std::uint64_t BytesRequestedAhead = 16 * 1024 * 1024;

// Where the file source has a ring, the files it keeps in flight at most: looked at, opened or read ahead.
// Chosen by the measurements in docs/performance.md.
inline constexpr std::size_t FilesInFlight = 128;

// Runs until the name queue is empty, then pushes the end-marker job. Every file that opens ends with
// exactly one job that is either its last chunk or its failed read; a file that does not open gets one
// open-failure job, with the reason, and nothing else. Jobs go out in work-list order. Files are read one after
// the other in work-list order; once a file is read and handed on, the next ones are prepared ahead through
// `files`, and whatever could not be prepared is opened at its turn.
void readerMain(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files);
