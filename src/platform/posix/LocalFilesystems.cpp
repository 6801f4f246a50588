// The folders known local, learnt from the filesystem of files opened there.
#include "platform/posix/LocalFilesystems.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string>

namespace platform::posix {

namespace {

// Folders remembered at most: work lists name the files of one folder together, so the last few folders
// answer nearly every name, and memory stays the same however many folders a list goes through.
constexpr std::size_t RememberedFolders = 32;

struct Folder {
    std::string path;
    bool local = false;
};

std::mutex mutex;
std::array<Folder, RememberedFolders> folders;
std::size_t nextFolder = 0;
std::size_t folderCount = 0;
// Changes whenever what is remembered changes. Each thread keeps the last folder it asked about or noted, and
// trusts it while this stays the same: workers opening files of one folder side by side then take no lock.
std::atomic<std::uint64_t> generation{0};

struct LastFolder {
    std::string path;
    bool local = false;
    std::uint64_t generation = 0;
    bool known = false;
};
thread_local LastFolder lastFolder;

bool lastFolderIs(std::string_view folder)
{
    return lastFolder.known && lastFolder.generation == generation.load(std::memory_order_acquire) &&
           lastFolder.path == folder;
}

// Under the lock.
void rememberLastFolder(std::string_view folder, bool local)
{
    lastFolder.path.assign(folder);
    lastFolder.local = local;
    lastFolder.generation = generation.load(std::memory_order_relaxed);
    lastFolder.known = true;
}

std::string_view folderOf(std::string_view name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
}

Folder* findFolder(std::string_view folder)
{
    const auto end = folders.begin() + static_cast<std::ptrdiff_t>(folderCount);
    const auto found = std::find_if(folders.begin(), end, [folder](const Folder& known) { return known.path == folder; });
    return found == end ? nullptr : &*found;
}

}  // namespace

void noteOpenedInFolder(std::string_view name, bool onLocalFilesystem)
{
    const std::string_view folder = folderOf(name);
    if (lastFolderIs(folder) && lastFolder.local == onLocalFilesystem) {
        return;
    }
    std::lock_guard lock(mutex);
    Folder* remembered = findFolder(folder);
    if (remembered == nullptr) {
        remembered = &folders[nextFolder];
        remembered->path.assign(folder);
        nextFolder = (nextFolder + 1) % RememberedFolders;
        folderCount = std::min(folderCount + 1, RememberedFolders);
    } else if (remembered->local == onLocalFilesystem) {
        rememberLastFolder(folder, onLocalFilesystem);
        return;
    }
    remembered->local = onLocalFilesystem;
    generation.fetch_add(1, std::memory_order_release);
    rememberLastFolder(folder, onLocalFilesystem);
}

bool folderKnownLocal(std::string_view name)
{
    const std::string_view folder = folderOf(name);
    if (lastFolderIs(folder)) {
        return lastFolder.local;
    }
    std::lock_guard lock(mutex);
    const Folder* remembered = findFolder(folder);
    if (remembered == nullptr) {
        return false;
    }
    rememberLastFolder(folder, remembered->local);
    return remembered->local;
}

}  // namespace platform::posix
