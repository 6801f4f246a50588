// Many files through the reader and digest stages at once: sizes on and around chunk boundaries, failed
// reads at random chunks, missing files, files prepared ahead of their turn, cached stretches through the workers'
// batches; every file must come back once,
// right, with nothing left behind. Then real files on the disk, dropped from the page cache first, through the
// system's reader: many files in flight, and no page of them left cached afterwards.
#include "ChunkPoolProbe.h"
#include "FakeFileSource.h"
#include "PageCacheTools.h"
#include "ReferenceDigest.h"
#include "TempFolder.h"

#include "pipeline/DigestProfile.h"
#include "pipeline/ChunkPool.h"
#include "pipeline/WorkQueues.h"
#include "stages/DigestStage.h"
#include "stages/ReaderStage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr int FileCount = 100000;

enum class Fate { Digest, Match, Mismatch, ReadFails, Missing };

struct Planned {
    FakeFile file;
    Fate fate = Fate::Digest;
};

// Mostly empty and one-byte files, many small ones, and a share exactly on or one byte off a multiple of
// the chunk size, a few of them longer than the whole pool.
FakeFile drawFile(std::mt19937_64& generator, std::size_t patternLength)
{
    PatternSlice slice;
    slice.offset = generator() % patternLength;
    std::uint64_t draw = generator() % 10000;
    if (draw < 3000) {
        slice.size = 0;
    } else if (draw < 5500) {
        slice.size = 1;
    } else if (draw < 9950) {
        slice.size = 2 + generator() % 8192;
    } else {
        std::uint64_t chunks = draw < 9998 ? 1 + generator() % 2 : 3 + generator() % 15;
        slice.size = chunks * ChunkSize + generator() % 3 - 1;
        // Few distinct starts, so that the reference digests of the large files can be reused.
        slice.offset = generator() % 4 * 1000003;
    }
    return {.fromPattern = slice};
}

Fate drawFate(std::mt19937_64& generator)
{
    std::uint64_t draw = generator() % 100;
    if (draw < 3) {
        return Fate::ReadFails;
    }
    if (draw < 4) {
        return Fate::Missing;
    }
    if (draw < 8) {
        return Fate::Mismatch;
    }
    return draw < 50 ? Fate::Match : Fate::Digest;
}

// Reference digests, remembered by where each file starts in the pattern and how long it is.
class References {
public:
    References(const FakeFileSource& source, platform::HashAlgorithm algorithm)
        : source_(source), reference_(algorithm)
    {
    }

    const std::vector<std::uint8_t>& of(const FakeFile& file)
    {
        std::vector<std::uint8_t>& digest = known_[{file.fromPattern->offset, file.fromPattern->size}];
        if (digest.empty()) {
            source_.forEachPiece(file, [&](const std::byte* data, std::size_t count) { reference_.append(data, count); });
            digest = reference_.finish();
        }
        return digest;
    }

private:
    const FakeFileSource& source_;
    ReferenceDigest reference_;
    std::map<std::pair<std::size_t, std::uint64_t>, std::vector<std::uint8_t>> known_;
};

// How the files of a run are found: none cached, so that they come through the look-ahead; or in stretches of a
// few hundred to a few thousand, every other stretch cached, over a source whose workers open files out of turn
// and which has no ring, so that every stretch goes to the workers in batches, the cached ones in ever larger
// ones; or the same over a source with a ring whose workers have rings of their own, which get the uncached
// stretches ready.
enum class Residency { NoneCached, CachedStretches, CachedStretchesWorkerRings };

void runStress(const DigestProfile& profile, std::uint64_t seed, Residency residency = Residency::NoneCached)
{
    std::mt19937_64 generator(seed);
    FakeFileSource source(seed);
    source.outOfTurn = residency != Residency::NoneCached;
    if (residency == Residency::CachedStretchesWorkerRings) {
        source.ringSeed = static_cast<unsigned>(seed);
        source.workerRings = true;
    }
    References references(source, profile.algorithmId);
    WorkQueues queues;
    // One to four workers read large files on and hash them beside the digest thread, failed reads among them.
    ChunkPool pool(profile, systemRegionSource(), 1 + seed % 4);

    std::vector<Planned> plan(FileCount);
    bool cachedStretch = false;
    std::size_t stretchLeft = 0;
    for (std::size_t index = 0; index < plan.size(); ++index) {
        Planned& planned = plan[index];
        planned.file = drawFile(generator, source.patternLength());
        if (residency != Residency::NoneCached) {
            if (stretchLeft == 0) {
                cachedStretch = !cachedStretch;
                stretchLeft = 300 + generator() % 3000;
            }
            --stretchLeft;
            planned.file.cached = cachedStretch;
        }
        planned.fate = drawFate(generator);
        if (planned.fate == Fate::ReadFails) {
            planned.file.failingRead = generator() % (planned.file.size() / ChunkSize + 1);
        }
        const std::string name = "f" + std::to_string(index);
        DigestBytes expected{};
        bool verifying = planned.fate == Fate::Match || planned.fate == Fate::Mismatch;
        if (verifying) {
            const std::vector<std::uint8_t>& digest = references.of(planned.file);
            std::memcpy(expected.data(), digest.data(), digest.size());
            if (planned.fate == Fate::Mismatch) {
                expected[generator() % profile.digestLength] ^= 1 << (generator() % 8);
            }
        }
        if (planned.fate != Fate::Missing) {
            source.add(name, planned.file);
        }
        queues.pushName(name, verifying ? &expected : nullptr);
    }

    std::thread digester([&] { digestMain(queues, pool, profile, platform::systemHashService(), source); });
    std::thread reader([&] { readerMain(queues, pool, source); });
    int results = 0;
    for (FileResult result = queues.popResult(); !result.endOfResults; result = queues.popResult()) {
        const NameRecord* record = result.file;
        ASSERT_LT(results, FileCount) << "more results than files";
        ASSERT_EQ(record->name, "f" + std::to_string(results)) << "a result out of work-list order";
        Planned& planned = plan[results];
        ++results;
        EXPECT_EQ(record->hashObject, nullptr) << record->name << " still holds its hash object";
        EXPECT_EQ(result.openFailed, planned.fate == Fate::Missing) << record->name;
        EXPECT_EQ(result.readFailed, planned.fate == Fate::ReadFails) << record->name;
        EXPECT_EQ(result.mismatch, planned.fate == Fate::Mismatch) << record->name;
        if (planned.fate == Fate::Digest) {
            std::vector<std::uint8_t> actual(result.digest.begin(), result.digest.begin() + profile.digestLength);
            EXPECT_EQ(actual, references.of(planned.file)) << record->name << " of " << planned.file.size() << " bytes";
        }
    }
    reader.join();
    digester.join();

    EXPECT_EQ(results, FileCount);
    EXPECT_EQ(queues.popName(), nullptr);
    EXPECT_EQ(chunksLendableNow(pool), chunksInRegion(pool)) << "chunks still lent out";
    EXPECT_EQ(source.openCount.load(), 0) << "files still open";
    // Most files come the way planned: a fault there shows in the digests and verdicts above.
    if (residency == Residency::NoneCached) {
        EXPECT_GT(source.preparedFilesRead, FileCount / 2) << "few files were read as prepared ahead";
    } else if (residency == Residency::CachedStretchesWorkerRings) {
        EXPECT_GT(source.startedByWorkerRings.size(), static_cast<std::size_t>(FileCount / 4))
            << "few files were got ready by the workers' rings";
        EXPECT_GT(source.openedOutOfTurn.size(), static_cast<std::size_t>(FileCount / 4))
            << "few cached files were opened out of turn by workers";
    } else {
        EXPECT_GT(source.openedOutOfTurn.size(), static_cast<std::size_t>(FileCount / 2))
            << "few files were opened out of turn by workers";
    }
    EXPECT_EQ(source.bytesRequested, 0u) << "bytes asked for ahead and never read or given back";
}

TEST(PipelineStress, Sha1ProfileManyFiles)
{
    runStress(Sha1Profile, 20261220);
}

TEST(PipelineStress, Md5ProfileManyFiles)
{
    runStress(Md5Profile, 20261221);
}

TEST(PipelineStress, Sha1ProfileCachedStretchesThroughBatches)
{
    runStress(Sha1Profile, 20261222, Residency::CachedStretches);
}

TEST(PipelineStress, Md5ProfileCachedStretchesThroughBatches)
{
    runStress(Md5Profile, 20261223, Residency::CachedStretches);
}

TEST(PipelineStress, Sha1ProfileStretchesThroughWorkerRings)
{
    runStress(Sha1Profile, 20270105, Residency::CachedStretchesWorkerRings);
}

constexpr int ColdFileCount = 4000;

struct ColdFile {
    std::string name;
    std::vector<std::byte> content;
    Fate fate = Fate::Digest;
    bool device = false;  // /dev/null, opened at its turn and read until it ends
};

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

// ThreadSanitizer knows a descriptor by its number alone, so that two workers with descriptor tables of their own
// using the same number look to it like a race on one descriptor. Under it, the soft limit is kept below the one
// at which workers take tables of their own (1,024), and they share the process's, for as long as this lives.
class SharedDescriptorTableUnderThreadSanitizer {
public:
    SharedDescriptorTableUnderThreadSanitizer()
    {
#if defined(UNDER_THREAD_SANITIZER)
        if (getrlimit(RLIMIT_NOFILE, &before_) == 0 && before_.rlim_cur >= 1024) {
            rlimit lowered = before_;
            lowered.rlim_cur = 1000;
            restore_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        }
#endif
    }
    SharedDescriptorTableUnderThreadSanitizer(const SharedDescriptorTableUnderThreadSanitizer&) = delete;
    SharedDescriptorTableUnderThreadSanitizer& operator=(const SharedDescriptorTableUnderThreadSanitizer&) = delete;
    ~SharedDescriptorTableUnderThreadSanitizer()
    {
        if (restore_) {
            setrlimit(RLIMIT_NOFILE, &before_);
        }
    }

private:
    rlimit before_{};
    bool restore_ = false;
};

// Real files in a folder on the disk, written back and dropped from the page cache, read by the system's file
// source: the reader keeps many of them in flight at once (io_uring where the system allows it), or the workers
// through rings of their own. Sizes as above, smaller for the most part, so that the files take little room on the
// disk.
void runColdStress(const DigestProfile& profile, std::uint64_t seed)
{
    const SharedDescriptorTableUnderThreadSanitizer sharedTable;
    std::mt19937_64 generator(seed);
    TempFolder folder;
    ReferenceDigest reference(profile.algorithmId);
    WorkQueues queues;
    ChunkPool pool(profile, systemRegionSource(), 4);

    std::vector<ColdFile> plan(ColdFileCount);
    std::vector<DigestBytes> expected(plan.size());
    for (std::size_t index = 0; index < plan.size(); ++index) {
        ColdFile& planned = plan[index];
        std::uint64_t draw = generator() % 1000;
        planned.device = generator() % 100 == 0;
        planned.name = planned.device ? "/dev/null" : folder.file("f" + std::to_string(index));
        std::uint64_t size = 2 + generator() % 12000;
        if (draw < 200) {
            size = generator() % 2;
        } else if (draw >= 995) {
            size = (1 + generator() % 2) * ChunkSize + generator() % 3 - 1;
        }
        planned.content.resize(planned.device ? 0 : size);
        for (std::byte& value : planned.content) {
            value = static_cast<std::byte>(generator());
        }
        planned.fate = drawFate(generator);
        if (planned.fate == Fate::ReadFails) {
            planned.fate = Fate::Digest;
        }
        if (planned.device && planned.fate == Fate::Missing) {
            planned.fate = Fate::Digest;
        }
        if (planned.fate != Fate::Missing && !planned.device) {
            std::ofstream(planned.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(planned.content.data()),
                       static_cast<std::streamsize>(planned.content.size()));
        }
        bool verifying = planned.fate == Fate::Match || planned.fate == Fate::Mismatch;
        if (verifying) {
            reference.append(planned.content.data(), planned.content.size());
            const std::vector<std::uint8_t> digest = reference.finish();
            std::memcpy(expected[index].data(), digest.data(), digest.size());
            if (planned.fate == Fate::Mismatch) {
                expected[index][generator() % profile.digestLength] ^= 1 << (generator() % 8);
            }
        }
        queues.pushName(planned.name, verifying ? &expected[index] : nullptr);
    }
    for (const ColdFile& planned : plan) {
        if (planned.fate != Fate::Missing && !planned.device) {
            ASSERT_TRUE(pagecache::dropFromPageCache(planned.name)) << planned.name;
        }
    }

    std::thread digester([&] { digestMain(queues, pool, profile, platform::systemHashService(), platform::systemFileSource()); });
    std::thread reader([&] { readerMain(queues, pool, platform::systemFileSource()); });
    int results = 0;
    for (FileResult result = queues.popResult(); !result.endOfResults; result = queues.popResult()) {
        const NameRecord* record = result.file;
        ASSERT_LT(results, ColdFileCount) << "more results than files";
        const ColdFile& planned = plan[results];
        ASSERT_EQ(record->name, planned.name) << "a result out of work-list order";
        ++results;
        EXPECT_EQ(record->hashObject, nullptr) << record->name << " still holds its hash object";
        EXPECT_EQ(result.openFailed, planned.fate == Fate::Missing) << record->name;
        EXPECT_FALSE(result.readFailed) << record->name;
        EXPECT_EQ(result.mismatch, planned.fate == Fate::Mismatch) << record->name;
        if (planned.fate == Fate::Digest) {
            reference.append(planned.content.data(), planned.content.size());
            std::vector<std::uint8_t> actual(result.digest.begin(), result.digest.begin() + profile.digestLength);
            EXPECT_EQ(actual, reference.finish()) << record->name << " of " << planned.content.size() << " bytes";
        }
    }
    reader.join();
    digester.join();

    EXPECT_EQ(results, ColdFileCount);
    EXPECT_EQ(chunksLendableNow(pool), chunksInRegion(pool)) << "chunks still lent out";
    int keepingPages = 0;
    std::string first;
    for (const ColdFile& planned : plan) {
        if (planned.fate == Fate::Missing || planned.device) {
            continue;
        }
        std::optional<std::uint64_t> resident = pagecache::residentPageCount(planned.name);
        ASSERT_TRUE(resident.has_value()) << planned.name;
        if (*resident != 0 && keepingPages++ == 0) {
            first = planned.name + " " + std::to_string(*resident) + " pages";
        }
    }
    EXPECT_EQ(keepingPages, 0) << "files read cold keep pages in the page cache, the first " << first;
}

TEST(PipelineStress, Sha1ProfileColdFilesOnDisk)
{
    runColdStress(Sha1Profile, 20261222);
}

TEST(PipelineStress, Md5ProfileColdFilesOnDisk)
{
    runColdStress(Md5Profile, 20261223);
}

}  // namespace
