// What the programs show a person at a terminal: names made safe to show, and the wording of the progress line.
#include "pipeline/Diagnostics.h"
#include "stages/ProgressLine.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
