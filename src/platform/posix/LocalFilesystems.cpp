// The devices and folders known local, learnt from the filesystem of files opened there.
#include "platform/posix/LocalFilesystems.h"

#include "platform/posix/FilesystemTypes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/vfs.h>
#include <utility>
#include <vector>

namespace platform::posix {

namespace {

// Filesystems whose looks and opens are served by this machine alone. Network and FUSE filesystems may wait
// on a server that does not answer, and FUSE ignores O_NONBLOCK on open. overlayfs counts as local: it stacks
// local filesystems where it is met (containers), and refusing it would cost every container the look-ahead.
constexpr std::uint32_t LocalFilesystemTypes[] = {
    filesystem_type::Ext,      filesystem_type::Xfs,      filesystem_type::Btrfs,     filesystem_type::F2fs,
    filesystem_type::Tmpfs,    filesystem_type::Ramfs,    filesystem_type::Vfat,      filesystem_type::Exfat,
    filesystem_type::Ntfs,     filesystem_type::Ntfs3,    filesystem_type::Jfs,       filesystem_type::Reiserfs,
    filesystem_type::Overlayfs, filesystem_type::Squashfs, filesystem_type::Erofs,    filesystem_type::Iso9660,
    filesystem_type::Udf,      filesystem_type::Proc,     filesystem_type::Sysfs,
};

// Folders remembered at most: work lists name the files of one folder together, so the last few folders
// answer nearly every name, and memory stays the same however many folders a list goes through.
constexpr std::size_t RememberedFolders = 32;

struct Folder {
    std::string path;
    bool local = false;
};

std::mutex mutex;
std::vector<std::pair<dev_t, bool>> devices;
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

void noteOpenedFile(int descriptor, dev_t device, std::string_view name)
{
    std::lock_guard lock(mutex);
    auto known = std::find_if(devices.begin(), devices.end(), [device](const auto& entry) { return entry.first == device; });
    if (known == devices.end()) {
        struct statfs filesystem;
        if (fstatfs(descriptor, &filesystem) != 0) {
            return;
        }
        const auto type = static_cast<std::uint32_t>(filesystem.f_type);
        const bool local = std::find(std::begin(LocalFilesystemTypes), std::end(LocalFilesystemTypes), type) !=
                           std::end(LocalFilesystemTypes);
        known = devices.insert(devices.end(), {device, local});
    }
    const std::string_view folder = folderOf(name);
    if (Folder* remembered = findFolder(folder)) {
        remembered->local = known->second;
        return;
    }
    folders[nextFolder] = Folder{.path = std::string(folder), .local = known->second};
    nextFolder = (nextFolder + 1) % RememberedFolders;
    folderCount = std::min(folderCount + 1, RememberedFolders);
}

bool deviceKnownLocal(dev_t device)
{
    std::lock_guard lock(mutex);
    return std::any_of(devices.begin(), devices.end(),
                       [device](const auto& entry) { return entry.first == device && entry.second; });
}

bool folderKnownLocal(std::string_view name)
{
    std::lock_guard lock(mutex);
    const Folder* folder = findFolder(folderOf(name));
    return folder != nullptr && folder->local;
}

}  // namespace platform::posix
