// The reader thread: opens each queued file and hands its content to the digest stage chunk by chunk.
#pragma once

#include "pipeline/ChunkPool.h"
#include "pipeline/WorkQueues.h"
#include "platform/Platform.h"

// How far the reader looks ahead of the file it reads: files prepared ahead at most (each holds a descriptor
// until its turn), and bytes asked for ahead at most over all of them (what may wait in memory for its turn).
// On a cold tree of 10,000 files of 4 KiB, 8 files ahead read it in 0.59 s, 32 in 0.54 s, 64 in 0.50 s, 128 in
// 0.51 s and 256 in 0.56 s, against 2.2 s one file after the other.
inline constexpr std::size_t FilesPreparedAhead = 64;
inline constexpr std::uint64_t BytesRequestedAhead = 16 * 1024 * 1024;

// Runs until the name queue is empty, then pushes the end-marker job. Every file that opens ends with
// exactly one job that is either its last chunk or its failed read; a file that does not open gets one
// open-failure job, with the reason, and nothing else. Jobs go out in work-list order. Files are read one after
// the other in work-list order; once a file is read and handed on, the next ones are prepared ahead through
// `files`, and whatever could not be prepared is opened at its turn.
void readerMain(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files);
