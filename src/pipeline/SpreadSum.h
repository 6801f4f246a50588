// A sum that many threads add to side by side, for counts that every worker changes for every file.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// Lines of memory that cores pass between them whole: counters changed by different threads side by side are
// kept on different ones.
inline constexpr std::size_t CacheLineSize = 64;

// Each thread adds to a slot of its own on a cache line of its own, so that an addition moves no line between
// cores; a look sums the slots. Threads beyond the slots share them, which costs only speed. The sum read is one
// the true sum had or has passed, and a later look never finds less: each slot only grows, modulo 2^64.
class SpreadSum {
public:
    void add(std::uint64_t amount, std::memory_order order = std::memory_order_seq_cst)
    {
        slots_[slotOfThisThread()].value.fetch_add(amount, order);
    }

    std::uint64_t sum(std::memory_order order = std::memory_order_seq_cst) const
    {
        std::uint64_t total = 0;
        for (const Slot& slot : slots_) {
            total += slot.value.load(order);
        }
        return total;
    }

private:
    static constexpr std::size_t SlotCount = 16;

    struct alignas(CacheLineSize) Slot {
        std::atomic<std::uint64_t> value{0};
    };

    static std::size_t slotOfThisThread()
    {
        static std::atomic<std::size_t> threadsSeen{0};
        thread_local const std::size_t slot = threadsSeen.fetch_add(1, std::memory_order_relaxed) % SlotCount;
        return slot;
    }

    std::array<Slot, SlotCount> slots_{};
};
