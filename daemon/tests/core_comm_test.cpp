// The daemon's command layer toward one token against the virtual token: opening by name, the
// encrypted channel, client exchanges with the error reply and the reconnect, file pieces and
// the device data.
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <memory>

#include "CTokvarDeviceComm.h"
#include "TokvarDevName.h"
#include "core_vbus.h"

using namespace CoreTest;

namespace {

// One READ BINARY (B0) or UPDATE BINARY (D6) command reduced to instruction, offset and length.
// The equality compares all three so a whole expected sequence can be checked with one EXPECT_EQ
// against X_Pieces.
struct SPiece {
    u8 ins;
    u32 offset;
    u32 length;
    bool operator==(const SPiece& o) const { return ins == o.ins && offset == o.offset && length == o.length; }
};

// Lets gtest print pieces readably when a comparison fails: the instruction in hex, then offset
// and length in decimal, for example b0@300+1000. std::dec is set back before the numbers so they
// do not come out in hex.
std::ostream& operator<<(std::ostream& os, const SPiece& p)
{
    return os << std::hex << int(p.ins) << "@" << std::dec << p.offset << "+" << p.length;
}

// READ BINARY and UPDATE BINARY commands the token saw, as (instruction, offset, length).
std::vector<SPiece> X_Pieces(const std::vector<STokenApdu>& seen)
{
    // The transcript's apdu is the inner command even when it went wrapped, so the channel does
    // not change what is collected here.
    std::vector<SPiece> out;
    for (const STokenApdu& a : seen) {
        Bytes b = FromHex(a.apdu);
        // Keeps only class 00 with instruction B0 or D6 and at least a 4-byte header plus one
        // length byte. Selects, key set-up and anything shorter are skipped.
        if (b.size() < 5 || b[0] != 0x00 || (b[1] != 0xB0 && b[1] != 0xD6))
            continue;
        // A nonzero fifth byte is the short-form length. A zero there, with at least 7 bytes,
        // means the extended form with a big-endian two-byte length: 00B00000000100 gives 0x0100 =
        // 256. Anything else is recorded as 0.
        u32 len = b[4] != 0 ? b[4] : (b.size() >= 7 ? (u32(b[5]) << 8 | b[6]) : 0);
        // The offset is P1:P2 big-endian, so the fixed test offset 300 appears as P1 01, P2 2C.
        out.push_back(SPiece{b[1], u32(b[2]) << 8 | b[3], len});
    }
    return out;
}

// Fixture on the virtual bus: tokens are plugged by description, and their state, files, counters
// and command transcripts are read back to check what the daemon's command layer did.
class Comm : public VirtualBus {
protected:
    // Opens the token with its channel up and device data read, as a slot does.
    static void Bring(CTokvarDeviceComm& comm, const SPlugged& tok, bool channel = true)
    {
        // Opening by the name the bus gave the plugged token must return 0 before anything else
        // can be sent.
        ASSERT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), 0u);
        // The channel is optional so a test can leave commands in clear. A tap that matches on the
        // plain prefix 00 B0 only sees such commands, because a wrapped one starts E0 FE.
        if (channel) {
            ASSERT_EQ(comm.StartEncryptSession(), TOKVAR_SW_OK);
        }
        char serial[16];
        u8 changed = 0;
        // Reading the device data is part of bringing a token up as a slot does. It also leaves
        // A311 selected, which later reads in ARefusalByTheToken rely on.
        ASSERT_EQ(comm.GetDevShellNum(serial, &changed), 0u);
    }

    // A client exchange: the reply's hex.
    static std::string Client(CTokvarDeviceComm& comm, const std::string& apduHex)
    {
        // TCPExecute's return code is ignored on purpose: a failed exchange still yields a reply,
        // such as FFFFFFFFFFFF, and the reply's hex is what the tests compare.
        Bytes apdu = FromHex(apduHex);
        u8 rsp[TOKVAR_SLOT_BUFFER];
        // len goes in as the buffer's capacity and comes back as the reply length, so it must be
        // reset for every call.
        u32 len = sizeof rsp;
        comm.TCPExecute(apdu.data(), static_cast<u32>(apdu.size()), rsp, &len);
        return Hex(rsp, len);
    }
};

}  // namespace

// One case per transport, with key type 1 expected for the AES profiles and 0 for the DES one.
// Each case also checks that exactly one libusb context exists while the token is open.
TEST_F(Comm, OpensByNameOnEveryTransportWithEitherChannelCipher)
{
    struct {
        const char* transport;
        const char* profile;
        const char* serial;
        const char* customer;
        int keyType;
    } cases[] = {
        {"hid", "standard-5277-aes.profile", "5277000000000001", "5277", 1},
        {"ccid", "standard-5288-des.profile", "5288000000000001", "5288", 0},
        {"bot", "foreign-customer.profile", "9999000000000001", "9999", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        SPlugged tok = Plug(c.transport, std::string("transport=") + c.transport + " profile=" + Profile(c.profile));
        CTokvarDeviceComm comm;
        ASSERT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), 0u);
        EXPECT_EQ(BusCounter("contexts"), 1);
        ASSERT_EQ(comm.StartEncryptSession(), TOKVAR_SW_OK);
        EXPECT_TRUE(comm.IsEncrypted());
        auto state = State(tok.id);
        EXPECT_EQ(state["channel"], "1");
        EXPECT_EQ(state["keyid"], std::to_string(comm.GetKeyId()));
        EXPECT_EQ(comm.GetKeyType(), c.keyType);

        char serial[16];
        // Preset to 0xEE so the check below proves GetDevShellNum wrote the flag rather than
        // leaving it.
        u8 changed = 0xEE;
        ASSERT_EQ(comm.GetDevShellNum(serial, &changed), 0u);
        // The serial is exactly 16 bytes with no terminator, hence the explicit length.
        EXPECT_EQ(std::string(serial, 16), c.serial);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(comm.GetChunkSize(), 1024u);
        EXPECT_EQ(State(tok.id)["selected"], "A311");
        QLB::CStringA code;
        ASSERT_EQ(comm.GetDevCustomID(code), 0u);
        EXPECT_EQ(std::string(code.GetString()), c.customer);

        // Only the set-up goes in clear.
        for (const STokenApdu& a : TakeTranscript(tok.id))
            EXPECT_EQ(a.wrapped, a.apdu.compare(0, 4, "E0B4") != 0 && a.apdu.compare(0, 4, "E0FD") != 0) << a.apdu;
        // A second destroy of an already destroyed device reports TOKVAR_ERR_GENERAL rather than
        // succeeding again.
        EXPECT_EQ(comm.DestroyDevice(), 0u);
        EXPECT_EQ(comm.DestroyDevice(), TOKVAR_ERR_GENERAL);
    }
}

// Covers an unplugged name (TOKVAR_ERR_NO_DEVICE), an empty name (TOKVAR_ERR_GENERAL) and a libusb
// open failure, whose negative code comes back cast to u32.
TEST_F(Comm, UnknownNamesAndFailedOpensLeaveNothingBehind)
{
    SPlugged tok = Plug("k", "transport=hid");
    CTokvarDeviceComm comm;
    EXPECT_EQ(comm.CreateAndOpenDevice("2f91-0101-9-99-1-1"), TOKVAR_ERR_NO_DEVICE);
    EXPECT_EQ(comm.CreateAndOpenDevice(""), TOKVAR_ERR_GENERAL);
    Fault(tok.id, "open-error=4 open-code=-3");
    EXPECT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), static_cast<u32>(LIBUSB_ERROR_ACCESS));
    EXPECT_FALSE(comm.IsOpen());
    // The failed connect's context is gone with it, not only when the object goes.
    EXPECT_EQ(BusCounter("contexts"), 0);
    // The fault only lasts for one open: the next open succeeds, and CloseDevice then releases the
    // context it made.
    EXPECT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), 0u);
    EXPECT_TRUE(comm.IsOpen());
    EXPECT_EQ(comm.CloseDevice(), 0u);
    EXPECT_EQ(BusCounter("contexts"), 0);
}

// OpenDevice is given a device from the test's own libusb context. A valid device under the wrong
// name is still refused with TOKVAR_ERR_NO_DEVICE.
TEST_F(Comm, OpenDeviceTakesTheCallersDeviceOnlyUnderItsOwnName)
{
    SPlugged tok = Plug("f", "transport=ccid profile=" + Profile("foreign-customer.profile"));
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 1);
    {
        CTokvarDeviceComm comm;
        EXPECT_EQ(comm.OpenDevice(list[0], "2f91-0101-1-1-1-1"), TOKVAR_ERR_NO_DEVICE);
        ASSERT_EQ(comm.OpenDevice(list[0], tok.name.c_str()), 0u);
        QLB::CStringA code;
        ASSERT_EQ(comm.GetDevCustomID(code), 0u);
        EXPECT_EQ(std::string(code.GetString()), "9999");
        EXPECT_EQ(comm.CloseDevice(), 0u);
        // The caller's context stays the caller's.
        EXPECT_EQ(BusCounter("contexts"), 1);
    }
    // The list and context belong to the test, so it frees them itself after the comm object has
    // closed.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

// Seven ports of three digits each make a long name. The name GetDevName builds must equal the one
// the bus reports, and a null device or descriptor gives -1.
TEST_F(Comm, DeviceNamesHoldDeepHubChainsWhole)
{
    SPlugged tok = Plug("deep", "transport=hid bus=255 pid=ffff ports=201.202.203.204.205.206.207");
    ASSERT_EQ(tok.name.substr(0, 14), "2f91-ffff-255-");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_descriptor desc;
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &desc), 0);
    QLB::CStringA name;
    ASSERT_EQ(GetDevName(list[0], &desc, name), 0);
    EXPECT_EQ(std::string(name.GetString()), tok.name);
    EXPECT_EQ(GetDevName(nullptr, &desc, name), -1);
    EXPECT_EQ(GetDevName(list[0], nullptr, name), -1);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);

    CTokvarDeviceComm comm;
    // Opening by that long name proves the whole chain takes part in matching.
    EXPECT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), 0u);
}

// The outer command is E0 FE 00, the key id, 00, then a two-byte body length. The body is the
// inner command padded to the cipher block: a 5-byte command becomes 16 for AES or 8 for DES. An
// 8- or 16-byte command that already fills whole blocks gains one more full block: 16 becomes 32,
// 8 becomes 16.
TEST_F(Comm, WrappedCommandsCarryTheCipherBlocksOfTheirKeyType)
{
    struct {
        const char* profile;
        const char* apdu;
        u32 bodyLen;
    } cases[] = {
        {"standard-5277-aes.profile", "F0F6000000", 16},
        {"standard-5277-aes.profile", "00D600000B0102030405060708090A0B", 32},  // 16 bytes: a whole padding block
        {"standard-5288-des.profile", "F0F6000000", 8},
        {"standard-5288-des.profile", "00D6000003AABBCC", 16},  // 8 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.apdu);
        SPlugged tok = Plug("w", "transport=hid profile=" + Profile(c.profile));
        STap tap;
        CTappedComm comm(tap);
        Bring(comm, tok);
        // Throws away the set-up's transcript and taps so exactly one command is observed below.
        TakeTranscript(tok.id);
        tap.sent.clear();
        Bytes apdu = FromHex(c.apdu);
        comm.Execute(apdu.data(), static_cast<u32>(apdu.size()));
        ASSERT_EQ(tap.sent.size(), 1u);
        const Bytes& outer = tap.sent[0];
        ASSERT_EQ(outer.size(), 7 + c.bodyLen);
        u8 head[7] = {0xE0, 0xFE, 0x00, comm.GetKeyId(), 0x00, static_cast<u8>(c.bodyLen >> 8),
                      static_cast<u8>(c.bodyLen)};
        EXPECT_EQ(Hex(Bytes(outer.begin(), outer.begin() + 7)), Hex(head, 7));
        auto seen = TakeTranscript(tok.id);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].wrapped);
        // The token unwrapped the body back to the very command that was executed.
        EXPECT_EQ(seen[0].apdu, c.apdu);
        comm.DestroyDevice();
        ASSERT_TRUE(m_ctl.Unplug(tok.id).ok);
    }
}

// The token's status word 0x6A80 is returned as the result. The token keeps channel 0, and client
// exchanges still work unwrapped.
TEST_F(Comm, ATokenThatRefusesTheKeyCommandIsServedInClear)
{
    SPlugged tok = Plug("r", "transport=hid");
    Fault(tok.id, "refuse-setup=6A80");
    CTokvarDeviceComm comm;
    ASSERT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), 0u);
    EXPECT_EQ(comm.StartEncryptSession(), 0x6A80u);
    EXPECT_FALSE(comm.IsEncrypted());
    EXPECT_EQ(State(tok.id)["channel"], "0");
    TakeTranscript(tok.id);
    EXPECT_EQ(Client(comm, "00A4000002A311"), "9000");
    auto seen = TakeTranscript(tok.id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].wrapped);
}

// The tap answers E0FD commands with a canned reply. Every size tried here fails with
// TOKVAR_RESULT_FAILED, and the key id stays 0 while no set-up has ever succeeded.
TEST_F(Comm, AKeyReplyOfAnyOtherSizeIsAFailedSetup)
{
    SPlugged tok = Plug("s", "transport=hid");
    STap tap;
    CTappedComm comm(tap);
    ASSERT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), 0u);
    // Key id, key type and 15, 17 or 32 key bytes, with 90 00.
    for (size_t keyBytes : {15u, 17u, 32u}) {
        SCOPED_TRACE(keyBytes);
        tap.matchPrefix = {0xE0, 0xFD};
        tap.cannedReply = Bytes(2 + keyBytes, 0x42);
        tap.cannedReply.push_back(0x90);
        tap.cannedReply.push_back(0x00);
        EXPECT_EQ(comm.StartEncryptSession(), TOKVAR_RESULT_FAILED);
        EXPECT_FALSE(comm.IsEncrypted());
        EXPECT_EQ(comm.GetKeyId(), 0);
    }
    // After a good set-up a bad one changes nothing: the channel goes on with its key.
    ASSERT_EQ(comm.StartEncryptSession(), TOKVAR_SW_OK);
    const u8 keyId = comm.GetKeyId();
    tap.matchPrefix = {0xE0, 0xFD};
    tap.cannedReply = Bytes(21, 0x42);
    tap.cannedReply.push_back(0x90);
    tap.cannedReply.push_back(0x00);
    EXPECT_EQ(comm.StartEncryptSession(), TOKVAR_RESULT_FAILED);
    // Three canned answers in the loop plus this one: the good set-up in between went to the
    // token.
    EXPECT_EQ(tap.answered, 4);
    EXPECT_EQ(comm.GetKeyId(), keyId);
    EXPECT_EQ(Client(comm, "00A4000002A311"), "9000");
    // A failed key set-up never triggers a reconnect, and the earlier key still carries the client
    // exchange.
    EXPECT_EQ(comm.GetReconnectCount(), 0u);
}

// Each fault makes one exchange fail and yields the shown reply. The token is then reopened once
// under the same name, still with one context and a fresh channel, and the next request succeeds
// without another reconnect.
TEST_F(Comm, AFailedExchangeGivesTheErrorReplyAndReopensTheTokenUnderItsName)
{
    struct {
        const char* profile;
        const char* fault;
        const char* reply;
    } cases[] = {
        {"standard-5277-aes.profile", "xfer-error=1", "FFFFFFFFFFFF"},
        {"standard-5277-aes.profile", "short-reply=1", "FFFFFFFFFFFF"},
        {"standard-5277-aes.profile", "lose-key=1", "00006988FFFF"},                   // refused outer command
        {"standard-5277-aes.profile", "oversize-reply=1 oversize-len=22", "00009000FFFF"},  // 20-byte body
        {"standard-5288-des.profile", "oversize-reply=1 oversize-len=14", "00009000FFFF"},  // 12-byte body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        SPlugged tok = Plug("x", "transport=ccid profile=" + Profile(c.profile));
        CTokvarDeviceComm comm;
        Bring(comm, tok);
        // Captured after Bring so the check below counts only the reopen caused by the fault.
        const long long opens = TokenCounter(tok.id, "opens");
        Fault(tok.id, c.fault);
        EXPECT_EQ(Client(comm, "00A4000002A312"), c.reply);
        EXPECT_EQ(comm.GetReconnectCount(), 1u);
        EXPECT_EQ(TokenCounter(tok.id, "opens"), opens + 1);
        EXPECT_EQ(BusCounter("contexts"), 1);
        EXPECT_EQ(std::string(comm.GetDevName().GetString()), tok.name);
        // The reopened token, with a fresh channel, serves the next request.
        EXPECT_TRUE(comm.IsEncrypted());
        EXPECT_EQ(State(tok.id)["keyid"], std::to_string(comm.GetKeyId()));
        EXPECT_EQ(Client(comm, "00A4000002A312"), "9000");
        EXPECT_EQ(comm.GetReconnectCount(), 1u);
        comm.DestroyDevice();
        ASSERT_TRUE(m_ctl.Unplug(tok.id).ok);
    }
}

// Status words from the token, such as 6A82, are replies, not failures. After the failed select,
// A311 is still selected, so the 4-byte read returns its first bytes.
TEST_F(Comm, ARefusalByTheTokenIsPassedOnWithoutReconnecting)
{
    SPlugged tok = Plug("n", "transport=bot");
    CTokvarDeviceComm comm;
    Bring(comm, tok);
    const long long opens = TokenCounter(tok.id, "opens");
    EXPECT_EQ(Client(comm, "00A4000002BEEF"), "6A82");
    const Bytes config = TokenFile(tok.id, 0xA311);
    EXPECT_EQ(Client(comm, "00B0000004"), Hex(Bytes(config.begin(), config.begin() + 4)) + "9000");
    EXPECT_EQ(comm.GetReconnectCount(), 0u);
    EXPECT_EQ(TokenCounter(tok.id, "opens"), opens);
}

// With the token unplugged, each request tries one reconnect and fails, so three requests count 3.
// The object ends closed with no context left.
TEST_F(Comm, ATokenThatIsGoneFailsEveryRequestWithoutLeaking)
{
    SPlugged tok = Plug("g", "transport=hid");
    CTokvarDeviceComm comm;
    Bring(comm, tok);
    ASSERT_TRUE(m_ctl.Unplug(tok.id).ok);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Client(comm, "00A4000002A311"), "FFFFFFFFFFFF");
    EXPECT_EQ(comm.GetReconnectCount(), 3u);
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_EQ(BusCounter("contexts"), 0);
}

// Offset 300 is fixed. Reads go in pieces of the 1024-byte unit: 2500 becomes 1024, 1024 and 452.
// A read refused with 6700 is redone from the refused offset in 238-byte pieces, whatever the
// piece limit is. If that retry is refused too, or the status is 6982, or the unit-1 profile is in
// use, the result is 0xE0E0 plus the status word, with no further retry.
TEST_F(Comm, FilePiecesFollowTheTransferUnitAndFallBackOnce)
{
    const std::string unit1 = Profile("small-unit-128.profile");
    typedef std::vector<std::pair<u32, u32> > Sent;  // offset from the start, length
    struct {
        const char* name;
        std::string profile;
        const char* fault;
        bool write;
        u32 length;
        u32 result;
        Sent pieces;
    } cases[] = {
        {"unit 8", "", "", false, 1000, 0, {{0, 1000}}},
        {"unit 8 splits", "", "", false, 2500, 0, {{0, 1024}, {1024, 1024}, {2048, 452}}},
        // The refused piece is sent again from its offset in 238-byte pieces.
        {"refused once", "", "refuse-piece=6700 piece-limit=238", false, 1000, 0,
         {{0, 1000}, {0, 238}, {238, 238}, {476, 238}, {714, 238}, {952, 48}}},
        {"refused again", "", "refuse-piece=6700 piece-limit=100", false, 1000, 0xE0E06700, {{0, 1000}, {0, 238}}},
        {"6982 no retry", "", "refuse-piece=6982 piece-limit=238", false, 1000, 0xE0E06982, {{0, 1000}}},
        {"unit 1 no retry", unit1, "refuse-piece=6700 piece-limit=100", false, 1000, 0xE0E06700, {{0, 128}}},
        {"write refused once", "", "refuse-piece=6700 piece-limit=235", true, 500, 0,
         {{0, 500}, {0, 235}, {235, 235}, {470, 30}}},
        {"write 6982", "", "refuse-piece=6982 piece-limit=235", true, 500, 0xE0E06982, {{0, 500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SPlugged tok = Plug("p", "transport=hid" + (c.profile.empty() ? std::string() : " profile=" + c.profile));
        CTokvarDeviceComm comm;
        Bring(comm, tok);
        ASSERT_EQ(comm.SelectFile(0xA313), 0u);
        if (*c.fault)
            Fault(tok.id, c.fault);
        TakeTranscript(tok.id);
        Bytes data(c.length);
        for (u32 i = 0; i < c.length; ++i)
            data[i] = static_cast<u8>(i * 7 + 1);
        const u32 offset = 300;
        const u32 rc = c.write ? comm.UpdateBin(offset, c.length, data.data()) : comm.ReadBin(offset, c.length, data.data());
        EXPECT_EQ(rc, c.result);
        std::vector<SPiece> expected;
        for (const auto& piece : c.pieces)
            expected.push_back(SPiece{static_cast<u8>(c.write ? 0xD6 : 0xB0), offset + piece.first, piece.second});
        EXPECT_EQ(X_Pieces(TakeTranscript(tok.id)), expected);
        // On success the token's file at offset 300 must match the buffer. For writes this proves
        // the update landed; for reads it proves the buffer was filled with the file's bytes.
        if (rc == 0) {
            Bytes file = TokenFile(tok.id, 0xA313);
            EXPECT_EQ(Hex(Bytes(file.begin() + offset, file.begin() + offset + c.length)), Hex(data));
        }
        comm.DestroyDevice();
        ASSERT_TRUE(m_ctl.Unplug(tok.id).ok);
    }
}

// Up to 255 bytes the length fits the fifth byte. 256 needs the extended form: 00 then two bytes,
// so an update header grows from 5 to 7 bytes. Sizes are doubled because the apdu is hex.
TEST_F(Comm, PiecesOfUpTo255BytesUseTheShortForm)
{
    SPlugged tok = Plug("f", "transport=ccid");
    CTokvarDeviceComm comm;
    Bring(comm, tok);
    ASSERT_EQ(comm.SelectFile(0xA311), 0u);
    TakeTranscript(tok.id);
    Bytes buf(256, 0x33);
    ASSERT_EQ(comm.ReadBin(0, 255, buf.data()), 0u);
    ASSERT_EQ(comm.ReadBin(0, 256, buf.data()), 0u);
    ASSERT_EQ(comm.UpdateBin(0, 255, buf.data()), 0u);
    ASSERT_EQ(comm.UpdateBin(0, 256, buf.data()), 0u);
    auto seen = TakeTranscript(tok.id);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].apdu, "00B00000FF");
    EXPECT_EQ(seen[1].apdu, "00B00000000100");
    EXPECT_EQ(seen[2].apdu.substr(0, 10), "00D60000FF");
    EXPECT_EQ(seen[2].apdu.size(), 2u * (5 + 255));
    EXPECT_EQ(seen[3].apdu.substr(0, 14), "00D60000000100");
    EXPECT_EQ(seen[3].apdu.size(), 2u * (7 + 256));
    // Transfers that would run past the 16-bit offsets are refused before anything is sent.
    EXPECT_EQ(comm.ReadBin(0xFF00, 0x101, buf.data()), TOKVAR_ERR_INVALID_PARAM);
    EXPECT_TRUE(TakeTranscript(tok.id).empty());
}

// With unit 0, reads still advance in 128-byte pieces. With unit 127, the first piece is 1920
// bytes, then the 80 that remain.
TEST_F(Comm, TransferUnitsOutsideWhatAReplyCarriesAreBounded)
{
    struct {
        int unit;
        u32 length;
        std::vector<u32> pieces;
    } cases[] = {
        {0, 300, {128, 128, 44}},    // no endless loop of empty pieces
        {127, 2000, {1920, 80}},     // a piece and its status word fit one reply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        SPlugged tok = Plug("u", "transport=hid");
        Fault(tok.id, "unit=" + std::to_string(c.unit));
        CTokvarDeviceComm comm;
        Bring(comm, tok);
        ASSERT_EQ(comm.SelectFile(0xA314), 0u);
        TakeTranscript(tok.id);
        Bytes buf(c.length);
        ASSERT_EQ(comm.ReadBin(0, c.length, buf.data()), 0u);
        std::vector<SPiece> expected;
        // Offsets accumulate from the listed lengths: 128, 128 and 44 start at 0, 128 and 256.
        u32 at = 0;
        for (u32 len : c.pieces) {
            expected.push_back(SPiece{0xB0, at, len});
            at += len;
        }
        EXPECT_EQ(X_Pieces(TakeTranscript(tok.id)), expected);
        comm.DestroyDevice();
        ASSERT_TRUE(m_ctl.Unplug(tok.id).ok);
    }
}

TEST_F(Comm, APieceThatComesBackShortIsAFailedPiece)
{
    SPlugged tok = Plug("sh", "transport=hid");
    STap tap;
    CTappedComm comm(tap);
    // No channel, so the tap's plain 00 B0 prefix matches the read commands.
    Bring(comm, tok, false);
    ASSERT_EQ(comm.SelectFile(0xA311), 0u);
    const Bytes file = TokenFile(tok.id, 0xA311);

    // 50 of 100 bytes with 90 00: retried smaller, and the bytes are the token's.
    tap.matchPrefix = {0x00, 0xB0};
    // 50 bytes with 90 00 for a 100-byte piece count as a failed piece. The tap answers only once,
    // so the smaller retry reaches the token and the buffer ends with the token's real bytes, not
    // the canned EE bytes.
    tap.cannedReply = Bytes(50, 0xEE);
    tap.cannedReply.push_back(0x90);
    tap.cannedReply.push_back(0x00);
    Bytes buf(100, 0);
    ASSERT_EQ(comm.ReadBin(0, 100, buf.data()), 0u);
    EXPECT_EQ(Hex(buf), Hex(Bytes(file.begin(), file.begin() + 100)));

    // Short every time: the read fails, it does not pass on what it lacks.
    tap.matchPrefix = {0x00, 0xB0};
    // Sticky, so every read gets the short reply. The read then fails with
    // TOKVAR_ERR_INVALID_DATA, and three short replies were handed out across both reads.
    tap.sticky = true;
    EXPECT_EQ(comm.ReadBin(0, 100, buf.data()), TOKVAR_ERR_INVALID_DATA);
    EXPECT_EQ(tap.answered, 3);
}

// The flag is 1 for the standard profile and 0 for a token whose PIN must change. When reads of
// the configuration file are refused with 6982, which is never retried, the block is zeroed and
// the flag reads 1. The serial pointer may be null.
TEST_F(Comm, DeviceDataReportsWhetherTheUserPinWasChanged)
{
    struct {
        const char* profile;
        const char* fault;
        u8 changed;
    } cases[] = {
        {"standard-5277-aes.profile", "", 1},
        {"pin-must-change.profile", "", 0},
        // The configuration file selects but its reads are refused: a zeroed block.
        {"pin-must-change.profile", "refuse-piece=6982 piece-limit=0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.fault);
        SPlugged tok = Plug("d", "transport=hid profile=" + Profile(c.profile));
        if (*c.fault)
            Fault(tok.id, c.fault);
        CTokvarDeviceComm comm;
        ASSERT_EQ(comm.CreateAndOpenDevice(tok.name.c_str()), 0u);
        ASSERT_EQ(comm.StartEncryptSession(), TOKVAR_SW_OK);
        u8 changed = 0xEE;
        EXPECT_EQ(comm.GetDevShellNum(nullptr, &changed), 0u);
        EXPECT_EQ(changed, c.changed);
        comm.DestroyDevice();
        ASSERT_TRUE(m_ctl.Unplug(tok.id).ok);
    }
}

// Two 16-byte local keys made back to back must differ.
TEST(ChannelKey, LocalKeysDifferEvenWithinOneSecond)
{
    CTokvarDeviceComm comm;
    u8 a[16], b[16];
    ASSERT_EQ(comm.GenLocalRandKey(a), 16);
    ASSERT_EQ(comm.GenLocalRandKey(b), 16);
    EXPECT_NE(Hex(a, 16), Hex(b, 16));
}
