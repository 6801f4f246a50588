// The POSIX backend against the real system: whole chunks, end of file, refused names, short reads, hashing.
#include "RandomBytes.h"
#include "TempFolder.h"

#include "platform/Platform.h"
#include "platform/posix/EndingSignals.h"
#include "platform/posix/FolderListings.h"
#include "platform/posix/LocalFilesystems.h"
#include "platform/posix/PageCacheResidency.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr std::size_t MiB = 1 << 20;
constexpr std::size_t Capacity = 2 * MiB;

std::vector<char> writeRandomFile(const fs::path& path, std::size_t size)
{
    const std::vector<std::byte> bytes = randomBytes(size, static_cast<unsigned>(size));
    writeFile(path.string(), bytes);
    const char* start = reinterpret_cast<const char*>(bytes.data());
    return std::vector<char>(start, start + size);
}

// Reads a whole file the way the reader stage does: chunk after chunk until one comes back short.
std::vector<char> readWhole(platform::SequentialFile& file, platform::MemoryRegion& buffer, std::size_t& chunkReads)
{
    std::vector<char> content;
    chunkReads = 0;
    for (;;) {
        platform::ReadOutcome outcome = file.readChunk(buffer.base(), Capacity);
        EXPECT_FALSE(outcome.failed);
        ++chunkReads;
        const char* start = reinterpret_cast<const char*>(buffer.base());
        content.insert(content.end(), start, start + outcome.byteCount);
        if (outcome.failed || outcome.byteCount < Capacity) {
            return content;
        }
    }
}

TEST(PosixPlatform, ReadsFilesWholeOnDiskAndOnFilesystemsWithoutDirectReads)
{
    const std::size_t sizes[] = {0, 1, 4096, 4097, Capacity - 1, Capacity, Capacity + 1, 2 * Capacity + 512};
    // The build folder is on the disk; /dev/shm is tmpfs, which may refuse direct reads.
    for (const fs::path& parent : {fs::current_path(), fs::path("/dev/shm")}) {
        if (!fs::is_directory(parent)) {
            continue;
        }
        TempFolder folder(parent);
        platform::MemoryRegion buffer = platform::commitRegion(Capacity);
        for (std::size_t size : sizes) {
            fs::path path = folder.path() / std::to_string(size);
            std::vector<char> written = writeRandomFile(path, size);
            auto file = platform::systemFileSource().openSequential(path.string()).file;
            ASSERT_NE(file, nullptr) << path;
            std::size_t chunkReads = 0;
            EXPECT_EQ(readWhole(*file, buffer, chunkReads), written) << path;
            EXPECT_EQ(chunkReads, size / Capacity + 1) << path;
        }
    }
}

TEST(PosixPlatform, RefusesWhatIsNotAnExistingFileNamedWholeAndSaysWhy)
{
    TempFolder folder(fs::current_path());
    writeRandomFile(folder.path() / "a", 10);
    fs::create_directory(folder.path() / "sub");
    fs::create_symlink("loop", folder.path() / "loop");
    const std::string base = folder.path().string() + "/";
    const std::pair<std::string, std::errc> refused[] = {
        {base + "missing", std::errc::no_such_file_or_directory},
        {base + "sub", std::errc::is_a_directory},
        {base + "loop", std::errc::too_many_symbolic_link_levels},
        {base + "a/below", std::errc::not_a_directory},
        {base + std::string(300, 'n'), std::errc::filename_too_long},
        {base + std::string("a\0b", 3), std::errc::no_such_file_or_directory},
        {"", std::errc::no_such_file_or_directory},
    };
    for (const auto& [name, reason] : refused) {
        platform::OpenOutcome opened = platform::systemFileSource().openSequential(name);
        EXPECT_EQ(opened.file, nullptr) << name;
        EXPECT_EQ(opened.failure, reason) << name;
    }
    EXPECT_NE(platform::systemFileSource().openSequential(base + "a").file, nullptr);
}

// The names that were opened since the watches were set, as inotify reports them.
class OpenWatch {
public:
    OpenWatch() : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { close(descriptor_); }

    void watch(const std::string& path) { watches_[inotify_add_watch(descriptor_, path.c_str(), IN_OPEN)] = path; }

    std::vector<std::string> opened()
    {
        std::vector<std::string> names;
        alignas(inotify_event) char events[4096];
        for (ssize_t count; (count = read(descriptor_, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                names.push_back(watches_[event->wd]);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int descriptor_;
    std::map<int, std::string> watches_;
};

TEST(PosixPlatform, PreparesAheadOnlyRegularFilesAndOpensNothingElse)
{
    TempFolder folder(fs::current_path());
    const fs::path& dir = folder.path();
    writeRandomFile(dir / "regular", 3 * MiB);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "regular", dir / "to-regular");
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    struct Case {
        std::string name;
        // What inotify watches to see whether it was opened; the regular cases prove that it sees opens.
        std::string watched;
        bool prepared;
    };
    // Nothing is opened ahead in a folder no file was opened in yet and reached through a link: it may lead onto a
    // filesystem that waits on a server. (A folder met first below one known local is looked at, not followed.)
    fs::create_directory(dir / "elsewhere");
    writeRandomFile(dir / "elsewhere" / "regular", 10);
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    {
        OpenWatch watch;
        watch.watch((dir / "elsewhere" / "regular").string());
        EXPECT_EQ(platform::systemFileSource().prepareAhead((dir / "linked" / "regular").string(), Capacity).outcome,
                  platform::PrepareOutcome::NotPrepared);
        EXPECT_TRUE(watch.opened().empty());
    }
    writeRandomFile(dir / "opened-first", 10);
    ASSERT_NE(platform::systemFileSource().openSequential((dir / "opened-first").string()).file, nullptr);
    const Case cases[] = {
        {(dir / "regular").string(), (dir / "regular").string(), true},
        // A link may lead onto another filesystem.
        {(dir / "to-regular").string(), (dir / "regular").string(), false},
        // A FIFO would block the open until a writer comes, or release a writer waiting for a reader.
        {(dir / "fifo").string(), (dir / "fifo").string(), false},
        {(dir / "to-fifo").string(), (dir / "fifo").string(), false},
        {(dir / "sub").string(), (dir / "sub").string(), false},
        // A device may act on open or close.
        {"/dev/null", "/dev/null", false},
        {(dir / "missing").string(), dir.string(), false},
        {(dir / std::string("regular\0b", 9)).string(), (dir / "regular").string(), false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        OpenWatch watch;
        watch.watch(testCase.watched);
        platform::PreparedFile prepared = platform::systemFileSource().prepareAhead(testCase.name, Capacity);
        EXPECT_EQ(prepared.file != nullptr, testCase.prepared);
        // Never that no descriptor was left, which would stop the look-ahead.
        EXPECT_EQ(prepared.outcome, platform::PrepareOutcome::NotPrepared);
        EXPECT_EQ(watch.opened().empty(), !testCase.prepared);
        if (prepared.file) {
            platform::MemoryRegion buffer = platform::commitRegion(Capacity);
            std::size_t chunkReads = 0;
            EXPECT_EQ(readWhole(*prepared.file, buffer, chunkReads).size(), 3 * MiB);
        }
    }
}

// A folder many names are asked about is listed once, and the listing stands in for the look at each name: its
// regular files are opened out of turn, and nothing else is, nor is a name the listing did not have taken on trust.
TEST(PosixPlatform, AFolderListedOnceOpensItsRegularFilesOutOfTurnAndNothingElse)
{
    TempFolder folder(fs::current_path());
    const fs::path& dir = folder.path();
    constexpr int RegularFiles = 400;
    const auto regular = [&](int index) { return (dir / ("f" + std::to_string(index))).string(); };
    for (int index = 0; index < RegularFiles; ++index) {
        writeRandomFile(regular(index), 100 + static_cast<std::size_t>(index));
    }
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    fs::create_symlink(regular(0), dir / "to-regular");
    platform::FileSource& files = platform::systemFileSource();
    // The folder is known local from a file opened there at its turn.
    ASSERT_NE(files.openSequential(regular(0)).file, nullptr);
    for (int round = 0; round < 2; ++round) {
        for (int index = 0; index < RegularFiles; ++index) {
            ASSERT_NE(files.openOutOfTurn(regular(index)), nullptr) << regular(index);
        }
    }
    int listed = 0;
    for (int index = 0; index < RegularFiles; ++index) {
        listed += platform::posix::listedAsRegularFile(regular(index)) ? 1 : 0;
    }
    EXPECT_EQ(listed, RegularFiles);

    struct Case {
        std::string name;
        std::string watched;
    };
    const Case leftToTheirTurn[] = {
        {(dir / "fifo").string(), (dir / "fifo").string()},
        {(dir / "to-fifo").string(), (dir / "fifo").string()},
        {(dir / "sub").string(), (dir / "sub").string()},
        {(dir / "to-regular").string(), regular(0)},
        {(dir / "missing").string(), dir.string()},
    };
    for (const Case& testCase : leftToTheirTurn) {
        SCOPED_TRACE(testCase.name);
        EXPECT_FALSE(platform::posix::listedAsRegularFile(testCase.name));
        OpenWatch watch;
        watch.watch(testCase.watched);
        EXPECT_EQ(files.openOutOfTurn(testCase.name), nullptr);
        EXPECT_TRUE(watch.opened().empty());
    }

    // Changed since the listing: a regular file made a FIFO is refused once opened (without waiting for a writer),
    // one made a link is not followed, and one made since is looked at like any name not listed.
    fs::remove(regular(1));
    ASSERT_EQ(mkfifo(regular(1).c_str(), 0600), 0);
    EXPECT_EQ(files.openOutOfTurn(regular(1)), nullptr);
    fs::remove(regular(2));
    fs::create_symlink(regular(3), regular(2));
    {
        OpenWatch watch;
        watch.watch(regular(3));
        EXPECT_EQ(files.openOutOfTurn(regular(2)), nullptr);
        EXPECT_TRUE(watch.opened().empty());
    }
    writeRandomFile(dir / "made-since", 10);
    EXPECT_FALSE(platform::posix::listedAsRegularFile((dir / "made-since").string()));
    EXPECT_NE(files.openOutOfTurn((dir / "made-since").string()), nullptr);
}

// A thread opening names out of turn keeps the folder it opens them in: a folder replaced meanwhile is still the
// one it opens names in until it lets go of it or goes on to another folder, and any other thread opens in the
// folder as it is now.
TEST(PosixPlatform, OpensOutOfTurnAreInTheFolderAsItWasUntilTheThreadLetsGo)
{
    TempFolder folder(fs::current_path());
    const fs::path& dir = folder.path();
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    const std::string name = (dir / "a" / "f").string();
    const std::string other = (dir / "b" / "g").string();
    const std::vector<char> before = writeRandomFile(name, 1000);
    writeRandomFile(other, 10);
    platform::FileSource& files = platform::systemFileSource();
    ASSERT_NE(files.openSequential(name).file, nullptr);
    ASSERT_NE(files.openSequential(other).file, nullptr);
    platform::MemoryRegion buffer = platform::commitRegion(Capacity);
    std::size_t chunkReads = 0;
    const auto contentOutOfTurn = [&](const std::string& opened) {
        std::unique_ptr<platform::SequentialFile> file = files.openOutOfTurn(opened);
        return file ? readWhole(*file, buffer, chunkReads) : std::vector<char>{};
    };

    ASSERT_EQ(contentOutOfTurn(name), before);
    fs::rename(dir / "a", dir / "replaced");
    fs::create_directory(dir / "a");
    const std::vector<char> after = writeRandomFile(name, 2000);

    EXPECT_EQ(contentOutOfTurn(name), before);
    std::vector<char> onAnotherThread;
    std::thread([&] {
        onAnotherThread = contentOutOfTurn(name);
        files.letGoOfOpenedFolder();
    }).join();
    EXPECT_EQ(onAnotherThread, after);
    files.letGoOfOpenedFolder();
    EXPECT_EQ(contentOutOfTurn(name), after);

    fs::rename(dir / "a", dir / "replaced-again");
    fs::create_directory(dir / "a");
    const std::vector<char> third = writeRandomFile(name, 3000);
    EXPECT_EQ(contentOutOfTurn(other).size(), 10u);
    EXPECT_EQ(contentOutOfTurn(name), third);
    files.letGoOfOpenedFolder();
}

// Workers ask about the names of one folder side by side: one of them lists it, every one comes to use the listing,
// and no answer is wrong meanwhile.
TEST(PosixPlatform, AFolderAskedAboutByManyThreadsAtOnceIsListedOnceForAll)
{
    TempFolder folder(fs::current_path());
    const fs::path& dir = folder.path();
    constexpr int Names = 600;
    // Every third name a folder: never called a regular file.
    const auto name = [&](int index) { return (dir / ("n" + std::to_string(index))).string(); };
    for (int index = 0; index < Names; ++index) {
        if (index % 3 == 0) {
            fs::create_directory(name(index));
        } else {
            writeRandomFile(name(index), 10);
        }
    }
    constexpr int Threads = 6;
    std::vector<int> wrong(Threads, 0);
    std::vector<int> listedLastRound(Threads, 0);
    // The last round begins once every thread is done with the first two, so the listing is there by then.
    std::latch firstRoundsDone(Threads);
    std::vector<std::thread> askers;
    for (int thread = 0; thread < Threads; ++thread) {
        askers.emplace_back([&, thread] {
            for (int round = 0; round < 3; ++round) {
                if (round == 2) {
                    firstRoundsDone.arrive_and_wait();
                }
                for (int step = 0; step < Names; ++step) {
                    const int index = (step + thread * 97) % Names;
                    const bool regular = platform::posix::listedAsRegularFile(name(index));
                    wrong[thread] += regular && index % 3 == 0 ? 1 : 0;
                    listedLastRound[thread] += round == 2 && regular ? 1 : 0;
                }
            }
        });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    for (int thread = 0; thread < Threads; ++thread) {
        EXPECT_EQ(wrong[thread], 0) << "thread " << thread;
        // A thread that was not the one listing takes the listing up when it next counts its asks, one in 16.
        EXPECT_GE(listedLastRound[thread], Names - Names / 3 - 16) << "thread " << thread;
    }
}

// Each thread keeps the answers for the last folders it asked about. One that another thread notes otherwise
// since, or that was forgotten to make room and then noted otherwise, is answered anew, whether or not the thread
// asked about other folders after it; folders only added meanwhile leave it trusted.
TEST(PosixPlatform, AFolderNotedOtherwiseOnAnotherThreadIsAnsweredAnewOnEveryThread)
{
    TempFolder folder(fs::current_path());
    const fs::path& dir = folder.path();
    const auto in = [&](const std::string& subfolder) { return (dir / subfolder / "name").string(); };
    struct Case {
        const char* subfolder;
        // Noted on the main thread once the asker has its answer: how many other folders first, then whether
        // the folder's own file was on a local filesystem.
        int otherFolders;
        bool noted;
        // Folders known local the asker asks about after this one, so that its answer is not the last it kept.
        int askedAfter = 0;
    };
    const Case cases[] = {{"flipped", 0, false}, {"added", 20, true}, {"forgotten", 1500, false},
                          {"flipped-then-others", 0, false, 3}, {"added-then-others", 20, true, 3}};
    for (const Case& tried : cases) {
        fs::create_directory(dir / tried.subfolder);
        platform::posix::noteOpenedInFolder(in(tried.subfolder), true);
        std::latch asked(1);
        std::latch noted(1);
        bool before = false;
        bool after = true;
        const auto askedAfter = [&](int index) { return "after-" + std::to_string(index) + "-" + tried.subfolder; };
        for (int index = 0; index < tried.askedAfter; ++index) {
            fs::create_directory(dir / askedAfter(index));
            platform::posix::noteOpenedInFolder(in(askedAfter(index)), true);
        }
        std::thread asker([&] {
            before = platform::posix::folderKnownLocal(in(tried.subfolder));
            for (int index = 0; index < tried.askedAfter; ++index) {
                EXPECT_TRUE(platform::posix::folderKnownLocal(in(askedAfter(index))));
            }
            asked.count_down();
            noted.wait();
            after = platform::posix::folderKnownLocal(in(tried.subfolder));
        });
        asked.wait();
        for (int other = 0; other < tried.otherFolders; ++other) {
            platform::posix::noteOpenedInFolder(
                (dir / ("other-" + std::to_string(other) + "-" + tried.subfolder) / "name").string(), true);
        }
        if (!tried.noted) {
            platform::posix::noteOpenedInFolder(in(tried.subfolder), false);
        }
        noted.count_down();
        asker.join();
        EXPECT_TRUE(before) << tried.subfolder;
        EXPECT_EQ(after, tried.noted) << tried.subfolder;
    }
}

// The mount table, read without asking any filesystem, says of a device what the filesystem's own type says: the
// disk the tests run from (its reads need no kernel worker on the usual disk filesystems), the kernel's memory
// filesystem and proc (theirs do).
TEST(PosixPlatform, TheMountTableTellsWhetherReadsNeedKernelWorkersAsTheFilesystemDoes)
{
    struct Place {
        std::string path;
        bool kernelsOwn;
    };
    const std::vector<Place> places = {{fs::current_path().string(), false}, {"/dev/shm", true}, {"/proc/self/status", true}};
    for (const Place& place : places) {
        const int descriptor = open(place.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0) << place.path;
        struct stat status{};
        ASSERT_EQ(fstat(descriptor, &status), 0) << place.path;
        const platform::posix::FilesystemFacts facts = platform::posix::filesystemFacts(descriptor, status.st_dev);
        close(descriptor);
        EXPECT_EQ(platform::posix::mountReadsWithoutKernelWorkers(status.st_dev), facts.readsWithoutKernelWorkers)
            << place.path;
        if (place.kernelsOwn) {
            EXPECT_FALSE(facts.readsWithoutKernelWorkers) << place.path;
        }
    }
}

TEST(PosixPlatform, PreparingAheadTellsWhenNoDescriptorIsLeft)
{
    TempFolder folder(fs::current_path());
    writeRandomFile(folder.path() / "a", 10);
    // Its folder is known local once a file in it has been opened.
    ASSERT_NE(platform::systemFileSource().openSequential((folder.path() / "a").string()).file, nullptr);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const int firstFree = dup(0);
    ASSERT_GE(firstFree, 0);
    close(firstFree);
    // Room for exactly three more descriptors.
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(firstFree + 3);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<platform::PreparedFile> held;
    for (int attempt = 0; attempt < 5; ++attempt) {
        held.push_back(platform::systemFileSource().prepareAhead((folder.path() / "a").string(), Capacity));
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(held[attempt].file != nullptr, attempt < 3) << attempt;
        if (attempt >= 3) {
            EXPECT_EQ(held[attempt].outcome, platform::PrepareOutcome::NoDescriptorsLeft) << attempt;
        }
    }
}

TEST(PosixPlatform, ContinuesShortReadsUntilTheChunkIsFull)
{
    TempFolder folder(fs::current_path());
    const fs::path pipe = folder.path() / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // A pipe hands over at most what has been written so far, so every read comes back short.
    const std::string randomText = randomString(Capacity + 100, 5);
    const std::vector<char> written(randomText.begin(), randomText.end());
    std::thread writer([&] {
        std::ofstream out(pipe, std::ios::binary);
        for (std::size_t offset = 0; offset < written.size(); offset += 1000) {
            out.write(written.data() + offset, static_cast<std::streamsize>(std::min<std::size_t>(1000, written.size() - offset)));
            out.flush();
        }
    });
    auto file = platform::systemFileSource().openSequential(pipe.string()).file;
    ASSERT_NE(file, nullptr);
    platform::MemoryRegion buffer = platform::commitRegion(Capacity);
    std::size_t chunkReads = 0;
    std::vector<char> read = readWhole(*file, buffer, chunkReads);
    writer.join();
    EXPECT_EQ(chunkReads, 2u);
    EXPECT_EQ(read, written);
}

// The handler of the ending signals waits for the workers' reads, so it must never run on a worker's stack.
TEST(PosixPlatform, WorkerThreadsHoldBackEveryEndingSignalAndTheStarterKeepsItsMask)
{
    sigset_t starterBefore;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &starterBefore), 0);
    sigset_t workerMask;
    sigemptyset(&workerMask);
    platform::WorkerThread worker =
        platform::startWorkerThread([&workerMask] { pthread_sigmask(SIG_SETMASK, nullptr, &workerMask); });
    ASSERT_TRUE(worker);
    worker.join();
    sigset_t starterAfter;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &starterAfter), 0);
    for (int signalNumber : platform::posix::EndingSignals) {
        EXPECT_EQ(sigismember(&workerMask, signalNumber), 1) << signalNumber;
    }
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        EXPECT_EQ(sigismember(&starterAfter, signalNumber), sigismember(&starterBefore, signalNumber))
            << signalNumber;
    }
}

TEST(PosixPlatform, CommitsPageAlignedWritableRegions)
{
    platform::MemoryRegion region = platform::commitRegion(4 * MiB);
    ASSERT_TRUE(region);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.base()) % 4096, 0u);
    std::memset(region.base(), 0xab, region.size());
    platform::MemoryRegion moved = std::move(region);
    EXPECT_FALSE(region);
    EXPECT_EQ(moved.size(), 4 * MiB);
}

std::string hexOf(const std::uint8_t* digest, std::size_t length)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t index = 0; index < length; ++index) {
        hex += Digits[digest[index] >> 4];
        hex += Digits[digest[index] & 15];
    }
    return hex;
}

// Each digest is taken twice: by a new object, and by one restarted after another file.
TEST(PosixPlatform, HashServiceGivesThePublishedDigestsAcrossAppendsAndRestarts)
{
    struct Case {
        platform::HashAlgorithm algorithm;
        std::size_t length;
        std::vector<std::string> pieces;
        const char* expected;
    };
    const Case cases[] = {
        {platform::HashAlgorithm::Sha1, 20, {"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {platform::HashAlgorithm::Sha1, 20, {"abcdbcdecdefdefgefghfghighij", "", "hijkijkljklmklmnlmnomnopnopq"},
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {platform::HashAlgorithm::Sha1, 20, {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {platform::HashAlgorithm::Md5, 16, {"message ", "digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
        {platform::HashAlgorithm::Md5, 16, {}, "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const Case& c : cases) {
        auto provider = platform::systemHashService().acquireProvider(c.algorithm);
        ASSERT_NE(provider, nullptr);
        auto hash = provider->createHash();
        ASSERT_NE(hash, nullptr);
        const std::string otherFile = "another file's bytes, hashed before the restart";
        for (const bool restarted : {false, true}) {
            if (restarted) {
                std::uint8_t otherDigest[20] = {};
                ASSERT_TRUE(hash->append(reinterpret_cast<const std::byte*>(otherFile.data()), otherFile.size()));
                ASSERT_TRUE(hash->finish(otherDigest, c.length));
                ASSERT_TRUE(hash->restart());
            }
            for (const std::string& piece : c.pieces) {
                ASSERT_TRUE(hash->append(reinterpret_cast<const std::byte*>(piece.data()), piece.size()));
            }
            std::uint8_t digest[20] = {};
            ASSERT_TRUE(hash->finish(digest, c.length));
            EXPECT_EQ(hexOf(digest, c.length), c.expected) << (restarted ? "restarted" : "new");
            if (!restarted) {
                ASSERT_TRUE(hash->restart());
            }
        }
    }
}

TEST(PosixPlatform, FinishRefusesADigestLengthThatIsNotTheAlgorithms)
{
    auto hash = platform::systemHashService().acquireProvider(platform::HashAlgorithm::Md5)->createHash();
    std::uint8_t digest[20] = {};
    EXPECT_FALSE(hash->finish(digest, 20));
}

}  // namespace
