/*
 * Tests CTokvarLog: the layout FormatLine gives a line, its Base64 encoder, and how WriteLog
 * places lines into the two files of a shared folder under /tmp. Stored records are decoded here
 * with OpenSSL, so the writer's encoder is checked against an independent one. Each fixture test
 * first runs QLBTEST_REQUIRE_PRIVATE_NS and sets USER, so the user field is known. Tests overwrite
 * the files and set their modification times directly to steer which file WriteLog chooses.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TokvarLog.h"
#include "qlbtest/privatens.h"

using OS::CTokvarLog;

namespace {

// The fixed locations WriteLog writes to; the tests read, overwrite and link them directly.
const std::string kFolder = "/tmp/.ZANBUkeyLog";
const std::string kFile1 = kFolder + "/zanb_vrxkey_1.uklog";
const std::string kFile2 = kFolder + "/zanb_vrxkey_2.uklog";

// A file that cannot be opened reads as an empty string, since the stream yields no characters.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    // Truncates first, so the file ends up exactly the size of data.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The decoded lines of a stored text, decoded with OpenSSL rather than the writer's own encoder.
std::vector<std::string> DecodeLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        // Each stored record ends in CR LF; trailing text without one is ignored.
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            break;
        const std::string b64 = text.substr(at, end - at);
        // Decoded output is at most three quarters of the Base64 length, so this buffer is large
        // enough.
        std::vector<unsigned char> plain(b64.size() + 1);
        const int n = EVP_DecodeBlock(plain.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                      static_cast<int>(b64.size()));
        if (n < 0)
            return {"<bad base64>"};
        // EVP_DecodeBlock counts the padding as zero bytes.
        const size_t padding = b64.size() - b64.find_last_not_of('=') - 1;
        // Example: "Zg==" decodes to n = 3, padding = 4 - 1 - 1 = 2, so one byte "f" is kept.
        lines.emplace_back(reinterpret_cast<char*>(plain.data()), static_cast<size_t>(n) - padding);
        at = end + 2;
    }
    return lines;
}

std::vector<std::string> DecodedLines(const std::string& path)
{
    return DecodeLines(ReadFile(path));
}

// "[yyyy.mm.dd-hh:mm:ss.mmm]" at the start of a line.
bool HasTimeStamp(const std::string& line)
{
    // Each 'd' must be a digit and every other character must match exactly; the stamp is 25
    // characters, which is why the tests compare from substr(25).
    const std::string shape = "[dddd.dd.dd-dd:dd:dd.ddd]";
    if (line.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    }
    return true;
}

void SetMtime(const std::string& path, time_t when)
{
    // Access and modification times both get the same whole second; the result of utimensat is not
    // checked.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class TokvarLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLBTEST_REQUIRE_PRIVATE_NS();
        // Fixes the user field the writer puts into each line.
        setenv("USER", "user1", 1);
    }
};

}  // namespace

TEST(TokvarLogFormat, LineAndEncoding)
{
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March and prints as 03.
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 3;
    char line[CTokvarLog::LINE_LIMIT + 1];
    // The 45 is the millisecond field and prints as .045 after the seconds.
    const size_t n = CTokvarLog::FormatLine(OS::TOKVAR_LOG_SIGN, "SN00000000004711", t, 45, "user1", line, sizeof(line));
    EXPECT_EQ("[2024.03.05-09:07:03.045][user1][SN00000000004711][Sign]\r\n", std::string(line, n));
    // Texts are cut after 16 characters; unknown kinds give nothing.
    CTokvarLog::FormatLine(OS::TOKVAR_LOG_INSERT, "SN00000000004711XYZ", t, 0, "u", line, sizeof(line));
    EXPECT_NE(nullptr, std::strstr(line, "[SN00000000004711][Insert]"));
    EXPECT_EQ(0u, CTokvarLog::FormatLine(3, "x", t, 0, "u", line, sizeof(line)));
    // An overlong user name is cut so the line stays within 2048 characters.
    const std::string longUser(3000, 'u');
    EXPECT_EQ(CTokvarLog::LINE_LIMIT,
              CTokvarLog::FormatLine(OS::TOKVAR_LOG_REMOVE, "x", t, 0, longUser.c_str(), line, sizeof(line)));

    // RFC 4648 test vectors.
    const char* vectors[][2] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) {
        // Each result is released with base64_free; the empty input must still give a non-null
        // empty string.
        char* out = OS::base64_encode(reinterpret_cast<const unsigned char*>(v[0]), std::strlen(v[0]));
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(v[1], out) << v[0];
        OS::base64_free(out);
    }
}

TEST_F(TokvarLogTest, FirstWriteCreatesFolderAndBothFiles)
{
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_INSERT, "5277000000000001");
    struct stat st;
    // lstat, so a symbolic link in place of the folder would not pass as a directory.
    ASSERT_EQ(0, lstat(kFolder.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 01777 is read, write and search for everyone plus the sticky bit.
    EXPECT_EQ(01777u, st.st_mode & 07777);
    // The second file is created empty alongside the first, with mode 0666.
    ASSERT_EQ(0, lstat(kFile2.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0666u, st.st_mode & 07777);
    const auto lines = DecodedLines(kFile1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(HasTimeStamp(lines[0])) << lines[0];
    // Compares only what follows the 25-character stamp.
    EXPECT_EQ("[user1][5277000000000001][Insert]\r\n", lines[0].substr(25)) << lines[0];
    // The stored line is the Base64 text followed by CR LF.
    char* encoded = OS::base64_encode(reinterpret_cast<const unsigned char*>(lines[0].data()), lines[0].size());
    ASSERT_NE(nullptr, encoded);
    EXPECT_EQ(std::string(encoded) + "\r\n", ReadFile(kFile1));
    OS::base64_free(encoded);

    CTokvarLog::WriteLog(OS::TOKVAR_LOG_REMOVE, "5277000000000001");
    // A second write appends to file 1 rather than replacing it.
    EXPECT_EQ(2u, DecodedLines(kFile1).size());
}

TEST_F(TokvarLogTest, FileChoiceBySizeAndAge)
{
    // Makes the folder and both files exist before they are overwritten below.
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_INSERT, "prepare");
    const std::string full(CTokvarLog::SWITCH_SIZE, 'x');
    const std::string almost(CTokvarLog::SWITCH_SIZE - 1, 'x');
    char chosen[PATH_MAX];

    WriteFile(kFile1, almost);
    WriteFile(kFile2, "0123456789");
    // One byte below SWITCH_SIZE, file 1 is still chosen; Init returns 1 and copies its path into
    // chosen.
    ASSERT_EQ(1, CTokvarLog::Init(chosen, sizeof(chosen)));
    EXPECT_EQ(kFile1, chosen);

    WriteFile(kFile1, full);
    // At exactly SWITCH_SIZE, file 1 is left alone and the line goes to the end of file 2.
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_SIGN, "s");
    EXPECT_EQ(full, ReadFile(kFile1));
    EXPECT_EQ(0u, ReadFile(kFile2).find("0123456789"));
    // substr(10) skips the ten bytes written above, leaving only the appended record.
    const auto appended = DecodeLines(ReadFile(kFile2).substr(10));
    ASSERT_EQ(1u, appended.size());
    EXPECT_NE(std::string::npos, appended[0].find("[s][Sign]"));

    // Both full: the older one is emptied and takes the line.
    WriteFile(kFile2, full);
    // File 2 gets the earlier time (1000000000 against 2000000000), so it is the one emptied.
    SetMtime(kFile1, 2000000000);
    SetMtime(kFile2, 1000000000);
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_SIGN, "s2");
    EXPECT_EQ(full, ReadFile(kFile1));
    const auto lines = DecodedLines(kFile2);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[s2][Sign]"));

    // Equal times: file 1 counts as the older one. An unknown kind still empties it but writes nothing.
    WriteFile(kFile1, full);
    WriteFile(kFile2, full);
    SetMtime(kFile1, 1000000000);
    SetMtime(kFile2, 1000000000);
    CTokvarLog::WriteLog(3, "k");
    EXPECT_EQ("", ReadFile(kFile1));
    EXPECT_EQ(full, ReadFile(kFile2));
}

TEST_F(TokvarLogTest, RefusesLinksAndForeignNames)
{
    // A victim file outside the folder, reached through each kind of link, must stay untouched.
    WriteFile("/tmp/victim", "precious");
    const std::string full(CTokvarLog::SWITCH_SIZE, 'x');

    // The folder name is a symbolic link to /tmp itself; no log file may appear in /tmp.
    ASSERT_EQ(0, symlink("/tmp", kFolder.c_str()));
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_INSERT, "a");
    struct stat st;
    EXPECT_NE(0, stat("/tmp/zanb_vrxkey_1.uklog", &st));
    ASSERT_EQ(0, unlink(kFolder.c_str()));

    ASSERT_EQ(0, mkdir(kFolder.c_str(), 0777));
    // Now the folder is real but file 1 is a symbolic link to the outside file.
    ASSERT_EQ(0, symlink("/tmp/victim", kFile1.c_str()));
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_INSERT, "b");
    EXPECT_EQ("precious", ReadFile("/tmp/victim"));
    ASSERT_EQ(0, unlink(kFile1.c_str()));

    // A second name of the victim, full, would be emptied by the rotation.
    WriteFile("/tmp/victim", full);
    // A hard link is no symbolic link, so the outside file's data is reachable under file 1's
    // name; set as the older of two full files, it is what rotation would empty.
    ASSERT_EQ(0, link("/tmp/victim", kFile1.c_str()));
    WriteFile(kFile2, full);
    SetMtime(kFile1, 1);
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_INSERT, "c");
    EXPECT_EQ(full, ReadFile("/tmp/victim"));

    // Our own folder gets the sticky mode back.
    ASSERT_EQ(0, lstat(kFolder.c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
}

TEST_F(TokvarLogTest, UserFallsBackToAccountName)
{
    unsetenv("USER");
    CTokvarLog::WriteLog(OS::TOKVAR_LOG_INSERT, "x");
    const auto lines = DecodedLines(kFile1);
    ASSERT_EQ(1u, lines.size());
    // Without USER the user field must not be empty; an empty pair of brackets right before [x]
    // would show that.
    EXPECT_EQ(std::string::npos, lines[0].find("[][x]"));
}
