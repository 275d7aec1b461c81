/*
 * Checks the CThread and CFile wrappers on POSIX. The thread subclass counts its runs and fulfils
 * a promise from OnRun, so the main thread knows the body has ended before it calls Wait. Each
 * file test works inside a fresh mkdtemp directory that TearDown deletes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "QLB30/qlbos.h"

using namespace QLB;

namespace {

class CCountingThread : public CThread {
public:
    std::atomic<int> runs{0};
    std::promise<void> finished;
    uint32_t OnRun() override
    {
        ++runs;
        // set_value throws if it is called twice, so a second run would also fail here.
        finished.set_value();
        return 0x1234;
    }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qlbfile.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0); }
    std::string dir;
};

}  // namespace

TEST(Thread, RunsOnceAndRefusesASecondStart)
{
    CCountingThread t;
    EXPECT_FALSE(t.IsStarted());
    ASSERT_EQ(t.Start(0), S_OK);
    EXPECT_EQ(t.Start(0), E_ALREADY_STARTED);
    // Waiting on the future makes the following Wait happen after OnRun has returned.
    t.finished.get_future().wait();
    EXPECT_EQ(t.Wait(0xFFFFFFFFu), S_OK);  // the thread has ended: returns at once
    EXPECT_EQ(t.GetExitCode(), 0x1234u);
    // A thread that has finished still refuses a second Start.
    EXPECT_EQ(t.Start(0), E_ALREADY_STARTED);
    EXPECT_EQ(t.Wait(), S_OK);
    EXPECT_EQ(t.runs, 1);
}

TEST(Thread, WaitOnANeverStartedThreadIsAnError)
{
    CCountingThread t;
    EXPECT_EQ(t.Wait(), 0x80000003u);  // ESRCH
}

TEST_F(FileTest, CreateOpensWithoutTruncatingAndCreatesOnlyWhenAllowed)
{
    const std::string path = dir + "/data";
    CFile absent;
    // With QLB_FILE_NO_CREATE and no file present, Create fails, leaves no stream open and creates
    // nothing.
    EXPECT_EQ(absent.Create(path.c_str(), 0, 0, CFile::QLB_FILE_NO_CREATE, 0, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(absent.GetStream(), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    {
        CFile created;
        ASSERT_EQ(created.Create(path.c_str(), 0, 0, 0x10000, 0, nullptr, nullptr), S_OK);
        ASSERT_NE(created.GetStream(), nullptr);
        // The descriptor behind the stream has close-on-exec set.
        EXPECT_TRUE(fcntl(fileno(created.GetStream()), F_GETFD) & FD_CLOEXEC);
        ASSERT_EQ(fputs("0123456789", created.GetStream()), 1);
    }
    // created goes out of scope at the brace before this line, and all ten characters are then in
    // the file.
    EXPECT_EQ(ReadFile(path), "0123456789");

    CFile reopened;
    ASSERT_EQ(reopened.Create(path.c_str(), 0, 0, CFile::QLB_FILE_NO_CREATE, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(fputs("ab", reopened.GetStream()), 1);
    EXPECT_EQ(reopened.CloseSelf(), S_OK);
    EXPECT_EQ(reopened.GetStream(), nullptr);
    // Reopening does not truncate: writing "ab" overwrites the first two of the ten bytes.
    EXPECT_EQ(ReadFile(path), "ab23456789");
}

TEST_F(FileTest, ADanglingLinkIsNotFollowedToCreateItsTarget)
{
    const std::string link = dir + "/link", target = dir + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    CFile f;
    // The link's target does not exist, so Create must fail rather than create it through the
    // link.
    EXPECT_EQ(f.Create(link.c_str(), 0, 0, 0x10000, 0, nullptr, nullptr), E_FAIL);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}
