// Sequential chunked reading of every queued file.
#include "stages/ReaderStage.h"

#include <string>

void readerMain(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files)
{
    // Reused for every file, so that opening one allocates nothing for its name.
    std::string name;
    while (NameRecord* file = queues.popName()) {
        name.assign(file->name);
        std::unique_ptr<platform::SequentialFile> opened = files.openSequential(name);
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
