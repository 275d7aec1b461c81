// A slot's request dispatch against the virtual token: what reaches the token, what the file
// cache answers alone, the private commands, the checks of every request's length, and what a
// reconnect changes.
#include <memory>

#include "CTokenStorage.h"
#include "core_vbus.h"

using namespace CoreTest;

namespace {

// Converts the hex to bytes, passes it to the slot and returns as hex the number of bytes the slot
// reports. The buffer is always TOKVAR_SLOT_BUFFER bytes of CD, but capacity alone sets the room
// the slot is told it has.
std::string X_Request(CTokenStorage& s, const std::string& hex, u32 capacity = TOKVAR_SLOT_BUFFER)
{
    Bytes req = FromHex(hex);
    Bytes rsp(TOKVAR_SLOT_BUFFER, 0xCD);
    u32 len = capacity;
    s.Transmit(req.data(), static_cast<u32>(req.size()), rsp.data(), &len);
    return Hex(rsp.data(), len);
}

// Each byte is two hex digits, so X_Zeros(52) is a string of 104 zeros.
std::string X_Zeros(size_t n) { return std::string(2 * n, '0'); }

// Byte i is seed + 13*i, cut to eight bits: seed 1 gives 01 0E 1B 28. Different seeds give records
// of equal length that do not match.
std::string X_Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(seed + i * 13);
    return Hex(b);
}

// Builds the READ BINARY the slot is expected to send: offset in P1-P2, then a one-byte Le below
// 256 or 00 and a two-byte Le otherwise. For example X_ReadCmd(40, 60) is 00B000283C and
// X_ReadCmd(0, 300) is 00B0000000012C.
std::string X_ReadCmd(u32 offset, u32 length)
{
    char b[32];
    if (length < 256)
        std::snprintf(b, sizeof b, "00B0%04X%02X", offset, length);
    else
        std::snprintf(b, sizeof b, "00B0%04X00%04X", offset, length);
    return b;
}

class Storage : public VirtualBus {
protected:
    // Opens the token through the slot and then empties its transcript, so a test sees only the
    // commands it caused itself.
    SPlugged PlugAndPrepare(CTokenStorage& s, const std::string& args = "transport=hid")
    {
        SPlugged tok = Plug("s", args);
        char serial[16];
        u8 changed = 0;
        EXPECT_EQ(s.PrepareDevice(tok.name.c_str(), serial, &changed), 0u);
        TakeTranscript(tok.id);
        return tok;
    }

    // Returns the expected bytes straight from the token's copy of the file, for comparison with
    // what the slot answers.
    std::string FileHex(const SPlugged& tok, u16 fid, u32 offset, u32 length)
    {
        Bytes f = TokenFile(tok.id, fid);
        return Hex(Bytes(f.begin() + offset, f.begin() + offset + length));
    }
};

}  // namespace

// Preparing reports the profile's serial and clears the changed flag. It selects no file and uses
// channel 1. The slot holds one libusb context for as long as it exists.
TEST_F(Storage, PrepareOpensTheTokenWithItsChannelAndDeviceData)
{
    SPlugged tok = Plug("s", "transport=bot profile=" + Profile("pin-must-change.profile"));
    {
        CTokenStorage s;
        char serial[16];
        u8 changed = 0xEE;
        ASSERT_EQ(s.PrepareDevice(tok.name.c_str(), serial, &changed), 0u);
        EXPECT_EQ(std::string(serial, 16), "PINCHG0000000001");
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(s.GetCurrentFileId(), 0u);
        EXPECT_EQ(State(tok.id)["channel"], "1");
        EXPECT_EQ(BusCounter("contexts"), 1);
    }
    // The inner block destroyed the slot, so its context must be released by now.
    EXPECT_EQ(BusCounter("contexts"), 0);

    CTokenStorage missing;
    char serial[16];
    u8 changed = 0;
    // A device name that matches no plugged token fails and leaves no context open.
    EXPECT_EQ(missing.PrepareDevice("2f91-0101-7-7-7-7", serial, &changed), TOKVAR_ERR_NO_DEVICE);
    EXPECT_EQ(BusCounter("contexts"), 0);
}

TEST_F(Storage, FilesAreReadOnlyAfterASelectAndThenFromTheCache)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    // Before any SELECT, reads and updates are both refused with E0110002FFFF, and the token sees
    // nothing.
    EXPECT_EQ(X_Request(s, "00B0000410"), "E0110002FFFF");
    EXPECT_EQ(X_Request(s, "00D6000002AABB"), "E0110002FFFF");
    EXPECT_TRUE(TakeTranscript(tok.id).empty());

    EXPECT_EQ(X_Request(s, "00A4000002A311"), "9000");
    EXPECT_EQ(s.GetCurrentFileId(), 0xA311u);
    const std::string expected = FileHex(tok, 0xA311, 4, 16) + "9000";
    EXPECT_EQ(X_Request(s, "00B0000410"), expected);
    EXPECT_EQ(TakeTranscript(tok.id).size(), 2u);  // the SELECT and one READ BINARY
    // Bytes 4 to 20 are now cached, so both the repeat read and the read of bytes 8 to 12 must be
    // answered without a single APDU.
    const long long apdus = TokenCounter(tok.id, "apdus");
    EXPECT_EQ(X_Request(s, "00B0000410"), expected);
    EXPECT_EQ(X_Request(s, "00B0000804"), FileHex(tok, 0xA311, 8, 4) + "9000");
    EXPECT_EQ(TokenCounter(tok.id, "apdus"), apdus);

    // A SELECT the token refuses leaves the current file; its cache still answers.
    EXPECT_EQ(X_Request(s, "00A4000002BEEF"), "6A82");
    EXPECT_EQ(s.GetCurrentFileId(), 0xA311u);
    EXPECT_EQ(X_Request(s, "00B0000410"), expected);
    // Only the refused SELECT reached the token; the read after it came from the cache.
    EXPECT_EQ(TokenCounter(tok.id, "apdus"), apdus + 1);
}

TEST_F(Storage, AReadFetchesOnlyTheMissingPiecesInTheirOrder)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    ASSERT_EQ(X_Request(s, "00A4000002A313"), "9000");
    ASSERT_EQ(X_Request(s, "00B0000A0A"), FileHex(tok, 0xA313, 10, 10) + "9000");
    ASSERT_EQ(X_Request(s, "00B0001E0A"), FileHex(tok, 0xA313, 30, 10) + "9000");
    // Clears the SELECT and both reads, so the transcript holds only the reads for the gaps.
    TakeTranscript(tok.id);
    EXPECT_EQ(X_Request(s, "00B0000064"), FileHex(tok, 0xA313, 0, 100) + "9000");
    std::vector<std::string> reads;
    for (const STokenApdu& a : TakeTranscript(tok.id))
        reads.push_back(a.apdu);
    // Bytes 10 to 20 and 30 to 40 are cached, so the gaps are 0 to 10, 20 to 30 and 40 to 100. The
    // expected order is 20 to 30, then 0 to 10, then 40 to 100.
    EXPECT_EQ(reads, (std::vector<std::string>{X_ReadCmd(20, 10), X_ReadCmd(0, 10), X_ReadCmd(40, 60)}));
}

TEST_F(Storage, UpdatesGoToTheTokenAndThenIntoTheCache)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    ASSERT_EQ(X_Request(s, "00A4000002A313"), "9000");
    const std::string shortData = X_Pattern(16, 1), longData = X_Pattern(300, 2);
    // A short UPDATE writes 0x10 (16) bytes at offset 8. The next request is extended: offset 0x20
    // (32) and Lc 00012C (300).
    EXPECT_EQ(X_Request(s, "00D6000810" + shortData), "9000");
    EXPECT_EQ(X_Request(s, "00D6002000012C" + longData), "9000");
    EXPECT_EQ(FileHex(tok, 0xA313, 8, 16), shortData);
    Bytes file = TokenFile(tok.id, 0xA313);
    ASSERT_GE(file.size(), 32u + 300u);
    // The token's file must hold the 300 bytes at 32 to 332, which shows that the extended Lc was
    // carried whole.
    EXPECT_EQ(Hex(Bytes(file.begin() + 32, file.begin() + 332)), longData);
    TakeTranscript(tok.id);
    EXPECT_EQ(X_Request(s, "00B0000810"), shortData + "9000");
    EXPECT_EQ(X_Request(s, "00B00020" + std::string("00012C")), longData + "9000");
    // Both reads came back from the cache, so the updates also stored their data there.
    EXPECT_TRUE(TakeTranscript(tok.id).empty());

    // Refused at the token: the token's status in the error reply, the cache as it was.
    Fault(tok.id, "refuse-piece=6982 piece-limit=0");
    // The error reply embeds the token's 6982 between E0E0 and FFFF.
    EXPECT_EQ(X_Request(s, "00D6000810" + X_Pattern(16, 9)), "E0E06982FFFF");
    EXPECT_EQ(X_Request(s, "00B0000810"), shortData + "9000");
    EXPECT_EQ(FileHex(tok, 0xA313, 8, 16), shortData);
}

TEST_F(Storage, DroppingTheCacheFetchesAgainWithoutANewSelect)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    ASSERT_EQ(X_Request(s, "00A4000002A311"), "9000");
    const std::string expected = FileHex(tok, 0xA311, 0, 32) + "9000";
    ASSERT_EQ(X_Request(s, "00B0000020"), expected);
    TakeTranscript(tok.id);
    // Private sub-command 04 drops the cached data but keeps the selection. The next read then
    // needs exactly one READ BINARY for all 32 bytes.
    EXPECT_EQ(X_Request(s, "11110400"), "9000");
    EXPECT_EQ(s.GetCurrentFileId(), 0xA311u);
    EXPECT_EQ(X_Request(s, "00B0000020"), expected);
    auto seen = TakeTranscript(tok.id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].apdu, X_ReadCmd(0, 32));
}

TEST_F(Storage, PrivateCommandsNeverReachTheToken)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    const std::string pin = X_Pattern(52, 3), init = X_Pattern(924, 4);
    const long long apdus = TokenCounter(tok.id, "apdus");
    // Steps run in order against one slot. Sub-command 01 sets the four bytes that 00 reports. 05
    // and 07 store the 52-byte and 924-byte records, and 06 and 08 return them, as zeros until
    // something has been stored. The last two steps show the refused requests changed nothing.
    struct {
        std::string request, reply;
    } steps[] = {
        {"111100", "000000009000"},
        {"11110100020000", "9000"},
        {"111100", "000200009000"},
        {"111106", X_Zeros(52) + "9000"},
        {"111108", X_Zeros(924) + "9000"},
        {"111105" + pin, "9000"},
        {"111106", pin + "9000"},
        {"111107" + init, "9000"},
        {"111108", init + "9000"},
        // Undefined sub-commands: never the previous reply's bytes.
        {"111102", "E0110003FFFF"},
        {"111103", "E0110003FFFF"},
        {"111109", "E0110003FFFF"},
        {"1111FF", "E0110003FFFF"},
        // Too short for what they carry.
        {"1111", "E0110001FFFF"},
        {"111101000200", "E0110001FFFF"},
        {"111105" + pin.substr(2), "E0110001FFFF"},
        {"111107" + init.substr(2), "E0110001FFFF"},
        {"111100", "000200009000"},
        {"111106", pin + "9000"},
    };
    for (const auto& st : steps)
        EXPECT_EQ(X_Request(s, st.request), st.reply) << st.request.substr(0, 16);
    // No step may reach the token, so its APDU count stays where it was.
    EXPECT_EQ(TokenCounter(tok.id, "apdus"), apdus);
}

TEST_F(Storage, RequestLengthsAreCheckedBeforeAnythingReachesTheToken)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    ASSERT_EQ(X_Request(s, "00A4000002A313"), "9000");
    TakeTranscript(tok.id);
    // The reply is at most 2048 bytes, so a read of 2047 plus the two status bytes does not fit.
    // Every case must be refused before any APDU is sent.
    const struct {
        const char* why;
        std::string request, reply;
    } cases[] = {
        {"Le 00 without its length", "00B0000000", "E0110001FFFF"},
        {"2047 bytes cannot be answered", "00B000000007FF", "E0110001FFFF"},
        {"2048 bytes", "00B00000000800", "E0110001FFFF"},
        {"length 0", "00B00000000000", "E011FFFFFFFF"},
        {"SELECT without its file id", "00A4000002A3", "E0110001FFFF"},
        {"UPDATE with less data than it claims", "00D6000010AABB", "E0110001FFFF"},
        {"extended UPDATE with less data", "00D60000000100AA", "E0110001FFFF"},
        {"READ without P2", "00B000", "E0110001FFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(X_Request(s, c.request), c.reply) << c.why;
    EXPECT_TRUE(TakeTranscript(tok.id).empty());
    // An empty request and a 2049-byte request are both refused before parsing.
    EXPECT_EQ(X_Request(s, ""), "E0110001FFFF");
    EXPECT_EQ(X_Request(s, std::string(2 * 2049, 'A')), "E0110001FFFF");

    // The largest read that fits the reply, in pieces of the transfer unit.
    EXPECT_EQ(X_Request(s, "00B000000007FE"), FileHex(tok, 0xA313, 0, 2046) + "9000");
    // The SELECT's transcript was cleared earlier, so the 2046 bytes took exactly two READ BINARY
    // pieces.
    EXPECT_EQ(TakeTranscript(tok.id).size(), 2u);
    // A smaller reply buffer bounds the read the same way.
    EXPECT_EQ(X_Request(s, "00B0000064", 101), "E0110001FFFF");
}

TEST_F(Storage, AReconnectForgetsTheFileTheTokenNoLongerHasSelected)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    // The flag value 0x20000 is what sub-command 00 later reports as 00020000.
    s.SetPinFlag(0x20000);
    const std::string pin = X_Pattern(52, 5), init = X_Pattern(924, 6);
    ASSERT_EQ(X_Request(s, "111105" + pin), "9000");
    ASSERT_EQ(X_Request(s, "111107" + init), "9000");
    ASSERT_EQ(X_Request(s, "00A4000002A312"), "9000");
    // A snapshot of the configuration file, to show later that the refused UPDATE left it
    // unchanged.
    const Bytes config = TokenFile(tok.id, 0xA311);

    Fault(tok.id, "xfer-error=1");
    // The fault makes the exchange fail, so the reply is all FF. The token is then reopened and
    // has A311 selected again.
    EXPECT_EQ(X_Request(s, "F0F6000000"), "FFFFFFFFFFFF");
    EXPECT_EQ(State(tok.id)["selected"], "A311");
    // Without a new SELECT nothing can reach the configuration file by mistake.
    EXPECT_EQ(X_Request(s, "00D6000004DEADBEEF"), "E0110002FFFF");
    EXPECT_EQ(X_Request(s, "00B0000004"), "E0110002FFFF");
    EXPECT_EQ(Hex(TokenFile(tok.id, 0xA311)), Hex(config));

    // The slot's state lives on.
    EXPECT_EQ(X_Request(s, "111100"), "000200009000");
    EXPECT_EQ(X_Request(s, "111106"), pin + "9000");
    EXPECT_EQ(X_Request(s, "111108"), init + "9000");
    EXPECT_EQ(X_Request(s, "00A4000002A312"), "9000");
    EXPECT_EQ(X_Request(s, "00B0000004"), FileHex(tok, 0xA312, 0, 4) + "9000");

    // A SELECT whose wrapped reply did not unwrap carries 90 00 in its error reply, but the token
    // was reopened and has the configuration file selected.
    ASSERT_EQ(X_Request(s, "00A4000002A313"), "9000");
    Fault(tok.id, "oversize-reply=1 oversize-len=22");
    EXPECT_EQ(X_Request(s, "00A4000002A312"), "00009000FFFF");
    // The slot sets its current file to 0, so the READ after it is refused.
    EXPECT_EQ(s.GetCurrentFileId(), 0u);
    EXPECT_EQ(X_Request(s, "00B0000004"), "E0110002FFFF");
}

TEST_F(Storage, APieceThatCameBackShortIsNeverCached)
{
    STap tap;
    // The slot is built on the tapped transports so the test can answer READ BINARY in place of
    // the token.
    CTokenStorage s(std::make_unique<CTappedComm>(tap));
    SPlugged tok = Plug("s", "transport=hid");
    Fault(tok.id, "refuse-setup=6A80");  // in clear, so the tap can answer for the token
    char serial[16];
    u8 changed = 0;
    ASSERT_EQ(s.PrepareDevice(tok.name.c_str(), serial, &changed), 0u);
    ASSERT_EQ(X_Request(s, "00A4000002A311"), "9000");

    // Sticky, so every READ BINARY gets 10 bytes of EE and 9000 instead of the 100 bytes asked
    // for.
    tap.matchPrefix = {0x00, 0xB0};
    tap.sticky = true;
    tap.cannedReply = Bytes(10, 0xEE);
    tap.cannedReply.push_back(0x90);
    tap.cannedReply.push_back(0x00);
    EXPECT_EQ(X_Request(s, "00B0000064"), "E0110002FFFF");
    tap.matchPrefix.clear();
    TakeTranscript(tok.id);
    // With the tap off, one READ fetches all 100 bytes, which shows the short piece was not kept.
    EXPECT_EQ(X_Request(s, "00B0000064"), FileHex(tok, 0xA311, 0, 100) + "9000");
    EXPECT_EQ(TakeTranscript(tok.id).size(), 1u);
}

TEST_F(Storage, RequestsAfterTheTokenIsClosedGetAnErrorReply)
{
    CTokenStorage s;
    SPlugged tok = PlugAndPrepare(s);
    ASSERT_EQ(X_Request(s, "00A4000002A311"), "9000");
    // Destroy releases the context at once. Later requests get E011FFFFFFFF instead of reaching
    // the token.
    s.Destroy();
    EXPECT_EQ(BusCounter("contexts"), 0);
    EXPECT_EQ(X_Request(s, "00B0000004"), "E011FFFFFFFF");
    EXPECT_EQ(X_Request(s, "00D6000002AABB"), "E011FFFFFFFF");
}

// A plain test with no bus, because the record commands never reach a token. The record answers
// the uid that stored it last, or uid 0; any other uid gets E0110005FFFF.
TEST(StoragePinRecord, IsAnsweredOnlyToTheUserWhoParkedItOrRoot)
{
    CTokenStorage s;
    auto ask = [&](uid_t uid, const std::string& req) {
        s.SetPeerUid(uid);
        return X_Request(s, req);
    };
    const std::string a = X_Pattern(52, 7), b = X_Pattern(52, 8);
    EXPECT_EQ(ask(1001, "111106"), X_Zeros(52) + "9000");  // nothing parked yet
    EXPECT_EQ(ask(1000, "111105" + a), "9000");
    EXPECT_EQ(ask(1001, "111106"), "E0110005FFFF");
    EXPECT_EQ(ask(0, "111106"), a + "9000");
    EXPECT_EQ(ask(1000, "111106"), a + "9000");
    // Storing the record under 1001 moves its owner, so 1000 is refused from then on.
    EXPECT_EQ(ask(1001, "111105" + b), "9000");
    EXPECT_EQ(ask(1000, "111106"), "E0110005FFFF");
    EXPECT_EQ(ask(1001, "111106"), b + "9000");
}
