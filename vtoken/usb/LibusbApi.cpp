// The libusb-1.0 functions a token host uses, over the virtual bus.
#include "Bus.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

// Gives each libusb entry point C linkage and default visibility.
#define VUSB_EXPORT extern "C" __attribute__((visibility("default")))

using namespace VUsb;
using VToken::ETransport;

// The structures are Debian's; the stand-in fills them field by field, so check the layout it
// was written against.
static_assert(sizeof(libusb_device_descriptor) == 18, "device descriptor layout");
static_assert(offsetof(libusb_device_descriptor, idVendor) == 8, "device descriptor layout");
static_assert(offsetof(libusb_device_descriptor, idProduct) == 10, "device descriptor layout");
static_assert(offsetof(libusb_device_descriptor, bNumConfigurations) == 17, "device descriptor layout");
static_assert(offsetof(libusb_endpoint_descriptor, bEndpointAddress) == 2, "endpoint descriptor layout");
static_assert(offsetof(libusb_endpoint_descriptor, wMaxPacketSize) == 4, "endpoint descriptor layout");
static_assert(offsetof(libusb_interface_descriptor, bInterfaceNumber) == 2, "interface descriptor layout");
static_assert(offsetof(libusb_interface_descriptor, bNumEndpoints) == 4, "interface descriptor layout");
static_assert(offsetof(libusb_interface_descriptor, bInterfaceClass) == 5, "interface descriptor layout");
static_assert(offsetof(libusb_config_descriptor, bNumInterfaces) == 4, "config descriptor layout");

namespace {

// Contexts whose events this thread is handling right now.
thread_local std::vector<libusb_context*> t_handling;

// A configuration descriptor with everything it points to in one allocation.
struct SConfigBlock {
    libusb_config_descriptor config;
    libusb_interface iface;
    libusb_interface_descriptor alt;
    // Index 0 is the IN endpoint and index 1 the OUT endpoint.
    libusb_endpoint_descriptor endpoints[2];
};
static_assert(offsetof(SConfigBlock, config) == 0, "free_config_descriptor casts back");
static_assert(std::is_standard_layout<SConfigBlock>::value, "free_config_descriptor casts back");

// A null context means the default one, which is itself null until libusb_init(NULL) has run.
libusb_context* X_Resolve(libusb_context* ctx)
{
    return ctx ? ctx : CBus::Get().defaultCtx;
}

bool X_Handling(libusb_context* ctx)
{
    // True while this thread is inside event handling for ctx, e.g. when a hotplug callback calls
    // back into libusb.
    return std::find(t_handling.begin(), t_handling.end(), ctx) != t_handling.end();
}

bool X_Matches(const libusb_context::SCallback& c, const libusb_device* dev, libusb_hotplug_event ev)
{
    const libusb_device_descriptor& d = dev->phys->desc;
    // A callback matches when it wants this event and each filter is MATCH_ANY or equals the
    // descriptor field.
    return (c.events & ev) && (c.vendor == LIBUSB_HOTPLUG_MATCH_ANY || c.vendor == d.idVendor) &&
           (c.product == LIBUSB_HOTPLUG_MATCH_ANY || c.product == d.idProduct) &&
           (c.devClass == LIBUSB_HOTPLUG_MATCH_ANY || c.devClass == d.bDeviceClass);
}

void X_RemoveCallback(CBus& bus, libusb_context* ctx, int handle)
{
    auto& cbs = ctx->callbacks;
    auto it = std::find_if(cbs.begin(), cbs.end(), [&](const libusb_context::SCallback& c) { return c.handle == handle; });
    // An unknown handle is ignored, so deregistering twice has no effect.
    if (it == cbs.end())
        return;
    cbs.erase(it);
    --bus.counters.callbacks;
    ctx->interrupt = true;   // an event handler returns, as the real one does on deregistration
    // Wakes a handler blocked in its wait so that it sees the interrupt.
    bus.changed.notify_all();
}

// Calls the matching callbacks for one device with no lock held; a callback that answers 1 is
// deregistered. Expects the lock held on entry and holds it again on return.
void X_Deliver(CBus& bus, std::unique_lock<std::mutex>& lock, libusb_context* ctx, libusb_device* dev,
               libusb_hotplug_event ev)
{
    // Matching callbacks are copied first because ctx->callbacks can change while the lock is
    // released for a callback.
    std::vector<libusb_context::SCallback> matching;
    for (const auto& c : ctx->callbacks)
        if (X_Matches(c, dev, ev))
            matching.push_back(c);
    for (const auto& c : matching) {
        // A callback removed by an earlier one in this round, or by another thread, is skipped.
        bool stillThere = std::any_of(ctx->callbacks.begin(), ctx->callbacks.end(),
                                      [&](const libusb_context::SCallback& x) { return x.handle == c.handle; });
        if (!stillThere)
            continue;
        lock.unlock();
        int done = c.fn(ctx, dev, ev, c.user);
        lock.lock();
        // Any nonzero answer deregisters the callback.
        if (done)
            X_RemoveCallback(bus, ctx, c.handle);
    }
}

int X_HandleEvents(libusb_context* ctx, const timeval* tv, int* completed)
{
    CBus& bus = CBus::Get();
    ctx = X_Resolve(ctx);
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A nested call from a callback on the same context is refused.
    if (X_Handling(ctx))
        return LIBUSB_ERROR_BUSY;
    // Marks this thread as handling ctx, for X_Handling and the nested-transfer check.
    t_handling.push_back(ctx);
    std::unique_lock<std::mutex> lock(bus.m);
    // handlers counts the threads inside event handling; the notify wakes control waits on that
    // counter.
    ++bus.counters.handlers;
    bus.changed.notify_all();
    // The wait ends early on queued events, an interrupt, or a completed flag the caller has set.
    auto ready = [&] { return !ctx->events.empty() || ctx->interrupt || (completed && *completed); };
    if (!tv) {
        // A null tv waits without limit; the public entry points always pass a timeval.
        bus.changed.wait(lock, ready);
    } else {
        auto span = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
        bus.changed.wait_for(lock, span, ready);
    }
    // The interrupt is consumed by this one handler.
    ctx->interrupt = false;
    std::deque<libusb_context::SEvent> events;
    // Events are taken out as a batch, so any queued during the callbacks wait for the next call.
    events.swap(ctx->events);
    for (auto& e : events) {
        X_Deliver(bus, lock, ctx, e.dev, e.event);
        // Drops the event's reference; a departed device whose list reference moved to the event
        // is freed here when nothing else holds it.
        bus.Unref(e.dev);
    }
    --bus.counters.handlers;
    bus.changed.notify_all();
    lock.unlock();
    t_handling.pop_back();
    return LIBUSB_SUCCESS;
}

int X_Transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
               int* transferred, unsigned timeout)
{
    // Zeroed first, so every error return reports 0 bytes.
    if (transferred)
        *transferred = 0;
    if (!h || length < 0 || (!data && length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    CBus& bus = CBus::Get();
    std::shared_ptr<SPhysDevice> phys;
    {
        std::lock_guard<std::mutex> lock(bus.m);
        // Since libusb 1.0.21 a synchronous transfer cannot run the event loop it needs while
        // its own thread is already inside that loop.
        if (bus.nestedBusy && X_Handling(h->ctx))
            return LIBUSB_ERROR_BUSY;
        // The shared_ptr copy keeps the physical device alive even if it is unplugged during the
        // transfer.
        phys = h->dev->phys;
        // Another handle's claim makes the transfer busy; an unclaimed device may be used by any
        // handle.
        if (phys->claimOwner && phys->claimOwner != h)
            return LIBUSB_ERROR_BUSY;
    }
    // Only endpoints 0x81 and 0x02 exist.
    if (endpoint != kEndpointIn && endpoint != kEndpointOut)
        return LIBUSB_ERROR_NOT_FOUND;
    SUnit& unit = *phys->unit;
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    std::unique_lock<std::mutex> ul(unit.mtx);
    // Checked under the unit mutex, which Unplug also holds when it sets gone.
    if (phys->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    VToken::SFaultPlan& faults = unit.token->Faults();
    // An injected error for this direction returns the plan's code without touching the framing.
    if (faults.TakeXferError(in))
        return faults.xferCode;
    if (!in) {
        // An OUT transfer takes all its bytes into the framing and wakes readers blocked on this
        // unit.
        unit.framing->HostOut(data, static_cast<size_t>(length));
        if (transferred)
            *transferred = length;
        unit.cv.notify_all();
        ul.unlock();
        std::lock_guard<std::mutex> lock(bus.m);   // lets waiters on token counters look again
        bus.changed.notify_all();
        return LIBUSB_SUCCESS;
    }
    // An injected read timeout returns at once, before any waiting.
    if (VToken::SFaultPlan::Take(faults.readTimeouts))
        return LIBUSB_ERROR_TIMEOUT;
    // A read is ready on device removal, or on data while no stall fault is set.
    auto ready = [&] { return phys->gone || (!faults.stallReads && unit.framing->HasIn()); };
    bool blocked = false;
    // The unit mutex is released while the bus mutex is taken for the blocked counter, so the bus
    // mutex is never taken after a unit's.
    if (!ready()) {
        blocked = true;
        ul.unlock();
        {
            std::lock_guard<std::mutex> lock(bus.m);
            ++bus.counters.blocked;
            bus.changed.notify_all();
        }
        ul.lock();
        // A timeout of 0 waits without limit.
        if (timeout == 0)
            unit.cv.wait(ul, ready);
        else
            unit.cv.wait_for(ul, std::chrono::milliseconds(timeout), ready);
    }
    int rc = LIBUSB_SUCCESS;
    // Removal wins over data; a wait that expires with nothing ready is a timeout.
    if (phys->gone) {
        rc = LIBUSB_ERROR_NO_DEVICE;
    } else if (!ready()) {
        rc = LIBUSB_ERROR_TIMEOUT;
    } else {
        // transferred reports the count that HostIn returns.
        size_t n = unit.framing->HostIn(data, static_cast<size_t>(length));
        if (transferred)
            *transferred = static_cast<int>(n);
    }
    ul.unlock();
    // blocked is undone only if it was raised, again with the unit mutex released.
    if (blocked) {
        std::lock_guard<std::mutex> lock(bus.m);
        --bus.counters.blocked;
        bus.changed.notify_all();
    }
    return rc;
}

}  // namespace

// ---------------------------------------------------------------- contexts and capabilities

VUSB_EXPORT int libusb_init(libusb_context** out)
{
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    // The first init loads the saved tokens and plugs them before this context is made, so they
    // appear in its device list.
    bus.StartOnce();
    // A repeated init of the default context only counts a reference.
    if (!out && bus.defaultCtx) {
        ++bus.defaultRefs;
        return LIBUSB_SUCCESS;
    }
    auto* ctx = new (std::nothrow) libusb_context;
    // Allocation failure returns LIBUSB_ERROR_NO_MEM.
    if (!ctx)
        return LIBUSB_ERROR_NO_MEM;
    // The new context gets a device object for each present device, with no arrival events.
    for (const auto& phys : bus.present)
        bus.AddContextDevice(ctx, phys, false);
    bus.contexts.push_back(ctx);
    ++bus.counters.contexts;
    if (out) {
        *out = ctx;
    } else {
        ctx->isDefault = true;
        bus.defaultCtx = ctx;
        bus.defaultRefs = 1;
    }
    bus.changed.notify_all();
    return LIBUSB_SUCCESS;
}

VUSB_EXPORT void libusb_exit(libusb_context* ctx)
{
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    ctx = X_Resolve(ctx);
    if (!ctx)
        return;
    // The default context is destroyed only when its last init is matched by an exit.
    if (ctx->isDefault) {
        if (--bus.defaultRefs > 0)
            return;
        bus.defaultCtx = nullptr;
    }
    // Drops the list references and the ones held by undelivered events; devices the application
    // still references stay allocated.
    for (libusb_device* dev : ctx->devices)
        bus.Unref(dev);
    for (auto& e : ctx->events)
        bus.Unref(e.dev);
    // The context's callbacks go with it.
    bus.counters.callbacks -= static_cast<long long>(ctx->callbacks.size());
    bus.contexts.erase(std::remove(bus.contexts.begin(), bus.contexts.end(), ctx), bus.contexts.end());
    --bus.counters.contexts;
    delete ctx;
    bus.changed.notify_all();
}

VUSB_EXPORT int libusb_has_capability(uint32_t capability)
{
    switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY: return 1;
    case LIBUSB_CAP_HAS_HOTPLUG: {
        CBus& bus = CBus::Get();
        std::lock_guard<std::mutex> lock(bus.m);
        // Control's "set hotplug=0" turns this off, and callback registration with it.
        return bus.hotplugCap ? 1 : 0;
    }
    default: return 0;
    }
}

VUSB_EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...)
{
    // Every option is accepted and ignored.
    return LIBUSB_SUCCESS;
}

VUSB_EXPORT void libusb_set_debug(libusb_context*, int) {}

VUSB_EXPORT const struct libusb_version* libusb_get_version(void)
{
    static const libusb_version s_version = {1, 0, 26, 0, "", "virtual bus"};
    return &s_version;
}

VUSB_EXPORT const char* libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    // Codes outside this list get a fixed placeholder name.
    default: return "**UNKNOWN**";
    }
}

VUSB_EXPORT const char* libusb_strerror(int code)
{
    // Returns the same code name as libusb_error_name.
    return libusb_error_name(code);
}

// ---------------------------------------------------------------- hot-plug and events

VUSB_EXPORT int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                                 int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn,
                                                 void* user_data, libusb_hotplug_callback_handle* callback_handle)
{
    CBus& bus = CBus::Get();
    std::unique_lock<std::mutex> lock(bus.m);
    ctx = X_Resolve(ctx);
    // Refused before any argument check while the hotplug capability is off.
    if (!bus.hotplugCap)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    const int known = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // events must be nonzero and hold only the arrival and departure bits; vendor and product must
    // fit in 16 bits and class in 8, unless given as MATCH_ANY.
    if (!ctx || !cb_fn || !events || (events & ~known) || (vendor_id != LIBUSB_HOTPLUG_MATCH_ANY && (vendor_id & ~0xFFFF)) ||
        (product_id != LIBUSB_HOTPLUG_MATCH_ANY && (product_id & ~0xFFFF)) ||
        (dev_class != LIBUSB_HOTPLUG_MATCH_ANY && (dev_class & ~0xFF)))
        return LIBUSB_ERROR_INVALID_PARAM;
    // Handles are per context and count up from 1.
    libusb_context::SCallback cb{ctx->nextHandle++, events, flags, vendor_id, product_id, dev_class, cb_fn, user_data};
    ctx->callbacks.push_back(cb);
    ++bus.counters.callbacks;
    if (callback_handle)
        *callback_handle = cb.handle;
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        // Devices already present are announced now, on the caller's thread.
        std::vector<libusb_device*> devs = ctx->devices;
        // An extra reference on each device in the snapshot keeps devices unplugged while the lock
        // is released for the callback valid.
        for (libusb_device* d : devs)
            ++d->refs;
        for (libusb_device* d : devs) {
            // Calls stop once the callback has deregistered itself by answering nonzero or has
            // been removed by another thread.
            bool registered = std::any_of(ctx->callbacks.begin(), ctx->callbacks.end(),
                                          [&](const libusb_context::SCallback& c) { return c.handle == cb.handle; });
            if (registered && X_Matches(cb, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
                lock.unlock();
                int done = cb_fn(ctx, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data);
                lock.lock();
                if (done)
                    X_RemoveCallback(bus, ctx, cb.handle);
            }
        }
        for (libusb_device* d : devs)
            bus.Unref(d);
    }
    bus.changed.notify_all();
    return LIBUSB_SUCCESS;
}

VUSB_EXPORT void libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    ctx = X_Resolve(ctx);
    // An unknown handle is ignored.
    if (ctx)
        X_RemoveCallback(bus, ctx, handle);
}

VUSB_EXPORT int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed)
{
    timeval zero{0, 0};
    // A null tv becomes a zero wait, so the call delivers whatever is already queued and returns.
    return X_HandleEvents(ctx, tv ? tv : &zero, completed);
}

VUSB_EXPORT int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

VUSB_EXPORT int libusb_handle_events_completed(libusb_context* ctx, int* completed)
{
    timeval tv{60, 0};   // the real library's default wait
    return X_HandleEvents(ctx, &tv, completed);
}

VUSB_EXPORT int libusb_handle_events(libusb_context* ctx)
{
    return libusb_handle_events_completed(ctx, nullptr);
}

VUSB_EXPORT void libusb_interrupt_event_handler(libusb_context* ctx)
{
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    ctx = X_Resolve(ctx);
    if (ctx) {
        // The flag stays set until a handler on this context consumes it, so an interrupt sent
        // before the handler starts still makes it return.
        ctx->interrupt = true;
        bus.changed.notify_all();
    }
}

// ---------------------------------------------------------------- devices

VUSB_EXPORT ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    ctx = X_Resolve(ctx);
    if (!ctx || !list)
        return LIBUSB_ERROR_INVALID_PARAM;
    size_t n = ctx->devices.size();
    // n + 1 entries with a null terminator, which free_device_list walks.
    auto** arr = new (std::nothrow) libusb_device*[n + 1];
    if (!arr)
        return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < n; ++i) {
        arr[i] = ctx->devices[i];
        // Each listed device gets a counted application reference, given back by free_device_list
        // with unref_devices set or by unref_device.
        ++arr[i]->refs;
        ++arr[i]->appRefs;
    }
    arr[n] = nullptr;
    bus.counters.devrefs += static_cast<long long>(n);
    ++bus.counters.lists;
    *list = arr;
    bus.changed.notify_all();
    return static_cast<ssize_t>(n);
}

static void X_AppUnref(CBus& bus, libusb_device* dev)
{
    if (dev->appRefs == 0) {
        // More unrefs than refs: counted for leak checks instead of freeing what the bus holds.
        ++bus.counters.overunrefs;
        return;
    }
    --dev->appRefs;
    --bus.counters.devrefs;
    bus.Unref(dev);
}

VUSB_EXPORT void libusb_free_device_list(libusb_device** list, int unref_devices)
{
    if (!list)
        return;
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    // With unref_devices 0, the references stay with the application.
    if (unref_devices)
        for (libusb_device** p = list; *p; ++p)
            X_AppUnref(bus, *p);
    --bus.counters.lists;
    delete[] list;
    bus.changed.notify_all();
}

VUSB_EXPORT libusb_device* libusb_ref_device(libusb_device* dev)
{
    if (!dev)
        return dev;
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    ++dev->refs;
    ++dev->appRefs;
    ++bus.counters.devrefs;
    bus.changed.notify_all();
    return dev;
}

VUSB_EXPORT void libusb_unref_device(libusb_device* dev)
{
    if (!dev)
        return;
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    X_AppUnref(bus, dev);
    bus.changed.notify_all();
}

VUSB_EXPORT int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    *desc = dev->phys->desc;   // fixed at plug-in; no lock needed
    return LIBUSB_SUCCESS;
}

VUSB_EXPORT int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config)
{
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Only configuration 0 exists.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    auto* b = new (std::nothrow) SConfigBlock();
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    const SPhysDevice& p = *dev->phys;
    // Interrupt endpoints on the HID interface, bulk on the others; IN listed first.
    uint8_t type = p.transport == ETransport::kHid ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK;
    const uint8_t addrs[2] = {kEndpointIn, kEndpointOut};
    for (int i = 0; i < 2; ++i) {
        libusb_endpoint_descriptor& e = b->endpoints[i];
        e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = LIBUSB_DT_ENDPOINT;
        e.bEndpointAddress = addrs[i];
        e.bmAttributes = type;
        e.wMaxPacketSize = 64;
        // Interrupt endpoints are polled every frame; bulk endpoints take 0.
        e.bInterval = type == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 1 : 0;
    }
    libusb_interface_descriptor& a = b->alt;
    a.bLength = LIBUSB_DT_INTERFACE_SIZE;
    a.bDescriptorType = LIBUSB_DT_INTERFACE;
    a.bInterfaceNumber = 0;
    a.bNumEndpoints = 2;
    a.bInterfaceClass = VToken::TransportClass(p.transport);
    // Mass storage uses the SCSI transparent subclass and the bulk-only protocol.
    a.bInterfaceSubClass = p.transport == ETransport::kBot ? 0x06 : 0;
    a.bInterfaceProtocol = p.transport == ETransport::kBot ? 0x50 : 0;
    a.endpoint = b->endpoints;
    b->iface.altsetting = &b->alt;
    b->iface.num_altsetting = 1;
    libusb_config_descriptor& c = b->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    // 9 + 9 + 2 × 7 = 32 bytes for the config, interface and two endpoint descriptors.
    c.wTotalLength = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE;
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    // Only bit 7 is set, which must be 1, so the device is neither self-powered nor able to wake
    // the host remotely.
    c.bmAttributes = 0x80;
    // MaxPower is in 2 mA units, so 100 mA.
    c.MaxPower = 50;
    c.interface = &b->iface;
    *config = &b->config;
    // The bus lock is taken only for the counter, after the block is filled.
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    ++bus.counters.configs;
    bus.changed.notify_all();
    return LIBUSB_SUCCESS;
}

VUSB_EXPORT int libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

VUSB_EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    if (!config)
        return;
    // The config pointer is the block's address, so one delete also frees the interface, alternate
    // setting and endpoints.
    delete reinterpret_cast<SConfigBlock*>(config);
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    --bus.counters.configs;
    bus.changed.notify_all();
}

VUSB_EXPORT uint8_t libusb_get_bus_number(libusb_device* dev)
{
    // Bus, address and ports are fixed at plug-in and read without the lock.
    return dev ? dev->phys->bus : 0;
}

VUSB_EXPORT uint8_t libusb_get_device_address(libusb_device* dev)
{
    return dev ? dev->phys->address : 0;
}

VUSB_EXPORT uint8_t libusb_get_port_number(libusb_device* dev)
{
    // The last port of the path, or 0 when the path is empty.
    return dev && !dev->phys->ports.empty() ? dev->phys->ports.back() : 0;
}

VUSB_EXPORT int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len)
{
    if (!dev || !port_numbers || port_numbers_len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto& ports = dev->phys->ports;
    // Overflow when the buffer is shorter than the port path; an empty path returns 0.
    if (ports.size() > static_cast<size_t>(port_numbers_len))
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

VUSB_EXPORT int libusb_get_device_speed(libusb_device* dev)
{
    // Every device reports full speed.
    return dev ? LIBUSB_SPEED_FULL : LIBUSB_SPEED_UNKNOWN;
}

// ---------------------------------------------------------------- handles and interfaces

VUSB_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    if (!dev || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    SPhysDevice& p = *dev->phys;
    // A departed device cannot be opened, even through a device object the caller still holds.
    if (p.gone)
        return LIBUSB_ERROR_NO_DEVICE;
    {
        std::lock_guard<std::mutex> ul(p.unit->mtx);
        VToken::SFaultPlan& f = p.unit->token->Faults();
        // An injected open error is consumed and returned before any handle is made.
        if (VToken::SFaultPlan::Take(f.openErrors))
            return f.openCode;
    }
    auto* h = new (std::nothrow) libusb_device_handle{dev->ctx, dev};
    if (!h)
        return LIBUSB_ERROR_NO_MEM;
    // The handle holds an internal reference, not an application one, so close drops it with
    // Unref.
    ++dev->refs;
    ++bus.counters.handles;
    // Per-unit open count, read by the control state and wait requests.
    ++p.unit->opens;
    *handle = h;
    bus.changed.notify_all();
    return LIBUSB_SUCCESS;
}

VUSB_EXPORT void libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    SPhysDevice& p = *h->dev->phys;
    // Closing the claiming handle releases its claim and counts the release as an autorelease.
    if (p.claimOwner == h) {
        p.claimOwner = nullptr;
        --bus.counters.claims;
        ++bus.counters.autoreleases;
    }
    --bus.counters.handles;
    bus.Unref(h->dev);
    // The Unref above may already have freed the device when nothing else held it.
    delete h;
    bus.changed.notify_all();
}

VUSB_EXPORT libusb_device* libusb_get_device(libusb_device_handle* h)
{
    return h ? h->dev : nullptr;
}

namespace {

// Runs op on the handle's device under the bus lock; a null handle is refused, and so is a
// departed device unless the operation still makes sense for it.
template <class FOp>
int X_OnDevice(libusb_device_handle* h, bool mustBePresent, FOp op)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    CBus& bus = CBus::Get();
    std::lock_guard<std::mutex> lock(bus.m);
    SPhysDevice& p = *h->dev->phys;
    if (mustBePresent && p.gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // The notify after each op lets control waits look again at claims and other counters.
    int rc = op(bus, p);
    bus.changed.notify_all();
    return rc;
}

}  // namespace

VUSB_EXPORT int libusb_kernel_driver_active(libusb_device_handle* h, int iface)
{
    return X_OnDevice(h, true, [&](CBus&, SPhysDevice& p) {
        // Only interface 0 exists; the answer is 1 while a kernel driver is bound.
        return iface != 0 ? LIBUSB_ERROR_NOT_FOUND : p.kernelDriver ? 1 : 0;
    });
}

VUSB_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* h, int iface)
{
    return X_OnDevice(h, true, [&](CBus&, SPhysDevice& p) {
        if (iface != 0 || !p.kernelDriver)
            return LIBUSB_ERROR_NOT_FOUND;
        p.kernelDriver = false;
        return LIBUSB_SUCCESS;
    });
}

VUSB_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* h, int iface)
{
    return X_OnDevice(h, true, [&](CBus&, SPhysDevice& p) {
        // A CCID device has no kernel driver to reattach, and a claimed interface cannot be given
        // back to one.
        if (iface != 0 || p.transport == ETransport::kCcid)
            return LIBUSB_ERROR_NOT_FOUND;
        if (p.claimOwner)
            return LIBUSB_ERROR_BUSY;
        p.kernelDriver = true;
        return LIBUSB_SUCCESS;
    });
}

VUSB_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable)
{
    return X_OnDevice(h, false, [&](CBus&, SPhysDevice&) {
        // Allowed on a departed device because it only changes the handle.
        h->autoDetach = enable != 0;
        return LIBUSB_SUCCESS;
    });
}

VUSB_EXPORT int libusb_claim_interface(libusb_device_handle* h, int iface)
{
    return X_OnDevice(h, true, [&](CBus& bus, SPhysDevice& p) {
        if (iface != 0)
            return LIBUSB_ERROR_NOT_FOUND;
        // Claiming again through the same handle succeeds without counting again.
        if (p.claimOwner == h)
            return LIBUSB_SUCCESS;
        if (p.claimOwner)
            return LIBUSB_ERROR_BUSY;   // exclusive, as the kernel keeps it
        if (p.kernelDriver) {
            // A bound kernel driver blocks the claim unless auto-detach is set, in which case the
            // driver is detached.
            if (!h->autoDetach)
                return LIBUSB_ERROR_BUSY;
            p.kernelDriver = false;
        }
        p.claimOwner = h;
        ++bus.counters.claims;
        return LIBUSB_SUCCESS;
    });
}

VUSB_EXPORT int libusb_release_interface(libusb_device_handle* h, int iface)
{
    return X_OnDevice(h, false, [&](CBus& bus, SPhysDevice& p) {
        if (iface != 0 || p.claimOwner != h)
            return LIBUSB_ERROR_NOT_FOUND;
        p.claimOwner = nullptr;
        --bus.counters.claims;
        // The claim is gone either way; a departed device still reports that it is gone.
        return p.gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
    });
}

// ---------------------------------------------------------------- transfers

VUSB_EXPORT int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout)
{
    // Bulk and interrupt transfers share one path, and the endpoint type is not checked.
    return X_Transfer(h, endpoint, data, length, transferred, timeout);
}

VUSB_EXPORT int libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout)
{
    return X_Transfer(h, endpoint, data, length, transferred, timeout);
}
