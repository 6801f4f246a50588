// The POSIX build without io_uring: there is no ring, and the reader prepares files ahead one by one.
#include "platform/posix/PosixReadRing.h"

namespace platform::posix {

std::unique_ptr<FileRing> openFileRing(std::size_t, bool, RingUser)
{
    return nullptr;
}

bool ringsBuiltIn()
{
    return false;
}

}  // namespace platform::posix
