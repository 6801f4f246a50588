// Sequential chunked reading of every queued file, with the next files prepared while earlier ones are read.
#include "stages/ReaderStage.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

namespace {

// Keeps the next files of the work list prepared while earlier ones are read. A tree of small files that is
// not cached costs one disk request per file when read one after the other; with files prepared ahead the
// disk serves many at once.
class LookAhead {
public:
    // Of one file, its first chunk at most; the rest is the kernel's own read-ahead's work at its turn.
    static constexpr std::uint64_t BytesAheadPerFile = ChunkSize;
    // Preparing a file that is cached already gains nothing and costs a few system calls. After this many
    // prepared files in a row needed nothing asked for, only one file in `SparseStride` is prepared, until
    // one of those needs data again: a cached tree then pays for a look-ahead it cannot use only now and
    // then, and an uncached stretch after it is noticed within `SparseStride` files.
    static constexpr std::size_t GainlessBeforeSparse = 16;
    static constexpr std::size_t SparseStride = 32;

    struct Turn {
        NameRecord* file = nullptr;
        // Prepared ahead, or opened now, or why it cannot be opened.
        platform::OpenOutcome opened;
    };

    LookAhead(WorkQueues& queues, platform::FileSource& files) : queues_(queues), files_(files) {}

    // The next file of the work list, in order, opened; false when the work list is done. Nothing is prepared
    // here: a later file whose open blocks (a network or FUSE file system) must not hold back this one.
    bool next(Turn& turn)
    {
        if (window_.empty()) {
            admitNames();
        }
        if (window_.empty()) {
            return false;
        }
        Upcoming current = std::move(window_.front());
        window_.pop_front();
        tried_ -= tried_ > 0 ? 1 : 0;
        ++turnsTaken_;
        turn.file = current.file;
        if (current.prepared.file) {
            turnPrepared_ = 1;
            turnBytes_ = current.prepared.bytesRequested;
            turn.opened = {.file = std::move(current.prepared.file)};
        } else {
            name_.assign(current.file->name);
            turn.opened = files_.openSequential(name_);
        }
        return true;
    }

    // Prepares the files after the one just read, as far as the bounds allow. That file must be closed by
    // then: its descriptor and its bytes asked for ahead count against the bounds until this call. The
    // look-ahead grows with the files read, one more each turn, so that the first files of a run are handed
    // on before many later ones are opened.
    void prepareFollowing()
    {
        filesPrepared_ -= std::exchange(turnPrepared_, 0);
        bytesRequested_ -= std::exchange(turnBytes_, 0);
        admitNames();
        prepareUpcoming();
    }

private:
    struct Upcoming {
        NameRecord* file = nullptr;
        platform::PreparedFile prepared{};
    };

    void admitNames()
    {
        while (window_.size() < FilesPreparedAhead) {
            NameRecord* file = queues_.popName();
            if (file == nullptr) {
                break;
            }
            window_.push_back(Upcoming{.file = file});
        }
    }

    void prepareUpcoming()
    {
        const std::size_t reach = std::min(window_.size(), turnsTaken_);
        // Files are tried in order, each once, so the ones not yet tried are the back of the window.
        for (; tried_ < reach; ++tried_) {
            if (filesPrepared_ >= filesAheadLimit_ || bytesRequested_ >= BytesRequestedAhead) {
                return;
            }
            Upcoming& upcoming = window_[tried_];
            if (gainlessInARow_ >= GainlessBeforeSparse && ++skippedSinceLastTry_ < SparseStride) {
                continue;
            }
            skippedSinceLastTry_ = 0;
            name_.assign(upcoming.file->name);
            upcoming.prepared =
                files_.prepareAhead(name_, std::min(BytesAheadPerFile, BytesRequestedAhead - bytesRequested_));
            if (upcoming.prepared.outcome == platform::PrepareOutcome::NoDescriptorsLeft) {
                ++tried_;
                keepADescriptorFree();
                return;
            }
            if (upcoming.prepared.file) {
                ++filesPrepared_;
                bytesRequested_ += upcoming.prepared.bytesRequested;
                gainlessInARow_ = upcoming.prepared.bytesRequested == 0 ? gainlessInARow_ + 1 : 0;
            }
        }
    }

    // Out of descriptors: give two back and from now on hold that many fewer ahead, so that with the file
    // being read also open, a file that was not prepared can still be opened at its turn.
    void keepADescriptorFree()
    {
        static constexpr std::size_t GivenBack = 2;
        filesAheadLimit_ = filesPrepared_ > GivenBack ? filesPrepared_ - GivenBack : 0;
        for (auto upcoming = window_.rbegin(); upcoming != window_.rend() && filesPrepared_ > filesAheadLimit_;
             ++upcoming) {
            if (upcoming->prepared.file) {
                bytesRequested_ -= upcoming->prepared.bytesRequested;
                upcoming->prepared = {};
                --filesPrepared_;
            }
        }
    }

    WorkQueues& queues_;
    platform::FileSource& files_;
    std::deque<Upcoming> window_;
    // How many files at the front of the window have been tried.
    std::size_t tried_ = 0;
    // Reused for every file prepared or opened, so that neither allocates for its name.
    std::string name_;
    std::size_t filesPrepared_ = 0;
    std::uint64_t bytesRequested_ = 0;
    std::size_t filesAheadLimit_ = FilesPreparedAhead;
    std::size_t turnPrepared_ = 0;
    std::uint64_t turnBytes_ = 0;
    std::size_t turnsTaken_ = 0;
    std::size_t gainlessInARow_ = 0;
    std::size_t skippedSinceLastTry_ = 0;
};

}  // namespace

void readerMain(WorkQueues& queues, ChunkPool& pool, platform::FileSource& files)
{
    LookAhead ahead(queues, files);
    LookAhead::Turn turn;
    while (ahead.next(turn)) {
        NameRecord* file = turn.file;
        std::unique_ptr<platform::SequentialFile> opened = std::move(turn.opened.file);
        if (!opened) {
            queues.pushJob(ChunkJob::cannotOpen(file, turn.opened.failure));
            ahead.prepareFollowing();
            continue;
        }
        for (;;) {
            Chunk* chunk = pool.acquireChunk();
            platform::ReadOutcome outcome = opened->readChunk(chunk->address, chunk->size);
            if (outcome.failed) {
                // Behind the file's earlier chunks, so the digest stage is done with the record before the
                // failure reaches the printer.
                queues.pushJob({.readFailed = true, .chunk = chunk, .file = file});
                break;
            }
            bool lastChunk = outcome.byteCount < chunk->size;
            queues.pushJob({.lastChunk = lastChunk, .chunk = chunk, .byteCount = outcome.byteCount, .file = file});
            if (lastChunk) {
                break;
            }
        }
        opened.reset();
        ahead.prepareFollowing();
    }
    queues.pushJob(ChunkJob::endMarker());
}
