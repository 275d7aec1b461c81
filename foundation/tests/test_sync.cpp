/*
 * Tests named mutexes built on System V semaphores, plus CCriticalSection. A name is turned into a
 * key with CalcCRC16 and KeyOf, so different names with the same CRC reach the same semaphore set.
 * CMutexT<char> is driven through Create, Open, TryWait, Release and Destroy, and semaphore values
 * are read directly with semctl. Cross-process cases fork and use pipes to order parent and child.
 * Every NamedMutex test first runs QLBTEST_REQUIRE_PRIVATE_NS in SetUp.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QLB30/unix/qlbunix.sync.h"
#include "qlbtest/privatens.h"

using namespace QLB;

namespace {

typedef SyncTraits<char> Sync;
// TryWait returns this code while the semaphore is taken.
const HRESULT kHeld = 0x8000000Bu;

int ValueOf(int id)
{
    // This reads semaphore 0 of the set, and gives -1 if the id is no longer valid.
    return semctl(id, 0, GETVAL);
}

// Two different names whose keys collide.
std::pair<std::string, std::string> CollidingNames()
{
    // Maps each CRC to the first name that produced it. A CRC-16 has 65536 values, so by the
    // pigeonhole principle a collision comes within 65537 names.
    std::map<uint16_t, std::string> seen;
    for (int i = 0;; ++i) {
        const std::string name = "/tmp/.dev-" + std::to_string(i) + ".sem";
        const auto found = seen.emplace(Sync::CalcCRC16(name.c_str()), name);
        if (!found.second)
            return {found.first->second, name};
    }
}

class NamedMutex : public ::testing::Test {
protected:
    void SetUp() override { QLBTEST_REQUIRE_PRIVATE_NS(); }
};

}  // namespace

TEST(NamedMutexKey, IsTheCrc16ArcOfTheName)
{
    EXPECT_EQ(Sync::CalcCRC16("123456789"), 0xBB3D);  // the catalogued check value of CRC-16/ARC
    // The empty string gives 0.
    EXPECT_EQ(Sync::CalcCRC16(""), 0);
    // The low 16 bits of the key are the CRC 0xBB3D.
    EXPECT_EQ(Sync::KeyOf("123456789"), 0x2F91BB3D);
}

TEST_F(NamedMutex, NamesWithTheSameCrcShareOneSemaphore)
{
    const auto names = CollidingNames();
    ASSERT_NE(names.first, names.second);
    CMutexT<char> a, b;
    ASSERT_EQ(a.Create(nullptr, false, names.first.c_str()), S_OK);
    ASSERT_EQ(a.TryWait(), S_OK);
    ASSERT_EQ(b.Create(nullptr, false, names.second.c_str()), S_OK);
    // The colliding keys resolve to one set, so a's hold blocks b until a releases it.
    EXPECT_EQ(b.GetId(), a.GetId());
    EXPECT_EQ(b.TryWait(), kHeld);
    EXPECT_EQ(a.Release(), S_OK);
    EXPECT_EQ(b.TryWait(), S_OK);
}

TEST_F(NamedMutex, AHolderInAnotherProcessBlocksUntilItEnds)
{
    const char* name = "/tmp/.2f91-0101-1-9-4-2.4.sem";
    int taken[2], go[2];
    ASSERT_EQ(pipe(taken), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CMutexT<char> m;
        // The child reports 1 only if it both created the mutex and took it.
        char result = m.Create(nullptr, false, name) == S_OK && m.TryWait() == S_OK ? 1 : 0;
        if (write(taken[1], &result, 1) != 1)
            _exit(2);
        char unused;
        if (read(go[0], &unused, 1) < 0)
            _exit(3);
        _exit(0);  // ends holding the mutex, without Release
    }
    char result = 0;
    ASSERT_EQ(read(taken[0], &result, 1), 1);
    ASSERT_EQ(result, 1);

    CMutexT<char> m;
    ASSERT_EQ(m.Create(nullptr, false, name), S_OK);
    // While the child holds the mutex, TryWait returns kHeld even with this argument, and the
    // value stays 0.
    EXPECT_EQ(m.TryWait(0xFFFFFFFFu), kHeld);
    EXPECT_EQ(ValueOf(m.GetId()), 0);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's hold ends with the child process, so the parent can now take the mutex.
    EXPECT_EQ(m.TryWait(), S_OK);
    EXPECT_EQ(m.Destroy(), S_OK);
}

TEST_F(NamedMutex, CreateJoinsAUsedSetAsItIsAndResetsOneNeverUsed)
{
    // Made by a creator that died before setting it: value 0, never operated on.
    const key_t abandoned = Sync::KeyOf("abandoned");
    // IPC_EXCL guarantees a fresh set, with value 0 and no operations performed on it.
    const int raw = semget(abandoned, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(raw, -1);
    ASSERT_EQ(ValueOf(raw), 0);
    // CreateSemaphoreKey returns the existing id and, because the set was never operated on, sets
    // its value to 1.
    EXPECT_EQ(Sync::CreateSemaphoreKey(abandoned, 1, 1, 3, 0), raw);
    EXPECT_EQ(ValueOf(raw), 1);

    CMutexT<char> holder, joiner;
    ASSERT_EQ(holder.Create(nullptr, false, "in-use"), S_OK);
    ASSERT_EQ(holder.TryWait(), S_OK);
    ASSERT_EQ(joiner.Create(nullptr, false, "in-use"), S_OK);  // operated on: no waiting
    EXPECT_EQ(joiner.GetId(), holder.GetId());
    // The joiner left the value at 0 rather than resetting it, so the holder's hold stands.
    EXPECT_EQ(ValueOf(joiner.GetId()), 0);
    EXPECT_EQ(joiner.TryWait(), kHeld);
}

TEST_F(NamedMutex, ReleaseDoesNotCheckTheHolder)
{
    CMutexT<char> m;
    // Creating with true starts the value at 1. Release adds 1 even though no hold was taken, so
    // two TryWaits succeed before the third returns kHeld.
    ASSERT_EQ(m.Create(nullptr, true, "counting"), S_OK);
    EXPECT_EQ(ValueOf(m.GetId()), 1);
    EXPECT_EQ(m.Release(), S_OK);
    EXPECT_EQ(ValueOf(m.GetId()), 2);
    EXPECT_EQ(m.TryWait(), S_OK);
    EXPECT_EQ(m.TryWait(), S_OK);
    EXPECT_EQ(m.TryWait(), kHeld);
}

TEST_F(NamedMutex, OpenDestroyAndTheirFailures)
{
    CMutexT<char> never;
    // Opening a name that was never created fails, and the mutex stays closed.
    EXPECT_EQ(never.Open(0, true, "never-created"), E_FAIL);
    EXPECT_FALSE(never.IsOpen());

    CMutexT<char> a, b;
    ASSERT_EQ(a.Create(nullptr, false, "removed"), S_OK);
    ASSERT_EQ(b.Open(0, true, "removed"), S_OK);
    EXPECT_EQ(b.GetId(), a.GetId());
    EXPECT_EQ(a.Destroy(), S_OK);
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(b.Destroy(), 0x80000016u);  // EINVAL: already gone
    EXPECT_EQ(b.TryWait(), 0x80000016u);
}

TEST_F(NamedMutex, SetsAreOwnerOnly)
{
    CMutexT<char> m;
    ASSERT_EQ(m.Create(nullptr, false, "private"), S_OK);
    struct semid_ds ds;
    ASSERT_EQ(semctl(m.GetId(), 0, IPC_STAT, &ds), 0);
    // The set is readable and writable by its owner only, and the owner is this process's
    // effective user.
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600);
    EXPECT_EQ(ds.sem_perm.uid, geteuid());
}

TEST_F(NamedMutex, ASetPlantedByAnotherUserIsNotUsed)
{
    // Acting as another user needs root.
    if (!QlbTest::CanSwitchUser())
        GTEST_SKIP() << "needs root to act as another user";
    const char* name = "/tmp/.2f91-0101-1-3-1.sem";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another local user squats on the key and leaves it taken for ever.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // The child creates the set world-accessible under another uid, then performs one up and
        // one down, leaving it with value 0 and already operated on.
        const int id = semget(Sync::KeyOf(name), 1, IPC_CREAT | IPC_EXCL | 0666);
        struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
        _exit(id != -1 && semop(id, &up, 1) == 0 && semop(id, &down, 1) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CMutexT<char> opened;
    // Open refuses a set owned by another user.
    EXPECT_EQ(opened.Open(0, true, name), E_FAIL);

    CMutexT<char> m;
    // Create succeeds and TryWait takes the mutex although the planted set holds 0. The owner
    // check below shows the set in use belongs to this user.
    ASSERT_EQ(m.Create(nullptr, false, name), S_OK);
    EXPECT_EQ(m.TryWait(), S_OK);
    struct semid_ds ds;
    ASSERT_EQ(semctl(m.GetId(), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, geteuid());
}

TEST(CriticalSection, SerialisesThreads)
{
    CCriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                CAutoLock<CCriticalSection> lock(cs);
                // This is a plain read-modify-write, so any overlap between threads would lose
                // increments and the total would fall short of 8 * 50000.
                counter = counter + 1;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 50000);
}
