// What a folder's listing said its names were, so that a regular file of a folder many names are asked about can be
// opened out of its turn without a look at its name first.
#pragma once

#include <string_view>

namespace platform::posix {

// True when the folder `name` is in (its text up to the last '/', or the working folder) has been listed and the
// listing named `name` a regular file. False says nothing: the name may be anything, or not be there.
//
// A folder is listed once enough of its names have been asked about for one read of it to cost less than the looks
// it saves (at least AsksBeforeListing, more for a larger folder), by whichever thread asks then. The listing is
// of that moment: a name made since is not in it, and a name of it given another type since is still called
// regular, which the caller's check of what it opened must catch. Ask only of names in a folder known local.
bool listedAsRegularFile(std::string_view name);

// Asks about names of one folder before it is considered for listing, and asks per 256 bytes of its size.
constexpr unsigned AsksBeforeListing = 16;

}  // namespace platform::posix
