// The one hand-off protocol between producers and the single consumer that waits for what they give.
#pragma once

#include "pipeline/AutoResetEvent.h"

#include <algorithm>
#include <chrono>
#include <utility>

// The longest a waiting consumer sleeps before it looks again, should a wake-up ever go astray. Wake-ups are
// never lost by design, so this is a safety net, not a poll.
inline constexpr std::chrono::milliseconds WakeUpSafetyNet{20};

// Used beside the lock that guards what the consumer waits for. The consumer, having found nothing under that
// lock, says there that it is going to sleep, releases the lock and sleeps. A producer, having given something
// under the lock, learns there whether the consumer sleeps, and wakes it only after releasing the lock, so that
// the woken consumer never blocks on it and a consumer that is awake costs producers no signal. A signal given
// before the consumer's wait begins stays pending, so no wake-up is lost.
class ConsumerWakeUp {
public:
    explicit ConsumerWakeUp(std::chrono::milliseconds safetyNet = WakeUpSafetyNet) : safetyNet_(safetyNet) {}

    // Consumer, under the lock, after finding nothing.
    void goingToSleep() { asleep_ = true; }
    // Consumer, under the lock, when it found something, or looks again before sleeping: no signal is wanted.
    void stayingAwake() { asleep_ = false; }

    // Producer, under the lock, after giving: true when the consumer said it is going to sleep. Its wake-up is then
    // this producer's, to give with `wake` once the lock is released; later producers get false until the consumer
    // goes to sleep again.
    bool claimWakeUp() { return std::exchange(asleep_, false); }
    // Producer, under the lock: whether the consumer said it is going to sleep, its wake-up not yet claimed.
    bool asleep() const { return asleep_; }

    // Producer, outside the lock.
    void wake() { event_.signal(); }

    // Consumer, outside the lock, after `goingToSleep`: returns when woken, or at the safety net.
    void sleep() { event_.waitFor(safetyNet_); }
    // The same, returning after `limit` at the latest.
    void sleepAtMost(std::chrono::milliseconds limit) { event_.waitFor(std::min(limit, safetyNet_)); }

private:
    const std::chrono::milliseconds safetyNet_;
    AutoResetEvent event_;
    bool asleep_ = false;
};
