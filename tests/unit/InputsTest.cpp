// The list and checksum line readers on streams held in memory: what they queue and the exact messages.
#include "inputs/ChecksumFileReader.h"
#include "inputs/ListFileReader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// SHA-1 and MD5 of "abc", the published test vectors.
const std::string Sha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string Sha1HexUpper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const std::string Md5Hex = "900150983cd24fb0d6963f7d28e17f72";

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
    explicit MemoryStream(std::string& content)
        : stream(fmemopen(content.data(), content.size(), "r"), &std::fclose)
    {
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream;
};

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
    bool wordStart = true;
    for (const char* character = what; *character != '\0'; ++character) {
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

struct ChecksumCase {
    const char* what;
    const DigestProfile* profile;
    std::string input;
    std::vector<std::string> queuedNames;  // every queued record expects the profile's digest of "abc"
    std::string errors;
};

void PrintTo(const ChecksumCase& row, std::ostream* out)
{
    *out << row.what;
}

const std::string Unknown = "corvane: unknown format line in sums: ";
const std::string Long(10000, 'n');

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
    std::string content = row.input;
    MemoryStream memory(content);
    ASSERT_NE(memory.stream, nullptr);
    WorkQueues queues;

    testing::internal::CaptureStderr();
    bool complete = readChecksumStream(*row.profile, memory.stream.get(), "sums", queues);
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(complete);
    EXPECT_EQ(errors, row.errors);
    const std::vector<std::uint8_t> digest = bytesOfHex(row.profile == &Md5Profile ? Md5Hex : Sha1Hex);
    std::vector<NameRecord*> queued = drain(queues);
    ASSERT_EQ(queued.size(), row.queuedNames.size());
    for (std::size_t index = 0; index < queued.size(); ++index) {
        EXPECT_EQ(queued[index]->name, row.queuedNames[index]);
        ASSERT_TRUE(queued[index]->hasExpected());
        std::vector<std::uint8_t> expected(queued[index]->expected->begin(),
                                           queued[index]->expected->begin() + row.profile->digestLength);
        EXPECT_EQ(expected, digest);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ChecksumLines, testing::ValuesIn(ChecksumCases),
                         [](const auto& info) { return testNameOf(info.param.what); });

TEST(HexDigitValue, DigitsOfBothCasesAndNothingElse)
{
    for (int code = 0; code < 256; ++code) {
        char character = static_cast<char>(code);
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

struct ListCase {
    const char* what;
    std::string input;
    std::vector<std::string> queuedNames;
};

void PrintTo(const ListCase& row, std::ostream* out)
{
    *out << row.what;
}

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
    std::vector<std::string> names;
    for (const NameRecord* record : drain(queues)) {
        EXPECT_FALSE(record->hasExpected());
        names.emplace_back(record->name);
    }
    EXPECT_EQ(names, row.queuedNames);
}

INSTANTIATE_TEST_SUITE_P(Variants, ListLines, testing::ValuesIn(ListCases),
                         [](const auto& info) { return testNameOf(info.param.what); });

// Opening and reading real inputs: a missing file is reported as not found, and a folder, which opens on
// this system, fails at its first read; neither queues anything.
TEST(InputFiles, MissingFileAndFolderAreReportedAndTold)
{
    struct Row {
        const char* name;
        InputOutcome outcome;
        std::string errors;
    };
    const std::vector<Row> rows = {
        {"no-such-input", InputOutcome::CannotOpen, "corvane: no-such-input: No such file or directory\n"},
        {"/", InputOutcome::CannotOpen, "corvane: /: Is a directory\n"},
    };
    for (const Row& row : rows) {
        for (bool checksums : {false, true}) {
            WorkQueues queues;
            testing::internal::CaptureStderr();
            InputOutcome outcome = checksums ? readChecksumFile(Sha1Profile, row.name, queues)
                                             : readListFile(Sha1Profile, row.name, queues);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), row.errors) << row.name;
            EXPECT_EQ(outcome, row.outcome) << row.name;
            EXPECT_EQ(queues.popName(), nullptr);
        }
    }
}

}  // namespace
