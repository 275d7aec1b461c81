// Fixture of the tests that run the daemon's token side against the virtual token: one virtual
// USB bus per test process (the stand-in libusb, loaded through LD_LIBRARY_PATH), its control
// socket in a private temporary folder, and helpers to plug tokens, set faults and read what
// reached the token.
#ifndef ZANB_DAEMON_TESTS_CORE_VBUS_H
#define ZANB_DAEMON_TESTS_CORE_VBUS_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CTokvarDeviceBase.h"
#include "CTokvarDeviceComm.h"
#include "TokvarDaemonDefs.h"
#include "qlbtest/bytes.h"
#include "vtoken/ControlClient.h"

namespace CoreTest {

using QLBTest::Bytes;
using QLBTest::FromHex;

inline std::string Hex(const Bytes& b) { return QLBTest::ToHex(b); }
inline std::string Hex(const u8* p, size_t n) { return QLBTest::ToHex(p, n); }

// One command as the token saw it; wrapped commands appear as the plain command inside.
struct STokenApdu {
    bool wrapped;
    std::string apdu;  // upper-case hex
    std::string sw;    // 4 hex digits
    u32 dataLen;
};

struct SPlugged {
    std::string id;
    std::string name;
    int address = -1;
};

class VirtualBus : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    // Checks that the test gave back every context, handle, reference and claim it took, then
    // clears the bus. Objects under test must be gone by then (keep them in the test body).
    void TearDown() override;

    // Plugs a new token (its id is name and a running number).
    SPlugged Plug(const std::string& name, const std::string& args);
    static std::string Profile(const std::string& file);
    // A profile made for one test, in the process's private folder.
    static std::string WriteProfile(const std::string& name, const std::string& text);
    void Fault(const std::string& id, const std::string& args);
    std::map<std::string, std::string> State(const std::string& id);
    long long TokenCounter(const std::string& id, const std::string& name);
    long long BusCounter(const std::string& name);
    // The token's transcript since the last call (each call clears it).
    std::vector<STokenApdu> TakeTranscript(const std::string& id);
    Bytes TokenFile(const std::string& id, u16 fid);

    VToken::Control::CControlClient m_ctl;
};

// Records every command handed to a transport and lets a test answer one command itself instead
// of the token.
struct STap {
    std::vector<Bytes> sent;
    // When set, the next command whose first bytes match gets this raw reply (status word
    // included) without reaching the token; cleared when used unless sticky.
    Bytes matchPrefix;
    Bytes cannedReply;
    bool sticky = false;
    int answered = 0;
};

// A device communication whose transports report to a tap.
class CTappedComm : public CTokvarDeviceComm {
public:
    explicit CTappedComm(STap& tap) : m_tap(tap) {}

protected:
    CTokvarDeviceBase* NewTransport(u8 interfaceClass) override;

private:
    STap& m_tap;
};

}  // namespace CoreTest

#endif  // ZANB_DAEMON_TESTS_CORE_VBUS_H
