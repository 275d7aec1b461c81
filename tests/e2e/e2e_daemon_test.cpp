// The daemon end to end: the installed binary, unchanged, on the stand-in USB bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "E2eHarness.h"
#include "QLB30/unix/qlbunix.sync.h"

using namespace E2E;

namespace {

// The status word ending every successful reply.
const Bytes kOk = B({0x90, 0x00});
// Reply to an append: type 5 with a body holding only the status.
const Bytes kEmptyEvent = B({0x05, 0x00, 0x02, 0x90, 0x00});
// Reply to a no-wait event request when no matching event is there.
const Bytes kNoEvent = B({0x08, 0x00, 0x03, 0x00, 0x90, 0x00});
// SELECT of file A311, the basic command that a working slot answers with 90 00.
const Bytes kSelectConfig = Hex("00 A4 00 00 02 A3 11");

bool IsErrorReply(const Bytes& r)
{
    // Error replies are six bytes ending FF FF, such as E0 11 00 01 FF FF or six FF bytes.
    return r.size() == 6 && r[4] == 0xFF && r[5] == 0xFF;
}

bool EndsOk(const Bytes& r)
{
    return r.size() >= 2 && r[r.size() - 2] == 0x90 && r[r.size() - 1] == 0x00;
}

Bytes NameMessage(int type, const std::string& name)
{
    // Type byte and big-endian name length; e.g. type 3 with a 17-character name starts 03 00 11.
    Bytes m = B({type, int(name.size() >> 8), int(name.size() & 0xFF)});
    m.insert(m.end(), name.begin(), name.end());
    return m;
}

std::string LogLineFor(const std::string& serial, const std::string& event)
{
    for (const std::string& line : PlugLogLines())
        if (line.find("[e2e][" + serial + "][" + event + "]\r\n") != std::string::npos)
            return line;
    return std::string();
}

// A client waiting for the next event of a filter from the current offset.
class CWaiter {
public:
    // The default offset means "from now": the current offset is asked for first, so only events
    // after construction reach this waiter.
    explicit CWaiter(uint32_t filter, uint32_t offset = 0xFFFFFFFFu)
    {
        m_conn.Connect(kCommonSocket);
        // noWait 0: the daemon holds the request until a matching event arrives.
        m_conn.Send(EventRequest(filter, 0, offset == 0xFFFFFFFFu ? EventOffset() : offset));
    }
    // 337 bytes is one full event reply as ParseEvent expects.
    bool Next(SEvent& e) { return ParseEvent(m_conn.RecvExactly(337), e); }
    // Does not wait; empty means nothing has been delivered so far.
    bool Silent() { return m_conn.Pending().empty(); }

private:
    CConn m_conn;
};

}  // namespace

TEST_F(CDaemonTest, StartsOnceAndReplacesAStaleSocket)
{
    StartDaemon();
    // With no tokens, the slot list reply holds only the status.
    EXPECT_EQ(B({0x00, 0x00, 0x02, 0x90, 0x00}), CommonRequest(B({0, 0, 2, 0xFF, 0xFF})));
    struct stat st;
    ASSERT_EQ(0, lstat("/tmp/MonitorApp_ZANB.lock", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // All permission bits are compared, not just the ones that are set.
    EXPECT_EQ(0666u, st.st_mode & 07777);

    // A second daemon ends with 2 and leaves the first one's socket alone.
    EXPECT_EQ(2, RunSecondDaemon());
    // The event offset is still 0, so the second daemon recorded nothing.
    EXPECT_EQ(B({0x07, 0x00, 0x06, 0, 0, 0, 0, 0x90, 0x00}), CommonRequest(B({7, 0, 2, 0xFF, 0xFF})));

    // A client that goes away before its reply does not end the daemon.
    for (int i = 0; i < 20; ++i) {
        // Each connection closes at the end of its iteration, before its reply is read.
        CConn c(kCommonSocket);
        c.Send(B({0, 0, 2, 0xFF, 0xFF}));
    }
    EXPECT_EQ(std::vector<uint32_t>{}, SlotList());

    // After an unclean end the socket file stays; the next start replaces it.
    KillDaemon(SIGKILL);
    ASSERT_EQ(0, lstat(kCommonSocket, &st));
    // The socket file remains, but nothing listens on it any more.
    EXPECT_FALSE(CConn().Connect(kCommonSocket));
    StartDaemon();
    EXPECT_EQ(std::vector<uint32_t>{}, SlotList());
}

TEST_F(CDaemonTest, LockFileThatIsALinkStopsTheDaemon)
{
    ASSERT_EQ(0, symlink("/tmp/elsewhere", "/tmp/MonitorApp_ZANB.lock"));
    // No daemon is expected to run, so TearDown must skip its checks and the kill.
    m_daemon = -1;
    EXPECT_EQ(2, RunSecondDaemon());
    struct stat st;
    EXPECT_NE(0, stat("/tmp/elsewhere", &st)) << "the link must not be followed";
    EXPECT_NE(0, lstat(kCommonSocket, &st));
}

TEST_F(CDaemonTest, TokensPresentAtStartOnAllTransports)
{
    PlugOffline("hid", "hid", 1, "2.4", "standard-5277-aes");
    PlugOffline("ccid", "ccid", 1, "3", "standard-5288-des", "0202");
    // Seven hubs deep with three-digit ports: a name far longer than 39 characters.
    PlugOffline("bot", "bot", 200, "101.102.103.104.105.106.107", "small-unit-128", "0303");
    StartDaemon();
    ASSERT_TRUE(WaitSlots({1, 2, 3}));
    EXPECT_EQ("2f91-0303-200-2-107-101.102.103.104.105.106.107", TokenState("bot")["name"]);

    std::set<std::string> serials;
    for (uint32_t slot : {1u, 2u, 3u}) {
        CConn c(SlotSocket(slot));
        EXPECT_EQ(kOk, c.Exchange(kSelectConfig)) << slot;
        const Bytes read = c.Exchange(Hex("00 B0 00 00 08"));
        // 8 data bytes plus the status word.
        EXPECT_EQ(10u, read.size()) << slot;
        EXPECT_TRUE(EndsOk(read)) << slot;
    }
    for (const char* serial : {"5277000000000001", "5288000000000001", "UNIT100000000001"})
        EXPECT_FALSE(LogLineFor(serial, "Insert").empty()) << serial;

    // The outside script ran once per arrival, in the background, inheriting no descriptor.
    ASSERT_TRUE(WaitUntil([] { return ScriptTraceLines().size() == 3; }));
    for (const std::string& line : ScriptTraceLines())
        EXPECT_NE(std::string::npos, line.find("fds=0 1 2 3 ")) << line;
}

TEST_F(CDaemonTest, PlugAndUnplugWhileRunning)
{
    StartDaemon();
    // Created before the plug, so the arrival comes after its offset; filter 1 takes arrivals
    // only.
    CWaiter first(1);
    Plug("a", "hid", 1, "1", "standard-5277-aes");
    SEvent e;
    ASSERT_TRUE(first.Next(e));
    EXPECT_EQ(1u, e.type);
    EXPECT_EQ(1u, e.slot);
    EXPECT_EQ(1u, e.offset);
    CConn slot1(SlotSocket(1));
    EXPECT_EQ(kOk, slot1.Exchange(kSelectConfig));
    // Closed so no client holds slot 1 when its token later leaves.
    slot1.Close();

    Plug("b", "ccid", 1, "2", "standard-5288-des");
    ASSERT_TRUE(WaitSlots({1, 2}));

    CWaiter removal(1);
    Unplug("a");
    ASSERT_TRUE(removal.Next(e));
    EXPECT_EQ(2u, e.type);
    EXPECT_EQ(1u, e.slot);
    struct stat st;
    EXPECT_NE(0, lstat(SlotSocket(1).c_str(), &st)) << "the slot socket file goes with the slot";
    EXPECT_FALSE(LogLineFor("5277000000000001", "Remove").empty());

    // The lowest free slot is given again; the list keeps table order.
    Plug("c", "bot", 1, "3.1", "small-unit-128");
    ASSERT_TRUE(WaitSlots({1, 2}));
    CConn slot1again(SlotSocket(1));
    EXPECT_EQ(kOk, slot1again.Exchange(kSelectConfig));
    EXPECT_EQ("bot", TokenState("c")["transport"]);
    // The SELECT on slot 1 reached token c.
    EXPECT_GE(TokenCounter("c", "apdus"), 1);
    slot1again.Close();

    // A power cycle is a removal and an arrival under a new name.
    CWaiter cycle(0);
    ASSERT_TRUE(m_control.Call("replug id=b").ok);
    ASSERT_TRUE(cycle.Next(e));
    EXPECT_EQ(2u, e.type);
    EXPECT_EQ(2u, e.slot);
    ASSERT_TRUE(WaitSlots({1, 2}));
    // Three arrivals (a, b, c) plus b's arrival after the power cycle.
    EXPECT_TRUE(WaitUntil([] { return ScriptTraceLines().size() == 4; }));
}

TEST_F(CDaemonTest, ForeignTokensAndHeldSemaphores)
{
    // A token whose semaphore another process holds waits; others go ahead of it meanwhile.
    PlugOffline("held", "hid", 5, "1", "standard-5277-aes");
    // Known in advance so the semaphore path can be built before the daemon starts.
    const std::string heldName = "2f91-0101-5-2-1-1";
    QLB::CMutexT<char> semaphore;
    const std::string semName = "/tmp/." + heldName + ".sem";
    ASSERT_EQ(QLB::S_OK, semaphore.Create(nullptr, false, semName.c_str()));
    // The test takes the semaphore itself, so the daemon finds it held.
    ASSERT_EQ(QLB::S_OK, semaphore.TryWait());
    StartDaemon();
    ASSERT_EQ(heldName, TokenState("held")["name"]) << "bus addresses are handed out from 2";

    Plug("foreign", "hid", 1, "1", "foreign-customer");
    Plug("good", "ccid", 1, "2", "standard-5288-des");
    // Only "good" gets a slot while the held token waits and the foreign one is turned away.
    ASSERT_TRUE(WaitSlots({1}));
    EXPECT_FALSE(LogLineFor("5288000000000001", "Insert").empty());
    EXPECT_GE(TokenCounter("foreign", "opens"), 1) << "its customer code was read";
    EXPECT_EQ(0, TokenCounter("held", "opens")) << "opened while its semaphore was held";

    ASSERT_EQ(QLB::S_OK, semaphore.Release());
    // Once released, the held token registers in the next slot.
    ASSERT_TRUE(WaitSlots({1, 2}));
    EXPECT_FALSE(LogLineFor("5277000000000001", "Insert").empty());
    QLB::CMutexT<char> gone;
    EXPECT_NE(QLB::S_OK, gone.Open(0, true, semName.c_str())) << "the semaphore is removed after use";

    // The foreign token was never registered, and leaving sends nothing for it.
    Unplug("foreign");
    EXPECT_EQ(std::vector<uint32_t>({1, 2}), SlotList());

    // Another maker's device is never even opened; a token plugged after it still registers.
    const VToken::Control::SReply other =
        m_control.Call("plug id=other transport=hid bus=1 ports=3 vid=1234 pid=0101 profile=" +
                       std::string(ZANB_E2E_PROFILES) + "/standard-5277-aes.profile");
    ASSERT_TRUE(other.ok) << other.error;
    Plug("after", "hid", 1, "5", "standard-5277-aes");
    ASSERT_TRUE(WaitSlots({1, 2, 3}));
    EXPECT_EQ(0, TokenCounter("other", "opens"));
}

TEST_F(CDaemonTest, SlotTrafficWithFileCacheAndPrivateCommands)
{
    PlugOffline("k", "hid", 1, "4", "standard-5277-aes");
    StartDaemon();
    ASSERT_TRUE(WaitSlots({1}));
    CConn c(SlotSocket(1));
    // No file is selected yet.
    EXPECT_EQ(Hex("E0 11 00 02 FF FF"), c.Exchange(Hex("00 B0 00 00 10"))) << "READ BINARY before SELECT";
    EXPECT_EQ(kOk, c.Exchange(kSelectConfig));

    const Bytes first = c.Exchange(Hex("00 B0 00 00 10"));
    // 16 data bytes plus the status word.
    ASSERT_EQ(18u, first.size());
    const std::string tokenFile = m_control.Call("file id=k fid=A311").Fields()["data"];
    // The control reply carries the file as hex, so 16 bytes are the first 32 characters.
    EXPECT_EQ(Hex(tokenFile.substr(0, 32)), Bytes(first.begin(), first.end() - 2));
    const long long apdus = TokenCounter("k", "apdus");
    EXPECT_EQ(first, c.Exchange(Hex("00 B0 00 00 10")));
    EXPECT_EQ(apdus, TokenCounter("k", "apdus")) << "a cached read reaches the token";

    // UPDATE BINARY of four bytes at offset 0x20 = 32, which is character 64 of the hex dump
    // checked below.
    EXPECT_EQ(kOk, c.Exchange(Hex("00 D6 00 20 04 DE AD BE EF")));
    EXPECT_EQ(Hex("DE AD BE EF 90 00"), c.Exchange(Hex("00 B0 00 20 04")));
    EXPECT_EQ("DEADBEEF", m_control.Call("file id=k fid=A311").Fields()["data"].substr(64, 8));

    // Drops the cache, as the counter check below shows.
    EXPECT_EQ(kOk, c.Exchange(Hex("11 11 04 00")));
    const long long before = TokenCounter("k", "apdus");
    EXPECT_EQ(first, c.Exchange(Hex("00 B0 00 00 10")));
    EXPECT_GT(TokenCounter("k", "apdus"), before) << "the dropped cache is fetched again";

    // Login flags and the PIN record are shared by every client of the slot.
    EXPECT_EQ(kOk, c.Exchange(Hex("11 11 01 00 02 00 00")));
    Bytes record(52);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(kOk, c.Exchange(Concat(Hex("11 11 05"), record)));
    c.Close();
    CConn other(SlotSocket(1));
    EXPECT_EQ(Hex("00 02 00 00 90 00"), other.Exchange(Hex("11 11 00")));
    EXPECT_EQ(Concat(record, kOk), other.Exchange(Hex("11 11 06")));
    other.Close();

    // Another user may not read the parked PIN record.
    int pipefd[2];
    // The child's reply comes back through the pipe because gtest assertions in a forked child do
    // not reach the parent.
    ASSERT_EQ(0, pipe(pipefd));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        // Exit code 3 makes the parent's status check fail if the switch to uid and gid 65534 is
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        CConn stranger(SlotSocket(1));
        const Bytes reply = stranger.Exchange(Hex("11 11 06"));
        // Exits with 0 only after the whole reply has been written.
        _exit(write(pipefd[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 4);
    }
    close(pipefd[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_EQ(0, WEXITSTATUS(status));
    Bytes reply(128);
    const ssize_t n = read(pipefd[0], reply.data(), reply.size());
    close(pipefd[0]);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_TRUE(IsErrorReply(reply)) << ToHex(reply);
}

TEST_F(CDaemonTest, ChannelFailuresRecover)
{
    PlugOffline("k", "hid", 1, "4", "standard-5277-aes");
    StartDaemon();
    ASSERT_TRUE(WaitSlots({1}));
    Plug("d", "ccid", 1, "5", "standard-5288-des", "0202");
    ASSERT_TRUE(WaitSlots({1, 2}));
    CConn c(SlotSocket(1));
    EXPECT_EQ(kOk, c.Exchange(kSelectConfig));

    const long long opens = TokenCounter("k", "opens");
    ASSERT_TRUE(m_control.Fault("k", "xfer-error=1").ok);
    // One failed transfer gives an all-FF reply, and the token is opened again.
    EXPECT_EQ(Hex("FF FF FF FF FF FF"), c.Exchange(kSelectConfig));
    EXPECT_GT(TokenCounter("k", "opens"), opens) << "the token is opened again";
    EXPECT_EQ(kOk, c.Exchange(kSelectConfig));

    const long long setups = TokenCounter("k", "setups");
    // A lost key fails one command and makes the daemon set up a new channel.
    ASSERT_TRUE(m_control.Fault("k", "lose-key=1").ok);
    EXPECT_TRUE(IsErrorReply(c.Exchange(kSelectConfig)));
    EXPECT_GT(TokenCounter("k", "setups"), setups) << "a new channel is set up";
    EXPECT_EQ(kOk, c.Exchange(kSelectConfig));

    // CCID wait messages and HID busy replies are absorbed by the transports.
    CConn d(SlotSocket(2));
    ASSERT_TRUE(m_control.Fault("d", "ccid-wait=3").ok);
    EXPECT_EQ(kOk, d.Exchange(kSelectConfig));
    ASSERT_TRUE(m_control.Fault("k", "hid-busy=3").ok);
    EXPECT_EQ(kOk, c.Exchange(kSelectConfig));
}

TEST_F(CDaemonTest, TwoClientsOfOneSlotAreServedInTurn)
{
    PlugOffline("k", "hid", 1, "4", "standard-5277-aes");
    StartDaemon();
    ASSERT_TRUE(WaitSlots({1}));
    CConn first(SlotSocket(1));
    EXPECT_EQ(kOk, first.Exchange(kSelectConfig));
    CConn second(SlotSocket(1));
    // The connection is accepted into the listen queue while the first client is being served.
    ASSERT_TRUE(second.IsOpen()) << "the second client connects at once";
    ASSERT_TRUE(second.Send(kSelectConfig));
    EXPECT_EQ(kOk, first.Exchange(kSelectConfig));
    EXPECT_TRUE(second.Pending().empty()) << "served while the first client is connected";
    first.Close();
    // Once the first client leaves, the request sent earlier is answered.
    EXPECT_EQ(kOk, second.Recv());
}

TEST_F(CDaemonTest, EventsOffsetsFiltersAndWrap)
{
    PlugOffline("k", "hid", 1, "4", "standard-5277-aes");
    StartDaemon();
    ASSERT_TRUE(WaitSlots({1}));
    const uint32_t start = EventOffset();
    // One arrival has been recorded, for k.
    EXPECT_EQ(1u, start);

    CWaiter all(0, start);
    CWaiter plug(1, start);
    // Type 101 is a client record; its marker comes back in raw[331].
    EXPECT_EQ(kEmptyEvent, CommonRequest(AppendRequest(101, 1, 0xC3)));
    SEvent e;
    ASSERT_TRUE(all.Next(e));
    EXPECT_EQ(101u, e.type);
    EXPECT_EQ(start + 1, e.offset);
    EXPECT_EQ(0xC3, e.raw[331]);
    EXPECT_TRUE(plug.Silent()) << "a client record woke a plug waiter";

    Plug("k2", "ccid", 1, "5", "standard-5288-des", "0202");
    ASSERT_TRUE(plug.Next(e));
    EXPECT_EQ(1u, e.type);
    EXPECT_EQ(2u, e.slot);
    EXPECT_EQ(start + 2, e.offset);

    // Reading behind from the start, the plug filter skips the client record for good.
    CConn reader(kCommonSocket);
    // Reading from start with filter 1 passes the client record at start + 1 and returns the
    // arrival at start + 2.
    ASSERT_TRUE(ParseEvent(reader.Exchange(EventRequest(1, 0, start)), e));
    EXPECT_EQ(1u, e.type);
    EXPECT_EQ(start + 2, e.offset);
    // start + 2 is the latest offset, so a no-wait request there finds nothing.
    EXPECT_EQ(kNoEvent, reader.Exchange(EventRequest(0, 1, start + 2)));
    EXPECT_EQ(kNoEvent, reader.Exchange(EventRequest(0, 1, 64))) << "an offset outside the ring";

    // The ring holds 64 records: the offset wraps to 0 and older records are overwritten.
    for (uint32_t i = EventOffset(); i != 0; i = (i + 1) % 64)
        ASSERT_EQ(kEmptyEvent, CommonRequest(AppendRequest(102, 9, static_cast<uint8_t>(i))));
    EXPECT_EQ(0u, EventOffset());
    // A record carries the offset reached by its append, so the record written when i was 63 is
    // stamped 0, and a reader at 63 gets it next.
    ASSERT_TRUE(ParseEvent(reader.Exchange(EventRequest(0, 1, 63)), e));
    EXPECT_EQ(102u, e.type);
    EXPECT_EQ(0u, e.offset);
    EXPECT_EQ(63, e.raw[331]);
}

TEST_F(CDaemonTest, RemovalDoesNotWaitForAnIdleClient)
{
    PlugOffline("k", "hid", 1, "4", "standard-5277-aes");
    StartDaemon();
    ASSERT_TRUE(WaitSlots({1}));
    CConn idle(SlotSocket(1));
    EXPECT_EQ(kOk, idle.Exchange(kSelectConfig));
    CConn queued(SlotSocket(1));  // never accepted while the first one is served

    CWaiter removal(1);
    Unplug("k");
    SEvent e;
    ASSERT_TRUE(removal.Next(e));
    EXPECT_EQ(2u, e.type);
    EXPECT_TRUE(idle.WaitClosed()) << "the idle client's connection ends with its slot";
    EXPECT_TRUE(queued.WaitClosed());
    EXPECT_EQ(std::vector<uint32_t>{}, SlotList());
}

TEST_F(CDaemonTest, BadInputOnBothSockets)
{
    PlugOffline("k", "hid", 1, "4", "standard-5277-aes");
    StartDaemon();
    ASSERT_TRUE(WaitSlots({1}));
    const std::string name = TokenState("k")["name"];
    const std::string foreign = Plug("f", "hid", 1, "6", "foreign-customer");
    ASSERT_TRUE(WaitUntil([&] { return TokenCounter("f", "opens") >= 1; }));
    const long long foreignOpens = TokenCounter("f", "opens");

    // Only the daemon itself may announce arrivals and removals.
    {
        CConn c(kCommonSocket);
        // A short wait because no reply is expected.
        EXPECT_TRUE(c.Exchange(NameMessage(3, name), 300).empty());
        EXPECT_TRUE(c.Exchange(NameMessage(2, foreign), 300).empty());
        // The offset is still 1, so neither message was recorded.
        EXPECT_EQ(B({0x07, 0x00, 0x06, 0, 0, 0, 1, 0x90, 0x00}), c.Exchange(B({7, 0, 2, 0xFF, 0xFF})))
            << "nothing was recorded";
    }
    EXPECT_EQ(std::vector<uint32_t>{1}, SlotList());
    EXPECT_EQ(foreignOpens, TokenCounter("f", "opens"));

    // Garbage and overlong messages, and a client that sends and leaves: no crash.
    for (int round = 0; round < 20; ++round) {
        CConn c(kCommonSocket);
        // Sizes from 1500 to 3343 bytes, each round with a different first byte.
        Bytes junk(1500 + round * 97);
        for (size_t i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<uint8_t>(i * 31 + 11 + round);
        junk[0] = static_cast<uint8_t>(0x20 + round);
        EXPECT_TRUE(c.Send(junk));
    }
    {
        // Truncated messages read what is missing as zero.
        CConn c(kCommonSocket);
        // With the full body 00 00 00 01 the reply byte is 01; with the type byte alone, the
        // zero-filled body gives 00.
        EXPECT_EQ(B({0x01, 0x00, 0x03, 0x01, 0x90, 0x00}), c.Exchange(B({1, 0, 4, 0, 0, 0, 1})));
        EXPECT_EQ(B({0x01, 0x00, 0x03, 0x00, 0x90, 0x00}), c.Exchange(B({1})));
    }

    CConn s(SlotSocket(1));
    EXPECT_EQ(Hex("E0 11 00 01 FF FF"), s.Exchange(Hex("00 A4 00 00 02"))) << "short SELECT";
    EXPECT_EQ(Hex("E0 11 00 03 FF FF"), s.Exchange(Hex("11 11 09"))) << "undefined private command";
    EXPECT_EQ(Hex("E0 11 00 01 FF FF"), s.Exchange(Hex("11 11 05 00 00"))) << "short PIN record";
    EXPECT_EQ(kOk, s.Exchange(kSelectConfig));
    // The extended length 00 07 FF asks for 2047 bytes.
    EXPECT_TRUE(IsErrorReply(s.Exchange(Hex("00 B0 00 00 00 07 FF")))) << "read larger than a reply";

    // A request longer than 2048 bytes is cut by the read: the rest is the next request.
    Bytes big(3000, 0);
    big[0] = big[1] = 0x11;
    // The first read takes bytes 0 to 2047 and the rest starts at 2048; both parts begin 11 11 00,
    // a flags read.
    big[2048] = big[2049] = 0x11;
    EXPECT_TRUE(s.Send(big));
    const Bytes flags = s.RecvExactly(12);
    // Two 6-byte flag replies, one for each part.
    EXPECT_EQ(Hex("00 00 00 00 90 00 00 00 00 00 90 00"), flags);
    EXPECT_EQ(kOk, s.Exchange(kSelectConfig));
}
