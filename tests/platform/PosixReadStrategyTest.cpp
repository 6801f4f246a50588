// The POSIX file source against the real system: the same bytes and chunks whatever the page cache holds,
// and the page cache left as it was found.
#include "PageCacheTools.h"
#include "RandomBytes.h"
#include "TempFolder.h"

#include "platform/Platform.h"
#include "platform/posix/FileSourceWithoutKernelDropBehind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::size_t ChunkCapacity = 2 * 1024 * 1024;

struct ReadBack {
    bool opened = false;
    bool failed = false;
    std::vector<std::byte> content;
    std::vector<std::size_t> chunkSizes;
};

// The system's file source, and the path it falls back to where the kernel cannot drop pages behind reads.
struct NamedSource {
    const char* name;
    platform::FileSource& (*source)();
};
const NamedSource Sources[] = {{"system", platform::systemFileSource},
                               {"without kernel drop-behind", platform::posix::fileSourceWithoutKernelDropBehind}};

// A file opened at its turn, prepared ahead of it (its first chunk asked for, then read), or got ready through
// the file source's ring (looked at, opened and its first chunk read there, then read on at its turn).
enum class Opening { AtItsTurn, PreparedAhead, ThroughTheRing };

const char* openingName(Opening opening)
{
    switch (opening) {
    case Opening::AtItsTurn: return "";
    case Opening::PreparedAhead: return ", prepared ahead";
    case Opening::ThroughTheRing: return ", through the ring";
    }
    return "?";
}

// Waits for the slot's next event of the ring, a failure after 30 s.
platform::FileRing::Event nextRingEvent(platform::FileRing& ring)
{
    std::vector<platform::FileRing::Event> events;
    for (int round = 0; round < 3000 && events.empty(); ++round) {
        ring.collect(true, events);
    }
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? platform::FileRing::Event{} : events.front();
}

// The file after its first read through a ring of its own, the first chunk read into `chunk`; null when the
// system offers no ring.
std::unique_ptr<platform::SequentialFile> openThroughRing(platform::FileSource& source, const std::string& name,
                                                          std::byte* chunk, platform::FileRing::Event& firstRead)
{
    std::unique_ptr<platform::FileRing> ring = source.openRing(1);
    if (!ring) {
        return nullptr;
    }
    ring->start(0, name);
    platform::FileRing::Event looked = nextRingEvent(*ring);
    EXPECT_EQ(looked.progress, platform::FileRing::Progress::Looked) << name;
    ring->readFirstPiece(0, chunk, ChunkCapacity);
    firstRead = nextRingEvent(*ring);
    EXPECT_EQ(firstRead.progress, platform::FileRing::Progress::FirstRead) << name;
    return firstRead.progress == platform::FileRing::Progress::FirstRead ? ring->take(0) : nullptr;
}

// Whether this build and system read through a ring: where it does, the ring cases must run.
bool ringOffered()
{
    return platform::systemFileSource().openRing(1) != nullptr;
}

std::unique_ptr<platform::SequentialFile> openThrough(platform::FileSource& source, const std::string& name,
                                                      Opening opening)
{
    if (opening == Opening::AtItsTurn) {
        return source.openSequential(name).file;
    }
    platform::PreparedFile prepared = source.prepareAhead(name, ChunkCapacity);
    EXPECT_NE(prepared.file, nullptr) << name;
    return std::move(prepared.file);
}

const std::pair<NamedSource, Opening> SourcesAndOpenings[] = {
    {Sources[0], Opening::AtItsTurn},      {Sources[1], Opening::AtItsTurn},
    {Sources[0], Opening::PreparedAhead},  {Sources[1], Opening::PreparedAhead},
    {Sources[0], Opening::ThroughTheRing}, {Sources[1], Opening::ThroughTheRing},
};

// Reads the file as the reader stage does: chunk after chunk until one comes back short.
ReadBack readThroughFileSource(platform::FileSource& source, const std::string& name,
                               Opening opening = Opening::AtItsTurn)
{
    ReadBack result;
    platform::MemoryRegion chunk = platform::commitRegion(ChunkCapacity);
    std::unique_ptr<platform::SequentialFile> file;
    if (opening == Opening::ThroughTheRing) {
        platform::FileRing::Event firstRead;
        file = openThroughRing(source, name, chunk.base(), firstRead);
        if (!file) {
            return result;
        }
        result.opened = true;
        if (firstRead.read.failed) {
            result.failed = true;
            return result;
        }
        if (!firstRead.readAtTurn) {
            result.chunkSizes.push_back(firstRead.read.byteCount);
            result.content.insert(result.content.end(), chunk.base(), chunk.base() + firstRead.read.byteCount);
            if (firstRead.endOfFile) {
                return result;
            }
        }
    } else {
        file = openThrough(source, name, opening);
        if (!file) {
            return result;
        }
        result.opened = true;
    }
    for (;;) {
        platform::ReadOutcome outcome = file->readChunk(chunk.base(), ChunkCapacity);
        if (outcome.failed) {
            result.failed = true;
            return result;
        }
        result.chunkSizes.push_back(outcome.byteCount);
        result.content.insert(result.content.end(), chunk.base(), chunk.base() + outcome.byteCount);
        if (outcome.byteCount < ChunkCapacity) {
            return result;
        }
    }
}

std::vector<std::size_t> expectedChunkSizes(std::size_t size)
{
    std::vector<std::size_t> sizes(size / ChunkCapacity, ChunkCapacity);
    sizes.push_back(size % ChunkCapacity);
    return sizes;
}

// How the page cache holds a file before it is read.
enum class Residency {
    WhollyCached,
    Uncached,
    // The first 3 MiB + 1 page, so that a chunk is split between cached and uncached pages.
    HeadCached,
    // Every other page of the first 2 MiB, and one whole chunk in the middle.
    Scattered,
};

const char* residencyName(Residency residency)
{
    switch (residency) {
    case Residency::WhollyCached: return "WhollyCached";
    case Residency::Uncached: return "Uncached";
    case Residency::HeadCached: return "HeadCached";
    case Residency::Scattered: return "Scattered";
    }
    return "?";
}

void arrangeResidency(const std::string& name, std::size_t size, Residency residency)
{
    if (residency == Residency::WhollyCached) {
        ASSERT_TRUE(pagecache::loadIntoPageCache(name, 0, size));
        return;
    }
    ASSERT_TRUE(pagecache::dropFromPageCache(name));
    const std::uint64_t page = pagecache::systemPageSize();
    if (residency == Residency::HeadCached) {
        ASSERT_TRUE(pagecache::loadIntoPageCache(name, 0, 3 * 1024 * 1024 + page));
    } else if (residency == Residency::Scattered) {
        for (std::uint64_t offset = 0; offset < ChunkCapacity; offset += 2 * page) {
            ASSERT_TRUE(pagecache::loadIntoPageCache(name, offset, page));
        }
        ASSERT_TRUE(pagecache::loadIntoPageCache(name, 2 * ChunkCapacity, ChunkCapacity));
    }
}

struct ReadCase {
    std::size_t size;
    Residency residency;
};

void PrintTo(const ReadCase& testCase, std::ostream* out)
{
    *out << testCase.size << " bytes, " << residencyName(testCase.residency);
}

class PosixReadStrategy : public ::testing::TestWithParam<ReadCase> {};

// Another process dropping the page cache meanwhile (a benchmark's cold run, say) cannot add pages but takes some
// away, and the system reclaims idle pages by itself now and then. An attempt so disturbed is made again: the
// kernel counts each drop of the whole cache, and a canary file beside the one read, cached whole and never
// read, loses pages too when a drop or reclaim passes over the folder. An eviction by the read itself happens in
// every attempt; one by the system rarely twice.
constexpr int Attempts = 5;
constexpr auto DropWalkAllowance = std::chrono::seconds(2);

TEST_P(PosixReadStrategy, GivesTheFileBytesInWholeChunksAndLeavesThePageCacheAsItFoundIt)
{
    const ReadCase& testCase = GetParam();
    TempFolder folder;
    const std::string name = folder.file("data");
    const std::string canary = folder.file("canary");
    const std::vector<std::byte> content = randomBytes(testCase.size, static_cast<unsigned>(testCase.size));
    writeFile(name, content);
    writeFile(canary, randomBytes(ChunkCapacity, 1));
    const std::uint64_t canaryPages = ChunkCapacity / pagecache::systemPageSize();
    for (const auto& [source, opening] : SourcesAndOpenings) {
        SCOPED_TRACE(std::string(source.name) + openingName(opening));
        if (opening == Opening::ThroughTheRing && !ringOffered()) {
            continue;
        }
        int evictions = 0;
        int attempt = 0;
        for (; attempt < Attempts; ++attempt) {
            const std::uint64_t drops = pagecache::wholeCacheDrops();
            ASSERT_NO_FATAL_FAILURE(arrangeResidency(name, testCase.size, testCase.residency));
            ASSERT_TRUE(pagecache::loadIntoPageCache(canary, 0, ChunkCapacity));
            const std::optional<std::uint64_t> residentBefore = pagecache::residentPageCount(name);

            ReadBack read = readThroughFileSource(source.source(), name, opening);

            ASSERT_TRUE(read.opened);
            ASSERT_FALSE(read.failed);
            EXPECT_EQ(read.chunkSizes, expectedChunkSizes(testCase.size));
            EXPECT_TRUE(read.content == content) << "the bytes read differ from the file";
            const std::optional<std::uint64_t> residentAfter = pagecache::residentPageCount(name);
            if (!residentBefore || !residentAfter) {
                GTEST_SKIP() << "this system cannot tell which pages are cached";
            }
            // Pages left behind that were not cached before: nothing outside the test adds pages of this file.
            ASSERT_LE(*residentAfter, *residentBefore);
            if (*residentAfter < *residentBefore) {
                std::this_thread::sleep_for(DropWalkAllowance);
            }
            if (pagecache::residentPageCount(canary) != canaryPages || pagecache::wholeCacheDrops() != drops) {
                continue;
            }
            // Equal counts mean nothing cached was evicted, since only pages that were absent are ever dropped,
            // and nothing absent stayed behind.
            if (*residentAfter < *residentBefore) {
                ++evictions;
                continue;
            }
            if (testCase.residency == Residency::Uncached) {
                EXPECT_EQ(*residentAfter, 0u);
            }
            break;
        }
        EXPECT_LT(attempt, Attempts) << "cached pages were evicted in " << evictions << " of " << Attempts
                                     << " attempts; the others were disturbed by another process or the system";
    }
}

constexpr std::size_t MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    SizesAndResidencies, PosixReadStrategy,
    ::testing::Values(ReadCase{0, Residency::Uncached}, ReadCase{5000, Residency::WhollyCached},
                      ReadCase{5000, Residency::Uncached}, ReadCase{2 * MiB, Residency::Uncached},
                      ReadCase{2 * MiB + 1, Residency::WhollyCached}, ReadCase{2 * MiB + 1, Residency::Uncached},
                      ReadCase{9 * MiB + 123, Residency::WhollyCached}, ReadCase{9 * MiB + 123, Residency::Uncached},
                      ReadCase{9 * MiB + 123, Residency::HeadCached}, ReadCase{9 * MiB + 123, Residency::Scattered},
                      ReadCase{6 * MiB, Residency::HeadCached}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
        return std::to_string(info.param.size) + "_" + residencyName(info.param.residency);
    });

TEST(PosixReadStrategyUncachedData, StaysOutOfThePageCacheWhenTheReadStopsPartWay)
{
    TempFolder folder;
    const std::string name = folder.file("data");
    writeFile(name, randomBytes(24 * MiB, 7));
    for (const auto& [source, opening] : SourcesAndOpenings) {
        SCOPED_TRACE(std::string(source.name) + openingName(opening));
        if (opening == Opening::ThroughTheRing && !ringOffered()) {
            continue;
        }
        ASSERT_TRUE(pagecache::dropFromPageCache(name));
        {
            platform::MemoryRegion chunk = platform::commitRegion(ChunkCapacity);
            platform::FileRing::Event firstRead;
            std::unique_ptr<platform::SequentialFile> file =
                opening == Opening::ThroughTheRing ? openThroughRing(source.source(), name, chunk.base(), firstRead)
                                                   : openThrough(source.source(), name, opening);
            ASSERT_TRUE(file);
            const bool firstChunkRead = opening == Opening::ThroughTheRing && !firstRead.readAtTurn;
            for (int read = firstChunkRead ? 1 : 0; read < 3; ++read) {
                ASSERT_EQ(file->readChunk(chunk.base(), ChunkCapacity).byteCount, ChunkCapacity);
            }
        }
        std::optional<std::uint64_t> resident = pagecache::residentPageCount(name);
        if (!resident) {
            GTEST_SKIP() << "this system cannot tell which pages are cached";
        }
        // The read-ahead the kernel started beyond the third chunk goes with the file.
        EXPECT_EQ(*resident, 0u);
    }
}

// A folder held in memory: every page is "cached" and none can be dropped, and it must not matter.
TEST(PosixReadStrategyMemoryFilesystem, GivesTheSameBytes)
{
    const std::optional<std::filesystem::path> memory = memoryFolder();
    if (!memory) {
        GTEST_SKIP() << "no folder held in memory here";
    }
    TempFolder folder(*memory);
    for (std::size_t size : {std::size_t{0}, std::size_t{4096}, 2 * MiB, 5 * MiB + 17}) {
        const std::string name = folder.file("data" + std::to_string(size));
        const std::vector<std::byte> content = randomBytes(size, 3);
        writeFile(name, content);
        for (const auto& [source, opening] : SourcesAndOpenings) {
            if (opening == Opening::ThroughTheRing && !ringOffered()) {
                continue;
            }
            ReadBack read = readThroughFileSource(source.source(), name, opening);
            ASSERT_TRUE(read.opened) << size << ", " << source.name;
            EXPECT_FALSE(read.failed) << size << ", " << source.name;
            EXPECT_EQ(read.chunkSizes, expectedChunkSizes(size)) << size << ", " << source.name;
            EXPECT_TRUE(read.content == content) << "bytes differ at size " << size << ", " << source.name;
        }
    }
}

// The build says whether it has the ring; where it has, only the system may refuse it.
TEST(PosixFileRing, IsOfferedWhereTheBuildHasItAndTheSystemAllowsIt)
{
#if defined(READ_PATH_IO_URING)
    std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
    int setting = 0;
    if (disabled >> setting && setting != 0) {
        GTEST_SKIP() << "io_uring is disabled on this system";
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Seccomp:", 0) == 0 && line.find('2') != std::string::npos) {
            GTEST_SKIP() << "a seccomp filter may refuse io_uring here";
        }
    }
    EXPECT_TRUE(ringOffered());
#else
    EXPECT_FALSE(ringOffered());
#endif
}


// The descriptors open now, less the one the listing itself holds while it counts.
std::size_t openDescriptorCount()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator())) -
           1;
}

// The ring holds a descriptor for every file in flight and leaves 16 free for the files opened at their turn;
// under a limit that leaves fewer than 8 for it there is none.
TEST(PosixFileRing, IsNoDeeperThanTheDescriptorsTheProcessCanSpare)
{
    if (!ringOffered()) {
        GTEST_SKIP() << "no ring on this build or system";
    }
    struct Case {
        std::size_t spareBeyondSixteen;
        std::size_t depth;
    };
    for (const Case& row : {Case{10, 10}, Case{200, 128}, Case{7, 0}}) {
        SCOPED_TRACE(row.spareBeyondSixteen);
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlimit lowered{.rlim_cur = openDescriptorCount() + 16 + row.spareBeyondSixteen, .rlim_max = limit.rlim_max};
        ASSERT_LE(lowered.rlim_cur, limit.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const std::unique_ptr<platform::FileRing> ring = platform::systemFileSource().openRing(128);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(ring ? ring->depth() : 0, row.depth);
    }
}

// When a file in flight is given up: while its look is under way, while its open is, or once its first read has
// been asked for.
enum class GivenUp { WhileLooking, WhileOpening, WhileReading };

// A file given up in flight ends in NotPrepared and in no other event, its descriptor closed and nothing of it
// left in the page cache; the slot then takes the next file as if new.
TEST(PosixFileRing, AFileGivenUpInFlightEndsNotPreparedWithItsDescriptorClosedAndNothingCached)
{
    if (!ringOffered()) {
        GTEST_SKIP() << "no ring on this build or system";
    }
    TempFolder folder;
    const std::string name = folder.file("data");
    const std::string next = folder.file("next");
    const std::vector<std::byte> content = randomBytes(3 * MiB, 5);
    writeFile(name, content);
    writeFile(next, randomBytes(5000, 6));
    platform::MemoryRegion piece = platform::commitRegion(ChunkCapacity);
    using Progress = platform::FileRing::Progress;
    for (const NamedSource& source : Sources) {
        for (GivenUp moment : {GivenUp::WhileLooking, GivenUp::WhileOpening, GivenUp::WhileReading}) {
            SCOPED_TRACE(std::string(source.name) + ", given up at step " + std::to_string(static_cast<int>(moment)));
            ASSERT_TRUE(pagecache::dropFromPageCache(name));
            std::unique_ptr<platform::FileRing> ring = source.source().openRing(1);
            ASSERT_TRUE(ring);
            const std::size_t descriptorsBefore = openDescriptorCount();
            ring->start(0, name);
            if (moment != GivenUp::WhileLooking) {
                ASSERT_EQ(nextRingEvent(*ring).progress, Progress::Looked);
            }
            if (moment == GivenUp::WhileReading) {
                ring->readFirstPiece(0, piece.base(), ChunkCapacity);
                ring->submitNow();
            }
            ring->giveUp(0);
            EXPECT_EQ(nextRingEvent(*ring).progress, Progress::NotPrepared);
            std::vector<platform::FileRing::Event> later;
            ring->collect(false, later);
            EXPECT_TRUE(later.empty()) << "an event came after the file was given up";
            EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
            const std::optional<std::uint64_t> resident = pagecache::residentPageCount(name);
            if (resident) {
                EXPECT_EQ(*resident, 0u);
            }

            ring->start(0, next);
            EXPECT_EQ(nextRingEvent(*ring).progress, Progress::Looked);
            ring->readFirstPiece(0, piece.base(), ChunkCapacity);
            const platform::FileRing::Event read = nextRingEvent(*ring);
            ASSERT_EQ(read.progress, Progress::FirstRead);
            ring->take(0).reset();
            EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
        }
    }
}

// A cold file longer than its first piece, read at its turn from where the ring left it, into memory of any
// alignment: all its bytes, and none of its pages stay cached.
TEST(PosixFileRing, AColdFileLongerThanItsFirstPieceReadsOnFromThere)
{
    if (!ringOffered()) {
        GTEST_SKIP() << "no ring on this build or system";
    }
    TempFolder folder;
    const std::string name = folder.file("data");
    const std::vector<std::byte> content = randomBytes(20000, 9);
    writeFile(name, content);
    const std::size_t firstPiece = 2 * pagecache::systemPageSize();
    platform::MemoryRegion piece = platform::commitRegion(firstPiece);
    std::vector<std::byte> unaligned(ChunkCapacity + 1);
    for (const NamedSource& source : Sources) {
        SCOPED_TRACE(source.name);
        ASSERT_TRUE(pagecache::dropFromPageCache(name));
        std::unique_ptr<platform::FileRing> ring = source.source().openRing(1);
        ASSERT_TRUE(ring);
        ring->start(0, name);
        ASSERT_EQ(nextRingEvent(*ring).progress, platform::FileRing::Progress::Looked);
        ring->readFirstPiece(0, piece.base(), firstPiece);
        const platform::FileRing::Event firstRead = nextRingEvent(*ring);
        ASSERT_EQ(firstRead.progress, platform::FileRing::Progress::FirstRead);
        ASSERT_FALSE(firstRead.read.failed);
        EXPECT_FALSE(firstRead.endOfFile);
        std::vector<std::byte> read(piece.base(), piece.base() + firstRead.read.byteCount);
        {
            std::unique_ptr<platform::SequentialFile> file = ring->take(0);
            ASSERT_TRUE(file);
            const platform::ReadOutcome rest = file->readChunk(unaligned.data() + 1, ChunkCapacity);
            ASSERT_FALSE(rest.failed);
            read.insert(read.end(), unaligned.data() + 1, unaligned.data() + 1 + rest.byteCount);
        }
        EXPECT_TRUE(read == content) << "the bytes read differ from the file";
        const std::optional<std::uint64_t> resident = pagecache::residentPageCount(name);
        if (resident) {
            EXPECT_EQ(*resident, 0u);
        }
    }
}

// A cold small file written to after its open, before or after its first read, is not given at its turn as
// read whole: what was read ahead may be only the bytes it had at its open (a direct read asks for no more).
TEST(PosixFileRing, AFileWrittenToAfterItsOpenIsNotGivenAsReadAtItsTurn)
{
    if (!ringOffered()) {
        GTEST_SKIP() << "no ring on this build or system";
    }
    TempFolder folder;
    const std::string name = folder.file("data");
    const std::size_t page = pagecache::systemPageSize();
    platform::MemoryRegion piece = platform::commitRegion(2 * page);
    const auto append = [&] {
        std::FILE* file = std::fopen(name.c_str(), "ab");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite("appended", 1, 8, file), 8u);
        EXPECT_EQ(std::fclose(file), 0);
    };
    for (const bool beforeItsRead : {true, false}) {
        SCOPED_TRACE(beforeItsRead ? "written before its first read" : "written after its first read");
        writeFile(name, randomBytes(page, 10));
        ASSERT_TRUE(pagecache::dropFromPageCache(name));
        std::unique_ptr<platform::FileRing> ring = platform::systemFileSource().openRing(1);
        ASSERT_TRUE(ring);
        const std::size_t descriptorsBefore = openDescriptorCount();
        ring->start(0, name);
        ASSERT_EQ(nextRingEvent(*ring).progress, platform::FileRing::Progress::Looked);
        if (beforeItsRead) {
            // Once the ring has opened it: the open the look asked for may be made by a kernel worker.
            for (int round = 0; round < 3000 && openDescriptorCount() == descriptorsBefore; ++round) {
                ring->submitNow();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GT(openDescriptorCount(), descriptorsBefore);
            // Its completion collected: the ring has taken the file's size at its open.
            ring->submitNow();
            append();
        }
        ring->readFirstPiece(0, piece.base(), 2 * page);
        const platform::FileRing::Event firstRead = nextRingEvent(*ring);
        ASSERT_EQ(firstRead.progress, platform::FileRing::Progress::FirstRead);
        if (!beforeItsRead) {
            append();
        }
        // Given at its turn, it reads on to the bytes it has now; or it is not given, to be opened again.
        std::unique_ptr<platform::SequentialFile> file = ring->take(0);
        if (!file) {
            continue;
        }
        std::vector<std::byte> read;
        if (!firstRead.readAtTurn) {
            read.assign(piece.base(), piece.base() + firstRead.read.byteCount);
        }
        if (firstRead.readAtTurn || !firstRead.endOfFile) {
            std::vector<std::byte> rest(ChunkCapacity);
            const platform::ReadOutcome outcome = file->readChunk(rest.data(), rest.size());
            ASSERT_FALSE(outcome.failed);
            read.insert(read.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(outcome.byteCount));
        }
        EXPECT_EQ(read.size(), page + 8) << "a file changed since its open is given as read to an earlier end";
    }
}

// First pieces read together give each file what its own first read would, whatever its size and however the
// file changed since its open, and leave the page cache as they found it; each file reads on from there.
TEST(PosixFirstPiecesTogether, GiveEachFileItsOwnFirstReadAndLeaveUncachedFilesUncached)
{
    const std::size_t page = pagecache::systemPageSize();
    const std::size_t part = 32 * page;
    enum class Change { None, Appended, Truncated };
    struct Member {
        std::size_t size;
        bool cached;
        Change change;
        // What the first piece gives: its bytes, or a failed read for a file cut short after its open.
        bool failed = false;
    };
    const std::vector<Member> members = {
        {0, false, Change::None},           {1, false, Change::None},
        {page - 1, false, Change::None},    {page, false, Change::None},
        {page + 1, false, Change::None},    {5000, true, Change::None},
        {part - page, false, Change::None}, {part, false, Change::None},
        {3 * part + 7, false, Change::None}, {page, false, Change::Appended},
        {page + 100, false, Change::Appended}, {3 * page, false, Change::Truncated, true},
    };
    TempFolder folder;
    platform::FileSource& source = platform::systemFileSource();
    std::vector<std::vector<std::byte>> contents;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<platform::SequentialFile>> files;
    for (std::size_t index = 0; index < members.size(); ++index) {
        names.push_back(folder.file("member" + std::to_string(index)));
        contents.push_back(randomBytes(members[index].size, static_cast<unsigned>(index + 20)));
        writeFile(names[index], contents[index]);
        if (members[index].cached) {
            ASSERT_TRUE(pagecache::loadIntoPageCache(names[index], 0, members[index].size));
        } else {
            ASSERT_TRUE(pagecache::dropFromPageCache(names[index]));
        }
        platform::OpenOutcome opened = source.openSequential(names[index]);
        ASSERT_TRUE(opened.file) << names[index];
        files.push_back(std::move(opened.file));
        if (members[index].change == Change::Appended) {
            const std::vector<std::byte> more = randomBytes(page + 3, static_cast<unsigned>(index));
            std::ofstream(names[index], std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(more.data()), static_cast<std::streamsize>(more.size()));
            contents[index].insert(contents[index].end(), more.begin(), more.end());
            ASSERT_TRUE(pagecache::dropFromPageCache(names[index]));
        } else if (members[index].change == Change::Truncated) {
            std::filesystem::resize_file(names[index], page);
        }
    }
    platform::MemoryRegion parts = platform::commitRegion(members.size() * part);
    ASSERT_TRUE(parts);
    std::vector<platform::FirstPieceRead> reads;
    for (std::size_t index = 0; index < members.size(); ++index) {
        reads.push_back({.file = files[index].get(), .piece = parts.base() + index * part, .capacity = part});
    }

    source.readFirstPiecesTogether(reads);

    for (std::size_t index = 0; index < members.size(); ++index) {
        SCOPED_TRACE(names[index]);
        ASSERT_EQ(reads[index].outcome.failed, members[index].failed);
        if (members[index].failed) {
            continue;
        }
        const std::vector<std::byte>& content = contents[index];
        ASSERT_EQ(reads[index].outcome.byteCount, std::min(content.size(), part));
        std::vector<std::byte> read(reads[index].piece, reads[index].piece + reads[index].outcome.byteCount);
        for (platform::ReadOutcome outcome = reads[index].outcome; outcome.byteCount == part;) {
            outcome = files[index]->readChunk(reads[index].piece, part);
            ASSERT_FALSE(outcome.failed);
            read.insert(read.end(), reads[index].piece, reads[index].piece + outcome.byteCount);
        }
        EXPECT_TRUE(read == content) << "the bytes read differ from the file";
        files[index].reset();
        // Nothing outside the test brings pages of these files in.
        const std::optional<std::uint64_t> resident = pagecache::residentPageCount(names[index]);
        if (resident && !members[index].cached) {
            EXPECT_EQ(*resident, 0u);
        }
    }
}

// With no descriptor left to open it, a file comes to NoDescriptorsLeft, and once descriptors are free again the
// next one opens.
TEST(PosixFileRing, SaysWhenNoDescriptorIsLeftToOpenAFile)
{
    if (!ringOffered()) {
        GTEST_SKIP() << "no ring on this build or system";
    }
    TempFolder folder;
    const std::string name = folder.file("data");
    writeFile(name, randomBytes(5000, 8));
    std::unique_ptr<platform::FileRing> ring = platform::systemFileSource().openRing(1);
    ASSERT_TRUE(ring);
    using Progress = platform::FileRing::Progress;
    {
        // Every descriptor the process may have taken, under a limit lowered for the purpose.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlimit lowered{.rlim_cur = openDescriptorCount() + 4, .rlim_max = limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> held;
        for (int descriptor = dup(0); descriptor >= 0; descriptor = dup(0)) {
            held.push_back(descriptor);
        }
        ring->start(0, name);
        platform::FileRing::Event looked = nextRingEvent(*ring);
        const platform::FileRing::Event opened = looked.progress == Progress::Looked ? nextRingEvent(*ring) : looked;
        setrlimit(RLIMIT_NOFILE, &limit);
        for (int descriptor : held) {
            close(descriptor);
        }
        EXPECT_EQ(looked.progress, Progress::Looked);
        EXPECT_EQ(opened.progress, Progress::NoDescriptorsLeft);
    }
    platform::MemoryRegion piece = platform::commitRegion(ChunkCapacity);
    ring->start(0, name);
    EXPECT_EQ(nextRingEvent(*ring).progress, Progress::Looked);
    ring->readFirstPiece(0, piece.base(), ChunkCapacity);
    EXPECT_EQ(nextRingEvent(*ring).progress, Progress::FirstRead);
}

}  // namespace

// A list or checksum file is read by the same rule as the files hashed: a cold one leaves none of its pages behind,
// a cached one stays cached, and its bytes come through whole.
TEST(PosixTextInput, ReadsItsBytesAndLeavesThePageCacheAsItFoundIt)
{
    TempFolder folder;
    const std::string name = folder.file("sums");
    std::string lines;
    for (int line = 0; lines.size() < 300 * 1024; ++line) {
        lines += std::to_string(line * 7919) + " *some/folder/file-" + std::to_string(line) + "\n";
    }
    writeFile(name, std::vector<std::byte>(reinterpret_cast<const std::byte*>(lines.data()),
                                           reinterpret_cast<const std::byte*>(lines.data()) + lines.size()));
    const std::uint64_t pages = (lines.size() + pagecache::systemPageSize() - 1) / pagecache::systemPageSize();
    for (const bool cachedBefore : {false, true}) {
        SCOPED_TRACE(cachedBefore ? "cached before" : "not cached before");
        ASSERT_TRUE(pagecache::dropFromPageCache(name));
        if (cachedBefore) {
            ASSERT_TRUE(pagecache::loadIntoPageCache(name, 0, lines.size()));
        }
        platform::TextInput input = platform::openTextInput(name);
        ASSERT_NE(input.stream, nullptr);
        std::string read;
        char buffer[1000];
        for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, input.stream)) > 0;) {
            read.append(buffer, count);
        }
        EXPECT_FALSE(std::ferror(input.stream));
        std::fclose(input.stream);
        EXPECT_EQ(read, lines);
        std::optional<std::uint64_t> resident = pagecache::residentPageCount(name);
        if (!resident) {
            GTEST_SKIP() << "this system cannot tell which pages are cached";
        }
        EXPECT_EQ(*resident, cachedBefore ? pages : 0u);
    }
}
