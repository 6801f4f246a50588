// The folders known local, learnt from the filesystem of files opened there and from looks at their subfolders.
#include "platform/posix/LocalFilesystems.h"

#include "platform/posix/PageCacheResidency.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform::posix {

std::string_view folderOf(std::string_view name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
}

namespace {

// Folders remembered at most: work lists name the files of one folder together, and a tree's walk comes back to a
// folder after its subfolders, so the last thousand folders answer nearly every name (the 837 folders of
// /usr/include all stay); memory stays the same however many folders a list goes through. They are found by
// their text through an index, so that the lock is held only for a moment.
constexpr std::size_t RememberedFolders = 1024;

struct Folder {
    std::string path;
    bool local = false;
    // When it was last asked about or noted, by `uses`: the folder forgotten to make room is the one longest unused.
    std::uint64_t lastUse = 0;
};

std::mutex mutex;
std::array<Folder, RememberedFolders> folders;
std::size_t folderCount = 0;
// The remembered folders by their text, each key the text of its place in `folders`. An allocation may wait for
// another thread's, so the lock's holder makes almost none: the buckets for every place are made at start, and the
// entries come from a pool that keeps those of forgotten folders for the next, growing by a few blocks.
std::pmr::unsynchronized_pool_resource folderIndexMemory;
std::pmr::unordered_map<std::string_view, std::size_t> folderIndex(RememberedFolders, &folderIndexMemory);
std::uint64_t uses = 0;
// Changes whenever an answer remembered changes or is forgotten, not when one is added. Each thread keeps the
// answers it last had for a few folders, and trusts them while this stays the same: workers opening files of a
// tree side by side then take the lock about once for each folder they come to, the folder above it being most
// often among those kept, not once each time another thread comes to a new one.
std::atomic<std::uint64_t> generation{0};

constexpr std::size_t AnswersKeptByEachThread = 8;

struct KeptAnswer {
    std::string path;
    bool local = false;
};

struct ThreadAnswers {
    std::array<KeptAnswer, AnswersKeptByEachThread> answers{};
    std::size_t count = 0;
    // The answer replaced by the next one kept, once every place is taken: the oldest.
    std::size_t oldest = 0;
    // The answer found or kept last, looked at first: the names of one folder come one after another.
    std::size_t last = 0;
    std::uint64_t generation = 0;
};
thread_local ThreadAnswers threadAnswers;

std::optional<bool> keptAnswer(std::string_view folder)
{
    ThreadAnswers& kept = threadAnswers;
    if (kept.count == 0 || kept.generation != generation.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    if (kept.answers[kept.last].path == folder) {
        return kept.answers[kept.last].local;
    }
    for (std::size_t place = 0; place < kept.count; ++place) {
        if (kept.answers[place].path == folder) {
            kept.last = place;
            return kept.answers[place].local;
        }
    }
    return std::nullopt;
}

// After the lock is let go: `answerGeneration` is the generation the answer was had in, read under the lock, so
// that an answer changed meanwhile is not trusted.
void keepAnswer(std::string_view folder, bool local, std::uint64_t answerGeneration)
{
    ThreadAnswers& kept = threadAnswers;
    if (kept.generation != answerGeneration) {
        kept.count = 0;
        kept.oldest = 0;
        kept.last = 0;
        kept.generation = answerGeneration;
    }
    for (std::size_t place = 0; place < kept.count; ++place) {
        if (kept.answers[place].path == folder) {
            kept.answers[place].local = local;
            kept.last = place;
            return;
        }
    }
    if (kept.count < kept.answers.size()) {
        kept.last = kept.count++;
    } else {
        kept.last = kept.oldest;
        kept.oldest = (kept.oldest + 1) % kept.answers.size();
    }
    kept.answers[kept.last].path.assign(folder);
    kept.answers[kept.last].local = local;
}

// Under the lock.
Folder* findFolder(std::string_view folder)
{
    const auto found = folderIndex.find(folder);
    if (found == folderIndex.end()) {
        return nullptr;
    }
    Folder& remembered = folders[found->second];
    remembered.lastUse = ++uses;
    return &remembered;
}

// Under the lock: remembers a folder not remembered, in the longest unused one's place when every place is taken.
// `text` is the folder's text, made before the lock was taken; it is left holding the text forgotten, if any.
void placeFolder(std::string& text, bool local)
{
    std::size_t place = folderCount;
    if (folderCount < RememberedFolders) {
        ++folderCount;
    } else {
        place = static_cast<std::size_t>(std::min_element(folders.begin(), folders.end(),
                                                          [](const Folder& one, const Folder& other) {
                                                              return one.lastUse < other.lastUse;
                                                          }) -
                                         folders.begin());
        folderIndex.erase(folders[place].path);
        // A thread may have kept the answer forgotten here.
        generation.fetch_add(1, std::memory_order_release);
    }
    Folder& room = folders[place];
    room.path.swap(text);
    room.local = local;
    room.lastUse = ++uses;
    folderIndex.emplace(room.path, place);
}

// True when the folder was not remembered before.
bool noteFolder(std::string_view folder, bool onLocalFilesystem)
{
    if (keptAnswer(folder) == onLocalFilesystem) {
        return false;
    }
    // The text of a folder not remembered is made before the lock is taken, and the text a forgotten folder leaves
    // in it goes once the lock is let go.
    std::string text(folder);
    std::unique_lock lock(mutex);
    Folder* remembered = findFolder(folder);
    const bool added = remembered == nullptr;
    if (added) {
        // Its names are asked about without the lock from now on, and a new folder below one counts as a use of
        // the folders above it: those a tree's folders are known local from are never the longest unused.
        for (std::string_view above = folder; above.size() >= 2;) {
            above = folderOf(above.substr(0, above.size() - 1));
            findFolder(above);
        }
        placeFolder(text, onLocalFilesystem);
    } else if (remembered->local != onLocalFilesystem) {
        remembered->local = onLocalFilesystem;
        generation.fetch_add(1, std::memory_order_release);
    }
    const std::uint64_t answerGeneration = generation.load(std::memory_order_relaxed);
    lock.unlock();
    keepAnswer(folder, onLocalFilesystem, answerGeneration);
    return added;
}

// What a folder's text says of it now, from the folders remembered.
std::optional<bool> rememberedLocal(std::string_view folder)
{
    if (const std::optional<bool> kept = keptAnswer(folder)) {
        return kept;
    }
    std::unique_lock lock(mutex);
    const Folder* remembered = findFolder(folder);
    if (remembered == nullptr) {
        return std::nullopt;
    }
    const bool local = remembered->local;
    const std::uint64_t answerGeneration = generation.load(std::memory_order_relaxed);
    lock.unlock();
    keepAnswer(folder, local, answerGeneration);
    return local;
}

// A folder not met yet is local when its parent folder is known local and it is a folder itself, not a link, on
// a device known local: the look at it is a lookup in a local folder, and AT_STATX_DONT_SYNC keeps a network or
// FUSE filesystem mounted there from asking its server. So a tree's subfolders are known local as they come,
// without a file of each opened at its turn first; the folders between it and the nearest one remembered are
// looked at on the way, up to 32 levels.
bool lookedAtAsLocal(std::string_view folder)
{
    // Without its last slash, so that a link is looked at and not followed. Each thread keeps the text's room.
    thread_local std::string path;
    path.assign(folder.substr(0, folder.size() - 1));
    struct statx look;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &look) != 0 ||
        !S_ISDIR(look.stx_mode)) {
        return false;
    }
    const std::optional<FilesystemFacts> facts = knownFilesystemFacts(makedev(look.stx_dev_major, look.stx_dev_minor));
    return facts && facts->local;
}

// The folders above one where a file was just opened locally were walked on the way to it, so looking at them
// waits on no server (AT_STATX_DONT_SYNC), and one on a device known local is local itself: a tree's folders then
// become known from its first file down, whichever folder that file is in.
void noteAncestorsLocal(std::string_view folder)
{
    constexpr std::size_t MostLevels = 32;
    thread_local std::string path;
    for (std::size_t level = 0; level < MostLevels && folder.size() >= 2; ++level) {
        folder = folderOf(folder.substr(0, folder.size() - 1));
        if (folder.empty() || rememberedLocal(folder).has_value()) {
            return;
        }
        // With its last slash: the folder that names under it are looked up in, a link followed.
        path.assign(folder);
        struct statx look;
        if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &look) != 0 || !S_ISDIR(look.stx_mode)) {
            return;
        }
        const std::optional<FilesystemFacts> facts = knownFilesystemFacts(makedev(look.stx_dev_major, look.stx_dev_minor));
        if (!facts || !facts->local) {
            return;
        }
        noteFolder(folder, true);
    }
}

bool subfolderOfLocalFolder(std::string_view folder)
{
    constexpr std::size_t MostLevels = 32;
    std::array<std::string_view, MostLevels> unknown;
    std::size_t levels = 0;
    for (std::string_view at = folder;; at = folderOf(at.substr(0, at.size() - 1))) {
        if (at.size() < 2 || levels == MostLevels) {
            return false;
        }
        unknown[levels++] = at;
        const std::optional<bool> parent = rememberedLocal(folderOf(at.substr(0, at.size() - 1)));
        if (parent == false) {
            return false;
        }
        if (parent == true) {
            break;
        }
    }
    while (levels > 0) {
        const std::string_view next = unknown[--levels];
        if (!lookedAtAsLocal(next)) {
            return false;
        }
        noteFolder(next, true);
    }
    return true;
}

}  // namespace

void noteOpenedInFolder(std::string_view name, bool onLocalFilesystem)
{
    const std::string_view folder = folderOf(name);
    if (noteFolder(folder, onLocalFilesystem) && onLocalFilesystem) {
        noteAncestorsLocal(folder);
    }
}

bool folderKnownLocal(std::string_view name)
{
    const std::string_view folder = folderOf(name);
    if (const std::optional<bool> local = rememberedLocal(folder)) {
        return *local;
    }
    return subfolderOfLocalFolder(folder);
}

}  // namespace platform::posix
