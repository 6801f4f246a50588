// The list and checksum line readers on streams held in memory: what they queue and the exact messages.
#include "inputs/ChecksumFileReader.h"
#include "inputs/InputText.h"
#include "inputs/ListFileReader.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// SHA-1 and MD5 of "abc", the published test vectors.
const std::string Sha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
// The same digest in capitals, so the upper-case row is checked against the bytes of Sha1Hex.
const std::string Sha1HexUpper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const std::string Md5Hex = "900150983cd24fb0d6963f7d28e17f72";

// Takes two digits at a time: "a9" gives 0xa9, and 40 digits give 20 bytes. The input must be an
// even number of hex digits; std::stoi throws when it finds no digit in a pair.
std::vector<std::uint8_t> bytesOfHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t index = 0; index < hex.size(); index += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

// A read-only stream over `content`, which must outlive it.
struct MemoryStream {
    // fmemopen works on the string's own buffer instead of a copy and wants a mutable pointer,
    // hence the non-const reference. It returns null on failure, so the tests check `stream`
    // before reading.
    explicit MemoryStream(std::string& content)
        : stream(fmemopen(content.data(), content.size(), "r"), &std::fclose)
    {
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream;
};

// Pops until the null that stands for an empty queue, so it is called after the reader has
// returned. The tests compare the records by position, which makes queueing order part of what
// they check.
std::vector<NameRecord*> drain(WorkQueues& queues)
{
    std::vector<NameRecord*> records;
    while (NameRecord* record = queues.popName()) {
        records.push_back(record);
    }
    return records;
}

// A test name made from a row's description: its letters and digits, words joined in camel case.
std::string testNameOf(const char* what)
{
    std::string name;
    // Starts true so that the first letter is raised too: "two spaces, no asterisk" becomes
    // TwoSpacesNoAsterisk. GoogleTest wants parameter names unique within a suite and without
    // punctuation, so two descriptions must differ in more than their punctuation.
    bool wordStart = true;
    for (const char* character = what; *character != '\0'; ++character) {
        // The cast is needed because std::isalnum is undefined for the negative values a plain
        // char may hold.
        if (std::isalnum(static_cast<unsigned char>(*character))) {
            name.push_back(wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(*character)))
                                     : *character);
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return name;
}

// In each row `input` is the whole stream and `errors` is all that must appear on stderr, empty
// when no line is refused.
struct ChecksumCase {
    const char* what;
    const DigestProfile* profile;
    std::string input;
    std::vector<std::string> queuedNames;  // every queued record expects the profile's digest of "abc"
    std::string errors;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failing row would show as a dump of the struct's raw bytes.
void PrintTo(const ChecksumCase& row, std::ostream* out)
{
    *out << row.what;
}

// The MD5 rows spell out their own prefix, as it begins with the other tool's name. This string
// must stay above the tables that use it: objects at namespace scope in one file are initialised
// in the order of their definitions.
const std::string Unknown = "corvane: unknown format line in sums: ";
const std::string Long(10000, 'n');

// The refused rows fix how a line is echoed. One too short to parse, or with a bad digit, keeps
// its line ending: 40 digits and a line feed are 41 characters and come back with the feed. One
// whose digits pass but that has no name loses it: 40 digits, a space and a line feed are 42
// characters and come back without the feed. Unterminated lines show the same boundary: 40 digits
// and "a" are refused, 40 digits and " a" accepted.
const std::vector<ChecksumCase> ChecksumCases = {
    {"own digest line", &Sha1Profile, Sha1Hex + " *abc\n", {"abc"}, ""},
    {"two spaces, no asterisk", &Sha1Profile, Sha1Hex + "  abc\n", {"abc"}, ""},
    {"tabs and spaces", &Sha1Profile, Sha1Hex + "\t \tabc\n", {"abc"}, ""},
    {"digits followed directly by the name", &Sha1Profile, Sha1Hex + "abc\n", {"abc"}, ""},
    {"upper-case digits", &Sha1Profile, Sha1HexUpper + " *abc\n", {"abc"}, ""},
    {"CR LF", &Sha1Profile, Sha1Hex + " *abc\r\n", {"abc"}, ""},
    {"unterminated last line", &Sha1Profile, Sha1Hex + " *a\n" + Sha1Hex + " *b", {"a", "b"}, ""},
    {"stray CR ends an unterminated line", &Sha1Profile, Sha1Hex + " *abc\r", {"abc"}, ""},
    {"only one CR is removed", &Sha1Profile, Sha1Hex + " *abc\r\r\n", {"abc\r"}, ""},
    {"shortest accepted line, unterminated", &Sha1Profile, Sha1Hex + " a", {"a"}, ""},
    {"blanks after the asterisk belong to the name", &Sha1Profile, Sha1Hex + " * a *b \n", {" a *b "}, ""},
    {"second asterisk belongs to the name", &Sha1Profile, Sha1Hex + " **abc\n", {"*abc"}, ""},
    {"lone asterisk gives an empty name", &Sha1Profile, Sha1Hex + " *\n", {""}, ""},
    {"name of 10,000 characters stays whole", &Sha1Profile, Sha1Hex + " *" + Long + "\n", {Long}, ""},
    {"NUL inside the name stays in it", &Sha1Profile, Sha1Hex + " *a\0b\n"s, {"a\0b"s}, ""},
    {"empty line, reported with its line feed", &Sha1Profile, "\n", {}, Unknown + "\n"},
    {"blank line", &Sha1Profile, "   \t\n", {}, Unknown + "   \t\n"},
    {"CR-only line", &Sha1Profile, "\r\n", {}, Unknown + "\r\n"},
    {"digits and a line feed, reported with it", &Sha1Profile, Sha1Hex + "\n", {}, Unknown + Sha1Hex + "\n"},
    {"digits, a space and a line feed, reported without it", &Sha1Profile, Sha1Hex + " \n", {},
     Unknown + Sha1Hex + " "},
    {"digits and CR LF, reported without them", &Sha1Profile, Sha1Hex + "\r\n", {}, Unknown + Sha1Hex},
    {"digits and blanks only", &Sha1Profile, Sha1Hex + " \t \r\n", {}, Unknown + Sha1Hex + " \t "},
    {"unterminated H + 1 line", &Sha1Profile, Sha1Hex + "a", {}, Unknown + Sha1Hex + "a"},
    {"non-hex first digit, one message", &Sha1Profile, "g" + Sha1Hex.substr(1) + " *abc\n", {},
     Unknown + "g" + Sha1Hex.substr(1) + " *abc\n"},
    {"non-hex last digit, one message", &Sha1Profile, Sha1Hex.substr(0, 39) + "x *abc\n", {},
     Unknown + Sha1Hex.substr(0, 39) + "x *abc\n"},
    {"NUL among the digits", &Sha1Profile, Sha1Hex.substr(0, 10) + "\0"s + Sha1Hex.substr(11) + " *abc\n", {},
     Unknown + Sha1Hex.substr(0, 10) + "\0"s + Sha1Hex.substr(11) + " *abc\n"},
    {"line of 10,000 characters that is not a checksum line, one message", &Sha1Profile, Long + "\n", {},
     Unknown + Long + "\n"},
    {"bad lines are skipped, the good ones around them kept in order", &Sha1Profile,
     Sha1Hex + " *a\nnot a checksum line but long enough to be parsed\n\n" + Sha1Hex + " *b\n", {"a", "b"},
     Unknown + "not a checksum line but long enough to be parsed\n" + Unknown + "\n"},
    {"MD5: own digest line", &Md5Profile, Md5Hex + " *abc\n", {"abc"}, ""},
    {"MD5: digits and a line feed", &Md5Profile, Md5Hex + "\n", {},
     "tildry: unknown format line in sums: " + Md5Hex + "\n"},
    {"MD5: unterminated H + 1 line", &Md5Profile, Md5Hex + "a", {},
     "tildry: unknown format line in sums: " + Md5Hex + "a"},
};

class ChecksumLines : public testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumLines, QueueAndReportExactly)
{
    const ChecksumCase& row = GetParam();
    // GetParam() is const while the stream needs a mutable buffer. Declared before `memory`, the
    // copy is also destroyed after it.
    std::string content = row.input;
    MemoryStream memory(content);
    ASSERT_NE(memory.stream, nullptr);
    WorkQueues queues;

    // Capturing starts just before the reader and stops right after it, so that `errors` holds
    // nothing from the checks below.
    testing::internal::CaptureStderr();
    const ChecksumStreamRead read = readChecksumStream(*row.profile, memory.stream.get(), "sums", queues);
    std::string errors = testing::internal::GetCapturedStderr();

    // A refused line is no failure of the stream: rows with messages expect `complete` as well,
    // and linesQueued counts the accepted lines alone.
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.linesQueued, row.queuedNames.size());
    EXPECT_EQ(errors, row.errors);
    const std::vector<std::uint8_t> digest = bytesOfHex(row.profile == &Md5Profile ? Md5Hex : Sha1Hex);
    std::vector<NameRecord*> queued = drain(queues);
    // Fatal, unlike the checks above, because the loop indexes both vectors with the same number.
    ASSERT_EQ(queued.size(), row.queuedNames.size());
    for (std::size_t index = 0; index < queued.size(); ++index) {
        EXPECT_EQ(queued[index]->name, row.queuedNames[index]);
        // Fatal too, since the next statement dereferences `expected`.
        ASSERT_TRUE(queued[index]->hasExpected());
        // Compares as many bytes as the profile's digest has, 20 for SHA-1 and 16 for MD5;
        // whatever the record holds beyond them is not looked at.
        std::vector<std::uint8_t> expected(queued[index]->expected->begin(),
                                           queued[index]->expected->begin() + row.profile->digestLength);
        EXPECT_EQ(expected, digest);
    }
}

// Each run is named after its row, as in
// Variants/ChecksumLines.QueueAndReportExactly/OwnDigestLine, so that one row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Variants, ChecksumLines, testing::ValuesIn(ChecksumCases),
                         [](const auto& info) { return testNameOf(info.param.what); });

TEST(HexDigitValue, DigitsOfBothCasesAndNothingElse)
{
    // Goes through each value a char can take. Where char is signed, codes from 128 up turn
    // negative in the cast, so the function is tried with negative arguments too.
    for (int code = 0; code < 256; ++code) {
        char character = static_cast<char>(code);
        // -1 is the answer for anything but a hex digit. Letters count on from ten: 'f' gives 102
        // - 97 + 10 = 15.
        int expected = -1;
        if (code >= '0' && code <= '9') {
            expected = code - '0';
        } else if (code >= 'a' && code <= 'f') {
            expected = code - 'a' + 10;
        } else if (code >= 'A' && code <= 'F') {
            expected = code - 'A' + 10;
        }
        EXPECT_EQ(hexDigitValue(character), expected) << "character code " << code;
    }
}

// A list has no malformed lines, just empty ones that are skipped, so a row needs neither a
// profile nor expected messages.
struct ListCase {
    const char* what;
    std::string input;
    std::vector<std::string> queuedNames;
};

void PrintTo(const ListCase& row, std::ostream* out)
{
    *out << row.what;
}

// Must spell the names exactly as manyNames() does, because one row pairs the two. Its 500 lines
// come to 4,390 bytes.
std::string manyLines(int count)
{
    std::string lines;
    for (int index = 0; index < count; ++index) {
        lines += "file-" + std::to_string(index) + "\n";
    }
    return lines;
}

std::vector<std::string> manyNames(int count)
{
    std::vector<std::string> names;
    for (int index = 0; index < count; ++index) {
        names.push_back("file-" + std::to_string(index));
    }
    return names;
}

// The `s` suffix keeps what follows a NUL, which a plain literal would lose on its way into
// std::string. Some literals are split because a hex escape takes in all the hex digits after it:
// joined to "\xbf", the first three letters of "abc.txt" would become part of the escape.
const std::vector<ListCase> ListCases = {
    {"name, empty line, name with CR LF", "a\n\nb\r\n", {"a", "b"}},
    {"unterminated last line", "a\nb", {"a", "b"}},
    {"CR-only lines are skipped", "\r\na\n\r", {"a"}},
    {"blanks are part of the name", " a b \t\n\t\n", {" a b \t", "\t"}},
    {"only one CR is removed", "a\r\r\n", {"a\r"}},
    {"NUL stays in the name", "a\0b\n"s, {"a\0b"s}},
    {"line of 262 characters", std::string(262, 'x') + "\n", {std::string(262, 'x')}},
    {"line of 263 characters", std::string(263, 'x') + "\n", {std::string(263, 'x')}},
    {"line of 10,000 characters", Long + "\nafter\n", {Long, "after"}},
    {"unterminated line of 10,000 characters", "before\n" + Long, {"before", Long}},
    {"lines across many buffer refills keep their order", manyLines(500), manyNames(500)},
    {"empty input", "", {}},
    {"a UTF-8 mark is no part of the first name", "\xef\xbb\xbf" "abc.txt\nd\n", {"abc.txt", "d"}},
    {"a mark later in the text is part of a name", "a\n\xef\xbb\xbf" "b\n", {"a", "\xef\xbb\xbf" "b"}},
    {"UTF-16LE with its mark gives UTF-8 names", "\xff\xfe" "a\0\r\0\n\0\x4b\x6d\xd5\x8b\r\0\n\0"s,
     {"a", "\xe6\xb5\x8b\xe8\xaf\x95"}},
};

class ListLines : public testing::TestWithParam<ListCase> {};

TEST_P(ListLines, QueueEveryNonEmptyLineWhole)
{
    const ListCase& row = GetParam();
    std::string content = row.input;
    MemoryStream memory(content);
    ASSERT_NE(memory.stream, nullptr);
    WorkQueues queues;

    EXPECT_TRUE(readListStream(memory.stream.get(), queues));
    // Gathered first and compared as one vector, which checks number, order and content together.
    // A list gives names alone, so no record may carry an expected digest.
    std::vector<std::string> names;
    for (const NameRecord* record : drain(queues)) {
        EXPECT_FALSE(record->hasExpected());
        names.emplace_back(record->name);
    }
    EXPECT_EQ(names, row.queuedNames);
}

INSTANTIATE_TEST_SUITE_P(Variants, ListLines, testing::ValuesIn(ListCases),
                         [](const auto& info) { return testNameOf(info.param.what); });

// UTF-16 text as Windows writes it: little-endian behind its mark.
std::string utf16LittleEndian(std::u16string_view text)
{
    std::string bytes = "\xff\xfe";
    for (const char16_t unit : text) {
        // The low byte goes first, so U+6D4B becomes 4b 6d. A character beyond U+FFFF is already
        // two units in `text`, so surrogates need no handling here.
        bytes.push_back(static_cast<char>(unit & 0xff));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// The mirror of utf16LittleEndian(): mark and units both have their high byte first, so U+6D4B
// becomes 6d 4b.
std::string utf16BigEndian(std::u16string_view text)
{
    std::string bytes = "\xfe\xff";
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit >> 8));
        bytes.push_back(static_cast<char>(unit & 0xff));
    }
    return bytes;
}

// Under these default rules the rows expect CR LF and 0x1a to come through unchanged. Handing the
// rules in lets the Windows behaviour be tested on any system.
constexpr platform::TextFileRules Bytes{};
constexpr platform::TextFileRules WindowsText{.carriageReturnLineFeedIsLineFeed = true, .controlZEndsText = true};

// The first block the reader takes in holds the mark's two bytes: behind this many units of UTF-16, the next
// unit is the last of that block.
const std::size_t UnitsBeforeTheFirstReadsLast = (InputTextReadSize - 2) / 2 - 1;
// A read size of 65,536, for example, gives 65,534 / 2 - 1 = 32,766 units: with the mark they fill
// 65,534 bytes, and the next unit takes the last two. A surrogate pair or CR LF put there is split
// between two reads.
const std::u16string FillingTheFirstRead(UnitsBeforeTheFirstReadsLast, u'x');
// An x is one byte in UTF-8, so the expected text has as many bytes as the filling has units.
const std::string FillingTheFirstReadAsUtf8(UnitsBeforeTheFirstReadsLast, 'x');

struct TextCase {
    const char* what;
    platform::TextFileRules rules;
    std::string bytes;
    std::string text;
};

void PrintTo(const TextCase& row, std::ostream* out)
{
    *out << row.what;
}

// Some rows traced: U+1F600 is stored as the units d83d de00 and comes out as the four bytes f0 9f
// 98 80, while d83d with nothing after it is encoded alone, as ed a0 bd. Under the Windows rules
// "c\r\r\n" loses just the CR next to the line feed, and a CR before a Ctrl-Z stays. In the last
// row the mark and the filling take 3 + 65,532 bytes, so the CR is byte 65,536 and the line feed
// the first one after it.
const std::vector<TextCase> TextCases = {
    {"bytes without a mark are the text", Bytes, "a\r\nb\x1a\xff\xfe\0c"s, "a\r\nb\x1a\xff\xfe\0c"s},
    {"a lone mark byte is text", Bytes, "\xff", "\xff"},
    {"the UTF-8 mark is dropped, once", Bytes, "\xef\xbb\xbf\xef\xbb\xbf" "a", "\xef\xbb\xbf" "a"},
    {"UTF-16LE: CJK, emoji, fullwidth, Greek and Latin-1", Bytes,
     utf16LittleEndian(u"\u6d4b\u8bd5 \U0001F600 \uff41 \u03a9mega \u00fc\r\n"),
     "\xe6\xb5\x8b\xe8\xaf\x95 \xf0\x9f\x98\x80 \xef\xbd\x81 \xce\xa9mega \xc3\xbc\r\n"},
    {"UTF-16BE", Bytes, utf16BigEndian(u"\u6d4b\U0001F600\n"), "\xe6\xb5\x8b\xf0\x9f\x98\x80\n"},
    {"UTF-16 NUL stays a NUL", Bytes, utf16LittleEndian(u"a\0b"s), "a\0b"s},
    {"a lone surrogate is its own three bytes", Bytes, utf16LittleEndian(u"a\xd800" u"b\xdc00"),
     "a\xed\xa0\x80" "b\xed\xb0\x80"},
    {"a high surrogate at the end is its own three bytes", Bytes, utf16LittleEndian(u"a\xd83d"), "a\xed\xa0\xbd"},
    {"an odd last byte is U+FFFD", Bytes, utf16LittleEndian(u"ab") + "c", "ab\xef\xbf\xbd"},
    {"an empty UTF-16 text", Bytes, "\xff\xfe", ""},
    {"a surrogate pair astride the first read", Bytes, utf16LittleEndian(FillingTheFirstRead + u"\U0001F600\r\n"),
     FillingTheFirstReadAsUtf8 + "\xf0\x9f\x98\x80\r\n"},
    {"Windows: CR LF is a line feed, other CRs stay", WindowsText, "a\r\nb\rc\r\r\nd\r", "a\nb\rc\r\nd\r"},
    {"Windows: a Ctrl-Z ends the text", WindowsText, "a\r\x1a\r\nb\n", "a\r"},
    {"Windows: UTF-16 CR LF is a line feed", WindowsText, utf16LittleEndian(u"\u00e9\r\n\r\n"), "\xc3\xa9\n\n"},
    {"Windows: a UTF-16 Ctrl-Z ends the text", WindowsText, utf16LittleEndian(u"a\n\x1a" "b\n"), "a\n"},
    {"Windows: a UTF-16 CR LF astride the first read", WindowsText, utf16LittleEndian(FillingTheFirstRead + u"\r\nz"),
     FillingTheFirstReadAsUtf8 + "\nz"},
    {"Windows: the UTF-8 mark and CR LF astride the first read", WindowsText,
     "\xef\xbb\xbf" + std::string(65532, 'y') + "\r\nz", std::string(65532, 'y') + "\nz"},
};

class InputTexts : public testing::TestWithParam<TextCase> {};

// Read in pieces of a few bytes, so that the reader's own pieces end anywhere too.
TEST_P(InputTexts, GiveTheTextOfTheirBytes)
{
    const TextCase& row = GetParam();
    std::string content = row.bytes;
    content.push_back('\0');
    // The size less one leaves the added NUL outside the stream, so it must not turn up in the
    // text.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(fmemopen(content.data(), content.size() - 1, "r"),
                                                           &std::fclose);
    ASSERT_NE(stream, nullptr);
    InputText text(stream.get(), row.rules);
    std::string read;
    // With seven bytes a piece may end inside a CR LF or a multi-byte character; the pieces are
    // joined before the comparison, so such a split does not matter.
    char piece[7];
    while (const std::size_t count = text.read(piece, sizeof piece)) {
        read.append(piece, count);
    }
    // The loop stops at the first count of zero, and this check tells the end of the text from a
    // read error.
    EXPECT_FALSE(text.failed());
    EXPECT_EQ(read, row.text);
}

INSTANTIATE_TEST_SUITE_P(Variants, InputTexts, testing::ValuesIn(TextCases),
                         [](const auto& info) { return testNameOf(info.param.what); });

// A checksum file that holds no line of the program's format verifies nothing: it is named, and the run fails.
TEST(InputFiles, ChecksumFileWithoutOneAcceptedLineIsReported)
{
    struct Row {
        const char* what;
        const DigestProfile* profile;
        std::string content;
        InputOutcome outcome;
        std::string errors;
    };
    // In the second row the 33rd character is a space where SHA-1 still needs a digit, so the line
    // is refused first and the file as a whole afterwards. The UTF-16 row passes because the text
    // is converted before its lines are parsed.
    const std::vector<Row> rows = {
        {"empty", &Sha1Profile, "", InputOutcome::NoChecksumLine, "corvane: sums: no SHA-1 checksum line\n"},
        {"MD5 lines for SHA-1", &Sha1Profile, Md5Hex + " *abc\n", InputOutcome::NoChecksumLine,
         Unknown + Md5Hex + " *abc\n" + "corvane: sums: no SHA-1 checksum line\n"},
        {"garbage for MD5", &Md5Profile, "garbage\n", InputOutcome::NoChecksumLine,
         "tildry: unknown format line in sums: garbage\ntildry: sums: no MD5 checksum line\n"},
        {"UTF-16 with its mark", &Md5Profile, utf16LittleEndian(u"900150983cd24fb0d6963f7d28e17f72 *abc\r\n"),
         InputOutcome::Read, ""},
        {"one good line among bad ones", &Sha1Profile, "bad\n" + Sha1Hex + " *abc\n", InputOutcome::Read,
         Unknown + "bad\n"},
    };
    TempFolder folder;
    const std::string sums = folder.file("sums");
    // Makes the bare name "sums" reach the file, as the expected messages contain that name
    // without a folder. `sums` itself is an absolute path, so writing does not depend on this
    // change.
    std::filesystem::current_path(folder.path());
    for (const Row& row : rows) {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before it is read. Opening truncates, which removes the previous row's content.
        std::ofstream(sums, std::ios::binary) << row.content;
        WorkQueues queues;
        testing::internal::CaptureStderr();
        const InputOutcome outcome = readChecksumFile(*row.profile, "sums", queues);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.errors) << row.what;
        EXPECT_EQ(outcome, row.outcome) << row.what;
        drain(queues);
    }
    // Goes back to where the folder was made before its destructor removes it. Otherwise the
    // process would be left in a deleted directory, and a later TempFolder could not take the
    // working directory as its parent.
    std::filesystem::current_path(folder.path().parent_path());
}

// Opening and reading real inputs: a missing file is reported as not found, and a folder, which opens on
// this system, fails at its first read; neither queues anything.
TEST(InputFiles, MissingFileAndFolderAreReportedAndTold)
{
    struct Row {
        const char* name;
        InputOutcome outcome;
        std::string errors;
    };
    // The folder row expects CannotOpen as well, although it is the first read that fails: to the
    // caller both inputs are equally unusable.
    const std::vector<Row> rows = {
        {"no-such-input", InputOutcome::CannotOpen, "corvane: no-such-input: No such file or directory\n"},
        {"/", InputOutcome::CannotOpen, "corvane: /: Is a directory\n"},
    };
    for (const Row& row : rows) {
        // Both readers must give the same message and outcome for a row, so the rows do not say
        // which one they are for.
        for (bool checksums : {false, true}) {
            WorkQueues queues;
            testing::internal::CaptureStderr();
            InputOutcome outcome = checksums ? readChecksumFile(Sha1Profile, row.name, queues)
                                             : readListFile(Sha1Profile, row.name, queues);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), row.errors) << row.name;
            EXPECT_EQ(outcome, row.outcome) << row.name;
            // Null from the first pop shows that nothing was queued before the failure.
            EXPECT_EQ(queues.popName(), nullptr);
        }
    }
}

}  // namespace
