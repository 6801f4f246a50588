// The records that travel between the threads: one file to process, one filled chunk, one finished file.
#pragma once

#include "pipeline/DigestProfile.h"
#include "platform/Platform.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

struct Chunk;

using DigestBytes = std::array<std::uint8_t, MaxDigestLength>;

// One file to process. Made and owned by the WorkQueues (pushName), read by both workers and the printer.
struct NameRecord {
    // The name exactly as given; its bytes belong to the WorkQueues.
    std::string_view name{};
    // The digest the file must have when verifying; null when printing digests.
    const DigestBytes* expected = nullptr;
    // The hash object being fed this file's content; only the digest stage touches it.
    std::unique_ptr<platform::HashObject> hashObject{};

    bool hasExpected() const { return expected != nullptr; }
};

class FileToReadOn;
class NameBatch;

// One filled chunk, a failed read, a file that could not be opened, or the end marker. Failures travel here,
// behind the jobs of the files before them, so that every result reaches the printer in work-list order.
struct ChunkJob {
    bool endOfInput = false;
    bool lastChunk = false;
    // Not a file's: a worker has finished a file it was handed, and its result may be next in order.
    bool readOnFinished = false;
    // The chunk is the file's first and the file reads on past it; the job owns it. No chunk: the worker reads
    // all of the file.
    FileToReadOn* readOn = nullptr;
    // Files of the work list, one after the other, for a worker to open, read and hash itself; the job owns
    // them and holds no chunk.
    NameBatch* batch = nullptr;
    // The read into `chunk` failed; the file's earlier jobs are ahead of this one and no more follow.
    bool readFailed = false;
    // The file could not be opened, for `openFailure`; the job holds no chunk and is the file's only one.
    bool openFailed = false;
    std::errc openFailure{};
    Chunk* chunk = nullptr;
    std::uint64_t byteCount = 0;
    NameRecord* file = nullptr;

    static ChunkJob endMarker() { return {.endOfInput = true}; }
    static ChunkJob readOnFinishedMarker() { return {.readOnFinished = true}; }
    static ChunkJob cannotOpen(NameRecord* file, std::errc failure)
    {
        return {.openFailed = true, .openFailure = failure, .file = file};
    }
};

// One finished file, or the end marker.
struct FileResult {
    bool endOfResults = false;
    bool openFailed = false;
    bool readFailed = false;
    bool mismatch = false;
    // Why the file could not be opened, when `openFailed`.
    std::errc openFailure{};
    DigestBytes digest{};
    NameRecord* file = nullptr;

    static FileResult endMarker() { return {.endOfResults = true}; }
    static FileResult cannotOpen(NameRecord* file, std::errc failure)
    {
        return {.openFailed = true, .openFailure = failure, .file = file};
    }
    static FileResult readFailure(NameRecord* file) { return {.readFailed = true, .file = file}; }
};
