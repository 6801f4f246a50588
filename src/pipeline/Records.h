// The records that travel between the threads: one file to process, one filled chunk, one finished file.
#pragma once

#include "pipeline/DigestProfile.h"
#include "platform/Platform.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

struct Chunk;

using DigestBytes = std::array<std::uint8_t, MaxDigestLength>;

// One file to process. Made by the input side, read by both workers, released by the printer.
struct NameRecord {
    std::string name{};
    bool hasExpected = false;
    DigestBytes expected{};
    // The hash object being fed this file's content; only the digest stage touches it.
    std::unique_ptr<platform::HashObject> hashHandle{};
};

// One filled chunk, a failed read, or the end marker.
struct ChunkJob {
    bool endOfInput = false;
    bool lastChunk = false;
    // The read into `chunk` failed; the file's earlier jobs are ahead of this one and no more follow.
    bool readFailed = false;
    Chunk* chunk = nullptr;
    std::uint64_t byteCount = 0;
    NameRecord* file = nullptr;

    static ChunkJob endMarker() { return {.endOfInput = true}; }
};

// One finished file, or the end marker. With the result, ownership of `file` passes to the printer.
struct FileResult {
    bool endOfResults = false;
    bool openFailed = false;
    bool readFailed = false;
    bool mismatch = false;
    DigestBytes digest{};
    NameRecord* file = nullptr;

    static FileResult endMarker() { return {.endOfResults = true}; }
    static FileResult openFailure(NameRecord* file) { return {.openFailed = true, .file = file}; }
    static FileResult readFailure(NameRecord* file) { return {.readFailed = true, .file = file}; }
};
