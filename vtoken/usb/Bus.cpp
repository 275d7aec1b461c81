/*
 * Runs the process-wide virtual bus: units loaded from the VUSB_STATE folder, or added later, are
 * plugged and unplugged here, and each plug builds a fresh SPhysDevice with its own address and
 * descriptor. Every open libusb_context gets its own libusb_device for each present device. A plug
 * or unplug queues an arrival or departure event on each context that has a callback for it.
 * Device objects are reference counted and freed through Unref, while the shared SPhysDevice lives
 * as long as any of them points to it. Plug, Unplug and the helpers expect the bus mutex held and
 * take a unit's mutex only inside it.
 */
#include "Bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace VUsb {

using namespace VToken;

CBus& CBus::Get()
{
    // Never destroyed: a context or transfer may outlive static destruction at process exit.
    static CBus* s_bus = new CBus;
    return *s_bus;
}

std::shared_ptr<SUnit> CBus::FindUnit(const std::string& id) const
{
    // Linear scan by id; returns null when no unit has it.
    for (const auto& u : units)
        if (u->id == id)
            return u;
    return nullptr;
}

uint8_t CBus::NextAddress(uint8_t bus)
{
    // Addresses 2 to 127 (1 is the root hub), never one still in use, and a replugged token
    // always gets a new one, as the kernel hands them out.
    uint8_t& last = m_lastAddress[bus];
    for (int tries = 0; tries < 126; ++tries) {
        last = static_cast<uint8_t>(last < 2 || last >= 127 ? 2 : last + 1);
        bool used = std::any_of(present.begin(), present.end(), [&](const std::shared_ptr<SPhysDevice>& p) {
            return p->bus == bus && p->address == last;
        });
        if (!used)
            return last;
    }
    // When all 126 addresses are in use, 0 is returned and Plug stores it as the address.
    return 0;
}

static bool X_WantsEvent(const libusb_context* ctx, libusb_hotplug_event ev)
{
    // Looks only at the event bits, not at vendor, product or class filters; those are matched
    // when the event is delivered.
    return std::any_of(ctx->callbacks.begin(), ctx->callbacks.end(),
                       [&](const libusb_context::SCallback& c) { return (c.events & ev) != 0; });
}

void CBus::AddContextDevice(libusb_context* ctx, const std::shared_ptr<SPhysDevice>& phys, bool announce)
{
    // The new device starts with one reference, held by ctx->devices.
    auto* dev = new libusb_device{ctx, phys};
    ctx->devices.push_back(dev);
    if (announce && X_WantsEvent(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        // The queued event holds a reference of its own, which the event handler drops once it has
        // delivered the event.
        ++dev->refs;
        ctx->events.push_back({dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    }
}

void CBus::Unref(libusb_device* dev)
{
    if (--dev->refs == 0)
        delete dev;
}

void CBus::Plug(const std::shared_ptr<SUnit>& unit)
{
    auto phys = std::make_shared<SPhysDevice>();
    phys->unit = unit;
    phys->transport = unit->spec.transport;
    phys->bus = unit->spec.bus;
    phys->ports = unit->spec.ports;
    phys->address = NextAddress(phys->bus);
    // HID and mass-storage interfaces come up bound to a kernel driver; a CCID reader does not.
    phys->kernelDriver = phys->transport != ETransport::kCcid;
    libusb_device_descriptor& d = phys->desc;
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = unit->spec.vendorId;
    d.idProduct = unit->spec.productId;
    d.bcdDevice = 0x0100;
    d.bNumConfigurations = 1;
    {
        std::lock_guard<std::mutex> ul(unit->mtx);
        // The token is power-cycled and given new framing under its own mutex, so no framing from
        // an earlier plug-in carries over.
        unit->token->PowerCycle();
        unit->framing = CDeviceFraming::Make(phys->transport, *unit->token, unit->token->Faults());
    }
    unit->present = phys;
    unit->spec.plugged = true;
    present.push_back(phys);
    for (libusb_context* ctx : contexts)
        AddContextDevice(ctx, phys, true);
    SaveSpec(*unit);
    changed.notify_all();
}

void CBus::Unplug(const std::shared_ptr<SUnit>& unit)
{
    std::shared_ptr<SPhysDevice> phys = unit->present;
    if (!phys)
        return;
    {
        std::lock_guard<std::mutex> ul(unit->mtx);
        // gone is set with both the bus mutex (held by the caller) and the unit mutex held, so
        // code holding either one sees a consistent value.
        phys->gone = true;
        if (unit->framing)
            unit->framing->Reset();
        unit->cv.notify_all();   // blocked transfers end with LIBUSB_ERROR_NO_DEVICE
    }
    unit->present.reset();
    unit->spec.plugged = false;
    present.erase(std::remove(present.begin(), present.end(), phys), present.end());
    for (libusb_context* ctx : contexts) {
        auto it = std::find_if(ctx->devices.begin(), ctx->devices.end(),
                               [&](libusb_device* d) { return d->phys == phys; });
        if (it == ctx->devices.end())
            continue;
        libusb_device* dev = *it;
        ctx->devices.erase(it);
        // The list's reference moves to the queued departure; descriptor and bus data stay
        // readable for as long as anyone holds the device.
        if (X_WantsEvent(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT))
            ctx->events.push_back({dev, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});
        else
            Unref(dev);
    }
    SaveSpec(*unit);
    changed.notify_all();
}

void CBus::SaveSpec(SUnit& unit)
{
    if (unit.folder.Enabled())
        unit.folder.WriteText("token.conf", unit.spec.ToText());
}

void CBus::StartOnce()
{
    if (m_started)
        return;
    // Set before loading, so later calls return at once even if some tokens fail to load.
    m_started = true;
    if (const char* state = std::getenv("VUSB_STATE")) {
        stateRoot = state;
        CBusFolder busFolder(stateRoot);
        for (const std::string& id : busFolder.TokenIds()) {
            auto unit = std::make_shared<SUnit>();
            unit->id = id;
            unit->folder = busFolder.Token(id);
            CTokenProfile profile;
            std::string error;
            // A token whose folder cannot be loaded is reported on stderr and left out of units
            // entirely.
            if (!LoadTokenFolder(unit->folder, unit->spec, profile, error)) {
                std::fprintf(stderr, "vusb: token %s skipped: %s\n", id.c_str(), error.c_str());
                continue;
            }
            unit->token = std::make_unique<CVirtualToken>(std::move(profile), unit->folder);
            units.push_back(unit);
            // Tokens saved as plugged come back plugged, and Plug then rewrites their token.conf.
            if (unit->spec.plugged)
                Plug(unit);
        }
    }
    if (const char* control = std::getenv("VUSB_CONTROL"))
        StartControlServer(control);
}

}  // namespace VUsb
