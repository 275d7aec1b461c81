// The three USB transports against the virtual token: framing both ways, the token's busy and
// wait signals, time-outs, replies the transport must refuse, and the life of a connection.
#include <libusb-1.0/libusb.h>

#include <future>
#include <memory>

#include "CTokvarBOTDevice.h"
#include "CTokvarCCIDDevice.h"
#include "CTokvarHIDDevice.h"
#include "core_vbus.h"

using namespace CoreTest;

namespace {

struct STransportCase {
    const char* name;
    CTokvarDeviceBase* (*make)();
};
const STransportCase kTransports[] = {
    {"hid", [] { return static_cast<CTokvarDeviceBase*>(new CTokvarHIDDevice()); }},
    {"ccid", [] { return static_cast<CTokvarDeviceBase*>(new CTokvarCCIDDevice()); }},
    {"bot", [] { return static_cast<CTokvarDeviceBase*>(new CTokvarBotDevice()); }},
};

class Transport : public VirtualBus {
protected:
    // Connects a new transport of the kind to the token at address, in a context of its own
    // that the transport then owns.
    std::unique_ptr<CTokvarDeviceBase> Open(const STransportCase& kind, int address, int* rc = nullptr)
    {
        std::unique_ptr<CTokvarDeviceBase> t(kind.make());
        libusb_context* ctx = nullptr;
        EXPECT_EQ(libusb_init(&ctx), 0);
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device* dev = nullptr;
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_device_address(list[i]) == address)
                dev = list[i];
        const int result = dev ? t->Connect(dev, ctx) : LIBUSB_ERROR_NOT_FOUND;
        libusb_free_device_list(list, 1);
        if (result != 0)
            libusb_exit(ctx);
        if (rc)
            *rc = result;
        return t;
    }

    static int Exchange(CTokvarDeviceBase& t, const std::string& apduHex, Bytes& reply, u32 capacity = 2048)
    {
        Bytes apdu = FromHex(apduHex);
        reply.assign(capacity, 0xEE);
        u32 len = capacity;
        int rc = t.Transmit(apdu.data(), static_cast<u32>(apdu.size()), reply.data(), &len);
        reply.resize(rc == 0 ? len : 0);
        return rc;
    }
};

}  // namespace

TEST_F(Transport, EveryTransportCarriesCommandsBothWays)
{
    for (const STransportCase& kind : kTransports) {
        SCOPED_TRACE(kind.name);
        SPlugged tok = Plug(std::string("t-") + kind.name, std::string("transport=") + kind.name);
        int rc = -1;
        auto t = Open(kind, tok.address, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(t->isConnected());
        TakeTranscript(tok.id);

        // Device information: 92 bytes and 90 00, the serial number at 52.
        Bytes reply;
        ASSERT_EQ(Exchange(*t, "F0F6000000", reply), 0);
        ASSERT_EQ(reply.size(), 94u);
        EXPECT_EQ(std::string(reply.begin() + 52, reply.begin() + 68), "VT00000000000001");
        EXPECT_EQ(Hex(Bytes(reply.end() - 2, reply.end())), "9000");

        // 61 bytes: two HID reports (60 + 1); the token must see exactly these bytes.
        ASSERT_EQ(Exchange(*t, "00A4000002A311", reply), 0);
        EXPECT_EQ(Hex(reply), "9000");
        std::string update = "00D6001038";
        for (int i = 0; i < 56; ++i)
            update += i % 2 ? "5A" : "A5";
        ASSERT_EQ(update.size(), 122u);
        ASSERT_EQ(Exchange(*t, update, reply), 0);
        EXPECT_EQ(Hex(reply), "9000");
        // A reply that fills more than one report.
        ASSERT_EQ(Exchange(*t, "00B00010C8", reply), 0);
        ASSERT_EQ(reply.size(), 202u);
        EXPECT_EQ(Hex(Bytes(reply.begin(), reply.begin() + 56)), update.substr(10));

        auto seen = TakeTranscript(tok.id);
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[2].apdu, update);
        EXPECT_FALSE(seen[2].wrapped);
        EXPECT_EQ(seen[3].dataLen, 200u);

        EXPECT_EQ(t->Disconnect(), 0);
        EXPECT_FALSE(t->isConnected());
        EXPECT_EQ(Exchange(*t, "F0F6000000", reply), LIBUSB_ERROR_NO_DEVICE);
        EXPECT_EQ(t->Disconnect(), 0);
    }
}

TEST_F(Transport, ConnectFindsOnlyItsOwnInterfaceClassAndRetriesOpening)
{
    SPlugged ccid = Plug("c", "transport=ccid");
    int rc = 0;
    auto hid = Open(kTransports[0], ccid.address, &rc);
    EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(hid->isConnected());
    EXPECT_EQ(BusCounter("handles"), 0);

    // Three failed opens are ridden out, a fourth is the end.
    Fault(ccid.id, "open-error=3 open-code=-3");
    auto t = Open(kTransports[1], ccid.address, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(t->isConnected());
    t->Disconnect();
    Fault(ccid.id, "open-error=4 open-code=-3");
    t = Open(kTransports[1], ccid.address, &rc);
    EXPECT_EQ(rc, LIBUSB_ERROR_ACCESS);
    EXPECT_FALSE(t->isConnected());
    EXPECT_EQ(BusCounter("handles"), 0);
    EXPECT_EQ(BusCounter("devrefs"), 0);

    // A transport that never connected.
    CTokvarBotDevice never;
    EXPECT_EQ(never.Disconnect(), 0);
    EXPECT_FALSE(never.isConnected());
    u8 apdu[5] = {0xF0, 0xF6, 0, 0, 0}, rsp[64];
    u32 len = sizeof rsp;
    EXPECT_EQ(never.Transmit(apdu, 5, rsp, &len), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(Transport, HidSkipsBusyRepliesAndRefusesWhatItCannotHold)
{
    SPlugged tok = Plug("h", "transport=hid");
    auto t = Open(kTransports[0], tok.address);
    ASSERT_TRUE(t->isConnected());
    Bytes reply;

    Fault(tok.id, "hid-busy=3");
    ASSERT_EQ(Exchange(*t, "00A4000002A311", reply), 0);
    EXPECT_EQ(Hex(reply), "9000");
    t->Disconnect();

    // Each refusal on a token of its own: what a refused reply leaves queued is not read.
    struct {
        const char* fault;
        u32 capacity;
    } refused[] = {
        {"", 93},                                        // announced 94 bytes, room for 93
        {"oversize-reply=1 oversize-len=2049", 2048},    // announced 2049 bytes
        {"hid-bad-count=1", 2048},                       // a report claiming 61 bytes
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.capacity);
        SPlugged one = Plug("h", "transport=hid");
        auto u = Open(kTransports[0], one.address);
        ASSERT_TRUE(u->isConnected());
        if (*c.fault)
            Fault(one.id, c.fault);
        EXPECT_EQ(Exchange(*u, "F0F6000000", reply, c.capacity), LIBUSB_ERROR_NO_MEM);
        u->Disconnect();
    }
}

TEST_F(Transport, CcidRidesOutWaitMessagesAndThreeTimeoutsButNotFour)
{
    SPlugged tok = Plug("c", "transport=ccid");
    auto t = Open(kTransports[1], tok.address);
    ASSERT_TRUE(t->isConnected());
    Bytes reply;

    Fault(tok.id, "ccid-wait=5");
    ASSERT_EQ(Exchange(*t, "00A4000002A311", reply), 0);
    EXPECT_EQ(Hex(reply), "9000");

    Fault(tok.id, "read-timeout=3");
    ASSERT_EQ(Exchange(*t, "00A4000002A311", reply), 0);
    EXPECT_EQ(Hex(reply), "9000");

    Fault(tok.id, "read-timeout=4");
    EXPECT_EQ(Exchange(*t, "00A4000002A311", reply), LIBUSB_ERROR_TIMEOUT);
    t->Disconnect();
}

TEST_F(Transport, CcidRefusesRepliesPastItsAreaOrTheCallersRoom)
{
    SPlugged tok = Plug("c", "transport=ccid");
    auto t = Open(kTransports[1], tok.address);
    ASSERT_TRUE(t->isConnected());
    Bytes reply;
    EXPECT_EQ(Exchange(*t, "F0F6000000", reply, 93), LIBUSB_ERROR_NO_MEM);
    t->Disconnect();

    SPlugged big = Plug("c2", "transport=ccid");
    t = Open(kTransports[1], big.address);
    ASSERT_TRUE(t->isConnected());
    Fault(big.id, "oversize-reply=1 oversize-len=8200");
    EXPECT_EQ(Exchange(*t, "F0F6000000", reply, 8200), LIBUSB_ERROR_NO_MEM);
    t->Disconnect();
}

TEST_F(Transport, BulkOnlyDropsTheLengthPrefixAndChecksEveryStatusWrapper)
{
    SPlugged tok = Plug("b", "transport=bot");
    auto t = Open(kTransports[2], tok.address);
    ASSERT_TRUE(t->isConnected());
    Bytes reply;
    // The data phase of a bare status word is four bytes; two of them are the prefix.
    ASSERT_EQ(Exchange(*t, "00A4000002A311", reply), 0);
    EXPECT_EQ(Hex(reply), "9000");

    for (const char* kind : {"status", "signature", "length"}) {
        SCOPED_TRACE(kind);
        Fault(tok.id, std::string("bad-csw=1 csw-kind=") + kind);
        EXPECT_EQ(Exchange(*t, "00A4000002A311", reply), LIBUSB_ERROR_OTHER);
        // The exchange after a refused wrapper starts afresh and works.
        ASSERT_EQ(Exchange(*t, "00A4000002A311", reply), 0);
        EXPECT_EQ(Hex(reply), "9000");
    }

    // A data phase of only the prefix carries no status word: a failed exchange, not a reply.
    Fault(tok.id, "short-reply=1 short-len=0");
    EXPECT_EQ(Exchange(*t, "00A4000002A311", reply), LIBUSB_ERROR_OTHER);
    ASSERT_EQ(Exchange(*t, "00A4000002A311", reply), 0);
    EXPECT_EQ(Hex(reply), "9000");
    t->Disconnect();
}

TEST_F(Transport, UnplugEndsATransferThatWaitsWithoutLimit)
{
    for (int k : {0, 2}) {
        const STransportCase& kind = kTransports[k];
        SCOPED_TRACE(kind.name);
        SPlugged tok = Plug(std::string("u-") + kind.name, std::string("transport=") + kind.name);
        auto t = Open(kind, tok.address);
        ASSERT_TRUE(t->isConnected());
        Fault(tok.id, "stall-reads=1");
        auto pending = std::async(std::launch::async, [&] {
            Bytes reply;
            return Exchange(*t, "F0F6000000", reply);
        });
        ASSERT_TRUE(m_ctl.Wait("blocked", 1));
        ASSERT_TRUE(m_ctl.Unplug(tok.id).ok);
        EXPECT_EQ(pending.get(), LIBUSB_ERROR_NO_DEVICE);
        t->Disconnect();
    }
}
