/*
 * Runs the hot-plug thread: libusb's callbacks only take a reference to the device and append it
 * to m_queue, and ProcessQueue, called after each return from event handling, names each device,
 * takes its cross-process semaphore, reads and checks its customer code and sends a notice over
 * the common socket. An item that cannot finish yet goes back into the queue with its name and
 * accepted-code state kept, and is tried again on each pass until its deadline. m_completed points
 * at a live flag only while events are being handled, so a queued event ends that wait early. Run
 * owns m_ctx from libusb_init to libusb_exit, and Stop may be called from another thread.
 */
#include "HotPlug.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CDataManager.h"
#include "CTokvarDeviceComm.h"
#include "ClientSocket.h"
#include "QLB30/unix/qlbunix.sync.h"
#include "TokvarDevName.h"
#include "TokvarDevTrace.h"
#include "TokvarTmpPath.h"

namespace {

// The name of a device of the maker, or false (traced) for anything else.
bool X_NameOf(libusb_device* device, QLB::CStringA& name, const char* direction)
{
    // The descriptor is read first because both the vendor check and GetDevName need it; a failure
    // is traced with the direction and refuses the device.
    libusb_device_descriptor desc;
    const int rc = libusb_get_device_descriptor(device, &desc);
    if (rc != 0) {
        QLB_TRACE(g_DevSockTrace, 3, "Error getting device descriptor:%d (%s)\n", rc, direction);
        return false;
    }
    // Devices of any other vendor are refused before any name is built.
    if (desc.idVendor != TOKVAR_VENDOR_ID) {
        QLB_TRACE(g_DevSockTrace, 3, "Error idVendor:0x%x idProduct:0x%x (%s)\n", desc.idVendor, desc.idProduct,
                  direction);
        return false;
    }
    // GetDevName fails only on null arguments, so a readable descriptor of this vendor always
    // yields a name.
    return GetDevName(device, &desc, name) == 0;
}

}  // namespace

bool IsAcceptedCustomer(const QLB::CStringA& code)
{
    // Only the first four characters are compared, so "5277ABC" is accepted; a code shorter than
    // four characters is refused before strncmp can read past it.
    return code.GetLength() >= 4 &&
           (std::strncmp(code.GetString(), "5277", 4) == 0 || std::strncmp(code.GetString(), "5288", 4) == 0);
}

int LockForDev(const QLB::CStringA& devName)
{
    char name[Tokvar::TOKVAR_PATH_MAX];
    // The semaphore's name comes from the device name; if that path cannot be built, nothing is
    // created and -1 is returned.
    if (!Tokvar::GetSemaphorePath(name, sizeof(name), devName.GetString()))
        return -1;
    QLB::CMutexT<char> mutex;
    // Create opens or makes the named semaphore; a failure is printed on stdout and gives -1.
    if (mutex.Create(nullptr, false, name) != QLB::S_OK) {
        std::printf("Create file error!\n");
        return -1;
    }
    // Dropping the object leaves the semaphore taken until RemoveSemFile.
    return static_cast<int>(mutex.TryWait());
}

u32 GetDevCustomID(libusb_device* device, QLB::CStringA& code, const QLB::CStringA& devName)
{
    CTokvarDeviceComm comm;
    // The open is tried twice: the first failure is only traced, and the second failure's code is
    // what the caller gets.
    u32 rc = comm.OpenDevice(device, devName);
    if (rc != 0) {
        QLB_TRACE(g_DevSockTrace, 5, " CreateAndOpenDevice error :%x \n", rc);
        rc = comm.OpenDevice(device, devName);
        if (rc != 0) {
            QLB_TRACE(g_DevSockTrace, 5, " CreateAndOpenDevice error :%x \n", rc);
            return rc;
        }
    }
    // A nonzero code from reading the customer code is returned as it stands, and the caller
    // treats it as final.
    rc = comm.GetDevCustomID(code);
    if (rc != 0) {
        QLB_TRACE(g_DevSockTrace, 5, " GetDevCustomID error :%x \n", rc);
        return rc;
    }
    comm.CloseDevice();
    return 0;
}

// A null socket path becomes an empty string, so m_socketPath never holds a null pointer.
CHotPlugMonitor::CHotPlugMonitor(const char* commonSocketPath, std::function<bool(const QLB::CStringA&)> isRegistered)
    : m_socketPath(commonSocketPath != nullptr ? commonSocketPath : ""), m_isRegistered(std::move(isRegistered)),
      m_ctx(nullptr), m_completed(nullptr), m_stop(false)
{
    // When no predicate is given, a name counts as registered when CDevStorage's IsExistDev
    // returns nonzero for it.
    if (!m_isRegistered)
        m_isRegistered = [](const QLB::CStringA& name) { return CDevStorage::Instance().IsExistDev(name) != 0; };
}

// Each item still queued holds the one device reference Queue took, and it is dropped here.
CHotPlugMonitor::~CHotPlugMonitor()
{
    for (SItem& item : m_queue)
        libusb_unref_device(item.device);
    m_queue.clear();
}

void CHotPlugMonitor::Stop()
{
    // m_stop is atomic because Stop runs on another thread; the interrupt wakes the event handling
    // so the loop sees the flag without waiting out its timeout.
    m_stop.store(true);
    if (m_ctx != nullptr)
        libusb_interrupt_event_handler(m_ctx);
}

int LIBUSB_CALL CHotPlugMonitor::hotplugIn_callback(libusb_context*, libusb_device* device, libusb_hotplug_event,
                                                    void* self)
{
    // Both callbacks return 0, which in libusb keeps the callback registered for later events.
    static_cast<CHotPlugMonitor*>(self)->Queue(true, device);
    return 0;
}

int LIBUSB_CALL CHotPlugMonitor::hotplugOut_callback(libusb_context*, libusb_device* device, libusb_hotplug_event,
                                                     void* self)
{
    static_cast<CHotPlugMonitor*>(self)->Queue(false, device);
    return 0;
}

void CHotPlugMonitor::Queue(bool arrival, libusb_device* device)
{
    // Callbacks run on this thread, inside libusb: nothing here may talk to a device.
    SItem item;
    item.arrival = arrival;
    // The extra reference keeps the device usable after a departure until ProcessQueue releases
    // it.
    item.device = libusb_ref_device(device);
    // For example, an event at 1000 ms gets a deadline of 61000 ms.
    item.deadlineMs = QLB::API::MonotonicMs() + RETRY_WINDOW_MS;
    item.codeAccepted = false;
    m_queue.push_back(item);
    // Setting the flag makes the running libusb_handle_events_timeout_completed return, so the
    // item is handled at once; during registration the pointer is null.
    if (m_completed != nullptr)
        *m_completed = 1;
}

int CHotPlugMonitor::Run()
{
    // If init fails, m_ctx is left null and libusb's code is returned.
    int rc = libusb_init(&m_ctx);
    if (rc != 0) {
        m_ctx = nullptr;
        return rc;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        QLB_TRACE(g_DevSockTrace, 3, "Hotplug capabilites are not supported on this platform\n");
        libusb_exit(m_ctx);
        m_ctx = nullptr;
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    libusb_hotplug_callback_handle in = 0, out = 0;
    // With LIBUSB_HOTPLUG_ENUMERATE, libusb calls the arrival callback for tokens already attached
    // during this call, which is how they get queued.
    rc = libusb_hotplug_register_callback(m_ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE,
                                          TOKVAR_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                          hotplugIn_callback, this, &in);
    if (rc != LIBUSB_SUCCESS) {
        QLB_TRACE(g_DevSockTrace, 3, "Error registering callback 0\n");
    } else {
        rc = libusb_hotplug_register_callback(m_ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE,
                                              TOKVAR_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                              hotplugOut_callback, this, &out);
        // If the departure callback fails, the arrival callback is removed too, so no half
        // registration remains.
        if (rc != LIBUSB_SUCCESS) {
            QLB_TRACE(g_DevSockTrace, 3, "Error registering callback 1\n");
            libusb_hotplug_deregister_callback(m_ctx, in);
        }
    }
    if (rc != LIBUSB_SUCCESS) {
        // Arrivals queued by the enumeration still get one attempt; whatever is left waiting for a
        // retry is then released.
        ProcessQueue();
        for (SItem& item : m_queue)
            libusb_unref_device(item.device);
        m_queue.clear();
        libusb_exit(m_ctx);
        m_ctx = nullptr;
        return rc;
    }

    // Tokens present at start were queued during the registration.
    ProcessQueue();
    while (!m_stop.load()) {
        int completed = 0;
        // When idle the wait is 60 s; with items waiting it is 0 s plus RETRY_PAUSE_MS * 1000 µs
        // (200000 µs), so retries come about every 200 ms.
        struct timeval tv = {60, 0};
        if (!m_queue.empty()) {
            tv.tv_sec = 0;
            tv.tv_usec = RETRY_PAUSE_MS * 1000;
        }
        m_completed = &completed;
        libusb_handle_events_timeout_completed(m_ctx, &tv, &completed);
        // The flag lives on this stack frame, so the pointer is cleared before the frame's
        // iteration ends.
        m_completed = nullptr;
        ProcessQueue();
    }
    // The callbacks are removed before the queue is emptied and libusb exits, so no callback can
    // queue into a context being torn down.
    libusb_hotplug_deregister_callback(m_ctx, in);
    libusb_hotplug_deregister_callback(m_ctx, out);
    for (SItem& item : m_queue)
        libusb_unref_device(item.device);
    m_queue.clear();
    libusb_exit(m_ctx);
    m_ctx = nullptr;
    return 0;
}

void CHotPlugMonitor::ProcessQueue()
{
    // Events of one device are handled in order: while an earlier one waits for a retry, later
    // ones of the same device wait behind it.
    std::deque<SItem> waiting;
    // Each pass moves every item out of m_queue, and the unfinished ones are collected in waiting.
    while (!m_queue.empty()) {
        SItem item = m_queue.front();
        m_queue.pop_front();
        // The name is built only on the first pass; a device that cannot be named is dropped and
        // its reference released.
        if (item.name.GetLength() == 0 && !X_NameOf(item.device, item.name, item.arrival ? "in" : "out")) {
            libusb_unref_device(item.device);
            continue;
        }
        // For example, an arrival still waiting for a semaphore blocks a later event with the same
        // name, which then waits behind it.
        bool blocked = false;
        for (const SItem& earlier : waiting)
            blocked = blocked || earlier.name == item.name;
        if (!item.arrival) {
            // A device that leaves before its arrival went through is forgotten altogether.
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (it->arrival && it->name == item.name) {
                    libusb_unref_device(it->device);
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
            // Blocking is recomputed because the removed arrivals may have been the only blockers;
            // an earlier departure of the same name still blocks.
            blocked = false;
            for (const SItem& earlier : waiting)
                blocked = blocked || earlier.name == item.name;
        }
        // A blocked item counts as RETRY without being tried.
        EOutcome outcome = RETRY;
        if (!blocked)
            outcome = item.arrival ? DevPluginHandle(item) : DevPlugOutHandle(item);
        // With a deadline of 61000, an item that needs a retry at 60900 waits again; at 61000 or
        // later it is given up, traced and its reference released.
        if (outcome == RETRY && QLB::API::MonotonicMs() < item.deadlineMs) {
            waiting.push_back(item);
            continue;
        }
        if (outcome == RETRY)
            QLB_TRACE(g_DevSockTrace, 3, "+++++++++ %s %s given up +++++++\n", item.arrival ? "Plug In" : "Plug Out",
                      item.name.GetString());
        libusb_unref_device(item.device);
    }
    // The unfinished items, still in their original order, become the queue for the next pass.
    m_queue.swap(waiting);
}

CHotPlugMonitor::EOutcome CHotPlugMonitor::DevPluginHandle(SItem& item)
{
    QLB_TRACE(g_DevSockTrace, 5, "++++++++ Plug In :%s ++++++++++\n", item.name.GetString());
    // A name that already has a slot needs no notice.
    if (m_isRegistered(item.name))
        return DONE;
    // Once the code has been accepted, later retries skip the lock and the read and only resend
    // the notice.
    if (!item.codeAccepted) {
        const int locked = LockForDev(item.name);
        // A nonzero result (the semaphore cannot be made, or another process holds it) is retried
        // later.
        if (locked != 0) {
            QLB_TRACE(g_DevSockTrace, 5, " Plug In LockForDev ErrnoCode:%d\n", locked);
            return RETRY;
        }
        QLB::CStringA code;
        const u32 rc = GetDevCustomID(item.device, code, item.name);
        // The semaphore is released right after the read, whatever the read returned.
        RemoveSemFile(item.name.GetString());
        // A failed read or an unaccepted code ends the item for good; these are not retried.
        if (rc != 0) {
            QLB_TRACE(g_DevSockTrace, 5, " Plug In GetDevCustomID :%x\n", rc);
            return DONE;
        }
        if (!IsAcceptedCustomer(code))
            return DONE;
        item.codeAccepted = true;
    }
    // A notice that got no answer is retried with codeAccepted already set.
    return SendDevNameToSev(TOKVAR_MSG_UKEYCOMMING, item.name) == 0 ? DONE : RETRY;
}

CHotPlugMonitor::EOutcome CHotPlugMonitor::DevPlugOutHandle(SItem& item)
{
    QLB_TRACE(g_DevSockTrace, 5, "+++++++++ Plug Out %s++++++++++\n", item.name.GetString());
    // A departure is sent only for a name that has a slot.
    if (!m_isRegistered(item.name)) {
        QLB_TRACE(g_DevSockTrace, 5, "+++++++++ Plug Out %s No ExistDev +++++++\n", item.name.GetString());
        return DONE;
    }
    return SendDevNameToSev(TOKVAR_MSG_UKEYREMOVE, item.name) == 0 ? DONE : RETRY;
}

int CHotPlugMonitor::SendDevNameToSev(u8 type, const QLB::CStringA& name)
{
    // Each notice uses a connection of its own, closed before returning; a failed connect gives
    // -1.
    ClientSocket client;
    client.ClientInitSession();
    if (client.ClientSetupSession(m_socketPath.c_str()) != 0)
        return -1;
    // The name goes without a terminator, and only the result of the receive matters, never the
    // reply's content.
    int rc = client.ClientSendMessage(static_cast<MESSAGE_TYPE>(type), reinterpret_cast<const u8*>(name.GetString()),
                                      static_cast<u32>(name.GetLength()));
    if (rc == 0) {
        u8 reply[TOKVAR_MSG_MAX_REQUEST];
        u32 length = sizeof(reply);
        rc = client.ClientRecvData(reply, &length, NOTICE_REPLY_TIMEOUT_MS);
    }
    client.ClientCloseSession();
    return rc;
}

void* devicePlugThread(void*)
{
    char path[Tokvar::TOKVAR_PATH_MAX];
    // Slot 0's socket path is the common socket; if it cannot be built, the thread ends at once.
    if (!Tokvar::GetSocketPath(path, sizeof(path), 0))
        return nullptr;
    ClientSocket::SetTraceCategory(&g_DevSockTrace);
    CHotPlugMonitor monitor(path);
    // Run's result is discarded, and the thread ends when Run returns.
    monitor.Run();
    return nullptr;
}
