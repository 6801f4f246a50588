// Sequential chunked reading of every queued file, with the next files prepared while earlier ones are read.
#include "stages/ReaderStage.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>
#include <string>
#include <utility>

namespace {

// Opens `name` at its turn, `giveBack` letting go of the descriptors held ahead should it run out of them
// (WorkQueues::openGivingBackDescriptors). An open at a file's turn may wait long (a FIFO, a network filesystem):
// the jobs given so far go on meanwhile.
template <typename GiveBack>
platform::OpenOutcome openAtItsTurn(WorkQueues& queues, platform::FileSource& files, const std::string& name,
                                    GiveBack&& giveBack)
{
    queues.wakeForJobsGiven();
    return queues.openGivingBackDescriptors([&] { return files.openSequential(name); }, giveBack);
}

// Hands the open file, whose first chunk is `chunk` (or none, nothing read yet), on to be read on and hashed by a
// worker of the digest stage's own, on its core, so that several large files are read and hashed at once.
void handOnToReadOn(WorkQueues& queues, NameRecord* file, std::unique_ptr<platform::SequentialFile> opened,
                    Chunk* chunk, std::uint64_t byteCount)
{
    queues.pushJobLeavingAsleep({.readOn = new FileToReadOn(queues, std::move(opened)), .chunk = chunk, .byteCount = byteCount,
                    .file = file});
}

// The ring's contract kept with a file source that gets files ready one at a time (FileSource::prepareAhead),
// where the system offers no ring or refuses it: a file is looked at, opened and its first bytes asked of the
// system when it is started, all before start returns and none of it waiting long, and it is read at its turn
// into the piece it was given. The bytes asked for ahead, which may wait in memory for their turn, stay within
// BytesRequestedAhead over the files started.
class PreparedAheadRing final : public platform::FileRing {
public:
    explicit PreparedAheadRing(platform::FileSource& files) : files_(files), slots_(FilesPreparedAhead) {}

    std::size_t depth() const override { return slots_.size(); }

    void start(std::uint32_t slot, std::string_view name) override
    {
        std::uint64_t askedAhead = 0;
        for (const Slot& other : slots_) {
            askedAhead += other.file.file ? other.file.bytesRequested : 0;
        }
        name_.assign(name);
        Slot& started = slots_[slot];
        started.file = files_.prepareAhead(name_, std::min(ChunkSize, BytesRequestedAhead - std::min(askedAhead, BytesRequestedAhead)));
        if (!started.file.file) {
            const bool noDescriptors = started.file.outcome == platform::PrepareOutcome::NoDescriptorsLeft;
            events_.push_back({.slot = slot, .progress = noDescriptors ? Progress::NoDescriptorsLeft : Progress::NotPrepared});
            return;
        }
        events_.push_back({.slot = slot, .progress = Progress::Looked, .size = started.file.file->sizeAtOpen().value_or(0)});
    }

    // Nothing is read ahead: the bytes asked for are on their way, and the file reads them at its turn.
    void readFirstPiece(std::uint32_t slot, std::byte*, std::size_t) override
    {
        events_.push_back({.slot = slot,
                           .progress = Progress::FirstRead,
                           .cachedBefore = slots_[slot].file.bytesRequested == 0,
                           .readAtTurn = true});
    }

    void collect(bool, std::vector<Event>& events) override
    {
        events.insert(events.end(), events_.begin(), events_.end());
        events_.clear();
    }

    void submitNow() override {}

    std::unique_ptr<platform::SequentialFile> take(std::uint32_t slot) override
    {
        return std::move(std::exchange(slots_[slot].file, {}).file);
    }

    void giveUp(std::uint32_t slot) override
    {
        std::erase_if(events_, [slot](const Event& event) { return event.slot == slot; });
        slots_[slot].file = {};
        events_.push_back({.slot = slot, .progress = Progress::NotPrepared});
    }

private:
    struct Slot {
        platform::PreparedFile file{};
    };

    platform::FileSource& files_;
    std::vector<Slot> slots_;
    std::vector<Event> events_;
    std::string name_;
};

// Reads the file at its turn from where it stands, every chunk handed on: `piece` was lent to it already, or is
// null. A piece lent ahead may be smaller than the file has grown to since; later pieces are whole chunks, from
// `chunkForTurn`, which must always find one in the end. With `handOnPastFirst` (other files follow it), a file
// that goes on past its first chunk is handed on with it to be read on by a worker; otherwise this thread reads
// it all and the digest stage hashes it meanwhile.
template <typename ChunkForTurn>
void readAtItsTurn(WorkQueues& queues, NameRecord* file, std::unique_ptr<platform::SequentialFile> opened,
                   Chunk* piece, bool handOnPastFirst, ChunkForTurn&& chunkForTurn)
{
    Chunk* chunk = piece != nullptr ? piece : chunkForTurn(firstPieceSize(opened->sizeAtOpen()));
    for (bool first = true;; first = false) {
        queues.wakeForJobsGiven();
        platform::ReadOutcome outcome = opened->readChunk(chunk->address, chunk->size);
        if (outcome.failed) {
            // Behind the file's earlier chunks, so the digest stage is done with the record before the
            // failure reaches the printer.
            queues.pushJobLeavingAsleep({.readFailed = true, .chunk = chunk, .file = file});
            return;
        }
        bool lastChunk = outcome.byteCount < chunk->size;
        if (first && !lastChunk && handOnPastFirst) {
            handOnToReadOn(queues, file, std::move(opened), chunk, outcome.byteCount);
            return;
        }
        queues.pushJobLeavingAsleep({.lastChunk = lastChunk, .chunk = chunk, .byteCount = outcome.byteCount, .file = file});
        if (lastChunk) {
            return;
        }
        chunk = chunkForTurn(ChunkSize);
    }
}

// The one scheduler of the reader: a window of the next files of the work list, each entry in an explicit state,
// kept in flight through a ring (the system's, or PreparedAheadRing): each looked at, opened and its first piece
// read while earlier files are hashed, and handed on strictly in list order. Pieces go to the files in list order
// too, so the pool stays a ring; a file that needs more than one piece holds back the pieces of the files after
// it until it is read, so that its chunks come round the ring alone. In a cached stretch nothing is started:
// files go to the digest stage's workers in batches, or are opened and read at their turn.
class FileScheduler {
public:
    // Getting a file ready ahead that is cached already gains nothing and costs a few system calls. After this
    // many files in a row were found cached, a cached stretch begins: nothing is started, and only one file in
    // `SparseStride` is asked whether it is cached still, until one is not. A cached tree then pays for a
    // look-ahead it cannot use only now and then, and an uncached stretch after it is noticed within
    // `SparseStride` files.
    static constexpr std::size_t GainlessBeforeSparse = 16;
    static constexpr std::size_t SparseStride = 32;

    // Where batches go to the workers: in cached stretches only, or, over a ring that looks at and opens each file
    // on this thread one after another (PreparedAheadRing), for uncached files too, so that the workers wait for
    // the disk's looks and reads side by side.
    enum class Batches { InCachedStretches, Always };

    // `uncachedToWorkerRings`: uncached files that workers may open out of their turn go to them in batches too,
    // each worker getting them ready through a ring of its own (FileSource::offersWorkerRings); the others go
    // through this ring.
    FileScheduler(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files, platform::FileRing& ring,
                  Batches batches, bool uncachedToWorkerRings = false)
        : queues_(queues),
          pool_(pool),
          files_(files),
          ring_(ring),
          startLimit_(ring.depth()),
          // The pieces held ahead leave four chunks' worth of the ring to the file at its turn; should that not
          // be room enough, chunkForTurn has the later files give theirs back.
          bytesAheadLimit_(pool.regionSize() > 4 * ChunkSize ? pool.regionSize() - 4 * ChunkSize : 0),
          opensOutOfTurn_(files.opensOutOfTurn() && !pool.readOnBuffers().empty()),
          batches_(batches),
          uncachedToWorkerRings_(uncachedToWorkerRings && opensOutOfTurn_)
    {
        bySlot_.resize(ring.depth());
        for (std::uint32_t slot = 0; slot < ring.depth(); ++slot) {
            freeSlots_.push_back(static_cast<std::uint32_t>(ring.depth()) - 1 - slot);
        }
    }

    void run()
    {
        for (;;) {
            fillWindow();
            givePieces();
            collect(false);
            if (window_.empty()) {
                return;
            }
            if (queues_.takeUncachedOutOfTurn()) {
                endCachedStretch();
            }
            if (queues_.takeCachedOutOfTurn()) {
                cachedInARow_ = GainlessBeforeSparse;
            }
            Entry& front = window_.front();
            if (front.state == State::Unstarted && (batchesOutOfTurn() || toWorkerRings(front))) {
                handOnBatch();
                continue;
            }
            if (front.state == State::Read || front.state == State::OpenAtTurn || front.state == State::Unstarted) {
                handOn(front);
                popFront();
                continue;
            }
            if (front.state == State::Looked && front.piece == nullptr) {
                // Its turn has come: it waits for room like any file read at its turn.
                Chunk* piece = chunkForTurn(firstPieceSize(front.size));
                if (front.state == State::Looked) {
                    givePiece(front, piece);
                } else {
                    // Come to nothing while room was made: it is opened at its turn, into this piece.
                    front.piece = piece;
                }
            }
            collect(true);
        }
    }

private:
    // GivingUp: given back for its descriptor, waiting for the ring to let go of it.
    enum class State : std::uint8_t { Unstarted, Started, Looked, Read, OpenAtTurn, GivingUp };
    struct Entry {
        NameRecord* file = nullptr;
        std::uint32_t slot = 0;
        State state = State::Unstarted;
        std::uint64_t size = 0;
        Chunk* piece = nullptr;
        platform::FileRing::Event firstRead{};
        bool outOfDescriptors = false;
    };

    // Started and not yet handed on or come to nothing: each holds a slot of the ring and a descriptor, or will.
    static bool inFlight(State state) { return state == State::Started || state == State::Looked || state == State::Read; }

    std::size_t filesInFlight() const
    {
        return static_cast<std::size_t>(
            std::count_if(window_.begin(), window_.end(), [](const Entry& entry) { return inFlight(entry.state); }));
    }

    // The pieces lent to files of the window, the one at its turn among them.
    std::uint64_t bytesLentAhead() const
    {
        std::uint64_t bytes = 0;
        for (const Entry& entry : window_) {
            bytes += entry.piece != nullptr ? entry.piece->size : 0;
        }
        return bytes;
    }

    void fillWindow()
    {
        // A ring the system stopped taking requests for leaves the rest of the work list to files prepared one by one.
        while (window_.size() < ring_.depth() && !ring_.ended()) {
            NameRecord* file = queues_.popName();
            if (file == nullptr) {
                break;
            }
            Entry& entry = window_.emplace_back(Entry{.file = file, .slot = freeSlots_.back()});
            freeSlots_.pop_back();
            bySlot_[entry.slot] = &entry;
        }
        // In a cached stretch nothing is started: the files are opened and read at their turn, and no piece is
        // held ahead, so that the pool's ring empties as hashing keeps up and the same few pages serve it.
        // Nor while batches are out: their files hold descriptors, which a file opened at its turn may need; nor
        // where the files go to the workers in batches anyway.
        if (inCachedStretch() || ring_.ended() || queues_.batchesHandedOn() || batchesOutOfTurn()) {
            return;
        }
        for (std::size_t inFlight = filesInFlight(); nextToStart_ < window_.size() && inFlight < startLimit_;
             ++nextToStart_, ++inFlight) {
            Entry& entry = window_[nextToStart_];
            if (toWorkerRings(entry)) {
                return;
            }
            entry.state = State::Started;
            ring_.start(entry.slot, entry.file->name);
        }
    }

    void givePieces()
    {
        bool heldBack = heldBackByALargerFile();
        for (std::uint64_t lentAhead = bytesLentAhead(); nextPiece_ < window_.size();
             heldBack = heldBack || window_[nextPiece_].size >= ChunkSize, ++nextPiece_) {
            Entry& entry = window_[nextPiece_];
            // The file at its turn may have been given its piece already, without waiting for the bounds.
            if (entry.state == State::OpenAtTurn || entry.piece != nullptr) {
                continue;
            }
            if (entry.state != State::Looked || heldBack) {
                return;
            }
            const std::size_t size = firstPieceSize(entry.size);
            if (lentAhead + size > bytesAheadLimit_) {
                return;
            }
            Chunk* piece = pool_.tryAcquireChunk(size);
            if (piece == nullptr) {
                return;
            }
            givePiece(entry, piece);
            lentAhead += size;
        }
    }

    // A file of a chunk or more before `nextPiece_`, not yet handed on, reads its later chunks at its turn:
    // pieces lent to files after it before then would stand between its chunks in the ring, and the room its
    // hashed chunks free would come back only once those files are read.
    bool heldBackByALargerFile() const
    {
        return std::any_of(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(nextPiece_),
                           [](const Entry& earlier) { return earlier.size >= ChunkSize; });
    }

    // A chunk for the file at its turn. The region may be full of pieces lent ahead to later files, and of the
    // file's own hashed chunks, whose room comes back only after those pieces: the later files then give their
    // pieces back and are read at their turn, so that the file at its turn always gets its chunk.
    Chunk* chunkForTurn(std::size_t bytes)
    {
        if (Chunk* chunk = pool_.tryAcquireChunk(bytes)) {
            return chunk;
        }
        giveBackPiecesAhead();
        // The digest stage frees the room, once it has the jobs given.
        queues_.wakeForJobsGiven();
        return pool_.acquireChunk(bytes);
    }

    void giveBackPiecesAhead()
    {
        for (std::size_t index = 1; index < window_.size(); ++index) {
            Entry& entry = window_[index];
            if (entry.piece == nullptr) {
                continue;
            }
            if (entry.state == State::Read) {
                ring_.take(entry.slot).reset();
                entry.state = State::OpenAtTurn;
            } else if (entry.state == State::Looked) {
                ring_.giveUp(entry.slot);
                entry.state = State::GivingUp;
            }
        }
        // A piece stays lent until the ring has let go of its file.
        waitForGivenUp();
        for (std::size_t index = 1; index < window_.size(); ++index) {
            Entry& entry = window_[index];
            if (entry.piece != nullptr) {
                pool_.releaseChunk(std::exchange(entry.piece, nullptr));
            }
        }
    }

    void waitForGivenUp()
    {
        while (std::any_of(window_.begin(), window_.end(),
                           [](const Entry& ahead) { return ahead.state == State::GivingUp; })) {
            collect(true);
        }
    }

    // Out of descriptors at a file's turn: every file held ahead gives its descriptor back (each is opened
    // again at its turn) and from now on two fewer are started. False when none was held.
    bool giveBackDescriptors()
    {
        const std::size_t inFlight = filesInFlight();
        if (inFlight == 0) {
            return false;
        }
        startLimit_ = inFlight > 2 ? inFlight - 2 : 0;
        giveBackNewest(window_.size());
        waitForGivenUp();
        return true;
    }

    std::unique_ptr<platform::SequentialFile> openAtTurn(Entry& entry, Chunk* piece)
    {
        name_.assign(entry.file->name);
        platform::OpenOutcome opened =
            openAtItsTurn(queues_, files_, name_, [this] { return giveBackDescriptors(); });
        if (!opened.file) {
            if (piece != nullptr) {
                pool_.releaseChunk(piece);
            }
            queues_.pushJobLeavingAsleep(ChunkJob::cannotOpen(entry.file, opened.failure));
        }
        return std::move(opened.file);
    }

    void readAtTurn(Entry& entry, std::unique_ptr<platform::SequentialFile> opened, Chunk* piece)
    {
        // A file that goes on past its first piece is read by the worker from its start, on the core that hashes
        // it: read here, its first piece would be read into the pool on this thread first, one large file after
        // the other, while the workers of those after it wait to start.
        if (filesFollow() && opened->sizeAtOpen().value_or(0) > ChunkSize) {
            if (piece != nullptr) {
                pool_.releaseChunk(piece);
            }
            handOnToReadOn(queues_, entry.file, std::move(opened), nullptr, 0);
            return;
        }
        readAtItsTurn(queues_, entry.file, std::move(opened), piece, filesFollow(),
                      [this](std::size_t bytes) { return chunkForTurn(bytes); });
    }

    // Other files follow the one at its turn, which is the window's front, so that a worker reading it on
    // leaves this thread to them; the read-on buffers are the workers'.
    bool filesFollow() { return !pool_.readOnBuffers().empty() && (window_.size() > 1 || queues_.namesLeft()); }

    void openAndReadAtTurn(Entry& entry, Chunk* piece)
    {
        if (std::unique_ptr<platform::SequentialFile> opened = openAtTurn(entry, piece)) {
            readAtTurn(entry, std::move(opened), piece);
        }
    }

    void givePiece(Entry& entry, Chunk* piece)
    {
        entry.piece = piece;
        ring_.readFirstPiece(entry.slot, piece->address, piece->size);
    }

    void collect(bool wait)
    {
        if (wait) {
            queues_.wakeForJobsGiven();
        }
        events_.clear();
        ring_.collect(wait, events_);
        for (const platform::FileRing::Event& event : events_) {
            Entry& entry = *bySlot_[event.slot];
            // What the ring finished for a file just given up, before it let go of it, is of no use now.
            if (entry.state == State::GivingUp && event.progress != platform::FileRing::Progress::NotPrepared) {
                continue;
            }
            switch (event.progress) {
            case platform::FileRing::Progress::Looked:
                entry.state = State::Looked;
                entry.size = event.size;
                break;
            case platform::FileRing::Progress::FirstRead:
                entry.state = State::Read;
                entry.firstRead = event;
                if (event.cachedBefore) {
                    ++cachedInARow_;
                } else {
                    endCachedStretch();
                }
                break;
            case platform::FileRing::Progress::NoDescriptorsLeft:
                entry.state = State::OpenAtTurn;
                entry.outOfDescriptors = true;
                // From now on two fewer than are in flight, and two given back now, so that with the file being
                // read also open, a file that was not started can still be opened at its turn.
                startLimit_ = std::max<std::size_t>(filesInFlight(), 2) - 2;
                giveBackNewest(2);
                break;
            case platform::FileRing::Progress::NotPrepared:
                entry.state = State::OpenAtTurn;
                break;
            }
        }
    }

    bool inCachedStretch() const { return cachedInARow_ >= GainlessBeforeSparse; }

    void endCachedStretch()
    {
        cachedInARow_ = 0;
        batchesInStretch_ = 0;
        batchFiles_ = 2 * NameBatch::FirstFiles;
    }

    // Workers opening cached files side by side contend in the kernel, for what they share even with descriptor
    // tables of their own: past four, each more costs more CPU than the wall time it saves, and three save no CPU
    // (docs/performance.md). Uncached files keep the workers waiting for the disk, which takes more requests at
    // once than that; where their first pieces are read a group at a time four would do, but not where the
    // source reads none together. Workers with rings of their own keep many requests in flight each: four of them
    // took the least CPU, six 4 % more for a fifth less wall time.
    static constexpr std::size_t MostBatchesOut = 4;
    static constexpr std::size_t MostUncachedBatchesOut = 8;
    static constexpr std::size_t MostUncachedBatchesToWorkerRingsOut = 4;

    // Once the first file of the run has been asked, the files of a cached stretch (or every file, with
    // Batches::Always) are handed to workers in batches, to be opened, read and hashed on their cores; the workers
    // say when one is no longer cached.
    bool batchesOutOfTurn() const
    {
        return opensOutOfTurn_ && skippedSinceLastTry_ < SparseStride - 1 &&
               (inCachedStretch() || batches_ == Batches::Always);
    }

    // Outside a cached stretch, a file a worker may open out of its turn goes to a worker with a ring of its own,
    // once the first file of the run has been asked.
    bool toWorkerRings(const Entry& entry) const
    {
        return uncachedToWorkerRings_ && skippedSinceLastTry_ < SparseStride - 1 && !inCachedStretch() &&
               files_.mayOpenOutOfTurn(entry.file->name);
    }

    // The files never started at the window's front, as many as a batch takes. Batches out are bounded, so that
    // a stretch found uncached by a worker leaves few files to be read one after the other.
    void handOnBatch()
    {
        const std::size_t mostOut = inCachedStretch()           ? MostBatchesOut
                                    : uncachedToWorkerRings_    ? MostUncachedBatchesToWorkerRingsOut
                                                                : MostUncachedBatchesOut;
        queues_.waitForFewerBatchesThan(std::min(pool_.readOnBuffers().size(), mostOut));
        // A worker may have found the stretch uncached meanwhile.
        if (queues_.takeUncachedOutOfTurn()) {
            endCachedStretch();
            return;
        }
        // The first batches of a stretch stay small, so that a stretch the first of them finds uncached leaves
        // few files to be read one after the other; by the next, that first one has been asked.
        std::size_t files = NameBatch::FirstFiles;
        if (++batchesInStretch_ > MostBatchesOut) {
            files = batchFiles_;
            batchFiles_ = NameBatch::filesAfter(batchFiles_);
        }
        auto batch = std::make_unique<NameBatch>(queues_, files);
        if (!inCachedStretch()) {
            batch->markUncached();
        }
        // A batch for the workers' rings takes only files they may open out of turn; the others go through this
        // ring.
        const bool forWorkerRings = !inCachedStretch() && uncachedToWorkerRings_;
        while (!batch->full() && !window_.empty() && window_.front().state == State::Unstarted &&
               (!forWorkerRings || toWorkerRings(window_.front()))) {
            batch->add(window_.front().file);
            popFront();
            if (window_.empty()) {
                fillWindow();
            }
        }
        queues_.pushJobLeavingAsleep({.batch = batch.release()});
    }

    // A file never started, in its place: opened now and read. In a cached stretch one such file in a stride is
    // asked whether it is cached still; the first that is not ends the stretch, and the files after it go through
    // the ring again.
    void openAndReadUnstarted(Entry& entry)
    {
        std::unique_ptr<platform::SequentialFile> opened = openAtTurn(entry, nullptr);
        if (!opened) {
            return;
        }
        if (inCachedStretch() && ++skippedSinceLastTry_ >= SparseStride) {
            skippedSinceLastTry_ = 0;
            if (!opened->cachedWhole()) {
                endCachedStretch();
            }
        }
        readAtTurn(entry, std::move(opened), nullptr);
    }

    void handOn(Entry& entry)
    {
        Chunk* piece = std::exchange(entry.piece, nullptr);
        if (entry.state == State::Unstarted) {
            ring_.submitNow();
            openAndReadUnstarted(entry);
            return;
        }
        if (entry.state != State::Read) {
            ring_.submitNow();
            if (entry.outOfDescriptors) {
                // Every descriptor held ahead may be all there is: let go of them before opening this one.
                giveBackNewest(window_.size());
                waitForGivenUp();
            }
            openAndReadAtTurn(entry, piece);
            return;
        }
        std::unique_ptr<platform::SequentialFile> opened = ring_.take(entry.slot);
        if (!opened) {
            // Written to since it was opened: read from its start as it is now, as if nothing had been read.
            ring_.submitNow();
            openAndReadAtTurn(entry, piece);
            return;
        }
        const platform::FileRing::Event& read = entry.firstRead;
        if (read.readAtTurn) {
            // Reading at its turn may wait: the files in flight go on meanwhile.
            ring_.submitNow();
            readAtTurn(entry, std::move(opened), piece);
            return;
        }
        if (read.read.failed) {
            queues_.pushJobLeavingAsleep({.readFailed = true, .chunk = piece, .file = entry.file});
            return;
        }
        if (!read.endOfFile && filesFollow()) {
            handOnToReadOn(queues_, entry.file, std::move(opened), piece, read.read.byteCount);
            return;
        }
        queues_.pushJobLeavingAsleep(
            {.lastChunk = read.endOfFile, .chunk = piece, .byteCount = read.read.byteCount, .file = entry.file});
        if (!read.endOfFile) {
            ring_.submitNow();
            readAtTurn(entry, std::move(opened), chunkForTurn(ChunkSize));
        }
    }

    // Closes the newest files that are read ahead and waiting for their turn, to give their descriptors back;
    // they keep their pieces and are opened and read again at their turn.
    void giveBackNewest(std::size_t count)
    {
        for (std::size_t index = window_.size(); index > 1 && count > 0; --index) {
            Entry& entry = window_[index - 1];
            if (entry.state == State::Read) {
                ring_.take(entry.slot).reset();
                entry.state = State::OpenAtTurn;
            } else if (entry.state == State::Started || entry.state == State::Looked) {
                ring_.giveUp(entry.slot);
                entry.state = State::GivingUp;
            } else {
                continue;
            }
            --count;
        }
    }

    void popFront()
    {
        Entry& front = window_.front();
        freeSlots_.push_back(front.slot);
        window_.pop_front();
        nextToStart_ -= nextToStart_ > 0 ? 1 : 0;
        nextPiece_ -= nextPiece_ > 0 ? 1 : 0;
    }

    WorkQueues& queues_;
    ChunkPool& pool_;
    platform::FileSource& files_;
    platform::FileRing& ring_;
    // In list order, the file at its turn in front. A deque keeps its elements in place as it grows and
    // shrinks at its ends, so that `bySlot_` can point at them.
    std::deque<Entry> window_;
    std::vector<Entry*> bySlot_;
    std::vector<std::uint32_t> freeSlots_;
    std::vector<platform::FileRing::Event> events_;
    // Indexes into the window: the first file not yet started, and the first not yet considered for a piece.
    std::size_t nextToStart_ = 0;
    std::size_t nextPiece_ = 0;
    // Files in flight at most (lowered when descriptors run out), and bytes of pieces lent ahead at most.
    std::size_t startLimit_;
    const std::uint64_t bytesAheadLimit_;
    // A cached stretch gains nothing from getting files ready ahead: opening a cached file at its turn costs less
    // than the ring's look, which the kernel hands to its worker threads, open and read.
    // A run starts as in a cached stretch whose next file is asked: a cached tree then never starts the kernel's
    // worker threads, which a whole window of looks started before the stretch was known did (up to twice the
    // wall time of a cached run), and an uncached one loses only its first file's read to finding out.
    std::size_t cachedInARow_ = GainlessBeforeSparse;
    std::size_t skippedSinceLastTry_ = SparseStride - 1;
    std::size_t batchesInStretch_ = 0;
    std::size_t batchFiles_ = 2 * NameBatch::FirstFiles;
    const bool opensOutOfTurn_;
    const Batches batches_;
    const bool uncachedToWorkerRings_;
    std::string name_;
};

}  // namespace

void readerMain(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files)
{
    std::unique_ptr<platform::FileRing> ring = files.openRing(FilesInFlight);
    if (ring) {
        // Workers with rings of their own get uncached files ready each on its own processor, where a file's
        // look, open, read and close cost least (docs/performance.md).
        FileScheduler(queues, pool, files, *ring, FileScheduler::Batches::InCachedStretches, files.offersWorkerRings())
            .run();
    }
    // Every name, or what the ring left when the system stopped taking its requests.
    PreparedAheadRing preparedAhead(files);
    FileScheduler(queues, pool, files, preparedAhead, FileScheduler::Batches::Always).run();
    queues.pushJob(ChunkJob::endMarker());
}
