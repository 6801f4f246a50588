// The operating-system services the pipeline needs, behind names of our own; one backend per platform implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// A committed, page-aligned, read-write memory region. Move-only; the destructor returns it to the system.
class MemoryRegion {
public:
    MemoryRegion() = default;
    MemoryRegion(MemoryRegion&& other) noexcept : base_(other.base_), size_(other.size_)
    {
        other.base_ = nullptr;
        other.size_ = 0;
    }
    MemoryRegion& operator=(MemoryRegion&& other) noexcept
    {
        MemoryRegion taken(std::move(other));
        std::swap(base_, taken.base_);
        std::swap(size_, taken.size_);
        return *this;
    }
    MemoryRegion(const MemoryRegion&) = delete;
    MemoryRegion& operator=(const MemoryRegion&) = delete;
    ~MemoryRegion() { releaseRegion(base_, size_); }

    std::byte* base() const { return base_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return base_ != nullptr; }

private:
    friend MemoryRegion commitRegion(std::size_t bytes);
    MemoryRegion(std::byte* base, std::size_t size) : base_(base), size_(size) {}
    // Implemented by the backend; does nothing for an empty region.
    static void releaseRegion(std::byte* base, std::size_t size);

    std::byte* base_ = nullptr;
    std::size_t size_ = 0;
};

// Commits `bytes` of memory at a page boundary; returns an empty region when the system refuses.
MemoryRegion commitRegion(std::size_t bytes);

// The size of the system's memory pages, in bytes: what regions and the pieces lent from them align to.
std::size_t memoryPageSize();

// The outcome of one chunk read: either a failure, or the number of bytes placed in the chunk.
struct ReadOutcome {
    bool failed = false;
    std::size_t byteCount = 0;
};

// Which file a name named, and as it was: enough to tell later whether the name still names that file unchanged.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileVersion&) const = default;
};

// A file opened for sequential reading. Closed by its destructor. Used by one thread at a time.
class SequentialFile {
public:
    virtual ~SequentialFile() = default;

    // Reads the next bytes of the file into `chunk`, continuing after short reads and interruptions until
    // `capacity` bytes are in or the file has ended: a count below `capacity` always means end of file. A file
    // that ends before the size it had when opened has shrunk while being read: that is a failed read.
    // `chunk` must be page-aligned and `capacity` a multiple of the page size.
    virtual ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) = 0;

    // The file's size when it was opened, where its size says how much reading it gives; nothing for streams,
    // devices and generated files.
    virtual std::optional<std::uint64_t> sizeAtOpen() const { return std::nullopt; }

    // Whether every byte of the file is in the system's file cache, asked before its first read; false where the
    // system cannot tell at the cost of one call, and where reads bypass that cache.
    virtual bool cachedWhole() const { return false; }

    // The regular file opened, as it was when opened; nothing where the source cannot tell.
    virtual std::optional<FileVersion> versionAtOpen() const { return std::nullopt; }

    // Whether its first read, not made yet, may gain from being asked for together with other files'
    // (FileSource::readFirstPiecesTogether): where not, it is read alone.
    virtual bool readsFasterTogether() const { return false; }
};

// The first read of a file just opened, into a piece of its own: what `file->readChunk(piece, capacity)` gives.
struct FirstPieceRead {
    SequentialFile* file = nullptr;
    std::byte* piece = nullptr;
    std::size_t capacity = 0;
    ReadOutcome outcome{};
};

// A file opened for sequential reading, or, when `file` is null, why it could not be opened: the system's
// reason as the C runtime names it (no_such_file_or_directory, permission_denied, is_a_directory, ...).
struct OpenOutcome {
    std::unique_ptr<SequentialFile> file{};
    std::errc failure{};
};

// Why a file was not got ready ahead of its turn; it is opened at its turn.
enum class PrepareOutcome : std::uint8_t {
    // Not a regular file, missing, not permitted, or a source that does not prepare.
    NotPrepared,
    // The process or the system has no file descriptor to spare: no further file should be prepared until one
    // of those already prepared has been read.
    NoDescriptorsLeft,
};

// A file got ready ahead of its turn: when `file` is set, it was opened and its first bytes asked for, and it
// reads from the start; otherwise `outcome` says why not.
struct PreparedFile {
    PrepareOutcome outcome = PrepareOutcome::NotPrepared;
    std::unique_ptr<SequentialFile> file{};
    // The bytes of the file asked for ahead, which may stay in memory until the file is read.
    std::uint64_t bytesRequested = 0;
};

// Many files got ready at once ahead of their turn, without waiting for any: each is looked at by name, opened
// when it is a regular file, and its first bytes read into a piece its user gives it. A file whose look or open
// may block for long (a network file system's) holds back no other: where the look and the open are the
// caller's own calls, such a file is not started and comes to NotPrepared. Files are known by slots, numbered by the user from 0 to below `depth()`; a slot
// is free again once its file has been taken or has come to NotPrepared. Used by one thread.
class FileRing {
public:
    enum class Progress : std::uint8_t {
        // A regular file of `size` bytes at its look; its opening is under way.
        Looked,
        // Its first read has completed, with `read`; `take` hands out the file.
        FirstRead,
        // Missing, not a regular file, not permitted, or refused on the way: open it at its turn. A piece given
        // to it is the user's again.
        NotPrepared,
        // As NotPrepared, because no file descriptor was left: no further file should be started until one of
        // those already started has been taken.
        NoDescriptorsLeft,
    };
    struct Event {
        std::uint32_t slot = 0;
        Progress progress = Progress::NotPrepared;
        std::uint64_t size = 0;
        ReadOutcome read{};
        // FirstRead: the read reached the end of the file, so nothing further need be read.
        bool endOfFile = false;
        // FirstRead: the file was wholly cached before its read: getting it ready ahead gained nothing.
        bool cachedBefore = false;
        // FirstRead: nothing was read yet (the system could not read it so that the page cache stays as it
        // was); the file is read from its start at its turn, into the piece it was given.
        bool readAtTurn = false;
    };

    virtual ~FileRing() = default;

    virtual std::size_t depth() const = 0;

    // Whether the system has refused the ring's calls for good: every file started since comes to NotPrepared,
    // and the user goes on without the ring.
    virtual bool ended() const { return false; }

    // Starts getting `name` ready in the free `slot`; the ring keeps its own copy of the name.
    virtual void start(std::uint32_t slot, std::string_view name) = 0;

    // Gives the file in `slot`, after its Looked event, `capacity` bytes at `piece` (page-aligned, a whole
    // number of pages) for its first read, which starts once it is open. The piece must stay lent until the
    // slot's FirstRead or NotPrepared event.
    virtual void readFirstPiece(std::uint32_t slot, std::byte* piece, std::size_t capacity) = 0;

    // Hands what was asked for to the system, in batches, and appends the events that have come to `events`.
    // With `wait`, hands over everything and waits until at least one event has come.
    virtual void collect(bool wait, std::vector<Event>& events) = 0;

    // Hands everything asked for to the system now, without waiting, and what the completions that came
    // meanwhile ask for next too: called before the user may block elsewhere, so that the files in flight go
    // on meanwhile. Their events come at the next collect.
    virtual void submitNow() = 0;

    // The file in `slot` after its FirstRead event, reading on after the bytes of that read (or, after a
    // failed read, giving back what the read may have left in memory when it is destroyed). Null when the file
    // has been written to since it was opened (rewritten in place, truncated, appended to): what was read
    // ahead is no version of the file as it is now, and the user opens it again at its turn.
    virtual std::unique_ptr<SequentialFile> take(std::uint32_t slot) = 0;

    // The file in `slot`, started and not yet come to an event that ends it, is no longer wanted: its descriptor
    // is closed now, or once what is in flight for it has completed, and the slot then comes to NotPrepared and
    // to no other event.
    virtual void giveUp(std::uint32_t slot) = 0;
};

// Opens files for the reader stage; tests put their own source of file bytes in its place.
class FileSource {
public:
    virtual ~FileSource() = default;

    // Opens an existing file by its name, byte for byte, or says why it cannot be opened: missing, a directory
    // (is_a_directory on every platform), not permitted, a name the system cannot take whole (a name with a
    // NUL inside names no file: no_such_file_or_directory).
    virtual OpenOutcome openSequential(const std::string& name) = 0;

    // Gets a file ready ahead of its turn, so that its data is on its way while earlier files are read:
    // opens it and asks for at most `bytesAhead` of its first bytes, without waiting for them. Only regular
    // files are prepared; looking at what a name is never opens it, and preparing never blocks. A prepared
    // file is read exactly as one opened at its turn; what cannot be prepared is opened at its turn, whatever
    // went wrong here. The page cache is left as reading the file at its turn would leave it. A source that
    // gains nothing from this keeps the default, which prepares nothing.
    virtual PreparedFile prepareAhead(const std::string& name, std::uint64_t bytesAhead)
    {
        (void)name;
        (void)bytesAhead;
        return {};
    }

    // Whether openOutOfTurn can open anything: workers then open, read and hash runs of cached files themselves,
    // each on its own core.
    virtual bool opensOutOfTurn() const { return false; }

    // Opens `name` for a worker before its turn has come, where that can neither wait long nor do anything that
    // opening it at its turn would not: only a regular file, named without a symbolic link, on a local file
    // system. Null when it is to be opened at its turn instead, whatever the reason (missing, a folder, a device
    // or FIFO, no descriptor left, ...): nothing about the file is decided here. Any thread. A source may keep
    // the folder a thread opens names in from one such open to the next, so that a name is then opened in its
    // folder as that was at the thread's first open there since it last let go (letGoOfOpenedFolder).
    virtual std::unique_ptr<SequentialFile> openOutOfTurn(const std::string& name)
    {
        (void)name;
        return nullptr;
    }

    // Whether openOutOfTurn may open `name`, as far as can be told without looking at it. Any thread.
    virtual bool mayOpenOutOfTurn(std::string_view name) { return (void)name, opensOutOfTurn(); }

    // Lets go of what the calling thread kept from its opens out of turn (a descriptor of their folder).
    virtual void letGoOfOpenedFolder() {}

    // Reads the first piece of each file, opened by this source and not read yet, as its readChunk would, each
    // file reading on from there afterwards. A source that can ask for several reads at once, so that they wait
    // for the disk side by side, does so for files it finds uncached; the default reads them one after another.
    // Gives how many of them were asked for together: none says that files like these gain nothing here.
    virtual std::size_t readFirstPiecesTogether(std::span<FirstPieceRead> reads)
    {
        for (FirstPieceRead& read : reads) {
            read.outcome = read.file->readChunk(read.piece, read.capacity);
        }
        return 0;
    }

    // Gives the calling thread descriptors of its own, apart from the process's, for the files it opens from now
    // on: threads opening and closing files side by side then contend for nothing in the kernel. False where the
    // source cannot, and the thread goes on with the process's. A thread that has its own must never be handed a
    // file another thread opened. Once per thread.
    virtual bool giveThreadOwnDescriptors() { return false; }

    // The regular file `name` names now, as it is now, without opening it; nothing when it names none, or the
    // source cannot tell. Any thread.
    virtual std::optional<FileVersion> versionOf(const std::string& name)
    {
        (void)name;
        return std::nullopt;
    }

    // A ring of `depth` files at most in flight, or null where the system offers none or refuses it; the
    // reader then prepares files ahead one by one.
    virtual std::unique_ptr<FileRing> openRing(std::size_t depth)
    {
        (void)depth;
        return nullptr;
    }

    // Whether workers may have rings of their own here (openWorkerRing), asked once the reader's ring is set up:
    // the reader then hands uncached files that may be opened out of turn to the workers in batches, as it hands
    // cached ones, instead of getting them ready through its own ring.
    virtual bool offersWorkerRings() { return false; }

    // A ring of the calling worker's own, `depth` files at most in flight, for the uncached files of its
    // batches: each looked at, opened and its first piece read side by side, only where openOutOfTurn would
    // open it (any other comes to NotPrepared). From a start on, the worker and the kernel's work for its ring
    // stay on one processor, until it lets go of it (letGoOfProcessor), so that a file's look, open, read and
    // close all meet that processor's caches. Null where the system refuses it. Used by the thread that opened
    // it only, after it took descriptors of its own if it does.
    virtual std::unique_ptr<FileRing> openWorkerRing(std::size_t depth)
    {
        (void)depth;
        return nullptr;
    }

    // Lets the calling thread run on any processor again, where its ring kept it on one (openWorkerRing): before
    // work that may be long or may wait, which another program on that processor would otherwise hold back.
    virtual void letGoOfProcessor() {}
};

FileSource& systemFileSource();

// Identifies the digest algorithm; the values are the Windows CryptoAPI algorithm identifiers.
enum class HashAlgorithm : std::uint32_t { Sha1 = 0x8004, Md5 = 0x8003 };

// One file's digest computation. Destroyed when the file is done or abandoned.
class HashObject {
public:
    virtual ~HashObject() = default;

    // Appends bytes to the input; false when the hash service fails.
    virtual bool append(const std::byte* data, std::size_t byteCount) = 0;

    // Finishes the digest and writes `length` bytes to `digest`; false when the hash service fails or the
    // digest is not `length` bytes long. Afterwards the object takes no input until it is restarted.
    virtual bool finish(std::uint8_t* digest, std::size_t length) = 0;

    // Empties the object for another file, which saves making a new one for each of many small files; false
    // when the service cannot, and a new object is needed.
    virtual bool restart() { return false; }
};

// A context of the hash service able to make hash objects of one algorithm, for one thread's run.
class HashProvider {
public:
    virtual ~HashProvider() = default;

    // A new, empty hash object, or null when the service cannot make one.
    virtual std::unique_ptr<HashObject> createHash() = 0;
};

class HashService {
public:
    virtual ~HashService() = default;

    // A provider for `algorithm`, or null when the service is unavailable.
    virtual std::unique_ptr<HashProvider> acquireProvider(HashAlgorithm algorithm) = 0;
};

HashService& systemHashService();

// A worker thread running a body of its own. Move-only; the destructor waits for the thread to end.
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&& other) noexcept : handle_(std::exchange(other.handle_, 0)), body_(std::move(other.body_))
    {
    }
    WorkerThread& operator=(WorkerThread&& other) noexcept
    {
        WorkerThread taken(std::move(other));
        std::swap(handle_, taken.handle_);
        std::swap(body_, taken.body_);
        return *this;
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { join(); }

    explicit operator bool() const { return handle_ != 0; }

    // Waits until the body has returned; does nothing for a thread that never started or was joined.
    void join()
    {
        if (handle_ != 0) {
            waitAndRelease(handle_);
            handle_ = 0;
        }
    }

private:
    friend WorkerThread startWorkerThread(std::function<void()> body);
    // Implemented by the backend.
    static void waitAndRelease(std::uintptr_t handle);

    std::uintptr_t handle_ = 0;
    // Owned here so that it outlives the thread that runs it.
    std::unique_ptr<std::function<void()>> body_;
};

// The stack every thread startWorkerThread starts reserves, 1 MiB, on every platform: the default would follow the
// stack limit on POSIX, 8 MiB or more, and the image's reserve on Windows (2 MiB as mingw-w64 links), which an
// address-space limit may leave no room for once the pool is committed.
inline constexpr std::size_t WorkerThreadStackBytes = std::size_t{1} << 20;

// Starts `body` on a new thread with a stack of WorkerThreadStackBytes. Returns an empty thread when the system
// cannot start one.
WorkerThread startWorkerThread(std::function<void()> body);

// The processors this process may run on (its affinity), at least 1: more threads than this hashing at once
// only take turns.
std::size_t usableProcessorCount();

// The program's arguments, its own name first, as the bytes the programs work with: on Windows the wide command
// line split as its C runtime splits it and made UTF-8 (a lone surrogate as its own three bytes), so that no
// character is ever turned into another by a code page; elsewhere the bytes given.
std::vector<std::string> commandLineArguments(int argumentCount, char** arguments);

// A list or checksum file opened through the C runtime's stdio to read the bytes it holds, untranslated, or, when
// `stream` is null, why it could not be opened, as for OpenOutcome; a directory is refused as is_a_directory. The
// name is taken as FileSource takes it. The caller closes the stream.
struct TextInput {
    std::FILE* stream = nullptr;
    std::errc failure{};
};
TextInput openTextInput(const std::string& name);

// Standard input, read as the bytes it holds, untranslated; the caller never closes it.
std::FILE* standardInputBytes();

// How the system's text files end their lines and themselves, as its C runtime reads text: on Windows a carriage
// return before a line feed is no part of the text and a Ctrl-Z ends it; elsewhere every byte is text.
struct TextFileRules {
    bool carriageReturnLineFeedIsLineFeed = false;
    bool controlZEndsText = false;
};
TextFileRules textFileRules();

// The two streams the programs write to.
enum class StandardStream : std::uint8_t { Output, Error };

// Whether `stream` is a terminal (on Windows, a console): what is written there is read by a person, and the
// terminal obeys the control characters in it. Files, pipes and devices such as the null device are not.
bool isTerminal(StandardStream stream);

// Whether standard output and standard error are both the one same terminal.
bool standardStreamsShareTerminal();

// The width in columns of the terminal standard error is, or 0 when it is none or does not say. Asked afresh
// each time: the window may be resized during a run.
int standardErrorColumns();

// Switches standard output to binary mode, so that every line ends in a single line feed on platforms that
// translate line ends. Nothing on either stream is switched on that would change the bytes written.
void setStandardOutputBinary();

// Writes `text` to `stream` and says whether all of it went. A file or a pipe gets the bytes as they are; a
// console (Windows) is given the characters they stand for, as UTF-8, or in the system's ANSI code page where they
// are not UTF-8, with the console's own code page left as it is. Only one thread writes a stream at a time.
bool writeStandardStream(StandardStream stream, std::string_view text);

// Writes out what standard output holds; false when anything written to it since the start failed.
bool flushStandardOutput();

}  // namespace platform
