// Sequential chunked reading of every queued file.
#include "stages/ReaderStage.h"

void readerMain(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files)
{
    while (std::unique_ptr<NameRecord> owned = queues.popName()) {
        // From here the record travels by pointer; the printer takes ownership with the result.
        NameRecord* file = owned.release();
        std::unique_ptr<platform::SequentialFile> opened = files.openSequential(file->name);
        if (!opened) {
            queues.pushResult(FileResult::openFailure(file));
            continue;
        }
        for (;;) {
            Chunk* chunk = pool.acquireChunk();
            platform::ReadOutcome outcome = opened->readChunk(chunk->address, chunk->size);
            if (outcome.failed) {
                // Behind the file's earlier chunks, so the digest stage is done with the record before the
                // failure reaches the printer.
                queues.pushJob({.readFailed = true, .chunk = chunk, .file = file});
                break;
            }
            bool lastChunk = outcome.byteCount < chunk->size;
            queues.pushJob({.lastChunk = lastChunk, .chunk = chunk, .byteCount = outcome.byteCount, .file = file});
            if (lastChunk) {
                break;
            }
        }
    }
    queues.pushJob(ChunkJob::endMarker());
}
