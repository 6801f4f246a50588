// Folders listed once many of their names are asked about: a few folders followed by the asks they get, and the
// listing of the last one listed, shared by the threads asking.
#include "platform/posix/FolderListings.h"

#include "platform/posix/LocalFilesystems.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// A folder with more entries, or longer names, is not listed: its listing's memory stays bounded, and a read of
// it would save little beside what it costs.
constexpr std::size_t MostListedEntries = 32768;
constexpr std::size_t MostListedNameBytes = std::size_t{1} << 20;
// An entry of a short name takes 16 to 32 bytes of a folder's size: a folder is read once about an eighth of its
// names have been asked about, so that its listing costs less than the looks it saves.
constexpr std::uint64_t FolderBytesPerAsk = 256;
// A thread counts its asks where every thread does only once in so many, so that threads asking side by side
// take the lock seldom.
constexpr unsigned AsksCountedTogether = 16;
// Folders followed at once: the workers of a tree's walk ask about a few folders side by side.
constexpr std::size_t FollowedFolders = 16;
// Each thread keeps the room it read a folder's names and put them in order in, for the next folder, as long as
// it is no more than this: most folders are listed without an allocation, and a large one's room goes with it.
constexpr std::size_t KeptListingRoom = 64 * 1024;

// The regular files' names in byte order, packed one after another. Work lists name a folder's files in that
// order more often than not (globs, sorted listings), so a lookup first tries the name after the one its thread
// found last, which is then in the cache already, and only then searches by halves.
class Listing {
public:
    // `next`: the place after the caller's last name found here, kept by the caller, 0 at first.
    bool has(std::string_view leaf, std::size_t& next) const
    {
        if (next < count() && nameAt(next) == leaf) {
            ++next;
            return true;
        }
        std::size_t low = 0;
        std::size_t high = count();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (nameAt(middle) < leaf) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        if (low < count() && nameAt(low) == leaf) {
            next = low + 1;
            return true;
        }
        return false;
    }

    // From the names of `packed`, each followed by a NUL. They are put in order by their first eight bytes, read
    // as one number, and only names that share those by their whole text: comparing the texts of 10,000 names took
    // about 1.5 % of a run over them.
    explicit Listing(const std::string& packed)
    {
        struct Unsorted {
            std::uint64_t firstBytes;
            std::string_view name;
        };
        // Each thread keeps the room of its last listing's for the next, unless a large folder's.
        thread_local std::vector<Unsorted> sorted;
        sorted.clear();
        for (std::size_t start = 0; start < packed.size();) {
            const std::size_t end = packed.find('\0', start);
            const std::string_view name = std::string_view(packed).substr(start, end - start);
            sorted.push_back({.firstBytes = firstBytesOf(name), .name = name});
            start = end + 1;
        }
        std::sort(sorted.begin(), sorted.end(), [](const Unsorted& one, const Unsorted& other) {
            return one.firstBytes != other.firstBytes ? one.firstBytes < other.firstBytes : one.name < other.name;
        });
        names_.reserve(packed.size());
        starts_.reserve(sorted.size() + 1);
        for (const Unsorted& entry : sorted) {
            starts_.push_back(static_cast<std::uint32_t>(names_.size()));
            names_.append(entry.name);
            names_.push_back('\0');
        }
        starts_.push_back(static_cast<std::uint32_t>(names_.size()));
        if (sorted.capacity() > KeptListingRoom / sizeof(Unsorted)) {
            std::vector<Unsorted>().swap(sorted);
        }
    }

private:
    // The first eight bytes, the first the highest, zeros past the end: in the order of the texts, since no name
    // holds a NUL and a shorter text comes before a longer one it begins.
    static std::uint64_t firstBytesOf(std::string_view name)
    {
        std::uint64_t number = 0;
        for (std::size_t place = 0; place < 8; ++place) {
            const auto byte = place < name.size() ? static_cast<unsigned char>(name[place]) : 0u;
            number = number << 8 | byte;
        }
        return number;
    }

    std::size_t count() const { return starts_.size() - 1; }
    std::string_view nameAt(std::size_t place) const
    {
        return std::string_view(names_.data() + starts_[place], starts_[place + 1] - starts_[place] - 1);
    }

    std::string names_;
    // Where each name starts, and the end of the last.
    std::vector<std::uint32_t> starts_;
};

struct FollowedFolder {
    std::string path;
    std::uint64_t asks = 0;
    // Known once the folder has had AsksBeforeListing asks: from its size.
    std::uint64_t asksNeeded = 0;
    // Listed, or found too large or not readable: nothing more to count.
    bool settled = false;
    // Being read by a thread: the others look at its names meanwhile, and ask again later.
    bool beingListed = false;
    std::shared_ptr<const Listing> listing{};
    std::uint64_t lastUse = 0;
};

std::mutex mutex;
std::array<FollowedFolder, FollowedFolders> followed;
std::uint64_t uses = 0;

// What a thread knows of the folder it asks about: the listing it has, or that there will be none, and the asks not
// yet counted with the others'; where in the listing its next name is likely to be.
struct ThreadView {
    std::string path;
    std::shared_ptr<const Listing> listing{};
    bool settled = false;
    unsigned uncounted = 0;
    std::size_t next = 0;
};
thread_local ThreadView view;

std::shared_ptr<const Listing> readListing(const std::string& path)
{
    const int descriptor = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1) {
        return nullptr;
    }
    // The entries are read straight into a room each thread keeps, and so are the names: a folder listed costs
    // no allocation but the listing's own.
    constexpr std::size_t EntriesRoom = 32 * 1024;
    thread_local std::unique_ptr<std::byte[]> entriesRead;
    thread_local std::string packed;
    if (!entriesRead) {
        entriesRead = std::make_unique<std::byte[]>(EntriesRoom);
    }
    packed.clear();
    std::size_t entries = 0;
    bool complete = true;
    for (ssize_t count; complete && (count = getdents64(descriptor, entriesRead.get(), EntriesRoom)) != 0;) {
        complete = count > 0;
        for (ssize_t offset = 0; complete && offset < count;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entriesRead.get() + offset);
            offset += entry->d_reclen;
            complete = ++entries <= MostListedEntries && packed.size() <= MostListedNameBytes;
            // A filesystem that does not say (DT_UNKNOWN) leaves the name to a look.
            if (complete && entry->d_type == DT_REG) {
                packed.append(entry->d_name);
                packed.push_back('\0');
            }
        }
    }
    close(descriptor);
    std::shared_ptr<const Listing> listing = complete ? std::make_shared<const Listing>(packed) : nullptr;
    if (packed.capacity() > KeptListingRoom) {
        std::string().swap(packed);
    }
    return listing;
}

// Under the lock. The listing of a folder no longer followed goes to `released`, to be let go of after the lock.
FollowedFolder& followedFolder(std::string_view path, std::shared_ptr<const Listing>& released)
{
    ++uses;
    const auto found = std::find_if(followed.begin(), followed.end(),
                                    [path](const FollowedFolder& folder) { return folder.lastUse != 0 && folder.path == path; });
    if (found != followed.end()) {
        found->lastUse = uses;
        return *found;
    }
    FollowedFolder& room = *std::min_element(followed.begin(), followed.end(),
                                             [](const FollowedFolder& one, const FollowedFolder& other) {
                                                 return one.lastUse < other.lastUse;
                                             });
    // The text's room is kept from the folder it replaces: nothing is allocated under the lock.
    room.path.assign(path);
    room.asks = 0;
    room.asksNeeded = 0;
    room.settled = false;
    room.beingListed = false;
    released = std::move(room.listing);
    room.lastUse = uses;
    return room;
}

// Under the lock: counts the asks; true when they are enough for the folder to be listed now, by the caller.
bool countAsks(FollowedFolder& folder, unsigned asks)
{
    folder.asks += asks;
    if (folder.settled || folder.asks < AsksBeforeListing) {
        return false;
    }
    if (folder.asksNeeded == 0) {
        struct stat status;
        if (stat(folder.path.empty() ? "." : folder.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            folder.settled = true;
            return false;
        }
        folder.asksNeeded = std::max<std::uint64_t>(AsksBeforeListing,
                                                    static_cast<std::uint64_t>(status.st_size) / FolderBytesPerAsk);
    }
    if (folder.asks < folder.asksNeeded) {
        return false;
    }
    folder.settled = true;
    folder.beingListed = true;
    return true;
}

// Under the lock: the listing read for `path`, the one kept here; threads still asking about an older one keep
// theirs. Only one is kept at a time: the one it replaces goes to `released`, to be let go of after the lock.
void keepListing(std::string_view path, const std::shared_ptr<const Listing>& listing,
                 std::shared_ptr<const Listing>& released)
{
    for (FollowedFolder& folder : followed) {
        const bool listed = folder.lastUse != 0 && folder.path == path;
        if (listed) {
            folder.listing = listing;
            folder.beingListed = false;
        } else if (folder.listing) {
            released = std::move(folder.listing);
        }
    }
}

}  // namespace

bool listedAsRegularFile(std::string_view name)
{
    const std::string_view path = folderOf(name);
    const std::string_view leaf = name.substr(path.size());
    if (view.path != path) {
        view.path.assign(path);
        view.listing.reset();
        view.settled = false;
        view.uncounted = 0;
        view.next = 0;
    }
    if (view.listing) {
        return view.listing->has(leaf, view.next);
    }
    if (view.settled || ++view.uncounted < AsksCountedTogether) {
        return false;
    }
    std::shared_ptr<const Listing> forgottenListing;
    std::shared_ptr<const Listing> replacedListing;
    std::unique_lock lock(mutex);
    FollowedFolder& folder = followedFolder(path, forgottenListing);
    const bool listNow = countAsks(folder, std::exchange(view.uncounted, 0));
    view.settled = folder.settled && !folder.beingListed;
    view.listing = folder.listing;
    if (listNow) {
        lock.unlock();
        std::shared_ptr<const Listing> listing = readListing(view.path);
        lock.lock();
        keepListing(view.path, listing, replacedListing);
        view.listing = std::move(listing);
    }
    return view.listing && view.listing->has(leaf, view.next);
}

}  // namespace platform::posix
