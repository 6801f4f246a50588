// The status line a long run keeps on a terminal while its results go elsewhere: its figures, wording and pace.
#pragma once

#include "pipeline/DigestProfile.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

struct ProgressFigures {
    std::uint64_t filesDone = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t bytesHashed = 0;
    double bytesPerSecond = 0;
    std::chrono::seconds elapsed{0};
};

// "corvane: 12,345 of 100,000 files (12 %), 31.2 GiB, 1.21 GiB/s, 0:25", cut to at most `width` characters.
std::string formatProgress(const DigestProfile& profile, const ProgressFigures& figures, std::size_t width);

// The rate of the last few seconds, from the running count of bytes hashed as it is sampled: measured from the
// newest sample at least `window` old (the start, while there is none), so that a run that slows down or speeds
// up shows it within the window instead of its average since the start.
class RecentRate {
public:
    using Clock = std::chrono::steady_clock;

    RecentRate(Clock::time_point start, std::chrono::milliseconds window) : window_(window)
    {
        samples_.push_back({start, 0});
    }

    // Bytes per second up to `now`, when `bytesHashed` were hashed; 0 when no time has passed. Times never go back.
    double sample(Clock::time_point now, std::uint64_t bytesHashed);

private:
    struct Sample {
        Clock::time_point time;
        std::uint64_t bytesHashed;
    };

    const std::chrono::milliseconds window_;
    // Oldest first; only the first may be more than the window old.
    std::deque<Sample> samples_;
};

// Keeps the status line of one run, drawn through the diagnostics so that messages erase it first. Draws nothing
// in the run's first second, then at most every RedrawInterval; the destructor erases what it drew. Main thread
// only.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds FirstDrawAfter{1000};
    static constexpr std::chrono::milliseconds RedrawInterval{250};
    // The span over which the current rate is measured.
    static constexpr std::chrono::milliseconds RateWindow{3000};

    ProgressLine(const DigestProfile& profile, std::uint64_t totalFiles, Clock::time_point start);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    Clock::time_point nextDrawAt() const { return nextDrawAt_; }

    // Redraws the line with these counts when its time has come; otherwise does nothing.
    void drawIfDue(Clock::time_point now, std::uint64_t filesDone, std::uint64_t bytesHashed);

private:
    const DigestProfile& profile_;
    const std::uint64_t totalFiles_;
    const Clock::time_point start_;
    Clock::time_point nextDrawAt_;
    RecentRate rate_;
    bool drawn_ = false;
};
