/*
 * Runs the token tests' virtual bus. The first suite set-up makes a private temporary folder,
 * points VUSB_CONTROL at a socket in it, and opens and closes one libusb context so the control
 * socket exists. Each test connects the control client, and tear-down requires every bus counter
 * to be back at zero before it resets the bus. The helpers turn requests into control calls and
 * parse the key=value fields of the replies. CTappedComm builds transports by interface class,
 * wrapped so that each command first passes an STap that records it and can answer it.
 */
#include "core_vbus.h"

#include <libusb-1.0/libusb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "CTokvarBOTDevice.h"
#include "CTokvarCCIDDevice.h"
#include "CTokvarHIDDevice.h"

namespace CoreTest {

namespace {

// An empty g_socket means the folder does not exist yet; SetUpTestSuite runs once per suite but
// creates it only once.
std::string g_folder;
std::string g_socket;

// The process's private folder goes when the tests are done.
class CFolderCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!g_folder.empty()) {
            // Passing an error_code keeps a failed removal from throwing at the end of the run.
            std::error_code ignored;
            std::filesystem::remove_all(g_folder, ignored);
        }
    }
};
::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new CFolderCleanup);

// A real transport whose exchanges pass the tap first.
template <class Base>
class CTapped : public Base {
public:
    explicit CTapped(STap& tap) : m_tap(tap) {}
    // Records each command and then, if a prefix is set and matches, returns the canned reply
    // without calling the real transport. A canned reply larger than the caller's room gives
    // LIBUSB_ERROR_NO_MEM.
    int Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen) override
    {
        Bytes sent(cmd, cmd + len);
        m_tap.sent.push_back(sent);
        const Bytes& p = m_tap.matchPrefix;
        // The length check stops a command shorter than the prefix from being compared past its
        // end.
        if (!p.empty() && len >= p.size() && std::equal(p.begin(), p.end(), cmd)) {
            ++m_tap.answered;
            const Bytes reply = m_tap.cannedReply;
            if (!m_tap.sticky)
                m_tap.matchPrefix.clear();
            if (reply.size() > *rspLen)
                return LIBUSB_ERROR_NO_MEM;
            std::copy(reply.begin(), reply.end(), rsp);
            *rspLen = static_cast<u32>(reply.size());
            return 0;
        }
        return Base::Transmit(cmd, len, rsp, rspLen);
    }

private:
    STap& m_tap;
};

}  // namespace

CTokvarDeviceBase* CTappedComm::NewTransport(u8 interfaceClass)
{
    switch (interfaceClass) {
    case LIBUSB_CLASS_HID: return new CTapped<CTokvarHIDDevice>(m_tap);
    case LIBUSB_CLASS_SMART_CARD: return new CTapped<CTokvarCCIDDevice>(m_tap);
    case LIBUSB_CLASS_MASS_STORAGE: return new CTapped<CTokvarBotDevice>(m_tap);
    // An unknown interface class gives nullptr.
    default: return nullptr;
    }
}

void VirtualBus::SetUpTestSuite()
{
    if (!g_socket.empty())
        return;
    char tmpl[] = "/tmp/core-token-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_folder = tmpl;
    g_socket = g_folder + "/bus.sock";
    setenv("VUSB_CONTROL", g_socket.c_str(), 1);
    // The first context starts the stand-in's control socket.
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_exit(ctx);
}

void VirtualBus::SetUp()
{
    std::string error;
    ASSERT_TRUE(m_ctl.Connect(g_socket, &error))
        << "the stand-in libusb is not loaded (run through ctest, which puts it on LD_LIBRARY_PATH): " << error;
}

void VirtualBus::TearDown()
{
    if (!m_ctl.IsConnected())
        return;
    auto counters = m_ctl.Call("counters").Fields();
    // operator[] yields an empty string for a counter the bus did not report, which also fails the
    // check against "0".
    for (const char* n : {"contexts", "handles", "devrefs", "claims", "configs", "lists", "overunrefs"})
        EXPECT_EQ(counters[n], "0") << "left behind: " << n;
    EXPECT_TRUE(m_ctl.Call("reset").ok);
}

SPlugged VirtualBus::Plug(const std::string& name, const std::string& args)
{
    // A bus keeps a token's state under its id, so every plug gets an id of its own.
    static int s_plugs = 0;
    // A running number makes every id unique, so a name reused inside a loop, such as h, gives
    // h-1, h-2 and so on.
    const std::string id = name + "-" + std::to_string(++s_plugs);
    VToken::Control::SReply r = m_ctl.Plug(id, args);
    EXPECT_TRUE(r.ok) << r.error;
    SPlugged p;
    // On failure the returned SPlugged has an empty id and address -1.
    if (!r.ok)
        return p;
    auto f = r.Fields();
    p.id = id;
    p.name = f["name"];
    p.address = std::atoi(f["address"].c_str());
    return p;
}

std::string VirtualBus::Profile(const std::string& file) { return std::string(VTOKEN_PROFILES) + "/" + file; }

std::string VirtualBus::WriteProfile(const std::string& name, const std::string& text)
{
    const std::string path = g_folder + "/" + name + ".profile";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned.
    std::ofstream(path) << text;
    return path;
}

void VirtualBus::Fault(const std::string& id, const std::string& args)
{
    VToken::Control::SReply r = m_ctl.Fault(id, args);
    ASSERT_TRUE(r.ok) << r.error;
}

std::map<std::string, std::string> VirtualBus::State(const std::string& id)
{
    return m_ctl.Call("state id=" + id).Fields();
}

long long VirtualBus::TokenCounter(const std::string& id, const std::string& name) { return m_ctl.Counter(name, id); }

long long VirtualBus::BusCounter(const std::string& name) { return m_ctl.Counter(name); }

std::vector<STokenApdu> VirtualBus::TakeTranscript(const std::string& id)
{
    // clear=1 means each call returns only the commands sent since the previous call.
    VToken::Control::SReply r = m_ctl.Call("transcript id=" + id + " clear=1");
    EXPECT_TRUE(r.ok) << r.error;
    std::vector<STokenApdu> out;
    for (size_t i = 0; i < r.lines.size(); ++i) {
        auto f = r.Fields(i);
        // A mode of W marks a wrapped command. std::stoul throws if the len field is missing or
        // not a number.
        out.push_back(STokenApdu{f["mode"] == "W", f["apdu"], f["sw"], static_cast<u32>(std::stoul(f["len"]))});
    }
    return out;
}

Bytes VirtualBus::TokenFile(const std::string& id, u16 fid)
{
    char hex[8];
    // The file id is sent as four upper-case hex digits, so 0xA311 becomes A311.
    std::snprintf(hex, sizeof hex, "%04X", fid);
    VToken::Control::SReply r = m_ctl.Call("file id=" + id + " fid=" + hex);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? FromHex(r.Fields()["data"]) : Bytes();
}

}  // namespace CoreTest
