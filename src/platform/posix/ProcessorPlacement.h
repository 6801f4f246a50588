// Keeping a thread on one processor while it gets files ready through a ring of its own, so that each file's look,
// open, read and close meet the same processor's caches.
#pragma once

namespace platform::posix {

// Keeps the calling thread on one of the processors the process may use, and gives it (-1 where the system
// refuses): the one it runs on now, unless another thread of the process is kept there, then the first that none
// is kept on. A thread kept already stays where it is. Until letThreadMoveFreely.
int keepThreadOnAProcessor();

// Lets the calling thread run on every processor it could before keepThreadOnAProcessor; nothing if it was not kept.
void letThreadMoveFreely();

}  // namespace platform::posix
