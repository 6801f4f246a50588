// The process exit statuses, named once.
#pragma once

enum class ExitStatus : int {
    Success = 0,
    SomeFilesFailed = 1,  // a file failed to open or read, or a verified file did not match
    Fatal = -1,           // the machinery failed: memory, hash service, buffer bookkeeping, thread start, output
};

inline int toProcessStatus(ExitStatus status)
{
    return static_cast<int>(status);
}
