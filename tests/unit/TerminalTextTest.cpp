// What the programs show a person at a terminal: names made safe to show, and the wording of the progress line.
#include "pipeline/Diagnostics.h"
#include "stages/ProgressLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct ShownCase {
    std::string text;
    std::string shown;
};

TEST(NamesOnATerminal, EveryControlCharacterIsShownAsOneQuestionMark)
{
    const ShownCase cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"", ""},
        {"x\x1b]0;owned\x07y", "x?]0;owned?y"},
        {"\x1b[1A\x1b[2K", "?[1A?[2K"},
        {"ok\rFAILED\b\t", "ok?FAILED??"},
        {"a\0b"s, "a?b"},
        {"\x01\x1f\x7f", "???"},
        {"space and ~ stay", "space and ~ stay"},
        // C1 controls in UTF-8 (U+0080, U+0085, U+009B, U+009F): one mark per character, not per byte.
        {"a\xc2\x80" "b\xc2\x85" "c\xc2\x9b" "d\xc2\x9f", "a?b?c?d?"},
        // Characters either side of the C1 range, and UTF-8 text, are shown as they are.
        {"\xc2\xa0\xc2\x7f", "\xc2\xa0\xc2?"},
        {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x93\x81", "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x93\x81"},
        // Bytes that are no UTF-8 at all stay as they are, a lone lead byte at the end too.
        {"\x9b\xff\xc2", "\x9b\xff\xc2"},
    };
    for (const ShownCase& shownCase : cases) {
        std::string line = "prefix ";
        appendWithoutControls(line, shownCase.text);
        EXPECT_EQ(line, "prefix " + shownCase.shown) << shownCase.text;
    }
}

struct ProgressCase {
    ProgressFigures figures;
    std::size_t width;
    std::string line;
};

TEST(ProgressLine, ReadsAsCountsShareSizeRateAndTimeCutToTheWidth)
{
    constexpr std::uint64_t GiB = 1ull << 30;
    const ProgressCase cases[] = {
        {{12345, 100000, static_cast<std::uint64_t>(31.2 * GiB), 1.21 * GiB, std::chrono::seconds(25)}, 200,
         "corvane: 12,345 of 100,000 files (12 %), 31.2 GiB, 1.21 GiB/s, 0:25"},
        {{0, 3, 0, 0, std::chrono::seconds(1)}, 200, "corvane: 0 of 3 files (0 %), 0 B, 0 B/s, 0:01"},
        {{999, 1000, 1023, 1024, std::chrono::seconds(600)}, 200,
         "corvane: 999 of 1,000 files (99 %), 1023 B, 1.00 KiB/s, 10:00"},
        {{1234567, 1234567, 150 * GiB * 1024, 120.0 * (1 << 20), std::chrono::seconds(3 * 3600 + 2 * 60 + 9)}, 200,
         "corvane: 1,234,567 of 1,234,567 files (100 %), 150 TiB, 120 MiB/s, 3:02:09"},
        {{1, 2, 3 << 20, 0, std::chrono::seconds(59)}, 24, "corvane: 1 of 2 files (5"},
        {{1, 2, 3 << 20, 0, std::chrono::seconds(59)}, 0, ""},
    };
    for (const ProgressCase& progressCase : cases) {
        EXPECT_EQ(formatProgress(Sha1Profile, progressCase.figures, progressCase.width), progressCase.line);
    }
    EXPECT_EQ(formatProgress(Md5Profile, {1, 1, 0, 0, std::chrono::seconds(0)}, 80),
              "tildry: 1 of 1 files (100 %), 0 B, 0 B/s, 0:00");
}

// A stretch of a run: how long it lasts and how fast bytes are hashed meanwhile.
struct Stretch {
    std::chrono::milliseconds length;
    std::uint64_t bytesPerSecond;
};

struct RateCase {
    const char* what;
    std::vector<Stretch> stretches;
    double rate;
};

// Sampled as the line is drawn, every redraw interval: the rate shown follows the last few seconds, not the run's
// average since its start.
TEST(ProgressLine, TheRateShownIsThatOfTheLastWindow)
{
    using namespace std::chrono_literals;
    constexpr std::uint64_t MiB = 1 << 20;
    ASSERT_EQ(ProgressLine::RateWindow.count(), 3000) << "the rates below are those of a window of 3 s";
    const RateCase cases[] = {
        {"steady", {{10s, 100 * MiB}}, 100.0 * MiB},
        {"within the first window, from the start", {{1s, 40 * MiB}}, 40.0 * MiB},
        {"stalled for longer than the window", {{10s, 100 * MiB}, {5s, 0}}, 0},
        {"started after a long wait", {{10s, 0}, {5s, 100 * MiB}}, 100.0 * MiB},
        // The window reaches back to the newest sample 3 s old: a third of it still at the earlier pace.
        {"stalled for two of the window's three seconds", {{10s, 90 * MiB}, {2s, 0}}, 30.0 * MiB},
        {"faster for the last second", {{10s, 30 * MiB}, {1s, 120 * MiB}}, 60.0 * MiB},
    };
    for (const RateCase& rateCase : cases) {
        const RecentRate::Clock::time_point start{};
        RecentRate rate(start, ProgressLine::RateWindow);
        RecentRate::Clock::time_point now = start;
        std::uint64_t bytes = 0;
        double shown = -1;
        for (const Stretch& stretch : rateCase.stretches) {
            for (auto passed = 0ms; passed < stretch.length; passed += ProgressLine::RedrawInterval) {
                now += ProgressLine::RedrawInterval;
                bytes += stretch.bytesPerSecond * ProgressLine::RedrawInterval.count() / 1000;
                shown = rate.sample(now, bytes);
            }
        }
        EXPECT_NEAR(shown, rateCase.rate, 1.0) << rateCase.what;
    }
    RecentRate rate({}, ProgressLine::RateWindow);
    EXPECT_EQ(rate.sample({}, 0), 0) << "no time passed";
}

}  // namespace
