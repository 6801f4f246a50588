// An in-memory stand-in for the file service: files of any content, or slices of one shared random pattern so
// that very many large files cost no memory; read failures at a chosen chunk; files prepared ahead or opened out
// of turn under a limit of open files, a folder a thread keeps for them holding a descriptor; a folder replaced by
// a file's open at its turn, which threads that keep the folder they open out of turn in see only once they let
// go; a ring that completes in random order; with a record of what was prepared when, what was opened out of turn,
// what else was open at each open at a file's turn, and which files were asked whether they are cached.
#pragma once

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// `size` bytes of the source's pattern, read cyclically from `offset` on.
struct PatternSlice {
    std::size_t offset = 0;
    std::uint64_t size = 0;
};

struct FakeFile {
    std::vector<std::byte> content{};
    // When set, the file's bytes come from the source's pattern instead of `content`.
    std::optional<PatternSlice> fromPattern{};
    // The zero-based chunk read that fails, if any.
    std::optional<std::size_t> failingRead{};
    // Refused when asked for ahead, as a file that is not regular is; it still opens at its turn.
    bool refusedAhead = false;
    // Not got ready by a worker's ring (as when the system refuses one of its requests); opened out of turn all
    // the same.
    bool refusedByWorkerRings = false;
    // Cached already: preparing it asks for nothing.
    bool cached = false;
    // Refused at its turn for this reason, as a folder or a file not permitted is.
    std::optional<std::errc> openFailure{};
    // The size it says it has when opened, when not its content's: a stream says none, a file that grows less.
    std::optional<std::optional<std::uint64_t>> sizeAtOpen{};

    std::uint64_t size() const { return fromPattern ? fromPattern->size : content.size(); }
};

class FakeFileSource final : public platform::FileSource {
public:
    FakeFileSource() = default;
    // With a pattern for files made from it. Its length is no multiple of any chunk size, so chunk boundaries
    // fall all over it.
    explicit FakeFileSource(std::uint64_t seed, std::size_t patternLength = (3u << 20) + 4099) : pattern_(patternLength)
    {
        std::mt19937_64 generator(seed);
        for (std::byte& value : pattern_) {
            value = static_cast<std::byte>(generator());
        }
    }

    // Not thread-safe: add every file before the reader stage starts.
    void add(const std::string& name, FakeFile file) { files_[name] = std::move(file); }

    // What `name`, added already, is once the folder is replaced: when `replacedAtTurnOf` is opened at its turn.
    // A thread opening out of turn keeps the folder as it was at its first such open since it last let go.
    void addReplacement(const std::string& name, FakeFile file) { replacements_[name] = std::move(file); }
    std::string replacedAtTurnOf{};

    std::size_t patternLength() const { return pattern_.size(); }

    // Calls `take(data, count)` on the file's bytes in order, in as many pieces as they need.
    template <typename Take>
    void forEachPiece(const FakeFile& file, Take&& take) const
    {
        copyOut(file, 0, file.size(), take);
    }

    platform::OpenOutcome openSequential(const std::string& name) override
    {
        auto found = files_.find(name);
        if (found == files_.end()) {
            return {.failure = std::errc::no_such_file_or_directory};
        }
        if (found->second.openFailure) {
            return {.failure = *found->second.openFailure};
        }
        std::unique_lock lock(mutex_);
        if (preemptedRefusal && name == preemptedRefusal->refused && !refusalBegun_) {
            refusalBegun_ = true;
            preemption_.notify_all();
            preemption_.wait_for(lock, PreemptionBound, [this] { return closingClosed_; });
            ++descriptorRefusals;
            return {.failure = std::errc::too_many_files_open};
        }
        waitForPreemptedRefusal(lock, name);
        if (!countOpenedWithinLimit(false)) {
            ++descriptorRefusals;
            return {.failure = std::errc::too_many_files_open};
        }
        std::vector<std::string> othersOpen(openNames_.begin(), openNames_.end());
        sequentialOpens.push_back({.name = name, .othersOpen = std::move(othersOpen), .closedBefore = closedNames.size()});
        folderReplaced_ = folderReplaced_ || name == replacedAtTurnOf;
        return {.file = readerAsSeenLocked(found, folderReplaced_)};
    }

    std::optional<platform::FileVersion> versionOf(const std::string& name) override
    {
        auto found = files_.find(name);
        if (found == files_.end()) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        return versionAsSeen(found, folderReplaced_);
    }

    // A folder kept holds a descriptor, counted under the limit of open files until it is let go.
    void letGoOfOpenedFolder() override
    {
        std::lock_guard lock(mutex_);
        foldersKept -= static_cast<int>(keptFolders_.erase(std::this_thread::get_id()));
    }

    bool opensOutOfTurn() const override { return outOfTurn; }

    // Refuses what must wait for its turn: a missing name, a file refused ahead (standing for a FIFO or device),
    // one refused at its turn (a folder), and any file while the limit of open files is met.
    std::unique_ptr<platform::SequentialFile> openOutOfTurn(const std::string& name) override
    {
        auto found = files_.find(name);
        if (!outOfTurn || found == files_.end() || found->second.refusedAhead || found->second.openFailure) {
            return nullptr;
        }
        std::unique_lock lock(mutex_);
        waitForPreemptedRefusal(lock, name);
        // The folder first, as a name is opened in it; it stays kept whatever becomes of the file.
        auto kept = keptFolders_.find(std::this_thread::get_id());
        if (kept == keptFolders_.end()) {
            if (openLimit && openCount + foldersKept >= *openLimit) {
                return nullptr;
            }
            ++foldersKept;
            kept = keptFolders_.emplace(std::this_thread::get_id(), folderReplaced_).first;
        }
        if (!countOpenedWithinLimit(true)) {
            return nullptr;
        }
        openedOutOfTurn.push_back(name);
        return readerAsSeenLocked(found, kept->second);
    }

    // Gives a thread descriptors of its own when `grantsOwnDescriptors` is on: from then on, reading a file that
    // another thread opened is counted in `readsAcrossTables`, as that file's descriptor would not be its.
    bool giveThreadOwnDescriptors() override
    {
        if (!grantsOwnDescriptors) {
            return false;
        }
        std::lock_guard lock(mutex_);
        threadsWithOwnDescriptors.insert(std::this_thread::get_id());
        return true;
    }

    // Reads them one after another, and says they were read together unless `readsTogether` is off.
    std::size_t readFirstPiecesTogether(std::span<platform::FirstPieceRead> reads) override
    {
        {
            std::lock_guard lock(mutex_);
            mostReadTogether = std::max(mostReadTogether, reads.size());
            ++groupsRead;
        }
        platform::FileSource::readFirstPiecesTogether(reads);
        return readsTogether ? reads.size() : 0;
    }

    std::unique_ptr<platform::FileRing> openRing(std::size_t depth) override
    {
        if (!ringSeed) {
            return nullptr;
        }
        return std::make_unique<Ring>(*this, std::min(depth, ringDepth.value_or(depth)), *ringSeed, false);
    }

    bool offersWorkerRings() override { return workerRings && ringSeed; }

    // A worker's ring, as the reader's, getting ready only what openOutOfTurn would open.
    std::unique_ptr<platform::FileRing> openWorkerRing(std::size_t depth) override
    {
        if (!offersWorkerRings()) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        ++workerRingsOpened;
        return std::make_unique<Ring>(*this, std::min(depth, ringDepth.value_or(depth)),
                                      *ringSeed + static_cast<unsigned>(workerRingsOpened), true);
    }

    platform::PreparedFile prepareAhead(const std::string& name, std::uint64_t bytesAhead) override
    {
        preparedNames.push_back(name);
        auto found = files_.find(name);
        if (found == files_.end() || found->second.refusedAhead || found->second.openFailure) {
            return {};
        }
        std::lock_guard lock(mutex_);
        if (!countOpenedWithinLimit(true)) {
            ++limitsMet;
            return {.outcome = platform::PrepareOutcome::NoDescriptorsLeft};
        }
        const std::uint64_t requested = found->second.cached ? 0 : std::min<std::uint64_t>(bytesAhead, found->second.size());
        bytesRequested += requested;
        mostBytesRequested = std::max(mostBytesRequested, bytesRequested.load());
        return {.file = std::make_unique<Reader>(found->first, found->second, *this, requested, true),
                .bytesRequested = requested};
    }

    // When set, the ring's opens fail while this many files are open, as a descriptor limit the ring meets
    // before the files opened at their turn do.
    std::optional<int> ringOpenLimit{};
    // When set, the source offers a ring, which completes what it was asked in an order drawn from this seed.
    std::optional<unsigned> ringSeed{};
    // When set, the ring holds at most this many files, whatever depth is asked for.
    std::optional<std::size_t> ringDepth{};
    // With a ring: workers have rings of their own too (offersWorkerRings).
    bool workerRings = false;
    // Worker rings opened, and the names started through them. Kept under the source's lock; look at them once
    // the run has ended.
    int workerRingsOpened = 0;
    std::vector<std::string> startedByWorkerRings{};

    // When set, the source opens files out of turn for the digest stage's workers.
    bool outOfTurn = false;

    // The first open of `refused` at its turn is refused for the limit of open files, and returns only once
    // `closing` has been opened and closed again meanwhile, as when the failed call is preempted while another
    // thread's file closes. `closing` opens only once that call has begun.
    struct PreemptedRefusal {
        std::string refused;
        std::string closing;
    };
    std::optional<PreemptedRefusal> preemptedRefusal{};

    // Files opened and not yet closed; zero once every file is closed.
    std::atomic<int> openCount{0};
    // Folders kept by threads opening out of turn, each holding a descriptor under `openLimit` too, and not let go
    // yet; zero once every thread has let go of its own.
    std::atomic<int> foldersKept{0};
    // When set, opening, preparing or opening out of turn a file while this many are open fails, as under a
    // descriptor limit.
    std::optional<int> openLimit{};

    // One successful openSequential: the other files handed out open and not yet closed then (a file the ring has
    // open counts only once taken), and how many entries of `closedNames` there were before it.
    struct SequentialOpen {
        std::string name;
        std::vector<std::string> othersOpen;
        std::size_t closedBefore = 0;
    };

    // Kept by the reader's thread; look at them once it has ended.
    std::vector<std::string> preparedNames{};
    // Kept under the source's lock while a run goes on, by every thread that opens or closes; look at them once
    // it has ended.
    // Files asked whether they are cached whole, in the order asked.
    std::vector<std::string> askedWhetherCached{};
    // Files opened out of turn, in the order opened.
    std::vector<std::string> openedOutOfTurn{};
    std::vector<SequentialOpen> sequentialOpens{};
    // Files handed out open, in the order they were closed.
    std::vector<std::string> closedNames{};
    // When off, no uncached file says its first read may gain from company, as on a filesystem whose files cannot
    // be read past the cache; and readFirstPiecesTogether says it read none together, as for files found cached.
    bool filesMayReadTogether = true;
    bool readsTogether = true;
    // The most first pieces asked for in one readFirstPiecesTogether, and the calls.
    std::size_t mostReadTogether = 0;
    int groupsRead = 0;
    bool grantsOwnDescriptors = false;
    std::set<std::thread::id> threadsWithOwnDescriptors{};
    std::atomic<int> readsAcrossTables{0};
    // openSequential calls refused for the limit of open files.
    int descriptorRefusals = 0;
    // Prepared files that were then read, as a prepared file is at its turn.
    // Atomic: workers of the digest stage read files on and close them beside the reader.
    std::atomic<int> preparedFilesRead{0};
    std::atomic<std::uint64_t> bytesRequested{0};
    std::uint64_t mostBytesRequested = 0;
    // The most files open at once as one was prepared, opened by the ring or opened out of turn (under the
    // source's lock); a file opened at its turn is left out of it, being under no limit of the ring's.
    int mostOpen = 0;
    // The same, with the folders kept counted in.
    int mostHeld = 0;
    int limitsMet = 0;
    // Calls the ring's contract does not allow: a slot started while in use, a second piece, a take too early.
    std::atomic<int> ringMisuses{0};

private:
    using FileMap = std::map<std::string, FakeFile>;

    // The version of the file `found` names in the folder as it was or is: its replacement's, once the folder is
    // replaced, is another.
    platform::FileVersion versionAsSeen(FileMap::const_iterator found, bool folderReplaced) const
    {
        const bool replacement = folderReplaced && replacements_.contains(found->first);
        return {.inode = std::hash<std::string>{}(found->first) * 2 + (replacement ? 1 : 0)};
    }

    // Counts one more file open unless `openLimit` is met; `ahead` counts it in `mostOpen` too. Under mutex_.
    bool countOpenedWithinLimit(bool ahead)
    {
        if (openLimit && openCount + foldersKept >= *openLimit) {
            return false;
        }
        const int open = ++openCount;
        mostOpen = ahead ? std::max(mostOpen, open) : mostOpen;
        mostHeld = ahead ? std::max(mostHeld, open + foldersKept) : mostHeld;
        return true;
    }

    template <typename Take>
    void copyOut(const FakeFile& file, std::uint64_t position, std::uint64_t count, Take&& take) const
    {
        if (!file.fromPattern) {
            take(file.content.data() + position, static_cast<std::size_t>(count));
            return;
        }
        std::size_t at = static_cast<std::size_t>((file.fromPattern->offset + position) % pattern_.size());
        while (count > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, pattern_.size() - at));
            take(pattern_.data() + at, piece);
            count -= piece;
            at = 0;
        }
    }

    class Reader final : public platform::SequentialFile {
    public:
        // Counted in the source's open files already; known there by name from here on. Under the source's lock.
        Reader(const std::string& name, const FakeFile& file, FakeFileSource& source, std::uint64_t requestedAhead,
               bool prepared, std::uint64_t position = 0)
            : name_(name), file_(file), source_(source), requestedAhead_(requestedAhead), prepared_(prepared),
              position_(position), opener_(std::this_thread::get_id())
        {
            source_.openNames_.insert(name_);
        }
        ~Reader() override
        {
            source_.bytesRequested -= requestedAhead_;
            std::lock_guard lock(source_.mutex_);
            source_.openNames_.erase(source_.openNames_.find(name_));
            source_.closedNames.push_back(name_);
            --source_.openCount;
            if (source_.preemptedRefusal && name_ == source_.preemptedRefusal->closing) {
                source_.closingClosed_ = true;
                source_.preemption_.notify_all();
            }
        }

        platform::ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
        {
            if (std::this_thread::get_id() != opener_) {
                std::lock_guard lock(source_.mutex_);
                source_.readsAcrossTables += source_.threadsWithOwnDescriptors.contains(std::this_thread::get_id());
            }
            // What was asked for ahead is consumed by the file's first read.
            source_.bytesRequested -= std::exchange(requestedAhead_, 0);
            source_.preparedFilesRead += std::exchange(prepared_, false) ? 1 : 0;
            if (file_.failingRead == readsDone_++) {
                return {.failed = true};
            }
            const std::uint64_t count = std::min<std::uint64_t>(capacity, file_.size() - position_);
            std::byte* into = chunk;
            source_.copyOut(file_, position_, count, [&](const std::byte* data, std::size_t piece) {
                if (piece > 0) {
                    std::memcpy(into, data, piece);
                }
                into += piece;
            });
            position_ += count;
            return {.byteCount = static_cast<std::size_t>(count)};
        }

        bool cachedWhole() const override
        {
            std::lock_guard lock(source_.mutex_);
            source_.askedWhetherCached.push_back(name_);
            return file_.cached;
        }

        std::optional<std::uint64_t> sizeAtOpen() const override
        {
            return file_.sizeAtOpen ? *file_.sizeAtOpen : std::optional<std::uint64_t>(file_.size());
        }

        bool readsFasterTogether() const override { return source_.filesMayReadTogether && !file_.cached; }

        std::optional<platform::FileVersion> versionAtOpen() const override { return version; }

        std::optional<platform::FileVersion> version{};

    private:
        const std::string& name_;
        const FakeFile& file_;
        FakeFileSource& source_;
        std::uint64_t requestedAhead_;
        bool prepared_;
        std::uint64_t position_ = 0;
        std::size_t readsDone_ = 0;
        std::thread::id opener_;
    };

    // The file `found` names in the folder as it was or is, opened. Under mutex_.
    std::unique_ptr<Reader> readerAsSeenLocked(FileMap::const_iterator found, bool folderReplaced)
    {
        const auto replacement = replacements_.find(found->first);
        const FakeFile& file =
            folderReplaced && replacement != replacements_.end() ? replacement->second : found->second;
        auto reader = std::make_unique<Reader>(found->first, file, *this, 0, false);
        reader->version = versionAsSeen(found, folderReplaced);
        return reader;
    }

    // Completes a random share of what it was asked for at every collect, in random order; a collect that waits
    // completes at least one.
    class Ring final : public platform::FileRing {
    public:
        Ring(FakeFileSource& source, std::size_t depth, unsigned seed, bool worker)
            : source_(source), slots_(depth), random_(seed), worker_(worker)
        {
        }
        ~Ring() override
        {
            for (Slot& slot : slots_) {
                if (slot.open) {
                    --source_.openCount;
                }
            }
        }

        std::size_t depth() const override { return slots_.size(); }

        void start(std::uint32_t index, std::string_view name) override
        {
            Slot& slot = slots_[index];
            if (slot.open || slot.busy) {
                ++source_.ringMisuses;
            }
            slot = Slot{.busy = true};
            auto found = source_.files_.find(std::string(name));
            bool opens = found != source_.files_.end() && !found->second.refusedAhead;
            if (worker_) {
                std::lock_guard lock(source_.mutex_);
                source_.startedByWorkerRings.emplace_back(name);
                opens = opens && !found->second.openFailure && !found->second.refusedByWorkerRings;
            } else {
                source_.preparedNames.emplace_back(name);
            }
            slot.name = opens ? &found->first : nullptr;
            slot.file = opens ? &found->second : nullptr;
            pending_.push_back({index, Step::Look});
        }

        void readFirstPiece(std::uint32_t index, std::byte* piece, std::size_t capacity) override
        {
            Slot& slot = slots_[index];
            if (slot.piece != nullptr || !slot.looked) {
                ++source_.ringMisuses;
            }
            slot.piece = piece;
            slot.capacity = capacity;
            if (slot.open) {
                pending_.push_back({index, Step::Read});
            }
        }

        void collect(bool wait, std::vector<Event>& events) override
        {
            std::shuffle(pending_.begin(), pending_.end(), random_);
            std::size_t count = pending_.empty() ? 0 : random_() % (pending_.size() + 1);
            if (wait && count == 0 && !pending_.empty()) {
                count = 1;
            }
            std::vector<Pending> now(pending_.end() - static_cast<std::ptrdiff_t>(count), pending_.end());
            pending_.resize(pending_.size() - count);
            for (const Pending& step : now) {
                complete(step, events);
            }
        }

        void submitNow() override {}

        std::unique_ptr<platform::SequentialFile> take(std::uint32_t index) override
        {
            Slot& slot = slots_[index];
            if (!slot.read) {
                ++source_.ringMisuses;
            }
            slot.open = false;
            slot.busy = false;
            std::lock_guard lock(source_.mutex_);
            return std::make_unique<Reader>(*slot.name, *slot.file, source_, 0, false, slot.firstCount);
        }

        void giveUp(std::uint32_t index) override
        {
            Slot& slot = slots_[index];
            slot.givenUp = true;
            if (std::none_of(pending_.begin(), pending_.end(), [&](const Pending& step) { return step.slot == index; })) {
                pending_.push_back({index, Step::Look});
            }
        }

    private:
        enum class Step { Look, Open, Read };
        struct Pending {
            std::uint32_t slot;
            Step step;
        };
        struct Slot {
            bool busy = false;
            bool givenUp = false;
            const std::string* name = nullptr;
            const FakeFile* file = nullptr;
            bool looked = false;
            bool open = false;
            bool read = false;
            std::byte* piece = nullptr;
            std::size_t capacity = 0;
            std::size_t firstCount = 0;
        };

        void complete(const Pending& step, std::vector<Event>& events)
        {
            Slot& slot = slots_[step.slot];
            if (slot.givenUp) {
                if (slot.open) {
                    --source_.openCount;
                }
                slot = Slot{};
                events.push_back({.slot = step.slot, .progress = Progress::NotPrepared});
                return;
            }
            switch (step.step) {
            case Step::Look:
                if (slot.file == nullptr) {
                    slot.busy = false;
                    events.push_back({.slot = step.slot, .progress = Progress::NotPrepared});
                    return;
                }
                slot.looked = true;
                events.push_back({.slot = step.slot, .progress = Progress::Looked, .size = slot.file->size()});
                pending_.push_back({step.slot, Step::Open});
                return;
            case Step::Open: {
                std::unique_lock lock(source_.mutex_);
                // A worker's ring meets the limit of open files as the worker's other opens do.
                const bool refused = worker_ ? !source_.countOpenedWithinLimit(true)
                                             : source_.ringOpenLimit && source_.openCount >= *source_.ringOpenLimit;
                if (refused) {
                    ++source_.limitsMet;
                    slot.busy = false;
                    events.push_back({.slot = step.slot, .progress = Progress::NoDescriptorsLeft});
                    return;
                }
                if (!worker_) {
                    source_.mostOpen = std::max(source_.mostOpen, ++source_.openCount);
                }
                lock.unlock();
                slot.open = true;
                if (slot.piece != nullptr) {
                    pending_.push_back({step.slot, Step::Read});
                }
                return;
            }
            case Step::Read: {
                slot.read = true;
                if (slot.file->failingRead == 0u) {
                    events.push_back({.slot = step.slot, .progress = Progress::FirstRead, .read = {.failed = true}});
                    return;
                }
                slot.firstCount = static_cast<std::size_t>(std::min<std::uint64_t>(slot.capacity, slot.file->size()));
                std::byte* into = slot.piece;
                source_.copyOut(*slot.file, 0, slot.firstCount, [&](const std::byte* data, std::size_t piece) {
                    if (piece > 0) {
                        std::memcpy(into, data, piece);
                    }
                    into += piece;
                });
                events.push_back({.slot = step.slot,
                                  .progress = Progress::FirstRead,
                                  .read = {.byteCount = slot.firstCount},
                                  .endOfFile = slot.firstCount < slot.capacity,
                                  .cachedBefore = slot.file->cached});
                return;
            }
            }
        }

        FakeFileSource& source_;
        std::vector<Slot> slots_;
        std::vector<Pending> pending_;
        std::mt19937 random_;
        const bool worker_;
    };


    std::vector<std::byte> pattern_;
    FileMap files_;
    FileMap replacements_;
    // Under mutex_: whether the folder has been replaced, and whether it had been for each thread that keeps it.
    bool folderReplaced_ = false;
    std::map<std::thread::id, bool> keptFolders_;
    // Bounds each wait of a preempted refusal, so that a pipeline that never makes the other step is refused late
    // or opens late, and is not stuck.
    static constexpr std::chrono::seconds PreemptionBound{10};

    void waitForPreemptedRefusal(std::unique_lock<std::mutex>& lock, const std::string& name)
    {
        if (preemptedRefusal && name == preemptedRefusal->closing) {
            preemption_.wait_for(lock, PreemptionBound, [this] { return refusalBegun_; });
        }
    }

    std::mutex mutex_;
    // The files handed out open and not yet closed. Under mutex_.
    std::multiset<std::string> openNames_;
    // The steps of `preemptedRefusal`. Under mutex_.
    std::condition_variable preemption_;
    bool refusalBegun_ = false;
    bool closingClosed_ = false;
};
