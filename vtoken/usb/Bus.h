// The virtual USB bus: process-wide, shared by every libusb context of the process. Tokens sit
// on it in units that outlive single plug-ins; each plug-in makes a fresh physical device with a
// new address, and each context sees that device through a libusb_device object of its own.
//
// Locking: the bus mutex guards contexts, devices, handles, claims and counters; a unit's mutex
// guards its token and framing. The bus mutex may be taken before a unit's, never after.
// Callbacks into the application run with no lock held.
#pragma once

#include "vtoken/Framing.h"
#include "vtoken/TokenFolder.h"
#include "vtoken/VirtualToken.h"

#include <libusb-1.0/libusb.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VUsb {

constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;

struct SUnit;

// One appearance of a token on the bus, from plug-in to the last reference after removal.
struct SPhysDevice {
    std::shared_ptr<SUnit> unit;
    VToken::ETransport transport = VToken::ETransport::kHid;
    uint8_t bus = 1;
    uint8_t address = 0;
    std::vector<uint8_t> ports;
    libusb_device_descriptor desc{};
    bool gone = false;                        // set under both locks
    libusb_device_handle* claimOwner = nullptr;
    bool kernelDriver = false;
};

struct SUnit {
    std::string id;
    VToken::SPlugSpec spec;
    VToken::CTokenFolder folder;
    std::mutex mtx;
    std::condition_variable cv;
    std::unique_ptr<VToken::CVirtualToken> token;
    std::unique_ptr<VToken::CDeviceFraming> framing;
    std::shared_ptr<SPhysDevice> present;     // null while unplugged (bus mutex)
    uint64_t opens = 0;                       // bus mutex
};

struct SCounters {
    long long contexts = 0, handles = 0, devrefs = 0, claims = 0, configs = 0, lists = 0;
    long long blocked = 0, handlers = 0, callbacks = 0, overunrefs = 0, autoreleases = 0;
};

class CBus {
public:
    static CBus& Get();

    std::mutex m;
    std::condition_variable changed;
    SCounters counters;
    bool nestedBusy = true;   // a transfer inside event handling of its context is refused
    bool hotplugCap = true;

    std::vector<libusb_context*> contexts;
    libusb_context* defaultCtx = nullptr;
    int defaultRefs = 0;
    std::vector<std::shared_ptr<SUnit>> units;    // in order of first plug-in
    std::vector<std::shared_ptr<SPhysDevice>> present;
    std::string stateRoot;

    // All below expect the bus mutex held.
    std::shared_ptr<SUnit> FindUnit(const std::string& id) const;
    void Plug(const std::shared_ptr<SUnit>& unit);
    void Unplug(const std::shared_ptr<SUnit>& unit);
    void AddContextDevice(libusb_context* ctx, const std::shared_ptr<SPhysDevice>& phys, bool announce);
    void Unref(libusb_device* dev);
    // Loads the bus folder and starts the control socket, once per process.
    void StartOnce();
    void SaveSpec(SUnit& unit);

private:
    uint8_t NextAddress(uint8_t bus);
    std::map<uint8_t, uint8_t> m_lastAddress;
    bool m_started = false;
};

}  // namespace VUsb

struct libusb_context {
    struct SCallback {
        int handle;
        int events;
        int flags;
        int vendor, product, devClass;
        libusb_hotplug_callback_fn fn;
        void* user;
    };
    struct SEvent {
        libusb_device* dev;
        libusb_hotplug_event event;
    };
    std::vector<libusb_device*> devices;
    std::vector<SCallback> callbacks;
    std::deque<SEvent> events;
    int nextHandle = 1;
    bool interrupt = false;
    bool isDefault = false;
};

struct libusb_device {
    libusb_context* ctx;
    std::shared_ptr<VUsb::SPhysDevice> phys;
    int refs = 1;      // internal and application references together
    int appRefs = 0;   // those the application took and must give back
};

struct libusb_device_handle {
    libusb_context* ctx;
    libusb_device* dev;
    bool autoDetach = false;
};

namespace VUsb {
void StartControlServer(const std::string& path);
}
