// Faults of the platform layer's own bookkeeping, which nothing can go on after, and the handler that reports them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {

enum class MachineryFault : std::uint8_t {
    // An entry of the page-cache ledger was found in a state its bookkeeping never leaves it in.
    PageCacheLedgerState,
    // More files were open at once than the page-cache ledger has room for: those beyond would not be looked
    // after at a signal.
    PageCacheLedgerFull,
};

// Writes the fault's message and ends the process with the fatal status; never returns. Called from any thread.
using MachineryFaultHandler = void (*)(MachineryFault fault);

namespace detail {
inline std::atomic<MachineryFaultHandler> installedFaultHandler{nullptr};
}  // namespace detail

// Installed by the program before any file is opened, so that the fault is reported where every fatal error is.
inline void setMachineryFaultHandler(MachineryFaultHandler handler)
{
    detail::installedFaultHandler.store(handler);
}

// Reports `fault` through the installed handler and ends the process.
[[noreturn]] inline void endWithMachineryFault(MachineryFault fault)
{
    if (MachineryFaultHandler handler = detail::installedFaultHandler.load()) {
        handler(fault);
    }
    // No handler (the platform layer run without the program, as its tests run it): the fault is still reported,
    // after the output written so far, and the process ends with the fatal status, -1.
    std::fflush(stdout);
    std::fputs(fault == MachineryFault::PageCacheLedgerFull ? "internal page-cache ledger overflow.\n"
                                                            : "internal page-cache ledger error.\n",
               stderr);
    std::_Exit(-1);
}

}  // namespace platform
