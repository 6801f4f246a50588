// The reader thread: opens each queued file and hands its content to the digest stage chunk by chunk.
#pragma once

#include "pipeline/ChunkPool.h"
#include "pipeline/WorkQueues.h"
#include "platform/Platform.h"

// Runs until the name queue is empty, then pushes the end-marker job. Every file that opens ends with
// exactly one job that is either its last chunk or its failed read; a file that does not open gets an
// open-failure result and no job.
void readerMain(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files);
