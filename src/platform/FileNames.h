// What a file name must be for the system's calls to take it whole; shared by the backends.
#pragma once

#include <string_view>

namespace platform {

// A name with a NUL inside names no file: as a C string it would end at the NUL and name a different one.
inline bool systemCanTakeName(std::string_view name)
{
    return name.find('\0') == std::string_view::npos;
}

}  // namespace platform
