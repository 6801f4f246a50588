// The records that travel between the threads: one file to process, one filled chunk, one finished file.
#pragma once

#include "pipeline/DigestProfile.h"
#include "platform/Platform.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

struct Chunk;

using DigestBytes = std::array<std::uint8_t, MaxDigestLength>;

// One file to process. Made and owned by the WorkQueues (pushName), read by both workers and the printer.
struct NameRecord {
    // The name exactly as given; its bytes belong to the WorkQueues.
    std::string_view name{};
    // The digest the file must have when verifying; null when printing digests.
    const DigestBytes* expected = nullptr;
    // The hash object being fed this file's content; only the digest stage touches it.
    std::unique_ptr<platform::HashObject> hashHandle{};

    bool hasExpected() const { return expected != nullptr; }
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

// One finished file, or the end marker.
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
