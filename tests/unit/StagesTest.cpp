// The reader and digest stages on an in-memory file source: chunking, last-chunk rule, failures, verdicts.
#include "stages/DigestStage.h"
#include "stages/ReaderStage.h"

#include "ChunkPoolProbe.h"
#include "FakeFileSource.h"
#include "RandomBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <random>
#include <thread>
#include <variant>
#include <vector>

namespace {

constexpr std::size_t MiB = 1 << 20;

DigestBytes digestInOnePiece(const DigestProfile& profile, const std::vector<std::byte>& content)
{
    auto provider = platform::systemHashService().acquireProvider(profile.algorithmId);
    auto hash = provider->createHash();
    DigestBytes digest{};
    EXPECT_TRUE(hash->append(content.data(), content.size()));
    EXPECT_TRUE(hash->finish(digest.data(), profile.digestLength));
    return digest;
}

struct SeenJob {
    bool lastChunk;
    bool readFailed;
    std::uint64_t byteCount;
    std::uint64_t pieceSize;
};

// Runs the reader stage alone over one file and returns its jobs, returning every chunk at once.
std::vector<SeenJob> jobsForFile(FakeFile file)
{
    FakeFileSource files;
    files.add("f", std::move(file));
    WorkQueues queues;
    ChunkPool pool(Sha1Profile, systemRegionSource());
    queues.pushName("f");
    std::thread reader([&] { readerMain(queues, pool, files); });
    std::vector<SeenJob> seen;
    for (ChunkJob job = queues.popJob(); !job.endOfInput; job = queues.popJob()) {
        seen.push_back({job.lastChunk, job.readFailed, job.byteCount, job.chunk->size});
        pool.releaseChunk(job.chunk);
    }
    reader.join();
    EXPECT_EQ(files.openCount, 0);
    return seen;
}

TEST(ReaderStage, EndsEveryFileWithOneShortChunk)
{
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> byteCounts;
    };
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {2 * MiB - 1, {2 * MiB - 1}},
        {2 * MiB, {2 * MiB, 0}},
        {2 * MiB + 1, {2 * MiB, 1}},
        {4 * MiB, {2 * MiB, 2 * MiB, 0}},
    };
    for (const Case& c : cases) {
        std::vector<SeenJob> jobs = jobsForFile({.content = std::vector<std::byte>(c.size)});
        ASSERT_EQ(jobs.size(), c.byteCounts.size()) << c.size;
        for (std::size_t index = 0; index < jobs.size(); ++index) {
            EXPECT_EQ(jobs[index].byteCount, c.byteCounts[index]) << c.size;
            EXPECT_EQ(jobs[index].lastChunk, index + 1 == jobs.size()) << c.size;
            EXPECT_FALSE(jobs[index].readFailed);
        }
    }
}

TEST(ReaderStage, AFileGetsAFirstPieceOfItsSizeAndWholeChunksAfterIt)
{
    constexpr std::uint64_t Page = 4096;
    struct Case {
        const char* what;
        std::size_t size;
        std::optional<std::optional<std::uint64_t>> sizeAtOpen;
        std::vector<std::uint64_t> pieceSizes;
    };
    const Case cases[] = {
        {"empty", 0, {}, {Page}},
        {"small", 5000, {}, {3 * Page}},
        {"a page short of a chunk", 2 * MiB - Page, {}, {2 * MiB}},
        {"large", 2 * MiB + 1, {}, {2 * MiB, 2 * MiB}},
        {"grew after its open", 3 * Page + 10, std::optional<std::uint64_t>(100), {2 * Page, 2 * MiB}},
        {"a stream", 10, std::optional<std::uint64_t>(), {2 * MiB}},
    };
    for (const Case& c : cases) {
        std::vector<SeenJob> jobs =
            jobsForFile({.content = std::vector<std::byte>(c.size), .sizeAtOpen = c.sizeAtOpen});
        ASSERT_EQ(jobs.size(), c.pieceSizes.size()) << c.what;
        std::uint64_t total = 0;
        for (std::size_t index = 0; index < jobs.size(); ++index) {
            EXPECT_EQ(jobs[index].pieceSize, c.pieceSizes[index]) << c.what;
            EXPECT_EQ(jobs[index].lastChunk, index + 1 == jobs.size()) << c.what;
            total += jobs[index].byteCount;
        }
        EXPECT_EQ(total, c.size) << c.what;
    }
}

TEST(ReaderStage, AFailedReadEndsTheFileWithAFailureJob)
{
    std::vector<SeenJob> jobs = jobsForFile({.content = std::vector<std::byte>(5 * MiB), .failingRead = 1});
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].byteCount, 2 * MiB);
    EXPECT_FALSE(jobs[0].readFailed);
    EXPECT_TRUE(jobs[1].readFailed);
}

TEST(ReaderStage, AFileThatDoesNotOpenGetsOneJobWithItsReasonInListOrder)
{
    FakeFileSource files;
    files.add("before", {.content = randomBytes(10, 3)});
    files.add("folder", {.openFailure = std::errc::is_a_directory});
    WorkQueues queues;
    ChunkPool pool(Sha1Profile, systemRegionSource());
    for (const char* name : {"before", "missing", "folder"}) {
        queues.pushName(name);
    }
    readerMain(queues, pool, files);
    ChunkJob before = queues.popJob();
    EXPECT_EQ(before.file->name, "before");
    EXPECT_TRUE(before.lastChunk);
    pool.releaseChunk(before.chunk);
    for (auto [name, reason] : {std::pair{"missing", std::errc::no_such_file_or_directory},
                                std::pair{"folder", std::errc::is_a_directory}}) {
        ChunkJob job = queues.popJob();
        EXPECT_TRUE(job.openFailed) << name;
        EXPECT_EQ(job.openFailure, reason) << name;
        EXPECT_EQ(job.chunk, nullptr) << name;
        EXPECT_EQ(job.file->name, name);
    }
    EXPECT_TRUE(queues.popJob().endOfInput);
    EXPECT_EQ(chunksLendableNow(pool), chunksInRegion(pool));
}

// Hash objects that fail to hand out their digest.
class UnfinishableHashService final : public platform::HashService {
    class Provider final : public platform::HashProvider {
        class Object final : public platform::HashObject {
            bool append(const std::byte*, std::size_t) override { return true; }
            bool finish(std::uint8_t*, std::size_t) override { return false; }
        };
        std::unique_ptr<platform::HashObject> createHash() override { return std::make_unique<Object>(); }
    };

public:
    std::unique_ptr<platform::HashProvider> acquireProvider(platform::HashAlgorithm) override
    {
        return std::make_unique<Provider>();
    }
};

struct PipelineRun {
    // The results' records belong to the queues, which therefore outlive the run.
    std::unique_ptr<WorkQueues> queues = std::make_unique<WorkQueues>();
    std::vector<FileResult> results;
    std::size_t freeChunksAfter = 0;
    std::size_t chunkCount = 0;
};

struct WorkItem {
    std::string name;
    bool hasExpected = false;
    DigestBytes expected{};
};

// Runs both worker stages over `items` and collects the results in the order they were posted; with
// `readOnBuffers`, that many workers at most read on and hash large files of their own.
PipelineRun runPipeline(const DigestProfile& profile, FakeFileSource& files, const std::vector<WorkItem>& items,
                        platform::HashService& hashes = platform::systemHashService(), std::size_t readOnBuffers = 0)
{
    PipelineRun run;
    WorkQueues& queues = *run.queues;
    ChunkPool pool(profile, systemRegionSource(), readOnBuffers);
    for (const WorkItem& item : items) {
        queues.pushName(item.name, item.hasExpected ? &item.expected : nullptr);
    }
    std::thread digester([&] { digestMain(queues, pool, profile, hashes, files); });
    std::thread reader([&] { readerMain(queues, pool, files); });
    for (FileResult result = queues.popResult(); !result.endOfResults; result = queues.popResult()) {
        EXPECT_EQ(result.file->hashObject, nullptr) << result.file->name;
        run.results.push_back(result);
    }
    reader.join();
    digester.join();
    run.freeChunksAfter = chunksLendableNow(pool);
    run.chunkCount = chunksInRegion(pool);
    return run;
}

// The system's hash service, with every hash object taking a random while over each piece it is given, so that
// workers finish their files out of order; it notes which threads fed each object, and how many objects are
// still alive.
class UnevenHashService final : public platform::HashService {
public:
    struct Fed {
        std::set<std::thread::id> threads;
        std::uint64_t bytes = 0;
    };

    std::unique_ptr<platform::HashProvider> acquireProvider(platform::HashAlgorithm algorithm) override
    {
        return std::make_unique<Provider>(*this, platform::systemHashService().acquireProvider(algorithm));
    }

    // Each object's threads and bytes, in the order the objects were made.
    std::vector<Fed> fed()
    {
        std::lock_guard lock(mutex_);
        return fed_;
    }
    int alive() const { return alive_.load(); }

private:
    class Object final : public platform::HashObject {
    public:
        Object(UnevenHashService& service, std::unique_ptr<platform::HashObject> real, std::size_t index)
            : service_(service), real_(std::move(real)), index_(index), random_(static_cast<unsigned>(index))
        {
            ++service_.alive_;
        }
        ~Object() override { --service_.alive_; }
        bool append(const std::byte* data, std::size_t byteCount) override
        {
            std::this_thread::sleep_for(std::chrono::microseconds(random_() % 3000));
            {
                std::lock_guard lock(service_.mutex_);
                service_.fed_[index_].threads.insert(std::this_thread::get_id());
                service_.fed_[index_].bytes += byteCount;
            }
            return real_->append(data, byteCount);
        }
        bool finish(std::uint8_t* digest, std::size_t length) override { return real_->finish(digest, length); }

    private:
        UnevenHashService& service_;
        std::unique_ptr<platform::HashObject> real_;
        std::size_t index_;
        std::minstd_rand random_;
    };

    class Provider final : public platform::HashProvider {
    public:
        Provider(UnevenHashService& service, std::unique_ptr<platform::HashProvider> real)
            : service_(service), real_(std::move(real))
        {
        }
        std::unique_ptr<platform::HashObject> createHash() override
        {
            std::lock_guard lock(service_.mutex_);
            service_.fed_.emplace_back();
            return std::make_unique<Object>(service_, real_->createHash(), service_.fed_.size() - 1);
        }

    private:
        UnevenHashService& service_;
        std::unique_ptr<platform::HashProvider> real_;
    };

    std::mutex mutex_;
    std::vector<Fed> fed_;
    std::atomic<int> alive_{0};
};

class PipelineTest : public testing::Test {
protected:
    PipelineRun run;
};

TEST_F(PipelineTest, DigestsMatchHashingEachFileInOnePiece)
{
    const std::size_t sizes[] = {0, 1, 2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 4 * MiB, 35 * MiB + 3};
    for (const DigestProfile* profile : {&Sha1Profile, &Md5Profile}) {
        FakeFileSource files;
        std::vector<WorkItem> records;
        std::vector<DigestBytes> expected;
        for (std::size_t size : sizes) {
            std::vector<std::byte> content = randomBytes(size, static_cast<unsigned>(size));
            expected.push_back(digestInOnePiece(*profile, content));
            files.add(std::to_string(size), {.content = std::move(content)});
            records.push_back({.name = std::to_string(size)});
        }
        run = runPipeline(*profile, files, records);
        ASSERT_EQ(run.results.size(), std::size(sizes));
        for (std::size_t index = 0; index < std::size(sizes); ++index) {
            const FileResult& result = run.results[index];
            EXPECT_EQ(result.file->name, std::to_string(sizes[index]));
            EXPECT_FALSE(result.openFailed || result.readFailed || result.mismatch);
            EXPECT_EQ(result.digest, expected[index]) << profile->toolName << " " << sizes[index];
        }
        EXPECT_EQ(run.freeChunksAfter, run.chunkCount);
        EXPECT_EQ(files.openCount, 0);
    }
}

TEST_F(PipelineTest, VerifiedFilesMismatchOnAnyDifferingByte)
{
    std::vector<std::byte> content = randomBytes(3 * MiB, 7);
    DigestBytes correct = digestInOnePiece(Sha1Profile, content);
    DigestBytes lastByteOff = correct;
    lastByteOff[Sha1Profile.digestLength - 1] ^= 1;
    FakeFileSource files;
    files.add("f", {.content = content});
    run = runPipeline(Sha1Profile, files,
                      {{.name = "f", .hasExpected = true, .expected = correct},
                       {.name = "f", .hasExpected = true, .expected = lastByteOff}});
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_FALSE(run.results[0].mismatch);
    EXPECT_TRUE(run.results[1].mismatch);
}

TEST_F(PipelineTest, AReadFailureMidFileGivesOneReadFailedResultAndReturnsItsChunks)
{
    FakeFileSource files;
    files.add("bad", {.content = randomBytes(9 * MiB, 1), .failingRead = 3});
    files.add("good", {.content = randomBytes(MiB, 2)});
    run = runPipeline(Md5Profile, files, {{.name = "bad"}, {.name = "good"}});
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.results[0].file->name, "bad");
    EXPECT_TRUE(run.results[0].readFailed);
    EXPECT_FALSE(run.results[0].openFailed || run.results[0].mismatch);
    EXPECT_EQ(run.results[1].file->name, "good");
    EXPECT_FALSE(run.results[1].readFailed);
    EXPECT_EQ(run.freeChunksAfter, run.chunkCount);
}

TEST_F(PipelineTest, ADigestThatCannotBeReadIsAReadFailureNeverAVerdict)
{
    FakeFileSource files;
    files.add("f", {.content = randomBytes(10, 3)});
    UnfinishableHashService hashes;
    testing::internal::CaptureStderr();
    run = runPipeline(Sha1Profile, files, {{.name = "f", .hasExpected = true}}, hashes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvane: CryptGetHashParam() failed\n");
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_TRUE(run.results[0].readFailed);
    EXPECT_FALSE(run.results[0].mismatch);
}

// Files named `prefix` followed by 0, 1, ..., each of `size` bytes, appended to the work list `items`.
void addFiles(FakeFileSource& files, std::vector<WorkItem>& items, const std::string& prefix, std::size_t count,
              std::size_t size, FakeFile shape = {})
{
    for (std::size_t index = 0; index < count; ++index) {
        shape.content = randomBytes(size, static_cast<unsigned>(index));
        const std::string name = prefix + std::to_string(index);
        files.add(name, shape);
        items.push_back({.name = name});
    }
}

void expectEveryFileHashedInOrder(const PipelineRun& run, const std::vector<WorkItem>& items)
{
    ASSERT_EQ(run.results.size(), items.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        EXPECT_EQ(run.results[index].file->name, items[index].name);
        EXPECT_FALSE(run.results[index].openFailed || run.results[index].readFailed) << items[index].name;
    }
    EXPECT_EQ(run.freeChunksAfter, run.chunkCount);
}

TEST_F(PipelineTest, LooksAheadInWorkListOrderWithinItsBoundsOfFilesAndBytes)
{
    FakeFileSource files;
    // Small files reach the bound of files ahead; files over a chunk each ask for a whole chunk ahead and
    // reach the bound of bytes.
    std::vector<WorkItem> items;
    addFiles(files, items, "small", 3 * FilesPreparedAhead, 1000);
    addFiles(files, items, "large", 20, 3 * MiB);
    run = runPipeline(Sha1Profile, files, items);
    expectEveryFileHashedInOrder(run, items);

    std::vector<std::string> listed;
    for (const WorkItem& item : items) {
        listed.push_back(item.name);
    }
    // The first file is read at once: nothing is prepared before a file has been handed on.
    listed.erase(listed.begin());
    EXPECT_EQ(files.preparedNames, listed) << "every later file prepared once, in work-list order";
    EXPECT_LE(files.mostOpen, static_cast<int>(FilesPreparedAhead) + 1);
    EXPECT_GT(files.mostOpen, static_cast<int>(FilesPreparedAhead) / 2);
    EXPECT_LE(files.mostBytesRequested, BytesRequestedAhead);
    EXPECT_GT(files.mostBytesRequested, BytesRequestedAhead / 2);
    EXPECT_EQ(files.openCount, 0);
}

TEST_F(PipelineTest, ADescriptorLimitStopsTheLookAheadAndFailsNoFile)
{
    for (int limit : {1, 2, 3, 10}) {
        FakeFileSource files;
        files.openLimit = limit;
        std::vector<WorkItem> items;
        addFiles(files, items, "f", 200, 100);
        run = runPipeline(Md5Profile, files, items);
        SCOPED_TRACE(limit);
        expectEveryFileHashedInOrder(run, items);
        EXPECT_GE(files.limitsMet, 1);
        EXPECT_LE(files.mostOpen, limit);
        EXPECT_EQ(files.openCount, 0);
    }
}

TEST_F(PipelineTest, EveryResultComesInWorkListOrderWhateverBecameOfItsFile)
{
    // The large file is still being hashed when the reader meets the names after it: their failures must
    // wait behind it.
    FakeFileSource files;
    files.add("large", {.content = randomBytes(40 * MiB, 5)});
    files.add("a", {.content = randomBytes(10, 1)});
    files.add("refused", {.content = randomBytes(10, 2), .refusedAhead = true});
    files.add("unreadable", {.content = randomBytes(10, 3), .failingRead = 0});
    files.add("folder", {.openFailure = std::errc::is_a_directory});
    files.add("b", {.content = randomBytes(10, 4)});
    const std::vector<WorkItem> items = {{.name = "large"}, {.name = "missing"}, {.name = "a"},
                                         {.name = "folder"}, {.name = "refused"}, {.name = "unreadable"},
                                         {.name = "b"}};
    run = runPipeline(Sha1Profile, files, items);
    ASSERT_EQ(run.results.size(), items.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        EXPECT_EQ(run.results[index].file->name, items[index].name);
    }
    EXPECT_TRUE(run.results[1].openFailed);
    EXPECT_EQ(run.results[1].openFailure, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(run.results[3].openFailed);
    EXPECT_EQ(run.results[3].openFailure, std::errc::is_a_directory);
    EXPECT_TRUE(run.results[5].readFailed);
    for (std::size_t index : {0, 2, 4, 6}) {
        EXPECT_FALSE(run.results[index].openFailed || run.results[index].readFailed) << items[index].name;
    }
    EXPECT_EQ(run.results[4].digest, digestInOnePiece(Sha1Profile, randomBytes(10, 2)));
    EXPECT_EQ(run.freeChunksAfter, run.chunkCount);
    EXPECT_EQ(files.openCount, 0);
}

// The places in the work list `items` of those of `names` that fall in [from, to), in the order named.
std::vector<std::size_t> placesWithin(const std::vector<std::string>& names, const std::vector<WorkItem>& items,
                                      std::size_t from, std::size_t to)
{
    std::map<std::string, std::size_t> placeOf;
    for (std::size_t place = 0; place < items.size(); ++place) {
        placeOf[items[place].name] = place;
    }
    std::vector<std::size_t> places;
    for (const std::string& name : names) {
        const std::size_t place = placeOf.at(name);
        if (place >= from && place < to) {
            places.push_back(place);
        }
    }
    return places;
}

// `count` places in a row from `first` on.
std::vector<std::size_t> placesFrom(std::size_t first, std::size_t count)
{
    std::vector<std::size_t> places(count);
    std::iota(places.begin(), places.end(), first);
    return places;
}

// Each place after the first `from` lies `stride` after the one before it.
void expectStrideFrom(const std::vector<std::size_t>& places, std::size_t from, std::size_t stride)
{
    std::vector<std::size_t> gaps;
    for (std::size_t index = std::max<std::size_t>(from, 1); index < places.size(); ++index) {
        gaps.push_back(places[index] - places[index - 1]);
    }
    EXPECT_EQ(gaps, std::vector<std::size_t>(gaps.size(), stride)) << "from place " << places[from];
}

// A run begins as in a cached stretch whose first file is asked whether it is cached; in a cached stretch nothing
// is prepared and only one file in 32 is asked, until one is not cached: every file after it is prepared, until
// 16 in a row were found cached ahead. The same with the source's ring and with files prepared one by one.
TEST_F(PipelineTest, ACachedStretchIsAskedSparselyAndAnUncachedOneAfterItPreparedInFull)
{
    constexpr std::size_t InARow = 16;
    constexpr std::size_t Stride = 32;
    constexpr std::size_t CachedFiles = 600;
    constexpr std::size_t UncachedFiles = 200;
    constexpr std::size_t UncachedFrom = CachedFiles;
    constexpr std::size_t CachedAgainFrom = CachedFiles + UncachedFiles;
    constexpr std::size_t End = CachedAgainFrom + CachedFiles;
    for (std::optional<unsigned> ringSeed : {std::optional<unsigned>(), std::optional<unsigned>(5)}) {
        SCOPED_TRACE(ringSeed ? "through a ring" : "prepared one by one");
        FakeFileSource files;
        files.ringSeed = ringSeed;
        // One file in flight at a time, so that none is started ahead while a stretch is being found.
        files.ringDepth = 1;
        std::vector<WorkItem> items;
        addFiles(files, items, "cached", CachedFiles, 10, {.cached = true});
        addFiles(files, items, "uncached", UncachedFiles, 10);
        addFiles(files, items, "again", CachedFiles, 10, {.cached = true});
        run = runPipeline(Sha1Profile, files, items);
        expectEveryFileHashedInOrder(run, items);
        const auto prepared = [&](std::size_t from, std::size_t to) {
            return placesWithin(files.preparedNames, items, from, to);
        };
        const auto asked = [&](std::size_t from, std::size_t to) {
            return placesWithin(files.askedWhetherCached, items, from, to);
        };
        EXPECT_TRUE(prepared(0, UncachedFrom).empty());
        const std::vector<std::size_t> cached = asked(0, UncachedFrom);
        ASSERT_GT(cached.size(), 2u);
        EXPECT_EQ(cached.front(), 0u);
        expectStrideFrom(cached, 0, Stride);
        // The first uncached file asked ends the stretch; every file after it is prepared.
        const std::vector<std::size_t> uncached = asked(UncachedFrom, CachedAgainFrom);
        ASSERT_EQ(uncached.size(), 1u);
        EXPECT_EQ(uncached.front(), cached.back() + Stride);
        EXPECT_EQ(prepared(UncachedFrom, CachedAgainFrom).size(), CachedAgainFrom - uncached.front() - 1);
        // Cached files are prepared until 16 in a row were found cached; files prepared one by one are many
        // ahead by then.
        const std::vector<std::size_t> preparedAgain = prepared(CachedAgainFrom, End);
        ASSERT_GE(preparedAgain.size(), InARow);
        EXPECT_EQ(std::vector<std::size_t>(preparedAgain.begin(), preparedAgain.begin() + InARow),
                  placesFrom(CachedAgainFrom, InARow));
        EXPECT_LE(preparedAgain.size(), ringSeed ? InARow : InARow + FilesPreparedAhead);
        const std::vector<std::size_t> cachedAgain = asked(CachedAgainFrom, End);
        ASSERT_GT(cachedAgain.size(), 2u);
        expectStrideFrom(cachedAgain, 0, Stride);
    }
}

// Through a ring that completes looks, opens and reads in any order, under a descriptor limit or not: every
// file's result comes in list order with the right digest, and every piece and descriptor comes back.
TEST_F(PipelineTest, ARingHandsFilesOnInListOrderWhateverOrderItCompletesIn)
{
    std::mt19937 generator(11);
    FakeFileSource files;
    std::vector<WorkItem> items;
    std::vector<std::string> names;
    std::map<std::string, DigestBytes> digests;
    for (int index = 0; index < 400; ++index) {
        const std::string name = "f" + std::to_string(index);
        const std::size_t size = index % 97 == 0 ? 2 * MiB + generator() % (3 * MiB) : generator() % 20000;
        std::vector<std::byte> content = randomBytes(size, static_cast<unsigned>(index));
        digests[name] = digestInOnePiece(Sha1Profile, content);
        files.add(name, {.content = std::move(content),
                         .failingRead = index % 53 == 0 ? std::optional<std::size_t>(0) : std::nullopt,
                         .refusedAhead = index % 41 == 0});
        // Missing names, and files named twice, among the others.
        names.push_back(index % 37 == 0 ? "missing" + name : name);
        if (index % 29 == 0) {
            names.push_back("f" + std::to_string(index / 2));
        }
    }
    for (const std::string& name : names) {
        items.push_back({.name = name});
    }
    for (unsigned seed : {1u, 2u, 3u}) {
        for (std::optional<int> limit : {std::optional<int>(), std::optional<int>(12)}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (limit ? ", descriptor limit" : ""));
            files.ringSeed = seed;
            files.ringOpenLimit = limit;
            files.mostOpen = 0;
            files.limitsMet = 0;
            run = runPipeline(Sha1Profile, files, items);
            ASSERT_EQ(run.results.size(), names.size());
            for (std::size_t index = 0; index < names.size(); ++index) {
                const FileResult& result = run.results[index];
                ASSERT_EQ(result.file->name, names[index]) << "out of list order at " << index;
                if (names[index].rfind("missing", 0) == 0) {
                    EXPECT_TRUE(result.openFailed) << names[index];
                    continue;
                }
                const int number = std::stoi(names[index].substr(1));
                if (number % 53 == 0) {
                    EXPECT_TRUE(result.readFailed) << names[index];
                    continue;
                }
                EXPECT_FALSE(result.openFailed || result.readFailed) << names[index];
                EXPECT_EQ(result.digest, digests[names[index]]) << names[index];
            }
            EXPECT_EQ(run.freeChunksAfter, run.chunkCount);
            EXPECT_EQ(files.openCount, 0);
            EXPECT_EQ(files.ringMisuses.load(), 0);
            if (limit) {
                EXPECT_GT(files.limitsMet, 0);
                EXPECT_LE(files.mostOpen, *limit);
            }
        }
    }
}

TEST_F(PipelineTest, AnEmptyWorkListGivesOnlyTheEndMarker)
{
    FakeFileSource files;
    run = runPipeline(Sha1Profile, files, {});
    EXPECT_TRUE(run.results.empty());
}

}  // namespace

namespace {

// Large files among small ones, each large file read on and hashed by a worker while the others are hashed
// meanwhile: results in list order whatever finishes first, every byte of a file hashed by one thread, at
// most as many threads reading on as there are read-on buffers and large files, every piece back, every hash
// object gone.
TEST_F(PipelineTest, FilesReadOnByWorkersComeInListOrderEachHashedWholeByOneThread)
{
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::size_t readOnBuffers;
    };
    const Case cases[] = {
        {"large and small mixed, four workers", {5 * MiB + 1, 10, 2 * MiB, 3 * MiB, 4096, 9 * MiB + 7, 1, 2 * MiB + 1},
         4},
        {"more large files than workers", {3 * MiB, 3 * MiB + 1, 4 * MiB, 5 * MiB, 6 * MiB, 2 * MiB + 5}, 2},
        {"one worker", {4 * MiB, 7, 3 * MiB, 2 * MiB + 1}, 1},
        {"two large files, eight buffers", {6 * MiB, 5, 5 * MiB + 3}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSource files;
        std::vector<WorkItem> items;
        std::vector<DigestBytes> expected;
        std::size_t largeFiles = 0;
        for (std::size_t index = 0; index < c.sizes.size(); ++index) {
            std::vector<std::byte> content = randomBytes(c.sizes[index], static_cast<unsigned>(index + 100));
            expected.push_back(digestInOnePiece(Sha1Profile, content));
            const std::string name = "f" + std::to_string(index);
            files.add(name, {.content = std::move(content)});
            items.push_back({.name = name});
            largeFiles += c.sizes[index] >= 2 * MiB ? 1 : 0;
        }
        UnevenHashService hashes;
        run = runPipeline(Sha1Profile, files, items, hashes, c.readOnBuffers);
        expectEveryFileHashedInOrder(run, items);
        for (std::size_t index = 0; index < items.size() && index < run.results.size(); ++index) {
            EXPECT_EQ(run.results[index].digest, expected[index]) << items[index].name;
        }
        std::set<std::thread::id> everyThread;
        for (const UnevenHashService::Fed& fed : hashes.fed()) {
            EXPECT_LE(fed.threads.size(), 1u) << fed.bytes << " bytes of one file fed by several threads";
            everyThread.insert(fed.threads.begin(), fed.threads.end());
        }
        // The digest stage's own thread hashes the small files, and the last file when nothing follows it; each
        // case has a large file with others after it, which a worker reads on.
        EXPECT_LE(everyThread.size(), std::min(c.readOnBuffers, largeFiles) + 1);
        EXPECT_GE(everyThread.size(), 2u);
        EXPECT_EQ(hashes.alive(), 0);
        EXPECT_EQ(files.openCount, 0);
    }
}

}  // namespace

namespace {

// A work list over a source that opens files out of turn, with what each place must come to: a digest, or the
// reason the file cannot be opened.
struct ListedFiles {
    FakeFileSource files;
    std::vector<WorkItem> items;
    std::vector<std::variant<DigestBytes, std::errc>> expected;

    ListedFiles() { files.outOfTurn = true; }

    void add(const std::string& name, FakeFile file)
    {
        expected.emplace_back(digestInOnePiece(Sha1Profile, file.content));
        files.add(name, std::move(file));
        list(name);
    }
    // Refused at its turn for `failure` (a folder's is_a_directory), or without one a name that no file has.
    void addUnopenable(const std::string& name, std::optional<std::errc> failure)
    {
        expected.emplace_back(failure.value_or(std::errc::no_such_file_or_directory));
        if (failure) {
            files.add(name, {.openFailure = *failure});
        }
        list(name);
    }

    // What `name`, listed already, is once the folder is replaced (FakeFileSource::addReplacement), as it is
    // then expected to be.
    void addReplacement(const std::string& name, FakeFile file)
    {
        expected[placeOf(name)] = digestInOnePiece(Sha1Profile, file.content);
        files.addReplacement(name, std::move(file));
    }

    // Each name is listed once.
    std::size_t placeOf(const std::string& name) const { return places_.at(name); }
    std::vector<std::string> namesFrom(std::size_t first) const
    {
        std::vector<std::string> names;
        for (std::size_t place = first; place < items.size(); ++place) {
            names.push_back(items[place].name);
        }
        return names;
    }

private:
    void list(const std::string& name)
    {
        places_[name] = items.size();
        items.push_back({.name = name});
    }

    std::map<std::string, std::size_t> places_;
};

void expectListedResults(const PipelineRun& run, const ListedFiles& listed)
{
    ASSERT_EQ(run.results.size(), listed.items.size());
    for (std::size_t place = 0; place < listed.items.size(); ++place) {
        const FileResult& result = run.results[place];
        const std::string& name = listed.items[place].name;
        ASSERT_EQ(result.file->name, name) << "out of list order at " << place;
        EXPECT_FALSE(result.readFailed) << name;
        if (const auto* digest = std::get_if<DigestBytes>(&listed.expected[place])) {
            EXPECT_FALSE(result.openFailed) << name << ": " << std::make_error_code(result.openFailure).message();
            EXPECT_EQ(result.digest, *digest) << name;
        } else {
            EXPECT_TRUE(result.openFailed) << name;
            EXPECT_EQ(result.openFailure, std::get<std::errc>(listed.expected[place])) << name;
        }
    }
    EXPECT_EQ(run.freeChunksAfter, run.chunkCount);
    EXPECT_EQ(listed.files.openCount, 0);
    EXPECT_EQ(listed.files.foldersKept, 0);
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// The reader makes a batch once fewer than four of its own are alive, whatever the number of read-on buffers; a
// worker that meets a large file hands the files after it on as a batch of their own.
constexpr std::size_t MostBatchesFromTheReader = 4;

// The files of the reader's batch `batch` of a cached stretch: the first four small, then each twice the last,
// up to 512.
std::size_t batchFiles(std::size_t batch)
{
    return batch < 4 ? 128 : batch == 4 ? 256 : 512;
}

// A small file's size: empty, a few bytes, or some pages.
std::size_t smallSize(std::mt19937& generator)
{
    const std::size_t sizes[] = {0, 1, 4095, 4096, 10000, 65537};
    return generator() % 3 == 0 ? sizes[generator() % std::size(sizes)] : generator() % 20000;
}

// A cached tree over a source that opens files out of turn: the reader reads the first file itself and hands the
// rest to workers in batches growing from NameBatch::FirstFiles, each worker opening, reading and hashing its files whole
// (large ones too) while hash objects take random whiles, so that batches finish out of order. Results still
// come in list order, each file hashed by one thread.
TEST_F(PipelineTest, CachedFilesGoToWorkersInBatchesAndComeInListOrderEachHashedByOneThread)
{
    struct Case {
        const char* what;
        std::size_t fileCount;
        // Places of files over a chunk; 2 MiB exactly ends on a chunk boundary.
        std::map<std::size_t, std::size_t> largeAt;
        std::size_t readOnBuffers;
        // Large files one after another, each handing the files after it on: hashed by more than one worker.
        bool sideBySide = false;
    };
    const Case cases[] = {
        {"small files, four workers", 700, {}, 4},
        {"large among small, two workers", 400, {{1, 3 * MiB}, {130, 2 * MiB}, {131, 5 * MiB + 1}, {399, 2 * MiB + 7}}, 2},
        {"a large first file read on, one worker", 300, {{0, 4 * MiB + 3}, {200, 3 * MiB}}, 1},
        {"eight buffers, more than batches let out", 1300, {{5, 3 * MiB}, {700, 2 * MiB + 1}}, 8},
        {"large files one after another, eight buffers", 12,
         {{1, 3 * MiB}, {2, 3 * MiB}, {3, 3 * MiB}, {4, 3 * MiB}, {5, 3 * MiB}, {6, 3 * MiB}, {7, 3 * MiB}}, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 generator(static_cast<unsigned>(c.fileCount));
        ListedFiles listed;
        for (std::size_t place = 0; place < c.fileCount; ++place) {
            const auto large = c.largeAt.find(place);
            const std::size_t size = large != c.largeAt.end() ? large->second : smallSize(generator);
            listed.add("f" + std::to_string(place),
                       {.content = randomBytes(size, static_cast<unsigned>(place)), .cached = true});
        }
        UnevenHashService hashes;
        run = runPipeline(Sha1Profile, listed.files, listed.items, hashes, c.readOnBuffers);
        expectListedResults(run, listed);

        // The reader opens the first file at its turn; workers open every other one out of turn.
        ASSERT_EQ(listed.files.sequentialOpens.size(), 1u);
        EXPECT_EQ(listed.files.sequentialOpens[0].name, listed.items[0].name);
        EXPECT_EQ(sorted(listed.files.openedOutOfTurn), sorted(listed.namesFrom(1)));
        // The first file, and the first of each batch, are asked whether the tree is cached still; a file over a
        // chunk is asked once more by the worker that reads it on, for the size of its reads. No other file is.
        std::vector<std::size_t> asked;
        for (const std::string& name : listed.files.askedWhetherCached) {
            asked.push_back(listed.placeOf(name));
        }
        // Four batches of 128 files, then 256, then 512 while the tree stays cached.
        std::vector<std::size_t> expectedAsks = {0};
        for (std::size_t front = 1, batch = 0; front < c.fileCount; front += batchFiles(batch++)) {
            expectedAsks.push_back(front);
        }
        for (const auto& [place, size] : c.largeAt) {
            if (size > ChunkSize) {
                expectedAsks.push_back(place);
            }
        }
        std::sort(asked.begin(), asked.end());
        std::sort(expectedAsks.begin(), expectedAsks.end());
        EXPECT_EQ(asked, expectedAsks);

        std::set<std::thread::id> everyThread;
        for (const UnevenHashService::Fed& fed : hashes.fed()) {
            EXPECT_LE(fed.threads.size(), 1u) << fed.bytes << " bytes of one file fed by several threads";
            everyThread.insert(fed.threads.begin(), fed.threads.end());
        }
        // A worker per read-on buffer at most, beside the digest stage's own thread, which hashes what the reader
        // read itself.
        EXPECT_LE(everyThread.size(), c.readOnBuffers + 1);
        // Each worker holds one file open at a time (no cached file is read in a group), and no more batches are
        // out at once than the reader lets out and the large files hand on, beside a large first file read on.
        EXPECT_EQ(listed.files.mostReadTogether, 0u);
        const std::size_t firstReadOn = c.largeAt.contains(0) ? 1 : 0;
        EXPECT_LE(listed.files.mostOpen,
                  static_cast<int>(std::min(c.readOnBuffers, MostBatchesFromTheReader + c.largeAt.size() + firstReadOn)));
        // A worker that opens a large file hands the files after it to another: large files one after another in a
        // batch are hashed side by side, not one after the other by one worker.
        std::set<std::thread::id> largeFileThreads;
        for (const UnevenHashService::Fed& fed : hashes.fed()) {
            if (fed.bytes >= 2 * MiB) {
                largeFileThreads.insert(fed.threads.begin(), fed.threads.end());
            }
        }
        if (c.sideBySide) {
            EXPECT_GE(largeFileThreads.size(), 2u);
        }
        EXPECT_EQ(hashes.alive(), 0);
    }
}

// Inside a cached stretch, files that a worker may not open out of turn: files refused ahead (as a FIFO or a
// device is), missing names and folders. Each comes to its own digest or reason, in list order, and a file refused
// ahead is opened only at its turn, once every file before it has been closed; files after it may be open or done
// by then. With the first file read by the reader, batches begin at places 1, 129, 257, ...
TEST_F(PipelineTest, FilesAWorkerMayNotOpenOutOfTurnWaitForTheirTurnInsideABatch)
{
    enum class Kind { Refused, Missing, Folder };
    struct Case {
        const char* what;
        std::size_t fileCount;
        std::map<std::size_t, Kind> special;
        std::size_t readOnBuffers;
    };
    std::map<std::size_t, Kind> wholeBatchRefused;
    for (std::size_t place = 129; place < 257; ++place) {
        wholeBatchRefused[place] = Kind::Refused;
    }
    const Case cases[] = {
        {"spread over batches, four workers", 600,
         {{1, Kind::Refused}, {2, Kind::Missing}, {64, Kind::Refused}, {128, Kind::Folder}, {129, Kind::Refused},
          {130, Kind::Refused}, {200, Kind::Missing}, {257, Kind::Folder}, {258, Kind::Refused},
          {300, Kind::Refused}, {599, Kind::Refused}},
         4},
        {"a whole batch at its turn, two workers", 400, wholeBatchRefused, 2},
        {"a missing first name, one worker", 300, {{0, Kind::Missing}, {1, Kind::Refused}, {150, Kind::Refused}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListedFiles listed;
        for (std::size_t place = 0; place < c.fileCount; ++place) {
            const std::string name = "f" + std::to_string(place);
            const auto special = c.special.find(place);
            FakeFile file{.content = randomBytes(place % 7 * 1000, static_cast<unsigned>(place)), .cached = true};
            if (special == c.special.end()) {
                listed.add(name, std::move(file));
            } else if (special->second == Kind::Refused) {
                file.refusedAhead = true;
                listed.add(name, std::move(file));
            } else {
                listed.addUnopenable(name, special->second == Kind::Folder
                                               ? std::optional<std::errc>(std::errc::is_a_directory)
                                               : std::nullopt);
            }
        }
        UnevenHashService hashes;
        run = runPipeline(Sha1Profile, listed.files, listed.items, hashes, c.readOnBuffers);
        expectListedResults(run, listed);
        EXPECT_EQ(hashes.alive(), 0);

        std::set<std::string> refused;
        for (const auto& [place, kind] : c.special) {
            if (kind == Kind::Refused) {
                refused.insert(listed.items[place].name);
            }
        }
        for (const FakeFileSource::SequentialOpen& open : listed.files.sequentialOpens) {
            if (!refused.contains(open.name)) {
                continue;
            }
            refused.erase(open.name);
            const std::set<std::string> closed(listed.files.closedNames.begin(),
                                               listed.files.closedNames.begin() +
                                                   static_cast<std::ptrdiff_t>(open.closedBefore));
            const std::size_t turn = listed.placeOf(open.name);
            for (std::size_t earlier = 0; earlier < turn; ++earlier) {
                if (std::holds_alternative<DigestBytes>(listed.expected[earlier])) {
                    EXPECT_TRUE(closed.contains(listed.items[earlier].name))
                        << open.name << " opened while " << listed.items[earlier].name << " was not yet closed";
                }
            }
        }
        EXPECT_TRUE(refused.empty()) << "never opened at its turn: " << *refused.begin();
    }
}

// A file opened at its turn may replace the folder of the files after it, as the writer of a FIFO may: every later
// file is hashed as it is after that, though workers keep the folder they open files out of turn in from one open
// to the next, and may have opened later files out of turn before.
TEST_F(PipelineTest, AFolderReplacedAtAFilesTurnIsSeenByEveryFileAfterIt)
{
    for (const std::size_t replacer : {70u, 300u}) {
        for (const std::size_t readOnBuffers : {2u, 4u}) {
            SCOPED_TRACE("replaced at " + std::to_string(replacer) + ", " + std::to_string(readOnBuffers) + " buffers");
            ListedFiles listed;
            constexpr std::size_t FileCount = 600;
            for (std::size_t place = 0; place < FileCount; ++place) {
                listed.add("f" + std::to_string(place),
                           {.content = randomBytes(place % 7 * 1000 + 1, static_cast<unsigned>(place)),
                            .refusedAhead = place == replacer,
                            .cached = true});
            }
            listed.files.replacedAtTurnOf = "f" + std::to_string(replacer);
            for (std::size_t place = replacer + 1; place < FileCount; ++place) {
                listed.addReplacement("f" + std::to_string(place),
                                      {.content = randomBytes(place % 5 * 900 + 2, static_cast<unsigned>(place + FileCount)),
                                       .cached = true});
            }
            UnevenHashService hashes;
            run = runPipeline(Sha1Profile, listed.files, listed.items, hashes, readOnBuffers);
            expectListedResults(run, listed);
            EXPECT_EQ(hashes.alive(), 0);
        }
    }
}

// A limit of open files met while workers open out of turn: a file refused for it waits for its turn, and at its
// turn running out of descriptors is never its failure: it waits for a file of another worker to close.
TEST_F(PipelineTest, ADescriptorLimitOverBatchesFailsNoFile)
{
    // Uncached files, with no ring, are opened a group at a time by each worker: under a limit of 20 the four
    // workers' groups meet it too. Workers with rings of their own hold many more in flight, and a file whose
    // open there was refused may be opened as usual after all, once another closed.
    struct Case {
        bool cached;
        int limit;
        bool workerRings = false;
    };
    for (const auto [cached, limit, workerRings] :
         {Case{true, 1}, Case{true, 2}, Case{true, 3}, Case{false, 2}, Case{false, 20}, Case{false, 2, true},
          Case{false, 20, true}, Case{false, 70, true}}) {
        SCOPED_TRACE(std::string(cached ? "cached, " : "uncached, ") + std::to_string(limit) +
                     (workerRings ? ", workers with rings" : ""));
        std::mt19937 generator(static_cast<unsigned>(limit));
        ListedFiles listed;
        listed.files.openLimit = limit;
        if (workerRings) {
            listed.files.ringSeed = static_cast<unsigned>(limit);
            listed.files.workerRings = true;
        }
        // Large files hold their descriptors for a while; files refused ahead wait for their turn among them.
        for (std::size_t place = 0; place < 600; ++place) {
            const std::size_t size = place % 150 == 3 ? 3 * MiB : smallSize(generator);
            listed.add("f" + std::to_string(place), {.content = randomBytes(size, static_cast<unsigned>(place)),
                                                     .refusedAhead = place % 64 == 40,
                                                     .cached = cached});
        }
        UnevenHashService hashes;
        run = runPipeline(Sha1Profile, listed.files, listed.items, hashes, 4);
        expectListedResults(run, listed);
        EXPECT_EQ(hashes.alive(), 0);
        if (!cached && limit > 2 && !workerRings) {
            EXPECT_GT(listed.files.mostReadTogether, 1u);
            EXPECT_EQ(listed.files.mostHeld, limit) << "the groups never met the limit";
        }
        if (workerRings && limit > 2) {
            EXPECT_GT(listed.files.limitsMet, 0) << "the workers' rings never met the limit";
            EXPECT_FALSE(listed.files.startedByWorkerRings.empty());
        }
    }
}

// A file refused at its turn for want of a descriptor while the one other file open, another worker's, closed:
// the close came before the worker could wait for one, and it must still try again. Run a few times, since the
// close may also come just after.
TEST_F(PipelineTest, ADescriptorFreedWhileAnOpenIsRefusedIsTriedAgain)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        ListedFiles listed;
        // The first file is the reader's; a batch of the next 128, then one of the last 12.
        constexpr std::size_t FileCount = 141;
        for (std::size_t place = 0; place < FileCount; ++place) {
            listed.add("f" + std::to_string(place), {.content = randomBytes(place * 100, static_cast<unsigned>(place)),
                                                     .refusedAhead = place == 1,
                                                     .cached = true});
        }
        listed.files.preemptedRefusal = {{.refused = "f1", .closing = "f" + std::to_string(FileCount - 1)}};
        run = runPipeline(Sha1Profile, listed.files, listed.items, platform::systemHashService(), 2);
        expectListedResults(run, listed);
        EXPECT_EQ(listed.files.descriptorRefusals, 1);
    }
}

// A cached stretch that a worker finds uncached: the reader stops making batches, and once the batches out are
// done the files after them go through the ring again, every one to the end of the list. The reader cannot go on
// alone for long meanwhile: it is held back once WorkQueues::NamesAheadOfPrinter names are without a result.
TEST_F(PipelineTest, ACachedStretchAWorkerFindsUncachedGoesBackToPreparingFiles)
{
    struct Case {
        const char* what;
        std::size_t cachedFiles;
        std::size_t readOnBuffers;
    };
    // Batches begin at places 1, 129, 257, 385, 513, 769, 1281, ...: 1281 is one's first file, 1000 lies inside
    // one.
    const Case cases[] = {
        {"uncached from inside a batch, four workers", 1000, 4},
        {"uncached from a batch's first file, one worker", 1281, 1},
    };
    constexpr std::size_t UncachedFiles = WorkQueues::NamesAheadOfPrinter + 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 generator(static_cast<unsigned>(c.cachedFiles));
        ListedFiles listed;
        for (std::size_t place = 0; place < c.cachedFiles + UncachedFiles; ++place) {
            listed.add("f" + std::to_string(place),
                       {.content = randomBytes(smallSize(generator), static_cast<unsigned>(place)),
                        .cached = place < c.cachedFiles});
        }
        listed.files.ringSeed = static_cast<unsigned>(c.readOnBuffers);
        run = runPipeline(Sha1Profile, listed.files, listed.items, platform::systemHashService(), c.readOnBuffers);
        expectListedResults(run, listed);

        // The first batch whose first file is uncached ends the stretch; the batches out by then, and the one
        // the reader was making, are the last.
        std::size_t finder = 1;
        for (std::size_t batch = 0; finder < c.cachedFiles; ++batch) {
            finder += batchFiles(batch);
        }
        EXPECT_TRUE(std::find(listed.files.askedWhetherCached.begin(), listed.files.askedWhetherCached.end(),
                              listed.items[finder].name) != listed.files.askedWhetherCached.end());
        std::size_t lastOutOfTurn = 0;
        for (const std::string& name : listed.files.openedOutOfTurn) {
            lastOutOfTurn = std::max(lastOutOfTurn, listed.placeOf(name));
        }
        EXPECT_LT(lastOutOfTurn, finder + (MostBatchesFromTheReader + 1) * NameBatch::MostFiles);
        // From the first file started in the ring on, every one is, in list order.
        ASSERT_FALSE(listed.files.preparedNames.empty());
        const std::size_t firstPrepared = listed.placeOf(listed.files.preparedNames.front());
        EXPECT_GT(firstPrepared, lastOutOfTurn);
        EXPECT_EQ(listed.files.preparedNames, listed.namesFrom(firstPrepared));
    }
}

// Workers that took descriptors of their own at a batch can no longer read a file the reader opened: those are
// read on by workers sharing the reader's table only, the first worker always among them, and every result comes
// in list order all the same. Cached stretches (batches) alternate with uncached files the ring reads, among them
// files larger than a chunk, which come to the workers to be read on.
TEST_F(PipelineTest, WorkersWithDescriptorsOfTheirOwnReadOnNoFileTheReaderOpened)
{
    for (const std::size_t readOnBuffers : {2, 4, 8}) {
        SCOPED_TRACE(readOnBuffers);
        std::mt19937 generator(static_cast<unsigned>(readOnBuffers));
        ListedFiles listed;
        listed.files.grantsOwnDescriptors = true;
        for (std::size_t place = 0; place < 1600; ++place) {
            const bool cached = place % 800 < 300;
            const std::size_t size = !cached && place % 25 == 0 ? 3 * MiB + place : smallSize(generator);
            listed.add("f" + std::to_string(place),
                       {.content = randomBytes(size, static_cast<unsigned>(place)), .cached = cached});
        }
        listed.files.ringSeed = static_cast<unsigned>(readOnBuffers);
        UnevenHashService hashes;
        run = runPipeline(Sha1Profile, listed.files, listed.items, hashes, readOnBuffers);
        expectListedResults(run, listed);
        EXPECT_EQ(hashes.alive(), 0);
        EXPECT_FALSE(listed.files.threadsWithOwnDescriptors.empty());
        EXPECT_EQ(listed.files.readsAcrossTables.load(), 0);
        // Large uncached files the ring started were read on, each by one thread (those in the batches out when
        // a stretch ended are their batch's).
        std::size_t readOnBySharingWorkers = 0;
        for (const UnevenHashService::Fed& fed : hashes.fed()) {
            if (fed.bytes > 3 * MiB) {
                ASSERT_EQ(fed.threads.size(), 1u);
                readOnBySharingWorkers += listed.files.threadsWithOwnDescriptors.contains(*fed.threads.begin()) ? 0 : 1;
            }
        }
        EXPECT_GT(readOnBySharingWorkers, 0u);
    }
}

// Without a ring of the system's, files are looked at and opened one after another on the reader's thread, each
// waiting for the disk: uncached files go to the workers in batches as cached ones do, up to eight batches out,
// so that their looks and reads wait side by side. With a ring, uncached files stay the ring's.
TEST_F(PipelineTest, WithoutARingUncachedFilesGoToWorkersInBatchesToo)
{
    struct Case {
        const char* what;
        bool ring;
        std::size_t readOnBuffers;
        bool filesMayReadTogether = true;
        bool readsTogether = true;
        bool workerRings = false;
    };
    const Case cases[] = {
        {"no ring, eight workers", false, 8},
        {"no ring, two workers", false, 2},
        {"no ring, files whose reads gain nothing together", false, 4, false, false},
        {"no ring, files the source reads none of together", false, 4, true, false},
        {"a ring", true, 8},
        {"workers with rings of their own", true, 8, true, true, true},
        {"two workers with rings of their own", true, 2, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 generator(static_cast<unsigned>(c.readOnBuffers));
        ListedFiles listed;
        listed.files.filesMayReadTogether = c.filesMayReadTogether;
        listed.files.readsTogether = c.readsTogether;
        // Small files mostly, which workers read a group at a time; among them files too large for a group's
        // part of a worker's buffer, files larger than a chunk, and files that grew past their part since their open.
        for (std::size_t place = 0; place < 1500; ++place) {
            FakeFile file{.cached = false};
            if (place % 97 == 5) {
                file.content = randomBytes(3 * MiB, static_cast<unsigned>(place));
            } else if (place % 53 == 7) {
                file.content = randomBytes(200 * 1024, static_cast<unsigned>(place));
            } else if (place % 61 == 9) {
                file.content = randomBytes(300 * 1024, static_cast<unsigned>(place));
                file.sizeAtOpen = std::optional<std::uint64_t>(1000);
            } else if (place % 41 == 11) {
                // Read as usual at its place in a worker's group, into a buffer where none of the pieces of
                // those after it may be lent yet.
                file.content = randomBytes(500 * 1024, static_cast<unsigned>(place));
                file.refusedByWorkerRings = true;
            } else {
                file.content = randomBytes(smallSize(generator), static_cast<unsigned>(place));
            }
            listed.add("f" + std::to_string(place), std::move(file));
        }
        if (c.ring) {
            listed.files.ringSeed = 3;
            listed.files.workerRings = c.workerRings;
        }
        UnevenHashService hashes;
        run = runPipeline(Sha1Profile, listed.files, listed.items, hashes, c.readOnBuffers);
        expectListedResults(run, listed);
        EXPECT_EQ(listed.files.ringMisuses.load(), 0);
        if (c.workerRings) {
            // The reader asks the first file at its turn; every other goes to a worker's ring, none through the
            // reader's (those after a large file again, in another worker's); the large ones, given up there, are
            // opened out of turn.
            EXPECT_TRUE(listed.files.preparedNames.empty());
            const std::vector<std::string> fromTheSecond = listed.namesFrom(1);
            EXPECT_EQ(std::set<std::string>(listed.files.startedByWorkerRings.begin(),
                                            listed.files.startedByWorkerRings.end()),
                      std::set<std::string>(fromTheSecond.begin(), fromTheSecond.end()));
            EXPECT_LE(listed.files.workerRingsOpened, static_cast<int>(c.readOnBuffers));
            for (const std::string& name : listed.files.openedOutOfTurn) {
                const std::size_t place = std::stoul(name.substr(1));
                EXPECT_TRUE(place % 97 == 5 || place % 41 == 11) << name << " opened out of turn, not through a worker's ring";
            }
            for (const UnevenHashService::Fed& fed : hashes.fed()) {
                EXPECT_LE(fed.threads.size(), 1u) << fed.bytes << " bytes of one file fed by several threads";
            }
            continue;
        }
        if (c.ring) {
            EXPECT_TRUE(listed.files.openedOutOfTurn.empty());
            continue;
        }
        // The reader opens the first file at its turn and asks it; workers open every other one, none prepared.
        ASSERT_EQ(listed.files.sequentialOpens.size(), 1u);
        EXPECT_EQ(listed.files.sequentialOpens[0].name, listed.items[0].name);
        EXPECT_EQ(sorted(listed.files.openedOutOfTurn), sorted(listed.namesFrom(1)));
        EXPECT_TRUE(listed.files.preparedNames.empty());
        // Each worker holds one group of files open at a time, their first pieces read together; files that gain
        // nothing from it one at a time.
        if (!c.filesMayReadTogether) {
            EXPECT_EQ(listed.files.groupsRead, 0);
            EXPECT_LE(listed.files.mostOpen, static_cast<int>(c.readOnBuffers));
        } else {
            EXPECT_LE(listed.files.mostOpen,
                      static_cast<int>(std::min<std::size_t>(c.readOnBuffers, 8) * FilesReadTogether));
            EXPECT_EQ(listed.files.mostReadTogether, FilesReadTogether);
        }
        // Where nothing is read together, a batch tries one group at most: the reader's batches of 128 names or
        // more, and the rest of a batch after each large file.
        if (c.filesMayReadTogether && !c.readsTogether) {
            const std::size_t largeFiles = (1500 - 5 + 96) / 97;
            const std::size_t readerBatches = (1500 + NameBatch::FirstFiles - 1) / NameBatch::FirstFiles;
            EXPECT_LE(listed.files.groupsRead, static_cast<int>(readerBatches + largeFiles));
        }
        for (const UnevenHashService::Fed& fed : hashes.fed()) {
            EXPECT_LE(fed.threads.size(), 1u) << fed.bytes << " bytes of one file fed by several threads";
        }
    }
}

}  // namespace
