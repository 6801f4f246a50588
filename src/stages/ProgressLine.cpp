// Counts, sizes, rates and times worded for the status line, and when it is redrawn.
#include "stages/ProgressLine.h"

#include "pipeline/Diagnostics.h"
#include "platform/Platform.h"

#include <cstdio>

namespace {

// A terminal whose width is unknown is taken to be this wide.
constexpr std::size_t DefaultColumns = 80;

std::string withThousandsSeparators(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // A comma goes in wherever the digits still to come are a multiple of three: in "12345"
        // that is at index 2, giving "12,345". The index check keeps "123" from starting with one.
        if (index > 0 && (digits.size() - index) % 3 == 0) {
            grouped.push_back(',');
        }
        grouped.push_back(digits[index]);
    }
    return grouped;
}

// Three significant digits in binary units: "512 B", "1.50 KiB", "31.2 GiB", "120 MiB".
std::string binarySize(double bytes)
{
    static constexpr const char* Units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    // The second condition stops at the last unit, so a larger value stays in EiB instead of
    // indexing past the table.
    while (bytes >= 1024 && unit + 1 < std::size(Units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f %s", bytes, Units[unit]);
    } else {
        const int decimals = bytes < 10 ? 2 : bytes < 100 ? 1 : 0;
        std::snprintf(text, sizeof text, "%.*f %s", decimals, bytes, Units[unit]);
    }
    return text;
}

// "0:25", "12:05", "3:02:09".
std::string clockTime(std::chrono::seconds elapsed)
{
    const long long total = elapsed.count();
    char text[32];
    if (total >= 3600) {
        // 10929 seconds give 3 hours, 182 % 60 = 2 minutes and 9 seconds: "3:02:09".
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

}  // namespace

std::string formatProgress(const DigestProfile& profile, const ProgressFigures& figures, std::size_t width)
{
    // An empty work list counts as complete, which also avoids dividing by zero. The division
    // rounds down, so 100 is not shown while a file is left: 999 of 1,000 gives 99.
    const std::uint64_t percent = figures.totalFiles == 0 ? 100 : figures.filesDone * 100 / figures.totalFiles;
    std::string line(profile.toolName);
    line.append(": ")
        .append(withThousandsSeparators(figures.filesDone))
        .append(" of ")
        .append(withThousandsSeparators(figures.totalFiles))
        .append(" files (")
        .append(std::to_string(percent))
        .append(" %), ")
        .append(binarySize(static_cast<double>(figures.bytesHashed)))
        .append(", ")
        .append(binarySize(figures.bytesPerSecond))
        .append("/s, ")
        .append(clockTime(figures.elapsed));
    // The cut takes the end of the line, so the elapsed time goes first and the file counts last.
    if (line.size() > width) {
        line.resize(width);
    }
    return line;
}

double RecentRate::sample(Clock::time_point now, std::uint64_t bytesHashed)
{
    samples_.push_back({now, bytesHashed});
    // The front is dropped only once the sample after it is old enough to replace it. With a
    // window of 3 s and samples at 0, 1 and 2 s, a call at 4 s drops the one at 0 and measures
    // from 1 s.
    while (samples_.size() > 2 && now - samples_[1].time >= window_) {
        samples_.pop_front();
    }
    const Sample& oldest = samples_.front();
    const double seconds = std::chrono::duration<double>(now - oldest.time).count();
    // The subtraction is unsigned, so the running count must never fall between samples.
    return seconds > 0 ? static_cast<double>(bytesHashed - oldest.bytesHashed) / seconds : 0;
}

// The profile is kept by reference and must outlive this object.
ProgressLine::ProgressLine(const DigestProfile& profile, std::uint64_t totalFiles, Clock::time_point start)
    : profile_(profile), totalFiles_(totalFiles), start_(start), nextDrawAt_(start + FirstDrawAfter),
      rate_(start, RateWindow)
{
}

ProgressLine::~ProgressLine()
{
    if (drawn_) {
        eraseStatusLine();
    }
}

// The rate is sampled only when a redraw is due, so calls in between add nothing to its samples.
void ProgressLine::drawIfDue(Clock::time_point now, std::uint64_t filesDone, std::uint64_t bytesHashed)
{
    if (now < nextDrawAt_) {
        return;
    }
    // Counted from this call, not from the time that was due, so a late call is not followed by a
    // burst of redraws.
    nextDrawAt_ = now + RedrawInterval;
    ProgressFigures figures{
        .filesDone = filesDone,
        .totalFiles = totalFiles_,
        .bytesHashed = bytesHashed,
        .bytesPerSecond = rate_.sample(now, bytesHashed),
        .elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_),
    };
    // One column is left free: a line that fills the last one makes some terminals wrap at once.
    const int columns = platform::standardErrorColumns();
    const std::size_t width = (columns > 0 ? static_cast<std::size_t>(columns) : DefaultColumns) - 1;
    const std::string line = formatProgress(profile_, figures, width);
    // A terminal one column wide leaves a width of 0 and an empty line: nothing is shown, and the
    // destructor gains nothing to erase.
    if (!line.empty()) {
        showStatusLine(line);
        drawn_ = true;
    }
}
