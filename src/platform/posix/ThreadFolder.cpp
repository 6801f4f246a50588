// Each thread's descriptor of the folder it last opened names in.
#include "platform/posix/ThreadFolder.h"

#include "platform/posix/LocalFilesystems.h"

#include <cerrno>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

namespace platform::posix {

namespace {

struct ThreadFolder {
    // With its last '/'.
    std::string path;
    int descriptor = -1;

    ThreadFolder() = default;
    ThreadFolder(const ThreadFolder&) = delete;
    ThreadFolder& operator=(const ThreadFolder&) = delete;
    ~ThreadFolder() { letGo(); }

    void letGo()
    {
        if (descriptor != -1) {
            close(descriptor);
            descriptor = -1;
        }
    }
};

thread_local ThreadFolder threadFolder;

}  // namespace

NameInFolder nameInThreadFolder(const std::string& name)
{
    const std::string_view folder = folderOf(name);
    if (folder.empty()) {
        return {.folder = AT_FDCWD, .leaf = name.c_str()};
    }
    if (threadFolder.descriptor == -1 || threadFolder.path != folder) {
        threadFolder.letGo();
        threadFolder.path.assign(folder);
        // O_PATH asks for no permission on the folder itself: a name in it is then refused or opened exactly as
        // the whole name would be.
        do {
            threadFolder.descriptor = open(threadFolder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } while (threadFolder.descriptor == -1 && errno == EINTR);
    }
    if (threadFolder.descriptor == -1) {
        return {.folder = AT_FDCWD, .leaf = name.c_str()};
    }
    return {.folder = threadFolder.descriptor, .leaf = name.c_str() + folder.size()};
}

void letGoOfThreadFolder()
{
    threadFolder.letGo();
}

}  // namespace platform::posix
