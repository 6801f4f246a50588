// Hashing of chunks in file order, files read on by workers of their own, verdicts against expected digests.
#include "stages/DigestStage.h"

#include "pipeline/Diagnostics.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

FileResult finishFile(NameRecord& file, platform::HashObject& hash, const DigestProfile& profile)
{
    FileResult result{.file = &file};
    if (!hash.finish(result.digest.data(), profile.digestLength)) {
        // Without its digest the file must never print a digest line or "OK".
        writeDiagnostic(profile, "CryptGetHashParam() failed\n");
        result = FileResult::readFailure(&file);
    } else if (file.hasExpected()) {
        result.mismatch = std::memcmp(result.digest.data(), file.expected->data(), profile.digestLength) != 0;
    }
    return result;
}

void append(platform::HashObject& hash, const std::byte* data, std::size_t byteCount, WorkQueues& queues,
            const DigestProfile& profile)
{
    if (byteCount != 0 && !hash.append(data, byteCount)) {
        endWithFatalError(profile, FatalError::HashData);
    }
    queues.countHashedBytes(byteCount);
}

// Hashes what a read of `opened` into `buffer` came to, `read`, then reads the rest of it there chunk by chunk
// and hashes it: the data read on the core that hashes it.
FileResult hashFrom(NameRecord& file, platform::HashObject& hash, platform::SequentialFile& opened, std::byte* buffer,
                    std::size_t capacity, platform::ReadOutcome read, WorkQueues& queues, const DigestProfile& profile)
{
    for (;; read = opened.readChunk(buffer, capacity)) {
        if (read.failed) {
            return FileResult::readFailure(&file);
        }
        append(hash, buffer, read.byteCount, queues, profile);
        if (read.byteCount < capacity) {
            return finishFile(file, hash, profile);
        }
    }
}

// A large file found cached is read in pieces that stay in the core's own cache from the copy to the hash: whole
// chunks overflow it, and the hash then waits on the shared cache, which several workers hashing side by side
// share. Every other file is read in whole chunks, which keep the disk's reads large.
constexpr std::size_t CachedPiece = 256 * 1024;

std::size_t readSizeFor(platform::SequentialFile& opened)
{
    const std::optional<std::uint64_t> size = opened.sizeAtOpen();
    return size && *size > ChunkSize && opened.cachedWhole() ? CachedPiece : ChunkSize;
}

FileResult hashRest(NameRecord& file, platform::HashObject& hash, platform::SequentialFile& opened, std::byte* buffer,
                    WorkQueues& queues, const DigestProfile& profile)
{
    const std::size_t readSize = readSizeFor(opened);
    return hashFrom(file, hash, opened, buffer, readSize, opened.readChunk(buffer, readSize), queues, profile);
}

std::unique_ptr<platform::HashObject> newHash(platform::HashProvider& provider, const DigestProfile& profile)
{
    std::unique_ptr<platform::HashObject> hash = provider.createHash();
    if (!hash) {
        endWithFatalError(profile, FatalError::HashCreate);
    }
    return hash;
}

// Hashes the job's first piece, if it has one, gives it back, then reads the rest of its file and hashes that
// too: every byte of the file on this thread, in order.
FileResult hashFileReadOn(const ChunkJob& job, platform::HashProvider& provider, std::byte* buffer,
                          WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile)
{
    std::unique_ptr<FileToReadOn> readOn(job.readOn);
    std::unique_ptr<platform::HashObject> hash = newHash(provider, profile);
    if (job.chunk != nullptr) {
        append(*hash, job.chunk->address, job.byteCount, queues, profile);
        pool.releaseChunk(job.chunk);
    }
    return hashRest(*job.file, *hash, readOn->file(), buffer, queues, profile);
}

// A file of a batch opened out of its turn: what it was then, and the turns held up so far (WorkQueues), so that
// at its turn it is known whether it must be looked at again.
struct OutOfTurnRead {
    bool happened = false;
    std::optional<platform::FileVersion> version{};
    WorkQueues::TurnHoldUps holdUps{};
};

// A file handed to a worker to be read on, or a batch of files to open, read and hash, and what they came to.
// Everything but `job` is under the workers' lock once handed to them.
struct WorkerTask {
    ChunkJob job;
    // Where the task stands in the work list: the digest stage numbers its tasks in steps of `OrderStep`, and the
    // rest of a batch follows the batch by one.
    std::uint64_t order = 0;
    static constexpr std::uint64_t OrderStep = NameBatch::MostFiles + 1;
    // One per file, in order; the first `ready` are final, and so are their reads out of turn.
    std::vector<FileResult> results{};
    std::vector<OutOfTurnRead> readsOutOfTurn{};
    std::size_t ready = 0;
    bool done = false;
    // A batch's files after a large one, handed to another worker: their results follow this task's.
    std::shared_ptr<WorkerTask> continuation{};
    // The worker waits for the file at `ready` to come to its turn: every result before it handed on.
    bool waitsForTurn = false;
    bool atTurn = false;
};

// The files of an uncached batch a worker gets ready through its own ring at once, at most: as many as a
// submission of the ring takes, and a group of small files fits the worker's buffer.
constexpr std::size_t RingGroupFiles = 64;

// A worker's own ring for the uncached files of its batches, opened at the first of them; none where the source
// offers none, the system refused it, or it stopped taking requests.
class WorkerRing {
public:
    explicit WorkerRing(platform::FileSource& files) : files_(files) {}

    platform::FileRing* get()
    {
        if (!tried_) {
            tried_ = true;
            ring_ = files_.openWorkerRing(RingGroupFiles);
        }
        if (ring_ && ring_->ended()) {
            ring_.reset();
        }
        return ring_.get();
    }

private:
    platform::FileSource& files_;
    std::unique_ptr<platform::FileRing> ring_;
    bool tried_ = false;
};

// What a worker needs to hash a batch: the files' source, a buffer, and room of its own for a name, for the
// places of the files to be opened at their turn, and for a hash object kept from one file to the next; and its
// ring, where it has one (the digest stage doing a batch itself has none).
struct BatchTools {
    platform::FileSource& files;
    platform::HashProvider& provider;
    std::byte* buffer;
    std::string& name;
    std::vector<std::size_t>& atTurn;
    std::unique_ptr<platform::HashObject>& spareHash;
    WorkerRing* ring = nullptr;
};

// Reads the whole of an opened file into the tools' buffer and hashes it, or, given its first piece read already
// into a part of that buffer, hashes it from there and reads the rest into that part. Each open is claimed before
// it is made (DescriptorClaim), so that one refused a descriptor at its turn meanwhile knows this one may free it.
FileResult hashWhole(NameRecord& file, DescriptorClaim& claim, std::unique_ptr<platform::SequentialFile> opened,
                     const BatchTools& tools, WorkQueues& queues, const DigestProfile& profile,
                     const platform::FirstPieceRead* first = nullptr)
{
    claim.holdsAFile();
    std::unique_ptr<platform::HashObject> hash =
        tools.spareHash ? std::move(tools.spareHash) : newHash(tools.provider, profile);
    FileResult result = first != nullptr ? hashFrom(file, *hash, *opened, first->piece, first->capacity,
                                                    first->outcome, queues, profile)
                                         : hashRest(file, *hash, *opened, tools.buffer, queues, profile);
    opened.reset();
    if (hash->restart()) {
        tools.spareHash = std::move(hash);
    }
    return result;
}

// The first pieces of a group go each into its own part of the worker's buffer, so that their reads wait for the
// disk side by side instead of one after another. A file too large for a part is read alone, as any other.
constexpr std::size_t PartOfBuffer = ChunkSize / FilesReadTogether;

// A file of a group, open, with the claim of its descriptor.
struct GroupMember {
    std::size_t index = 0;
    DescriptorClaim claim;
    std::unique_ptr<platform::SequentialFile> opened;
};

// Opens the file at its turn, as the reader would, and hashes it.
FileResult hashAtItsTurn(NameRecord& file, const BatchTools& tools, WorkQueues& queues, const DigestProfile& profile)
{
    tools.name.assign(file.name);
    // Claimed before each attempt and given up before any wait, so that the wait never counts this one.
    std::optional<DescriptorClaim> claim;
    platform::OpenOutcome outcome = queues.openGivingBackDescriptors(
        [&] {
            claim.emplace(queues);
            platform::OpenOutcome opened = tools.files.openSequential(tools.name);
            if (!opened.file) {
                claim.reset();
            }
            return opened;
        },
        [] { return false; });
    return outcome.file ? hashWhole(file, *claim, std::move(outcome.file), tools, queues, profile)
                        : FileResult::cannotOpen(&file, outcome.failure);
}

// While a file of a batch waits for its turn and is read, the turns of every file after it are held up.
class TurnHoldUp {
public:
    explicit TurnHoldUp(WorkQueues& queues) : queues_(queues) { queues_.beginHoldingUpTurns(); }
    TurnHoldUp(const TurnHoldUp&) = delete;
    TurnHoldUp& operator=(const TurnHoldUp&) = delete;
    ~TurnHoldUp() { queues_.endHoldingUpTurns(); }

private:
    WorkQueues& queues_;
};

// A file of a group a worker gets ready through its ring, and what became of it so far. GivingUp: too large for a
// piece of the buffer, given up and waiting for the ring to let go of it, to be opened and read as usual at its
// place.
struct RingMember {
    enum class State : std::uint8_t { Looking, Looked, Reading, Read, GivingUp, Unready };
    State state = State::Looking;
    std::uint64_t size = 0;
    std::size_t offset = 0;
    std::size_t capacity = 0;
    platform::FileRing::Event firstRead{};
    // From its start to its end, so that an open at its turn refused a descriptor meanwhile waits for it.
    std::optional<DescriptorClaim> claim{};
};

// Hashes the files of an uncached batch a group at a time through the worker's ring: every file of a group looked
// at, opened and its first piece read into the worker's buffer side by side, then hashed in list order as soon as it
// is ready, the later ones still in flight. The pieces are given in list order, and the buffer is used from its
// start again whenever every piece given has been hashed: a file that gets none (too large, or not got ready by the
// ring) holds back the pieces of those after it, so that at its place none is lent and it may use the whole
// buffer, opened and read as usual (`openOutOfTurn`, or at its turn, `tools.atTurn`). A large file with files
// after it hands them to another worker (`handOnRest`), given up here. Gives where the usual way goes on: the
// batch's end, or the file after a group found cached whole, whose finding the reader is told.
template <typename OpenOutOfTurn, typename HandOnRest>
std::size_t hashThroughRing(platform::FileRing& ring, NameBatch& batch, std::vector<FileResult>& results,
                            std::vector<OutOfTurnRead>& reads, const BatchTools& tools, WorkQueues& queues,
                            const DigestProfile& profile, OpenOutOfTurn&& openOutOfTurn, HandOnRest&& handOnRest)
{
    using State = RingMember::State;
    using Progress = platform::FileRing::Progress;
    std::vector<RingMember> members;
    std::vector<platform::FileRing::Event> events;
    const auto collect = [&] {
        events.clear();
        ring.collect(true, events);
        for (const platform::FileRing::Event& event : events) {
            RingMember& member = members[event.slot];
            if (event.progress == Progress::Looked) {
                member.state = State::Looked;
                member.size = event.size;
            } else if (event.progress == Progress::FirstRead) {
                member.state = State::Read;
                member.firstRead = event;
            } else {
                // A file given up as too large keeps its size, which says so at its place.
                member.state = State::Unready;
            }
        }
    };
    for (std::size_t first = 0; first < batch.size();) {
        const std::size_t count = std::min(ring.depth(), batch.size() - first);
        members.clear();
        members.resize(count);
        // Taken before any of the group's opens, so that a turn held up since is seen at the file's turn.
        const WorkQueues::TurnHoldUps holdUps = queues.turnHoldUps();
        for (std::size_t member = 0; member < count; ++member) {
            members[member].claim.emplace(queues);
            ring.start(static_cast<std::uint32_t>(member), batch[first + member].name);
        }
        // The files from `place` on that hold pieces come first, one after another from the buffer's start: every
        // file before `place` is hashed, so the pieces it held are free again.
        const auto givePieces = [&](std::size_t place) {
            std::size_t next = place;
            std::size_t lent = 0;
            for (; next < count && members[next].capacity != 0; ++next) {
                lent = members[next].offset + members[next].capacity;
            }
            for (; next < count; ++next) {
                RingMember& member = members[next];
                if (member.state != State::Looked) {
                    return;
                }
                const std::size_t size = firstPieceSize(member.size);
                if (member.size >= ChunkSize || size > ChunkSize) {
                    member.state = State::GivingUp;
                    ring.giveUp(static_cast<std::uint32_t>(next));
                    return;
                }
                if (lent + size > ChunkSize) {
                    return;
                }
                member.offset = lent;
                member.capacity = size;
                member.state = State::Reading;
                lent += size;
                ring.readFirstPiece(static_cast<std::uint32_t>(next), tools.buffer + member.offset, size);
            }
        };
        // A file the ring did not get ready, or that changed since its open, opened out of turn and read from its
        // start: into its own piece where it was lent one, since the files after it may hold theirs, or else into
        // the whole buffer, since then none after it does.
        const auto openAndHash = [&](std::size_t index, const RingMember& member) {
            NameRecord& file = batch[index];
            tools.name.assign(file.name);
            DescriptorClaim claim(queues);
            std::unique_ptr<platform::SequentialFile> opened = openOutOfTurn(index);
            if (!opened) {
                tools.atTurn.push_back(index);
                return;
            }
            if (member.capacity == 0) {
                results[index] = hashWhole(file, claim, std::move(opened), tools, queues, profile);
                return;
            }
            platform::FirstPieceRead piece{
                .file = opened.get(), .piece = tools.buffer + member.offset, .capacity = member.capacity};
            piece.outcome = opened->readChunk(piece.piece, piece.capacity);
            results[index] = hashWhole(file, claim, std::move(opened), tools, queues, profile, &piece);
        };
        bool restHandedOn = false;
        for (std::size_t place = 0; place < count && !restHandedOn; ++place) {
            RingMember& member = members[place];
            const std::size_t index = first + place;
            NameRecord& file = batch[index];
            for (givePieces(place); member.state != State::Read && member.state != State::Unready; givePieces(place)) {
                collect();
            }
            if (member.state == State::Unready) {
                member.claim.reset();
                if (member.size >= ChunkSize && index + 1 < batch.size()) {
                    // The files after it go to another worker: whatever the ring holds of them is let go first.
                    for (std::size_t later = place + 1; later < count; ++later) {
                        if (members[later].state == State::Read) {
                            ring.take(static_cast<std::uint32_t>(later)).reset();
                            members[later].state = State::Unready;
                        } else if (members[later].state != State::Unready && members[later].state != State::GivingUp) {
                            ring.giveUp(static_cast<std::uint32_t>(later));
                        }
                    }
                    while (std::any_of(members.begin() + static_cast<std::ptrdiff_t>(place) + 1, members.end(),
                                       [](const RingMember& later) { return later.state != State::Unready; })) {
                        collect();
                    }
                    for (std::size_t later = place + 1; later < count; ++later) {
                        members[later].claim.reset();
                    }
                    handOnRest(index);
                    results.resize(batch.size());
                    reads.resize(batch.size());
                    restHandedOn = true;
                }
                openAndHash(index, member);
                continue;
            }
            platform::FirstPieceRead piece{
                .piece = tools.buffer + member.offset, .capacity = member.capacity, .outcome = member.firstRead.read};
            std::unique_ptr<platform::SequentialFile> opened = ring.take(static_cast<std::uint32_t>(place));
            if (!opened) {
                // Written to since its open: read from its start as it is now.
                member.claim.reset();
                openAndHash(index, member);
                continue;
            }
            if (member.firstRead.readAtTurn) {
                piece.outcome = opened->readChunk(piece.piece, piece.capacity);
            }
            reads[index] = {.happened = true, .version = opened->versionAtOpen(), .holdUps = holdUps};
            piece.file = opened.get();
            results[index] = hashWhole(file, *member.claim, std::move(opened), tools, queues, profile, &piece);
            member.claim.reset();
        }
        if (restHandedOn) {
            return batch.size();
        }
        first += count;
        // Cached files gain nothing from the ring, whose looks the kernel hands to its workers.
        if (std::all_of(members.begin(), members.end(), [](const RingMember& member) {
                return member.state == State::Read && member.firstRead.cachedBefore;
            })) {
            queues.noteCachedOutOfTurn();
            return first;
        }
    }
    return batch.size();
}

// Opens, reads and hashes the batch's files out of their turn where the source can, in order; then those that must
// be opened at their turn, in order, each once its turn has come (`waitForTurn`, given how many results are
// final): the others need not wait for them, and are looked at again at their turn should any such wait have
// gone on meanwhile (`reads`, one per file). The first file of a batch the reader made tells whether the run is
// still cached. The files after a large one go to another worker (`handOnRest`).
template <typename WaitForTurn, typename HandOnRest>
void hashBatch(NameBatch& batch, std::vector<FileResult>& results, std::vector<OutOfTurnRead>& reads,
               const BatchTools& tools, WorkQueues& queues, const DigestProfile& profile, WaitForTurn&& waitForTurn,
               HandOnRest&& handOnRest)
{
    results.resize(batch.size());
    reads.assign(batch.size(), {});
    std::vector<std::size_t>& atTurn = tools.atTurn;
    atTurn.clear();
    // The source may open names in their folder as it was at this thread's first open there since it let go of
    // it: each read counts the turns held up from before that open on, so that a folder replaced while a turn was
    // held up is found out at the file's turn. The descriptor it may keep for the folder is claimed as a file's is,
    // so that an open at its turn refused one meanwhile waits for it to be let go.
    std::optional<DescriptorClaim> folderClaim;
    WorkQueues::TurnHoldUps holdUpsSinceFolderKept{};
    const auto letGoOfFolder = [&] {
        tools.files.letGoOfOpenedFolder();
        folderClaim.reset();
    };
    const auto openOutOfTurn = [&](std::size_t index) {
        if (!folderClaim) {
            folderClaim.emplace(queues);
            folderClaim->holdsAFile();
            holdUpsSinceFolderKept = queues.turnHoldUps();
        }
        std::unique_ptr<platform::SequentialFile> opened = tools.files.openOutOfTurn(tools.name);
        if (opened) {
            reads[index] = {.happened = true, .version = opened->versionAtOpen(), .holdUps = holdUpsSinceFolderKept};
        }
        return opened;
    };
    // Only files whose first reads may gain from it are grouped, and a group none of whose first pieces the
    // source read together (files it found cached) ends the grouping for the rest of the batch: sixteen files held
    // open gain nothing there, and cost the bookkeeping of every open file more (docs/performance.md).
    std::size_t firstTheUsualWay = 0;
    platform::FileRing* ring = batch.uncached() && tools.ring != nullptr ? tools.ring->get() : nullptr;
    if (ring != nullptr) {
        firstTheUsualWay = hashThroughRing(*ring, batch, results, reads, tools, queues, profile, openOutOfTurn, handOnRest);
    }
    bool readTogether = batch.uncached() && ring == nullptr;
    // Files read the usual way, or waiting for their turn, need not stay on the ring's processor, which the next
    // uncached batch keeps again.
    if (firstTheUsualWay < batch.size() || !atTurn.empty()) {
        tools.files.letGoOfProcessor();
    }
    std::vector<GroupMember> group;
    std::vector<platform::FirstPieceRead> firstPieces;
    const auto hashGroup = [&] {
        if (group.empty()) {
            return;
        }
        firstPieces.clear();
        for (std::size_t member = 0; member < group.size(); ++member) {
            firstPieces.push_back({.file = group[member].opened.get(),
                                   .piece = tools.buffer + member * PartOfBuffer,
                                   .capacity = PartOfBuffer});
        }
        if (tools.files.readFirstPiecesTogether(firstPieces) == 0) {
            readTogether = false;
        }
        for (std::size_t member = 0; member < group.size(); ++member) {
            const std::size_t index = group[member].index;
            results[index] = hashWhole(batch[index], group[member].claim, std::move(group[member].opened), tools,
                                       queues, profile, &firstPieces[member]);
        }
        group.clear();
    };
    for (std::size_t index = firstTheUsualWay; index < batch.size(); ++index) {
        NameRecord& file = batch[index];
        tools.name.assign(file.name);
        DescriptorClaim claim(queues);
        std::unique_ptr<platform::SequentialFile> opened = openOutOfTurn(index);
        if (!opened) {
            atTurn.push_back(index);
            continue;
        }
        if (index == 0 && !batch.continuesAnother() && !opened->cachedWhole()) {
            queues.noteUncachedOutOfTurn();
        }
        const std::optional<std::uint64_t> size = opened->sizeAtOpen();
        if (readTogether && size && *size < PartOfBuffer && opened->readsFasterTogether()) {
            group.push_back({.index = index, .claim = std::move(claim), .opened = std::move(opened)});
            if (group.size() == FilesReadTogether) {
                hashGroup();
            }
            continue;
        }
        // The files of the group are only open so far: this one may use the whole buffer. A large one keeps this
        // worker a while, and the group's results come before it.
        if (size.value_or(0) >= ChunkSize) {
            hashGroup();
        }
        // A large file keeps this worker a while: the files after it go to another, so that several large files
        // are read and hashed side by side.
        if (index + 1 < batch.size() && size.value_or(0) >= ChunkSize) {
            handOnRest(index);
            results.resize(batch.size());
            reads.resize(batch.size());
        }
        results[index] = hashWhole(file, claim, std::move(opened), tools, queues, profile);
    }
    hashGroup();
    for (const std::size_t index : atTurn) {
        NameRecord& file = batch[index];
        tools.name.assign(file.name);
        {
            // Its folder may be known local by now, from a file of it opened meanwhile.
            DescriptorClaim claim(queues);
            if (std::unique_ptr<platform::SequentialFile> opened = openOutOfTurn(index)) {
                results[index] = hashWhole(file, claim, std::move(opened), tools, queues, profile);
                continue;
            }
        }
        letGoOfFolder();
        const TurnHoldUp holdUp(queues);
        waitForTurn(index);
        results[index] = hashAtItsTurn(file, tools, queues, profile);
    }
    // Its descriptor is not kept while the worker waits for another batch.
    letGoOfFolder();
}

// At its turn, a file read out of its turn while a file before it may have been waiting for its own is looked at
// again, and where the name no longer names the file it was, as it was, it is read again, as it is now. A file
// that was not read out of turn, or only while no turn was held up, is as it was read: nothing that could change
// it waited in between. The digest stage's: its buffer is committed the first time a file is read again, since
// every read-on buffer of the pool may be a worker's.
class TurnCheck {
public:
    TurnCheck(WorkQueues& queues, const DigestProfile& profile, platform::FileSource& files,
              platform::HashProvider& provider)
        : queues_(queues), profile_(profile), files_(files), provider_(provider)
    {
    }

    // Whether the file must be looked at again: read out of its turn while a turn may have been held up.
    bool needed(const OutOfTurnRead& read) const
    {
        return read.happened && (read.holdUps.underWay || queues_.turnHoldUps().begun != read.holdUps.begun);
    }

    // The look, and the reading again where the file changed.
    FileResult lookAgain(const FileResult& result, const OutOfTurnRead& read)
    {
        name_.assign(result.file->name);
        if (read.version && files_.versionOf(name_) == read.version) {
            return result;
        }
        if (!buffer_) {
            buffer_ = platform::commitRegion(ChunkSize);
            if (!buffer_) {
                endWithFatalError(profile_, FatalError::NotEnoughMemory);
            }
        }
        const BatchTools tools{.files = files_,
                               .provider = provider_,
                               .buffer = buffer_.base(),
                               .name = name_,
                               .atTurn = atTurn_,
                               .spareHash = spareHash_};
        return hashAtItsTurn(*result.file, tools, queues_, profile_);
    }

private:
    WorkQueues& queues_;
    const DigestProfile& profile_;
    platform::FileSource& files_;
    platform::HashProvider& provider_;
    std::string name_;
    std::vector<std::size_t> atTurn_;
    std::unique_ptr<platform::HashObject> spareHash_;
    platform::MemoryRegion buffer_;
};

// The workers that hash whole files on their own cores: files read on past their first piece, and batches of
// files they open and read themselves. One task each at a time, each with a read-on buffer of the pool and a
// hash provider of its own. A worker is started only when a task waits and every worker running is busy (or, for
// a file to read on, every one sharing the reader's descriptors), up to one per read-on buffer. Every worker but
// the first takes descriptors of its own at its first batch where the source can give them, since workers opening
// and closing files side by side in one table contend for it in the kernel; from then on it takes batches only,
// since the files to be read on were opened by the reader, in the process's table.
class Workers {
public:
    Workers(WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile, platform::HashService& hashes,
            platform::FileSource& files)
        : queues_(queues), pool_(pool), profile_(profile), hashes_(hashes), files_(files)
    {
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { stop(); }

    // Hands `task` to a worker; false when none runs and none can be started (no room for its stack beside what
    // the run still needs, ChunkPool::roomForAnotherWorker): the
    // caller then does it itself, with the first read-on buffer, which no worker has. Tasks are taken in work-list
    // order, the rest of a batch before every later task, but for the files to read on, which workers with
    // descriptors of their own pass over: the first worker, which shares the reader's, takes them in their turn.
    // So the earliest task not done is a worker's or the first worker's next, and a worker waiting for a file's
    // turn never waits on a task that no worker will take. Called by the digest stage only.
    bool hand(const std::shared_ptr<WorkerTask>& task)
    {
        std::lock_guard lock(mutex_);
        const auto placed = place(task);
        startOneIfWanted();
        if (workers_.empty()) {
            waiting_.erase(placed);
            return false;
        }
        // A file to read on wakes every idle worker where the one woken alone might have descriptors of its own.
        if (task->job.batch == nullptr && countWorkers(Idle, Owning) > 0) {
            wake_.notify_all();
        } else {
            wake_.notify_one();
        }
        return true;
    }

    // Starts the workers that tasks handed on by workers wait for. Called by the digest stage when woken.
    void startWanted()
    {
        std::lock_guard lock(mutex_);
        while (startOneIfWanted()) {
        }
    }

    // The results of `task` from `handedOn` on that are final now, and whether it is done. A worker waiting for
    // its file's turn, every result before it handed on, is given its turn.
    struct Progress {
        std::size_t ready = 0;
        bool done = false;
        std::shared_ptr<WorkerTask> continuation{};
    };
    Progress progress(WorkerTask& task, std::size_t handedOn)
    {
        std::lock_guard lock(mutex_);
        if (task.waitsForTurn && handedOn == task.ready && !task.atTurn) {
            task.atTurn = true;
            turns_.notify_all();
        }
        return {.ready = task.ready, .done = task.done, .continuation = task.continuation};
    }

    // Lets the workers end once nothing waits for them, and waits for them.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        workers_.clear();
    }

private:
    std::deque<std::shared_ptr<WorkerTask>>::iterator place(const std::shared_ptr<WorkerTask>& task)
    {
        const auto later = std::find_if(waiting_.begin(), waiting_.end(),
                                        [&](const std::shared_ptr<WorkerTask>& other) { return other->order > task->order; });
        return waiting_.insert(later, task);
    }

    // What a worker is doing, and whether it has taken descriptors of its own; every count of workers is
    // counted from these, under the lock.
    enum WorkerState : std::uint8_t { Starting, Idle, Busy };
    enum Descriptors : std::uint8_t { Sharing, Owning, Either };
    struct WorkerSlot {
        WorkerState state = Starting;
        bool ownsDescriptors = false;
    };

    std::size_t countWorkers(WorkerState state, Descriptors descriptors = Either) const
    {
        return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [&](const WorkerSlot& slot) {
            return slot.state == state && (descriptors == Either || slot.ownsDescriptors == (descriptors == Owning));
        }));
    }

    // Workers are started by the digest stage, which soon sleeps: a thread started by a worker busy hashing is
    // placed on that worker's processor by the kernel and waits there for the next tick, up to 4 ms, and several
    // large files start one after the other. A worker started and not yet running counts as idle, and as sharing.
    bool startOneIfWanted()
    {
        const auto filesToReadOn = static_cast<std::size_t>(
            std::count_if(waiting_.begin(), waiting_.end(),
                          [](const std::shared_ptr<WorkerTask>& task) { return task->job.batch == nullptr; }));
        const std::size_t starting = countWorkers(Starting);
        const bool wanted = countWorkers(Idle) + starting < waiting_.size() ||
                            countWorkers(Idle, Sharing) + starting < filesToReadOn;
        if (!wanted || workers_.size() >= pool_.readOnBuffers().size() || !pool_.roomForAnotherWorker()) {
            return false;
        }
        const std::size_t index = workers_.size();
        slots_.push_back({});
        platform::WorkerThread worker = platform::startWorkerThread([this, index] { work(index); });
        if (!worker) {
            slots_.pop_back();
            return false;
        }
        workers_.push_back(std::move(worker));
        return true;
    }

    // The first waiting task that a worker with descriptors of its own, or without, may take.
    std::deque<std::shared_ptr<WorkerTask>>::iterator nextTaskFor(bool ownsDescriptors)
    {
        if (!ownsDescriptors) {
            return waiting_.begin();
        }
        return std::find_if(waiting_.begin(), waiting_.end(),
                            [](const std::shared_ptr<WorkerTask>& task) { return task->job.batch != nullptr; });
    }

    // The worker with read-on buffer `index`: every one but the first may take descriptors of its own.
    void work(std::size_t index)
    {
        std::byte* buffer = pool_.readOnBuffers()[index];
        std::unique_ptr<platform::HashProvider> provider = hashes_.acquireProvider(profile_.algorithmId);
        if (!provider) {
            endWithFatalError(profile_, FatalError::HashContext);
        }
        std::string name;
        std::vector<std::size_t> atTurn;
        std::unique_ptr<platform::HashObject> spareHash;
        WorkerRing ring(files_);
        const BatchTools tools{.files = files_,
                               .provider = *provider,
                               .buffer = buffer,
                               .name = name,
                               .atTurn = atTurn,
                               .spareHash = spareHash,
                               .ring = &ring};
        bool ownsDescriptors = false;
        std::unique_lock lock(mutex_);
        slots_[index].state = Idle;
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || nextTaskFor(ownsDescriptors) != waiting_.end(); });
            slots_[index].state = Busy;
            const auto next = nextTaskFor(ownsDescriptors);
            if (next == waiting_.end()) {
                return;
            }
            std::shared_ptr<WorkerTask> task = std::move(*next);
            waiting_.erase(next);
            lock.unlock();
            std::unique_ptr<NameBatch> batch(task->job.batch);
            if (batch) {
                if (index > 0 && !ownsDescriptors) {
                    ownsDescriptors = files_.giveThreadOwnDescriptors();
                }
                hashBatch(*batch, task->results, task->readsOutOfTurn, tools, queues_, profile_,
                          [&](std::size_t index) { waitForTurn(*task, index); },
                          [&](std::size_t index) { handOnRest(*task, *batch, index); });
            } else {
                files_.letGoOfProcessor();
                task->results.assign(1, hashFileReadOn(task->job, *provider, buffer, queues_, pool_, profile_));
            }
            lock.lock();
            task->ready = task->results.size();
            task->done = true;
            // Idle from here, before the batch ends and the reader hands on the next: a task handed meanwhile is
            // this worker's, and starts no other.
            slots_[index] = {.state = Idle, .ownsDescriptors = ownsDescriptors};
            lock.unlock();
            batch.reset();
            // The digest stage waits on its jobs: this tells it that a result may be next in order.
            queues_.pushJob(ChunkJob::readOnFinishedMarker());
            lock.lock();
        }
    }

    // The files of `batch` after `index` go to another worker, as a task of their own that follows this one.
    void handOnRest(WorkerTask& task, NameBatch& batch, std::size_t index)
    {
        auto rest = std::make_shared<WorkerTask>(
            WorkerTask{.job = {.batch = batch.splitAfter(index).release()}, .order = task.order + 1});
        {
            std::lock_guard lock(mutex_);
            task.continuation = rest;
            place(rest);
        }
        wake_.notify_one();
        // The digest stage starts a worker for it, should none be idle.
        queues_.pushJob(ChunkJob::readOnFinishedMarker());
    }

    // The results before `index` are final; the digest stage hands them on and then gives the file its turn.
    void waitForTurn(WorkerTask& task, std::size_t index)
    {
        {
            std::lock_guard lock(mutex_);
            task.ready = index;
            task.waitsForTurn = true;
            task.atTurn = false;
        }
        queues_.pushJob(ChunkJob::readOnFinishedMarker());
        std::unique_lock lock(mutex_);
        turns_.wait(lock, [&] { return task.atTurn; });
        task.waitsForTurn = false;
    }

    WorkQueues& queues_;
    ChunkPool& pool_;
    const DigestProfile& profile_;
    platform::HashService& hashes_;
    platform::FileSource& files_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable turns_;
    std::deque<std::shared_ptr<WorkerTask>> waiting_;
    // One per worker started, in the order of workers_.
    std::vector<WorkerSlot> slots_;
    bool stopping_ = false;
    std::vector<platform::WorkerThread> workers_;
};

// Results in work-list order: a result behind a task still with a worker waits here for it.
class ResultsInOrder {
public:
    ResultsInOrder(WorkQueues& queues, Workers& workers, TurnCheck& turnCheck)
        : queues_(queues), workers_(workers), turnCheck_(turnCheck)
    {
    }

    void deliver(const FileResult& result)
    {
        if (waiting_.empty()) {
            queues_.pushResultLeavingAsleep(result);
        } else {
            waiting_.push_back({.result = result});
        }
    }

    void deliverWhenFinished(std::shared_ptr<WorkerTask> task) { waiting_.push_back({.task = std::move(task)}); }

    // Hands on the results at the front that are final.
    void handOnFinished()
    {
        while (!waiting_.empty()) {
            Waiting& front = waiting_.front();
            if (!front.task) {
                queues_.pushResultLeavingAsleep(front.result);
                waiting_.pop_front();
                continue;
            }
            const Workers::Progress progress = workers_.progress(*front.task, front.handedOn);
            // A batch's results go on together, in one visit to the printer's queue; those before a file looked at
            // again go on before its look, which may wait.
            run_.clear();
            for (; front.handedOn < progress.ready; ++front.handedOn) {
                const WorkerTask& task = *front.task;
                const std::size_t index = front.handedOn;
                if (index < task.readsOutOfTurn.size() && turnCheck_.needed(task.readsOutOfTurn[index])) {
                    queues_.pushResultsLeavingAsleep(run_);
                    run_.clear();
                    run_.push_back(turnCheck_.lookAgain(task.results[index], task.readsOutOfTurn[index]));
                } else {
                    run_.push_back(task.results[index]);
                }
            }
            queues_.pushResultsLeavingAsleep(run_);
            if (!progress.done) {
                // Handed on up to a file waiting for its turn, which it has now.
                workers_.progress(*front.task, front.handedOn);
                return;
            }
            if (progress.continuation) {
                front = {.task = progress.continuation};
                continue;
            }
            waiting_.pop_front();
        }
    }

    bool empty() const { return waiting_.empty(); }

private:
    struct Waiting {
        FileResult result{};
        // Null when `result` is the result.
        std::shared_ptr<WorkerTask> task{};
        std::size_t handedOn = 0;
    };

    WorkQueues& queues_;
    Workers& workers_;
    TurnCheck& turnCheck_;
    std::deque<Waiting> waiting_;
    std::vector<FileResult> run_;
};

}  // namespace

void digestMain(WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile, platform::HashService& hashes,
                platform::FileSource& files)
{
    std::unique_ptr<platform::HashProvider> provider = hashes.acquireProvider(profile.algorithmId);
    if (!provider) {
        endWithFatalError(profile, FatalError::HashContext);
    }
    Workers workers(queues, pool, profile, hashes, files);
    TurnCheck turnCheck(queues, profile, files, *provider);
    ResultsInOrder results(queues, workers, turnCheck);
    std::string name;
    std::vector<std::size_t> atTurn;
    std::unique_ptr<platform::HashObject> spareHash;
    std::uint64_t nextOrder = 0;
    for (bool ended = false;;) {
        ChunkJob job = queues.popJob();
        if (job.endOfInput) {
            ended = true;
        } else if (job.readOnFinished) {
            // A result may be next in order, or a task handed on by a worker may wait for another.
            workers.startWanted();
        } else if (job.openFailed) {
            results.deliver(FileResult::cannotOpen(job.file, job.openFailure));
        } else if (job.readOn != nullptr || job.batch != nullptr) {
            auto task = std::make_shared<WorkerTask>(WorkerTask{.job = job, .order = nextOrder});
            nextOrder += WorkerTask::OrderStep;
            if (!workers.hand(task)) {
                // No worker, so every task before this one is done: each of its files is at its turn.
                std::byte* buffer = pool.readOnBuffers().front();
                if (job.batch != nullptr) {
                    std::unique_ptr<NameBatch> batch(job.batch);
                    const BatchTools tools{.files = files,
                                           .provider = *provider,
                                           .buffer = buffer,
                                           .name = name,
                                           .atTurn = atTurn,
                                           .spareHash = spareHash};
                    hashBatch(*batch, task->results, task->readsOutOfTurn, tools, queues, profile, [](std::size_t) {},
                              [](std::size_t) {});
                } else {
                    task->results.assign(1, hashFileReadOn(job, *provider, buffer, queues, pool, profile));
                }
                task->ready = task->results.size();
                task->done = true;
            }
            results.deliverWhenFinished(std::move(task));
        } else if (job.readFailed) {
            pool.releaseChunk(job.chunk);
            job.file->hashObject.reset();
            results.deliver(FileResult::readFailure(job.file));
        } else {
            NameRecord& file = *job.file;
            if (!file.hashObject) {
                file.hashObject = provider->createHash();
                if (!file.hashObject) {
                    endWithFatalError(profile, FatalError::HashCreate);
                }
            }
            append(*file.hashObject, job.chunk->address, job.byteCount, queues, profile);
            pool.releaseChunk(job.chunk);
            if (job.lastChunk) {
                const FileResult result = finishFile(file, *file.hashObject, profile);
                file.hashObject.reset();
                results.deliver(result);
            }
        }
        results.handOnFinished();
        if (ended && results.empty()) {
            workers.stop();
            queues.pushResult(FileResult::endMarker());
            return;
        }
    }
}
