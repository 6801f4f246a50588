// The Win32 backend's ring of files in flight against the real system (wine in the Windows leg): a table of
// cases, each in a folder of its own; exits non-zero when any case fails.
#include "pipeline/ChunkPool.h"
#include "platform/Platform.h"
#include "stages/ReaderStage.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::FileRing;
using Progress = FileRing::Progress;

// Grows over the whole run and is not reset between cases: main tells a failed case by comparing
// the count from before its body with the count after.
int failedChecks = 0;
// Reset by main before each case, so every case gets its own five lines of output.
int failedChecksShown = 0;
// Set by a case that has nothing to check on this system.
bool caseSkipped = false;

// Shows the first few failed checks of a case; the rest only count.
void check(bool holds, const std::string& what)
{
    if (!holds) {
        ++failedChecks;
        // The count goes up even when nothing is printed: of seven failed checks in a case the
        // first five are shown, and all seven are in failedChecks.
        if (failedChecksShown++ < 5) {
            std::printf("    failed: %s\n", what.c_str());
        }
    }
}

// The bytes depend on size and seed alone, so a failure repeats from run to run. With one seed, a
// shorter string is the start of a longer one.
std::string bytesFor(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 2654435761u * (seed + 1);
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps at 32 bits by definition. The top byte is the one used,
        // because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A fresh folder under the temporary folder, removed with what the case made in it.
class Folder {
public:
    Folder()
    {
        static unsigned made = 0;
        char temporary[MAX_PATH + 1];
        GetTempPathA(sizeof temporary, temporary);
        // GetTempPathA ends its path with a backslash, so none is added here. The process id keeps
        // test processes running side by side apart, and the counter keeps the folders of one
        // process apart.
        path_ = std::string(temporary) + "file-ring-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(made++);
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    // A copy would delete the same files and folders a second time, while the other object still
    // uses them.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder()
    {
        // RemoveDirectoryA takes only an empty folder, so the files go first, then the folders
        // made inside, and the outer folder last. A file still open without delete sharing would
        // stay behind and keep its folder, so cases let go of their files before this runs.
        for (const std::string& file : files_) {
            DeleteFileA(file.c_str());
        }
        // Newest first, so that a folder made inside another is removed before the one that holds
        // it.
        for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
            RemoveDirectoryA(folder->c_str());
        }
        RemoveDirectoryA(path_.c_str());
    }

    // The file is written unshared and closed before its path is returned, so this handle cannot
    // get in the way of the ring's open. Empty bytes give an empty file: 0 written equals the size
    // of 0, and the check holds.
    std::string file(const std::string& name, const std::string& bytes)
    {
        const std::string path = path_ + "\\" + name;
        HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        check(handle != INVALID_HANDLE_VALUE &&
                  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size(),
              "writing " + path);
        CloseHandle(handle);
        files_.push_back(path);
        return path;
    }

    std::string folder(const std::string& name)
    {
        const std::string path = path_ + "\\" + name;
        CreateDirectoryA(path.c_str(), nullptr);
        folders_.push_back(path);
        return path;
    }

    // Only puts the path together: nothing is created, so nothing is recorded for removal.
    std::string missing(const std::string& name) const { return path_ + "\\" + name; }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
};

// The sector size of the volume the temporary folder is on.
std::size_t sectorSize(const Folder& folder)
{
    char root[MAX_PATH + 1];
    DWORD sectorsPerCluster = 0;
    DWORD sector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    // GetDiskFreeSpaceA wants the root of a volume, not a folder on it, so the root is looked up
    // first. When either call fails, 512 still gives the callers a usable size to test around.
    if (!GetVolumePathNameA(folder.path().c_str(), root, sizeof root) ||
        !GetDiskFreeSpaceA(root, &sectorsPerCluster, &sector, &freeClusters, &clusters)) {
        return 512;
    }
    return sector;
}

// Drives one ring: records every event by slot and gives each looked-at file its piece of a region as it comes,
// sized as the reader sizes it, unless told not to.
class RingRun {
public:
    // All pieces of a run come out of this one region and are not handed back, so the files of one
    // run must fit their pieces into 32 chunks together.
    explicit RingRun(FileRing& ring) : ring_(ring), region_(platform::commitRegion(32 * ChunkSize)) {}

    void start(std::uint32_t slot, const std::string& name)
    {
        // Clearing drops the events of an earlier file in the slot, whose last one would otherwise
        // make the new file look ended. It also makes the slot's entry, which is how allEnded
        // knows to wait for it.
        events_[slot].clear();
        ring_.start(slot, name);
    }

    void collect(bool wait)
    {
        std::vector<FileRing::Event> came;
        ring_.collect(wait, came);
        for (const FileRing::Event& event : came) {
            events_[event.slot].push_back(event);
            // The ring reads nothing of a looked-at file until it has a piece. With givesPieces_
            // off the file stays at Looked, until the case calls givePiece or gives it up.
            if (event.progress == Progress::Looked && givesPieces_) {
                givePiece(event.slot, firstPieceSize(event.size));
            }
        }
    }

    void givePiece(std::uint32_t slot, std::size_t capacity)
    {
        // The piece is recorded before the read starts, so that the case can later find the bytes
        // and the capacity by slot.
        pieces_[slot] = {region_.base() + used_, capacity};
        used_ += capacity;
        ring_.readFirstPiece(slot, pieces_[slot].first, capacity);
    }

    // Collects until every started slot has come to an event that ends it; a ring that stops giving events while
    // some are still to come would spin here, so the waits are bounded.
    void collectUntilEnded()
    {
        for (int waits = 0; waits < 100000 && !allEnded(); ++waits) {
            collect(true);
        }
        check(allEnded(), "every started file came to an event that ends it");
    }

    // Ask only for slots that were started: the lookup makes an empty entry for an unknown slot,
    // and allEnded would then wait for a file that does not exist.
    const std::vector<FileRing::Event>& events(std::uint32_t slot) { return events_[slot]; }
    const std::byte* piece(std::uint32_t slot) { return pieces_[slot].first; }
    std::size_t capacity(std::uint32_t slot) { return pieces_[slot].second; }
    void givePiecesAsLooked(bool gives) { givesPieces_ = gives; }
    FileRing& ring() { return ring_; }

private:
    // A slot still waits while it has no event or its last one is Looked; FirstRead and
    // NotPrepared both end it. So {Looked} is waiting and {Looked, FirstRead} has ended. With no
    // slot started the answer is true at once.
    bool allEnded()
    {
        for (const auto& [slot, events] : events_) {
            if (events.empty() || events.back().progress == Progress::Looked) {
                return false;
            }
        }
        return true;
    }

    FileRing& ring_;
    // Reads in flight write into this memory, so a case collects until its files have ended before
    // the run goes out of scope.
    platform::MemoryRegion region_;
    std::size_t used_ = 0;
    bool givesPieces_ = true;
    std::map<std::uint32_t, std::vector<FileRing::Event>> events_;
    std::map<std::uint32_t, std::pair<std::byte*, std::size_t>> pieces_;
};

// Leaves only the order of the events, so that one comparison with a whole list catches a missing,
// an extra and a misplaced event alike.
std::vector<Progress> progressOf(const std::vector<FileRing::Event>& events)
{
    std::vector<Progress> progress;
    for (const FileRing::Event& event : events) {
        progress.push_back(event.progress);
    }
    return progress;
}

// Every file's first read, all of them in flight at once: its events, its bytes, and where it ends.
void checkFirstReads(FileRing& ring, const std::vector<std::size_t>& sizes)
{
    // Declared before the run, so it is destroyed after it: the files are deleted once the run and
    // its memory are gone.
    Folder folder;
    RingRun run(ring);
    std::vector<std::string> contents;
    for (std::uint32_t slot = 0; slot < sizes.size(); ++slot) {
        // The slot is also the seed, so files differ in content and bytes delivered to the wrong
        // slot show up in the comparison.
        contents.push_back(bytesFor(sizes[slot], slot));
        run.start(slot, folder.file("f" + std::to_string(slot), contents.back()));
    }
    run.collectUntilEnded();
    for (std::uint32_t slot = 0; slot < sizes.size(); ++slot) {
        const std::string file = "file of " + std::to_string(sizes[slot]) + " bytes: ";
        const std::vector<FileRing::Event>& events = run.events(slot);
        check(progressOf(events) == std::vector<Progress>{Progress::Looked, Progress::FirstRead},
              file + "looked at, then read");
        // The checks below index both events, so a file with any other number of them stops here,
        // its failure already counted.
        if (events.size() != 2) {
            continue;
        }
        check(events[0].size == sizes[slot], file + "its size at the look");
        const FileRing::Event& read = events[1];
        const std::size_t expected = std::min(sizes[slot], run.capacity(slot));
        check(!read.read.failed && read.read.byteCount == expected, file + "the first read's count");
        check(std::memcmp(run.piece(slot), contents[slot].data(), expected) == 0, file + "the first read's bytes");
        // Strictly less: a read that exactly fills its piece cannot tell whether more follows.
        // With a piece of 100 bytes, a file of 99 is reported as ended and one of 100 is not.
        check(read.endOfFile == (sizes[slot] < run.capacity(slot)), file + "the first read ends the file or not");
        check(!read.readAtTurn && !read.cachedBefore, file + "read in the ring");
        // Takes the file out of the ring and drops it, so that it is not held when the folder is
        // deleted and the slot can serve the next case, which uses the same ring.
        run.ring().take(slot).reset();
    }
}

const std::size_t Page = platform::memoryPageSize();

// Every one of `names`, started at once, comes to NotPrepared and to no other event.
void checkNotPrepared(FileRing& ring, const std::vector<std::string>& names)
{
    // This run gives pieces as usual, so a name wrongly accepted goes on to FirstRead and fails
    // the comparison below, rather than waiting at Looked until the bound runs out.
    RingRun run(ring);
    for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
        run.start(slot, names[slot]);
    }
    run.collectUntilEnded();
    for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
        check(progressOf(run.events(slot)) == std::vector<Progress>{Progress::NotPrepared},
              "name " + std::to_string(slot) + " comes to NotPrepared alone");
    }
}

// The body returns nothing: it reports through check and caseSkipped, and should leave no slot in
// use, since the next case gets the same ring.
struct Case {
    const char* name;
    std::function<void(FileRing&)> body;
};

const std::vector<Case> cases = {
    {"the first read of files of many sizes gives their bytes",
     [](FileRing& ring) {
         Folder folder;
         const std::size_t sector = sectorSize(folder);
         // Each boundary is tried one below, exactly on and one above, as reads may be rounded to
         // sectors or pages; with sectors of 512 that is 511, 512 and 513. The folder above serves
         // only to find the sector size.
         checkFirstReads(ring, {0, 1, sector - 1, sector, sector + 1, Page - 1, Page, Page + 1, ChunkSize - 1,
                                ChunkSize, ChunkSize + sector + 1});
     }},
    {"the whole depth in flight at once",
     [](FileRing& ring) {
         std::vector<std::size_t> sizes;
         for (std::size_t slot = 0; slot < ring.depth(); ++slot) {
             // Spreads the sizes over two pages without a regular step at the boundaries. With
             // pages of 4096 bytes, slot 1 gets 97 bytes, slot 84 gets 8148, and slot 85 wraps
             // round to 53.
             sizes.push_back(slot * 97 % (2 * Page));
         }
         checkFirstReads(ring, sizes);
     }},
    {"a file larger than its piece reads on after the first read, exactly its bytes",
     [](FileRing& ring) {
         Folder folder;
         // Two chunks and an odd rest, so that the file outgrows its first piece and its end falls
         // on no sector boundary.
         const std::string contents = bytesFor(2 * ChunkSize + sectorSize(folder) + 3, 7);
         RingRun run(ring);
         run.start(3, folder.file("large", contents));
         run.collectUntilEnded();
         check(progressOf(run.events(3)) == std::vector<Progress>{Progress::Looked, Progress::FirstRead},
               "looked at, then read");
         std::string read(reinterpret_cast<const char*>(run.piece(3)), run.events(3).back().read.byteCount);
         std::unique_ptr<platform::SequentialFile> file = ring.take(3);
         check(file && file->sizeAtOpen() == contents.size(), "taken, with its size");
         platform::MemoryRegion chunk = platform::commitRegion(ChunkSize);
         // A chunk not filled marks the end of the file. The bound of four is more than the file
         // can need and keeps a reader that reports full chunks for ever from hanging the test.
         for (int chunks = 0; file && chunks < 4; ++chunks) {
             const platform::ReadOutcome outcome = file->readChunk(chunk.base(), chunk.size());
             check(!outcome.failed, "reading on");
             read.append(reinterpret_cast<const char*>(chunk.base()), outcome.byteCount);
             if (outcome.failed || outcome.byteCount < chunk.size()) {
                 break;
             }
         }
         check(read == contents, "the bytes read are the file's, in order");
     }},
    {"a missing name, a folder, a device and a name with a NUL are not prepared",
     [](FileRing& ring) {
         Folder folder;
         // The length is given for the last name because building the string from the literal
         // alone would stop at the NUL and leave just "a".
         const std::vector<std::string> names = {folder.missing("nothing"), folder.folder("sub"), "NUL",
                                                 std::string("a\0b", 3)};
         checkNotPrepared(ring, names);
     }},
    // Looked at and opened ahead only on a local disk: a name that goes elsewhere is opened at its turn, even
    // where it leads to a file that is there, as the device namespace's name of one does.
    {"a name not on a local disk's drive letter is not prepared",
     [](FileRing& ring) {
         Folder folder;
         const std::string file = folder.file("here", std::string(5000, 'x'));
         char full[MAX_PATH + 1] = {};
         const DWORD length = GetFullPathNameA(file.c_str(), sizeof full, full, nullptr);
         // GetFullPathNameA returns 0 on failure and the size it needs when the buffer is too
         // small, hence both bounds. The prefix put before the name below switches off the usual
         // path parsing, so the name must already be absolute.
         check(length > 0 && length <= MAX_PATH, "the file has a full name");
         const std::vector<std::string> names = {std::string("\\\\?\\") + full, "\\\\nosuchserver\\share\\here",
                                                 "//nosuchserver/share/here"};
         checkNotPrepared(ring, names);
     }},
    // Under wine, Z: is the POSIX root, where a process's own memory file opens as a regular file of 0 bytes and
    // refuses to be read at its start; elsewhere the name is missing and the case has nothing to check.
    {"a file that opens but cannot be read comes to its first read, failed",
     [](FileRing& ring) {
         const std::string name = "Z:\\proc\\self\\mem";
         if (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
             caseSkipped = true;
             return;
         }
         RingRun run(ring);
         run.start(0, name);
         run.collectUntilEnded();
         check(progressOf(run.events(0)) == std::vector<Progress>{Progress::Looked, Progress::FirstRead} &&
                   run.events(0).back().read.failed,
               "looked at, then a failed read");
         ring.take(0).reset();
     }},
    {"a file waiting in the ring is shared with readers only",
     [](FileRing& ring) {
         Folder folder;
         const std::string name = folder.file("held", "held");
         RingRun run(ring);
         // Without a piece the file stays looked at and open in the ring, which is the state whose
         // sharing is tested.
         run.givePiecesAsLooked(false);
         run.start(0, name);
         run.collect(false);
         // A reader that would let the writer in, so that only the ring's own sharing can keep it out.
         HANDLE reader = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
         // The writer shares reading, so its own mode does not clash with the handles already open
         // for reading. The error is fetched on the next line, before another call can overwrite
         // it.
         HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         const DWORD writerRefused = GetLastError();
         check(reader != INVALID_HANDLE_VALUE, "another reader opens it");
         check(writer == INVALID_HANDLE_VALUE && writerRefused == ERROR_SHARING_VIOLATION, "a writer is refused");
         CloseHandle(reader);
         if (writer != INVALID_HANDLE_VALUE) {
             CloseHandle(writer);
         }
         // The file has had no piece and would stay at Looked; giving it up brings the event that
         // lets collectUntilEnded finish.
         ring.giveUp(0);
         run.collectUntilEnded();
     }},
    {"a file given up, in flight or only looked at, comes to NotPrepared alone and is closed",
     [](FileRing& ring) {
         Folder folder;
         const std::string inFlight = folder.file("in-flight", bytesFor(3 * Page, 1));
         const std::string looked = folder.file("looked", bytesFor(10, 2));
         RingRun run(ring);
         run.givePiecesAsLooked(false);
         run.start(0, inFlight);
         run.start(1, looked);
         // Does not wait, so both looks must already be there to collect; the check below holds
         // the ring to that.
         run.collect(false);
         check(progressOf(run.events(0)) == std::vector<Progress>{Progress::Looked} &&
                   progressOf(run.events(1)) == std::vector<Progress>{Progress::Looked},
               "both looked at");
         // Only slot 0 gets a piece, so it is given up with its read under way, while slot 1 is
         // given up with no read asked for.
         run.givePiece(0, firstPieceSize(3 * Page));
         ring.giveUp(0);
         ring.giveUp(1);
         run.collectUntilEnded();
         for (std::uint32_t slot : {0u, 1u}) {
             check(progressOf(run.events(slot)) == std::vector<Progress>{Progress::Looked, Progress::NotPrepared},
                   "slot " + std::to_string(slot) + ": NotPrepared after its look, and nothing else");
         }
         for (const std::string& name : {inFlight, looked}) {
             // Opening for writing with no sharing succeeds only when no other handle to the file
             // is open for reading or writing, so a handle the ring forgot would show here.
             HANDLE alone = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             check(alone != INVALID_HANDLE_VALUE, name + " is closed: opened for writing, unshared");
             CloseHandle(alone);
         }
         // The slot serves the next file.
         run.givePiecesAsLooked(true);
         const std::string next = bytesFor(5, 3);
         run.start(0, folder.file("next", next));
         run.collectUntilEnded();
         check(progressOf(run.events(0)) == std::vector<Progress>{Progress::Looked, Progress::FirstRead} &&
                   std::memcmp(run.piece(0), next.data(), next.size()) == 0,
               "a slot given up serves the next file");
         ring.take(0).reset();
     }},
};

}  // namespace

int main()
{
    // One ring serves all the cases in turn, so a slot that one case leaves behind would disturb
    // those after it.
    std::unique_ptr<FileRing> ring = platform::systemFileSource().openRing(FilesInFlight);
    int failedCases = 0;
    int skippedCases = 0;
    if (!ring || ring->depth() != FilesInFlight) {
        std::printf("FAILED the system's file source offers a ring of the depth asked\n");
        std::printf("win32 file ring: 0 passed, 1 failed\n");
        return 1;
    }
    for (const Case& testCase : cases) {
        const int before = failedChecks;
        failedChecksShown = 0;
        caseSkipped = false;
        testCase.body(*ring);
        const bool passed = failedChecks == before;
        failedCases += passed ? 0 : 1;
        // A case that skipped itself after a failed check counts as failed, not skipped, so each
        // case lands in exactly one of the three totals. With eight cases, one skipped and none
        // failed, seven are reported as passed.
        skippedCases += passed && caseSkipped ? 1 : 0;
        std::printf("%s %s\n", !passed ? "FAILED" : caseSkipped ? "skip  " : "ok    ", testCase.name);
    }
    std::printf("win32 file ring: %d passed, %d failed, %d skipped\n",
                static_cast<int>(cases.size()) - failedCases - skippedCases, failedCases, skippedCases);
    // Skipped cases do not make the run fail, so a system without the file one case needs can
    // still exit with zero.
    return failedCases == 0 ? 0 : 1;
}
