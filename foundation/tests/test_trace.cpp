/*
 * Tests QLB tracing. FormatHeadA builds a record head from a category's flags, a level, a source
 * path and a line. QLB_TRACE and CTrace append level-filtered records to the category's file, and
 * FileTraitsTrace<char>::Append refuses paths that are not plain files of this user. File tests
 * derive from TraceFile, which requires the private namespaces from qlbtest/privatens.h so the
 * fixed /tmp path touches nothing else. It also deletes the log first, so Exists and ReadFile see
 * only that test's output. Times vary, so they are matched by the kTime pattern.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "QLB30/qlbtrace.h"
#include "qlbtest/privatens.h"

using namespace QLB;

namespace {

const char kLog[] = "/tmp/Tokvar_zanb.log";
// Matches a time field such as "[12,08:30:15.000]": two digits, a comma, hh:mm:ss, and a literal
// ".000".
const char kTime[] = R"(\[\d{2},\d{2}:\d{2}:\d{2}\.000\])";

bool Exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

std::string ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string Head(const CTraceCategory& category, uint32_t level, const char* path, int line)
{
    char out[QLB_TRACE_HEAD_MAX];
    // FormatHeadA returns the head's length, and the check ties that length to the zero-terminated
    // text it wrote.
    const int n = CTraceFileAndLineInfo::FormatHeadA(category, level, path, line, out);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
}

class TraceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLBTEST_REQUIRE_PRIVATE_NS();
        unlink(kLog);
    }
};

}  // namespace

TEST(TraceHead, FieldsFollowTheFlagsInTheirFixedOrder)
{
    const std::string pidTid = "[PID:" + std::to_string(static_cast<int>(getpid())) +
                               "][TID:" + std::to_string(static_cast<int>(pthread_self())) + "]";
    // In these cases 0x01 gives the name and level, and 0x10 adds the path's last component and
    // the line. Adding 0x08 shows the full path instead, 0x20 appends PID and TID, 0x04 adds a
    // time, and 0x40 drops the level field. A null path gives no file field.
    struct {
        uint32_t flags;
        const char* path;
        std::string expected;
    } cases[] = {
        {0x11, "dir/sub/name", "[N][Level:3][name(127)]"},
        {0x19, "dir/sub/name", "[N][Level:3][dir/sub/name(127)]"},
        {0x01, "dir/sub/name", "[N][Level:3]"},
        {0x11, nullptr, "[N][Level:3]"},
        {0x11, "name", "[N][Level:3][name(127)]"},
        {0x51, "dir/name", "[N][name(127)]"},
        {0x03, "dir/name", "[N][N][Level:3]"},
        {0x31, "dir/name", "[N][Level:3][name(127)]" + pidTid},
    };
    for (const auto& c : cases) {
        const CTraceCategory category(c.flags, 7, "N");
        EXPECT_EQ(Head(category, 3, c.path, 127), c.expected) << std::hex << c.flags;
    }
    EXPECT_EQ(Head(qlbTraceGeneral, 3, "dir/sub/name", 127), "[TraceGeneral][Level:3][name(127)]");
    EXPECT_TRUE(std::regex_match(Head(CTraceCategory(0x5, 7, "N"), 3, nullptr, 0),
                                 std::regex(std::string(R"(\[N\])") + kTime + R"(\[Level:3\])")));
}

TEST(TraceHead, LongFieldsAreCutAtTheHeadLimit)
{
    const std::string name(2000, 'n');
    const CTraceCategory category(0x31, 7, name.c_str());
    const std::string head = Head(category, 3, "x/y", 1);
    // A 2000-character name overflows the head, which is cut to QLB_TRACE_HEAD_MAX - 1 characters,
    // room for the terminating zero, with no later field left.
    EXPECT_EQ(head.size(), static_cast<size_t>(QLB_TRACE_HEAD_MAX - 1));
    EXPECT_EQ(head, "[" + name.substr(0, QLB_TRACE_HEAD_MAX - 2));
}

TEST_F(TraceFile, OnlyRecordsWithinTheLevelReachTheFile)
{
    const CTraceCategory category(0x10, 4, "T", kLog);
    // A category given a file name stores more flags than were passed: 0x10 becomes 0x01000015,
    // and the expected records show name, time, level and file.
    EXPECT_EQ(category.m_dwFlags, 0x01000015u);
    // Level 5 exceeds the category's level 4, so nothing is written and the file is not even
    // created.
    QLB_TRACE(category, 5, "suppressed %d\n", 5);
    EXPECT_FALSE(Exists(kLog));
    const int line = __LINE__ + 1;
    QLB_TRACE(category, 3, "written %d\n", 3);
    QLB_TRACE(category, 4, "and %s\n", "this");
    const std::string expected = std::string(R"(\[T\])") + kTime + R"(\[Level:3\]\[test_trace\.cpp\()" +
                                 std::to_string(line) + R"(\)\]written 3\n)" + R"(\[T\])" + kTime +
                                 R"(\[Level:4\]\[test_trace\.cpp\(\d+\)\]and this\n)";
    EXPECT_TRUE(std::regex_match(ReadFile(kLog), std::regex(expected))) << ReadFile(kLog);

    struct stat st;
    ASSERT_EQ(stat(kLog, &st), 0);
    // The log is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFile, LevelZeroCategoryWritesOnlyLevelZero)
{
    // With category level 0, the records at levels 5 and 1 are dropped and only level 0 passes.
    const CTraceCategory category(0x50, 0, "Z", kLog);
    QLB_TRACE(category, 5, "five\n");
    QLB_TRACE(category, 1, "one\n");
    EXPECT_FALSE(Exists(kLog));
    QLB_TRACE(category, 0, "zero\n");
    EXPECT_TRUE(std::regex_match(ReadFile(kLog), std::regex(std::string(R"(\[Z\])") + kTime + R"(\[\w+\.cpp\(\d+\)\]zero\n)")));
}

TEST_F(TraceFile, MessagesAreCutAtTheirLimit)
{
    const std::string name(2000, 'n');
    const std::string message(3000, 'm');
    const CTraceCategory category(0x40, 7, name.c_str(), kLog);
    QLB_TRACE(category, 1, "%s", message.c_str());
    const std::string record = ReadFile(kLog);
    // The record is the cut head (QLB_TRACE_HEAD_MAX - 1 characters) followed directly by the
    // message cut to QLB_TRACE_MESSAGE_MAX - 1.
    ASSERT_EQ(record.size(), static_cast<size_t>(QLB_TRACE_HEAD_MAX - 1 + QLB_TRACE_MESSAGE_MAX - 1));
    EXPECT_EQ(record.substr(QLB_TRACE_HEAD_MAX - 1), message.substr(0, QLB_TRACE_MESSAGE_MAX - 1));

    unlink(kLog);
    CTrace trace("f.cpp", 1, &category);
    trace.Entry(7, nullptr);
    // Through CTrace's call operator, the same cut message gains one trailing newline beyond the
    // limit.
    trace("%s", message.c_str());
    const std::string withLineEnd = ReadFile(kLog);
    ASSERT_EQ(withLineEnd.size(), static_cast<size_t>(QLB_TRACE_HEAD_MAX - 1 + QLB_TRACE_MESSAGE_MAX - 1 + 1));
    EXPECT_EQ(withLineEnd.back(), '\n');
}

TEST_F(TraceFile, FunctionTracerWritesEntryAndLeaveLines)
{
    const CTraceCategory quiet(0x40, 7, "F", kLog);
    {
        // An Entry with no function name writes nothing, at entry or at leave, even with an error
        // number set.
        CTrace unnamed("a/f.cpp", 10, &quiet);
        unnamed.Entry(6, nullptr);
        unnamed.SetErrorNo(5);
    }
    EXPECT_FALSE(Exists(kLog));

    {
        CTrace ok("a/f.cpp", 10, &quiet);
        // A named trace writes an Entry record at once. When it leaves scope with no error set, it
        // writes a Leave record ending in " OK" plus a blank line.
        ok.Entry(6, "Good");
    }
    const std::string f = std::string(R"(\[F\])") + kTime;
    EXPECT_TRUE(std::regex_match(ReadFile(kLog), std::regex(f + "<Function Good Entry>\n" + f + "<Function Good Leave> OK\n\n")))
        << ReadFile(kLog);

    unlink(kLog);
    const CTraceCategory errorsOnly(0x10, 3, "E", kLog);
    {
        CTrace failing("a/f.cpp", 20, &errorsOnly);
        failing.Entry(7, "Bad");
        // The category allows levels up to 3, so the level-7 Entry is dropped. The Leave record
        // for the error is still written at level 3, with the code in hex and as a signed 32-bit
        // decimal: 0x80004005 is -2147467259.
        failing.SetErrorNo(0x80004005u);
    }
    EXPECT_TRUE(std::regex_match(ReadFile(kLog), std::regex(std::string(R"(\[E\])") + kTime +
                                                             R"(\[Level:3\]\[f\.cpp\(20\)\]<Function Bad Leave> Error!!!=0x80004005\(-2147467259\)\n\n)")))
        << ReadFile(kLog);
}

TEST_F(TraceFile, HexDumpsSixteenBytesPerLine)
{
    const CTraceCategory category(0x40, 7, "H", kLog);
    const CTrace trace("h.cpp", 1, &category);
    const uint8_t four[4] = {1, 2, 3, 4};
    // Up to 16 bytes fit on the head line after a tab. Each byte is two upper-case hex digits and
    // a space, and the count is printed as 8 hex digits.
    trace.WriteHex("t", four, 4);
    const std::string h = std::string(R"(\[H\])") + kTime;
    EXPECT_TRUE(std::regex_match(ReadFile(kLog), std::regex(h + R"(t\(0x00000004\):\t01 02 03 04 \n)"))) << ReadFile(kLog);

    unlink(kLog);
    uint8_t twenty[20];
    for (int i = 0; i < 20; ++i)
        twenty[i] = static_cast<uint8_t>(i);
    // 20 bytes (0x14) leave the count alone on the head line, followed by tab-led lines of 16
    // bytes, with the last 4 bytes on a line of their own.
    trace.WriteHex("t", twenty, 20);
    EXPECT_TRUE(std::regex_match(ReadFile(kLog),
                                 std::regex(h + R"(t\(0x00000014\):\n)" +
                                            "\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n\t10 11 12 13 \n")))
        << ReadFile(kLog);

    unlink(kLog);
    trace.WriteHex(8, "t", four, 4);  // above the category's level
    EXPECT_FALSE(Exists(kLog));
}

TEST_F(TraceFile, PlantedTargetsAreNeverWritten)
{
    // Append must return E_FAIL and write nothing when the log path is a symlink to an existing
    // file, a dangling symlink (without creating its target), a FIFO or a directory.
    ASSERT_EQ(system("printf x > /tmp/target"), 0);
    ASSERT_EQ(symlink("/tmp/target", kLog), 0);
    EXPECT_EQ(FileTraitsTrace<char>::Append(kLog, "record\n", 7), E_FAIL);
    EXPECT_EQ(ReadFile("/tmp/target"), "x");
    unlink(kLog);

    ASSERT_EQ(symlink("/tmp/missing", kLog), 0);
    EXPECT_EQ(FileTraitsTrace<char>::Append(kLog, "record\n", 7), E_FAIL);
    EXPECT_FALSE(Exists("/tmp/missing"));
    unlink(kLog);

    ASSERT_EQ(mkfifo(kLog, 0666), 0);  // must not block waiting for a reader
    EXPECT_EQ(FileTraitsTrace<char>::Append(kLog, "record\n", 7), E_FAIL);
    unlink(kLog);

    ASSERT_EQ(mkdir(kLog, 0777), 0);
    EXPECT_EQ(FileTraitsTrace<char>::Append(kLog, "record\n", 7), E_FAIL);
    rmdir(kLog);
}

TEST_F(TraceFile, AFileOfAnotherUserIsNotAppendedTo)
{
    if (!QlbTest::CanSwitchUser())
        GTEST_SKIP() << "needs root to give the file away";
    // The first Append creates the file. After chown hands it to uid and gid 65534, a second
    // Append fails and the contents stay as first written.
    ASSERT_EQ(FileTraitsTrace<char>::Append(kLog, "mine\n", 5), S_OK);
    ASSERT_EQ(chown(kLog, 65534, 65534), 0);
    EXPECT_EQ(FileTraitsTrace<char>::Append(kLog, "more\n", 5), E_FAIL);
    EXPECT_EQ(ReadFile(kLog), "mine\n");
}
