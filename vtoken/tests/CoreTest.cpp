// The token core without USB: command parsing, the device-side framings byte for byte, the
// files, the device information, the channel against an independent host, and kept state.
#include "HostSide.h"

#include "vtoken/Framing.h"
#include "vtoken/TokenFiles.h"
#include "vtoken/VirtualToken.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

using namespace VToken;
using HostSide::Hex;

namespace {

CVirtualToken MakeToken(const std::string& profileText = "")
{
    CTokenProfile p;
    std::string err;
    EXPECT_TRUE(p.Parse(profileText, err)) << err;
    return CVirtualToken(p);
}

Bytes Send(CVirtualToken& t, const std::string& hex)
{
    Bytes a = Hex(hex);
    return t.Exchange(a.data(), a.size());
}

// Records the APDUs a framing delivers and answers with a fixed reply.
struct SRecorder : IApduSink {
    std::vector<Bytes> apdus;
    Bytes reply = {0x90, 0x00};
    Bytes Exchange(const uint8_t* apdu, size_t len) override
    {
        apdus.emplace_back(apdu, apdu + len);
        return reply;
    }
};

std::vector<Bytes> Drain(CDeviceFraming& f, size_t cap = 8106)
{
    std::vector<Bytes> out;
    while (f.HasIn()) {
        Bytes b(cap);
        b.resize(f.HostIn(b.data(), cap));
        out.push_back(b);
    }
    return out;
}

}  // namespace

TEST(Apdu, ParsesShortAndExtendedForms)
{
    struct {
        const char* hex;
        bool ok;
        size_t dataLen;
        bool hasLe;
        uint32_t le;
    } cases[] = {
        {"00A40000", true, 0, false, 0},
        {"F0F6000000", true, 0, true, 256},             // short Le 00 means 256
        {"00B00010FF", true, 0, true, 255},
        {"00B00010000100", true, 0, true, 256},         // extended Le
        {"00A4000002A311", true, 2, false, 0},
        {"00A4000002A31100", true, 2, true, 256},
        {"00D60000000003AABBCC", true, 3, false, 0},    // extended Lc
        {"00D60000000003AABBCC0010", true, 3, true, 16},
        {"00A4000003A311", false, 0, false, 0},         // Lc says more than came
        {"00A4", false, 0, false, 0},
        {"00D6000000", true, 0, true, 256},
        {"00D600000000", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SApdu a;
        Bytes b = Hex(c.hex);
        ASSERT_EQ(ParseApdu(b.data(), b.size(), a), c.ok) << c.hex;
        if (!c.ok)
            continue;
        EXPECT_EQ(a.data.size(), c.dataLen) << c.hex;
        EXPECT_EQ(a.hasLe, c.hasLe) << c.hex;
        EXPECT_EQ(a.le, c.le) << c.hex;
    }
}

TEST(HidFraming, SplitsRequestsAndRepliesIntoReports)
{
    SRecorder rec;
    SFaultPlan faults;
    CHidFraming f(rec, faults);
    Bytes apdu(61);
    for (size_t i = 0; i < apdu.size(); ++i)
        apdu[i] = static_cast<uint8_t>(i);
    Bytes r1(64, 0), r2(64, 0);
    r1[0] = 0x00, r1[1] = 0x3D, r1[2] = 0, r1[3] = 60;
    std::memcpy(&r1[4], apdu.data(), 60);
    r2[0] = 0x80, r2[1] = 0x3D, r2[2] = 1, r2[3] = 1;
    r2[4] = apdu[60];
    f.HostOut(r1.data(), 64);
    EXPECT_TRUE(rec.apdus.empty());
    f.HostOut(r2.data(), 64);
    ASSERT_EQ(rec.apdus.size(), 1u);
    EXPECT_EQ(rec.apdus[0], apdu);

    auto reports = Drain(f);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(HostSide::ToHex(Bytes(reports[0].begin(), reports[0].begin() + 6)), "800200029000");

    rec.reply.assign(100, 0xAB);   // 60 + 40 bytes
    f.HostOut(r1.data(), 64);
    f.HostOut(r2.data(), 64);
    reports = Drain(f);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(HostSide::ToHex(Bytes(reports[0].begin(), reports[0].begin() + 4)), "0064003C");
    EXPECT_EQ(HostSide::ToHex(Bytes(reports[1].begin(), reports[1].begin() + 4)), "80640128");
}

TEST(HidFraming, BusyRepliesAndMalformedReports)
{
    SRecorder rec;
    SFaultPlan faults;
    CHidFraming f(rec, faults);
    Bytes one = Hex("80050005F0F6000000");
    one.resize(64, 0);

    faults.hidBusy = 2;
    f.HostOut(one.data(), 64);
    auto reports = Drain(f);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(HostSide::ToHex(Bytes(reports[0].begin(), reports[0].begin() + 5)), "8001000160");
    EXPECT_EQ(HostSide::ToHex(Bytes(reports[1].begin(), reports[1].begin() + 5)), "8001000160");
    EXPECT_EQ(HostSide::ToHex(Bytes(reports[2].begin(), reports[2].begin() + 6)), "800200029000");

    faults.hidBadCount = 1;
    f.HostOut(one.data(), 64);
    reports = Drain(f);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0][3], 61);

    // A report claiming more than 60 bytes, or a continuation out of order, reaches no token.
    size_t before = rec.apdus.size();
    Bytes bad = one;
    bad[3] = 61;
    f.HostOut(bad.data(), 64);
    Bytes stray = one;
    stray[2] = 1;
    f.HostOut(stray.data(), 64);
    EXPECT_EQ(rec.apdus.size(), before);
    EXPECT_FALSE(f.HasIn());
}

TEST(CcidFraming, XfrBlockAndDataBlock)
{
    SRecorder rec;
    SFaultPlan faults;
    CCcidFraming f(rec, faults);
    Bytes msg = Hex("6F0500000000070000" "00" "F0F6000000");
    // The host may send what is still unsent in several transfers.
    f.HostOut(msg.data(), 4);
    f.HostOut(msg.data() + 4, msg.size() - 4);
    ASSERT_EQ(rec.apdus.size(), 1u);
    EXPECT_EQ(HostSide::ToHex(rec.apdus[0]), "F0F6000000");
    auto out = Drain(f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(HostSide::ToHex(out[0]), "80020000000007000000" "9000");

    faults.ccidWait = 2;
    f.HostOut(msg.data(), msg.size());
    out = Drain(f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(HostSide::ToHex(out[0]), "80000000000007800100");
    EXPECT_EQ(HostSide::ToHex(out[2]), "80020000000007000000" "9000");

    // A message announcing more than the token takes is refused without buffering it.
    Bytes huge = Hex("6F00000200000800000000");
    f.HostOut(huge.data(), huge.size());
    out = Drain(f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], Ccid::kSlotStatus);
    EXPECT_EQ(out[0][7], Ccid::kCommandFailed);
}

TEST(CcidFraming, OversizedAndShortReplies)
{
    SRecorder rec;
    rec.reply = Hex("AABB9000");
    SFaultPlan faults;
    CCcidFraming f(rec, faults);
    Bytes msg = Hex("6F0200000000010000" "00" "0000");
    faults.oversizeReplies = 1;
    faults.oversizeLen = 8200;
    f.HostOut(msg.data(), msg.size());
    auto out = Drain(f, 9000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(GetLE32(&out[0][1]), 8200u);
    EXPECT_EQ(HostSide::ToHex(Bytes(out[0].end() - 2, out[0].end())), "9000");

    faults.shortReplies = 1;
    f.HostOut(msg.data(), msg.size());
    out = Drain(f);
    EXPECT_EQ(HostSide::ToHex(out[0]), "80010000000001000000AA");
}

TEST(BotFraming, CommandDataAndStatusWrappers)
{
    SRecorder rec;
    rec.reply = Hex("11223344" "9000");
    SFaultPlan faults;
    CBotFraming f(rec, faults);
    auto cbw = [](uint32_t tag, uint32_t len, uint8_t flags, uint8_t op) {
        Bytes c(31, 0);
        std::memcpy(c.data(), "USBC", 4);
        PutLE32(&c[4], tag);
        PutLE32(&c[8], len);
        c[12] = flags;
        c[14] = 6;
        c[15] = op;
        return c;
    };
    Bytes apdu = Hex("F0F6000000");
    Bytes c1 = cbw(7, 5, 0x00, 0xF1);
    f.HostOut(c1.data(), c1.size());
    EXPECT_FALSE(f.HasIn());
    f.HostOut(apdu.data(), apdu.size());
    ASSERT_EQ(rec.apdus.size(), 1u);
    auto out = Drain(f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(HostSide::ToHex(out[0]), "5553425307000000" "00000000" "00");

    Bytes c2 = cbw(7, 2048, 0x80, 0xF2);
    f.HostOut(c2.data(), c2.size());
    out = Drain(f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(HostSide::ToHex(out[0]), "0006" "112233449000");   // length ahead of the reply
    EXPECT_EQ(HostSide::ToHex(out[1]), "5553425307000000" "F8070000" "00");

    struct {
        ECswFault kind;
        size_t size;
        uint8_t status;
        char sig3;
    } bad[] = {{ECswFault::kStatus, 13, 1, 'S'}, {ECswFault::kSignature, 13, 0, 'X'}, {ECswFault::kLength, 12, 0, 'S'}};
    for (const auto& b : bad) {
        faults.badCsw = 1;
        faults.cswKind = b.kind;
        f.HostOut(c1.data(), c1.size());
        f.HostOut(apdu.data(), apdu.size());
        out = Drain(f);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), b.size);
        EXPECT_EQ(out[0][3], b.sig3);
        if (b.size == 13) {
            EXPECT_EQ(out[0][12], b.status);
        }
        f.Reset();
    }

    // A reply phase asking for less than the reply gets what fits and a phase error.
    f.HostOut(c1.data(), c1.size());
    f.HostOut(apdu.data(), apdu.size());
    Drain(f);
    Bytes small = cbw(8, 4, 0x80, 0xF2);
    f.HostOut(small.data(), small.size());
    out = Drain(f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 4u);
    EXPECT_EQ(out[1][12], Bot::kStatusPhaseError);
}

TEST(TokenDevice, DeviceInformationCarriesSerialAndUnit)
{
    CVirtualToken t = MakeToken("serial = ABCDEFGH12345678\nunit = 8\nmodel = 461W\n");
    Bytes r = Send(t, "F0F6000000");
    ASSERT_EQ(r.size(), DeviceInfo::kSize + 2);
    EXPECT_EQ(HostSide::Sw(r), 0x9000);
    EXPECT_EQ(std::string(r.begin() + 52, r.begin() + 68), "ABCDEFGH12345678");
    EXPECT_EQ(r[76] & 0x7F, 8);
    EXPECT_EQ(std::string(r.begin() + 4, r.begin() + 8), "461W");
    t.Faults().unitOverride = 0;
    EXPECT_EQ(Send(t, "F0F6000000")[76], 0);
    EXPECT_EQ(HostSide::Sw(Send(t, "F0F6010000")), Sw::kWrongP1P2);
}

TEST(TokenFilesTest, SelectReadUpdateByOffset)
{
    CVirtualToken t = MakeToken("customer = 5288\n");
    struct {
        const char* apdu;
        const char* reply;
    } steps[] = {
        {"00B0000004", "6986"},                  // no current file yet
        {"00A4000002DDFF", "9000"},              // alias of the application directory
        {"00B0000004", "6986"},                  // a directory has no data
        {"00A4000002A310", "9000"},
        {"00B0000404", "353238389000"},          // customer code at bytes 4-7
        {"00A40000021234", "6A82"},              // unknown file: current stays A310
        {"00B0000404", "353238389000"},
        {"00D6000402414243", "9000"},
        {"00B0000303", "0041429000"},
        {"00B0001E04", "00006282"},              // 2 bytes left in a 32-byte file
        {"00B0002001", "6B00"},                  // offset outside the file
        {"00D6001F020102", "6A84"},              // would run past the end
        {"00A4040002A310", "6A86"},
        {"00A4000001A3", "6700"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(HostSide::ToHex(Send(t, s.apdu)), s.reply) << s.apdu;

    // Extended forms: 256 bytes out and back.
    Bytes upd = Hex("00A4000002A313");
    t.Exchange(upd.data(), upd.size());
    Bytes cmd = Hex("00D60100000100");
    for (int i = 0; i < 256; ++i)
        cmd.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(HostSide::Sw(t.Exchange(cmd.data(), cmd.size())), 0x9000);
    Bytes r = Send(t, "00B00100000100");
    ASSERT_EQ(r.size(), 258u);
    EXPECT_TRUE(std::equal(r.begin(), r.end() - 2, cmd.begin() + 7));
}

TEST(TokenFilesTest, ConfigurationFileCarriesTokenInformation)
{
    CVirtualToken t = MakeToken("label = My Key\nserial = SER0000000000042\nflags = 0x80000\nmem-public = 4096\n");
    Send(t, "00A4000002A311");
    Bytes r = Send(t, "00B00004A0");   // the 160-byte block as the daemon reads it
    ASSERT_EQ(r.size(), 162u);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 6), "My Key");
    EXPECT_EQ(r[6], ' ');
    EXPECT_EQ(std::string(r.begin() + 80, r.begin() + 96), "SER0000000000042");
    EXPECT_EQ(GetLE32(&r[96]), 0x80000u);
    EXPECT_EQ(GetLE32(&r[124]), 4096u);
    EXPECT_EQ(HostSide::Sw(Send(t, "00B000A804")), 0x9000);   // bytes 168-171 exist
}

TEST(TokenFilesTest, ProfilesShapeTheFiles)
{
    CVirtualToken blank = MakeToken("file.A310 = none\nfile.A311 = none\nsize.5031 = 16\npatch.A312.2 = BEEF\n");
    EXPECT_EQ(HostSide::ToHex(Send(blank, "00A4000002A310")), "6A82");
    EXPECT_EQ(HostSide::ToHex(Send(blank, "00A4000002A311")), "6A82");
    EXPECT_EQ(HostSide::ToHex(Send(blank, "00A40000025031")), "9000");
    Send(blank, "00A4000002A312");
    EXPECT_EQ(HostSide::ToHex(Send(blank, "00B0000004")), "0000BEEF9000");

    CTokenProfile p;
    std::string err;
    for (const char* bad : {"customer = 52\n", "unit = 300\n", "file.A31 = 00\n", "file.A310 = 0G\n",
                            "nonsense = 1\n", "patch.A310 = 00\n", "just words\n"})
        EXPECT_FALSE(CTokenProfile().Parse(bad, err)) << bad;
}

TEST(TokenFilesTest, RefusedPiecesFollowTheirSwitches)
{
    CVirtualToken t = MakeToken();
    Send(t, "00A4000002A313");
    SFaultPlan& f = t.Faults();
    f.refusePieceSw = 0x6700;
    f.pieceLimit = 238;
    EXPECT_EQ(HostSide::ToHex(Send(t, "00B00000000400")), "6700");   // 1024 bytes: refused
    EXPECT_EQ(HostSide::Sw(Send(t, "00B00000EE")), 0x9000);          // 238 bytes: taken
    f.pieceLimit = 0;
    f.refusePieceSw = 0x6982;
    f.refusePieceCount = 1;
    EXPECT_EQ(HostSide::ToHex(Send(t, "00D6000001AA")), "6982");
    EXPECT_EQ(HostSide::Sw(Send(t, "00D6000001AA")), 0x9000);         // the count is spent
}

class ChannelTest : public ::testing::TestWithParam<int> {};

TEST_P(ChannelTest, HostAndTokenAgreeOnTheChannel)
{
    int keyType = GetParam();
    CVirtualToken t = MakeToken("keytype = " + std::to_string(keyType) + "\ncustomer = 5288\n");
    HostSide::FExchange ex = [&](const Bytes& a) { return t.Exchange(a.data(), a.size()); };
    HostSide::CHostChannel host;
    std::string why;
    ASSERT_TRUE(host.Setup(ex, why)) << why;
    EXPECT_EQ(host.keyType, keyType);
    EXPECT_EQ(host.modulus.size(), 128u);
    EXPECT_EQ(HostSide::ToHex(host.exponent), "010001");
    EXPECT_TRUE(t.Channel().IsOn());

    // Wrapped command lengths: one block of padding is always added.
    size_t block = keyType == 0 ? 8 : 16;
    for (size_t len : {size_t(5), block}) {
        Bytes w = host.Wrap(Bytes(len, 0));
        EXPECT_EQ(w.size() - 7, len == block ? 2 * block : block);
        EXPECT_EQ(HostSide::ToHex(Bytes(w.begin(), w.begin() + 5)), "E0FE00" + HostSide::ToHex({host.keyId}) + "00");
    }

    EXPECT_EQ(HostSide::ToHex(host.Run(ex, Hex("00A4000002A310"))), "9000");
    EXPECT_EQ(HostSide::ToHex(host.Run(ex, Hex("00B0000404"))), "353238389000");
    EXPECT_EQ(HostSide::ToHex(host.Run(ex, Hex("00A40000021234"))), "6A82");   // inner status word

    // The transcript holds the plain inner commands.
    const auto& tr = t.Transcript();
    ASSERT_GE(tr.size(), 3u);
    EXPECT_TRUE(tr.back().wrapped);
    EXPECT_EQ(HostSide::ToHex(tr.back().apdu), "00A40000021234");
    EXPECT_EQ(tr.back().sw, 0x6A82);

    // A second set-up replaces the key; commands under the old one are refused.
    HostSide::CHostChannel old = host;
    ASSERT_TRUE(host.Setup(ex, why)) << why;
    EXPECT_NE(host.keyId, old.keyId);
    EXPECT_EQ(HostSide::ToHex(ex(old.Wrap(Hex("00B0000404")))), "6988");
    EXPECT_EQ(HostSide::ToHex(host.Run(ex, Hex("00B0000404"))), "353238389000");

    // A body of bad length, or a token that lost its key, refuses the wrapped command.
    Bytes cut = host.Wrap(Hex("00B0000404"));
    cut.pop_back();
    cut[6] = static_cast<uint8_t>(cut.size() - 7);
    EXPECT_EQ(HostSide::ToHex(ex(cut)), "6988");
    t.Channel().Drop();
    EXPECT_EQ(HostSide::ToHex(ex(host.Wrap(Hex("00B0000404")))), "6988");
    // Set-up commands and plain commands go in clear at any time.
    EXPECT_EQ(HostSide::Sw(ex(Hex("F0F6000000"))), 0x9000);
    EXPECT_TRUE(host.Setup(ex, why)) << why;
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, ChannelTest, ::testing::Values(0, 1));

TEST(ChannelFaults, RefusedSetupKeepsChannelOff)
{
    CVirtualToken t = MakeToken();
    HostSide::FExchange ex = [&](const Bytes& a) { return t.Exchange(a.data(), a.size()); };
    HostSide::CHostChannel host;
    std::string why;
    t.Faults().refuseSetup = 0x6A80;
    EXPECT_FALSE(host.Setup(ex, why));
    EXPECT_EQ(why.substr(why.size() - 4), "6A80");
    EXPECT_FALSE(t.Channel().IsOn());
    t.Faults().refuseSetup = 0;
    t.Faults().refusePubKey = 0x6A82;
    EXPECT_FALSE(host.Setup(ex, why));
    EXPECT_EQ(HostSide::ToHex(Send(t, "E0B4011B022000")), "6A82");
    t.Faults().refusePubKey = 0;
    // The key command must carry a whole 1024-bit block.
    EXPECT_EQ(HostSide::ToHex(Send(t, "E0FD0000041B00AABB")), "6700");
}

TEST(TokenState, FilesAndKeysOutliveTheTokenObject)
{
    char tmpl[] = "/tmp/vtoken-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/t1";
    CTokenProfile p;
    std::string err;
    ASSERT_TRUE(p.Parse("serial = KEPT000000000001\n", err));
    Bytes modulus;
    {
        CVirtualToken t(p, CTokenFolder(dir));
        Send(t, "00A4000002A312");
        EXPECT_EQ(HostSide::Sw(Send(t, "00D6001003C0FFEE")), 0x9000);
        Bytes r = Send(t, "E0B4011B022000");
        modulus.assign(r.begin(), r.end() - 2);
    }
    CTokenProfile other;   // a kept token ignores the profile it is handed
    CVirtualToken again(other, CTokenFolder(dir));
    Send(again, "00A4000002A312");
    EXPECT_EQ(HostSide::ToHex(Send(again, "00B0001003")), "C0FFEE9000");
    Bytes r = Send(again, "E0B4011B022000");
    EXPECT_EQ(Bytes(r.begin(), r.end() - 2), modulus);
    EXPECT_EQ(access((dir + "/keys/rsa-1B.pem").c_str(), R_OK), 0);
    std::string cmd = std::string("rm -rf ") + tmpl;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(TokenCommands, UnknownCommandsAndKeyEvents)
{
    CVirtualToken t = MakeToken();
    EXPECT_EQ(HostSide::ToHex(Send(t, "00CA000000")), "6D00");
    EXPECT_EQ(HostSide::ToHex(Send(t, "80CA000000")), "6E00");
    EXPECT_EQ(HostSide::ToHex(Send(t, "00A4")), "6700");
    // Later commands are added to the same table.
    t.Commands().Add(0x80, 0xCA, [](CVirtualToken& tok, const SApdu&, SReply& r) {
        r.data = {static_cast<uint8_t>(tok.TakeKeyEvent())};
    });
    t.PressKey();
    EXPECT_EQ(HostSide::ToHex(Send(t, "80CA000000")), "019000");
    EXPECT_EQ(HostSide::ToHex(Send(t, "80CA000000")), "009000");
    t.CancelKey();
    EXPECT_EQ(HostSide::ToHex(Send(t, "80CA000000")), "029000");
}
