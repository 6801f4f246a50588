// The signals that end a run: the page-cache ledger's handler takes them, and the worker threads hold them back.
#pragma once

#include <csignal>

namespace platform::posix {

// Where they are not ignored, each gives back the pages the run brought into the page cache and then ends the
// process by the same signal. Their handler waits for the workers' reads in progress, which it cannot do on a
// worker's own stack, so every worker thread holds back every one of them and the main thread, which reads no
// file while the workers run, takes them.
inline constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

}  // namespace platform::posix
