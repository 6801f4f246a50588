// The folders known local, learnt from the filesystem of files opened there.
#include "platform/posix/LocalFilesystems.h"

#include <algorithm>
#include <array>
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
    std::lock_guard lock(mutex);
    if (Folder* remembered = findFolder(folder)) {
        remembered->local = onLocalFilesystem;
        return;
    }
    folders[nextFolder].path.assign(folder);
    folders[nextFolder].local = onLocalFilesystem;
    nextFolder = (nextFolder + 1) % RememberedFolders;
    folderCount = std::min(folderCount + 1, RememberedFolders);
}

bool folderKnownLocal(std::string_view name)
{
    std::lock_guard lock(mutex);
    const Folder* folder = findFolder(folderOf(name));
    return folder != nullptr && folder->local;
}

}  // namespace platform::posix
