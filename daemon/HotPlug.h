// The hot-plug thread: follows the maker's tokens on USB, reads each arriving token's customer
// code and hands accepted arrivals and registered departures to the main thread as notices on
// the daemon's own common socket.
//
// libusb's callbacks only queue the device; the work (semaphore, customer code, notice) runs on
// this thread after the event handling returned, one device at a time in the order of the
// events: synchronous transfers made from inside a callback fail with LIBUSB_ERROR_BUSY.
#ifndef ZANB_DAEMON_HOTPLUG_H
#define ZANB_DAEMON_HOTPLUG_H

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "QLB30/qlbstr.h"
#include "TokvarDaemonDefs.h"

class CHotPlugMonitor {
public:
    // A device whose semaphore another process holds, or whose notice could not be delivered,
    // is tried again every RETRY_PAUSE_MS while other devices are handled, for at most
    // RETRY_WINDOW_MS after its event.
    static constexpr int RETRY_PAUSE_MS = 200;
    static constexpr int RETRY_WINDOW_MS = 60000;
    // The main thread answers a notice once it has registered or removed the token.
    static constexpr uint32_t NOTICE_REPLY_TIMEOUT_MS = 30000;

    // isRegistered tells whether a device name has a slot (the slot table by default).
    explicit CHotPlugMonitor(const char* commonSocketPath,
                             std::function<bool(const QLB::CStringA&)> isRegistered = nullptr);
    ~CHotPlugMonitor();
    CHotPlugMonitor(const CHotPlugMonitor&) = delete;
    CHotPlugMonitor& operator=(const CHotPlugMonitor&) = delete;

    // The thread body: returns only when hot-plug is unavailable, registration failed or Stop
    // was called. 0 after Stop, else a libusb code.
    int Run();
    // Ends Run from another thread.
    void Stop();

    static int LIBUSB_CALL hotplugIn_callback(libusb_context* ctx, libusb_device* device,
                                              libusb_hotplug_event event, void* self);
    static int LIBUSB_CALL hotplugOut_callback(libusb_context* ctx, libusb_device* device,
                                               libusb_hotplug_event event, void* self);

private:
    struct SItem {
        bool arrival;
        libusb_device* device;  // one reference held while queued
        QLB::CStringA name;
        int64_t deadlineMs;
        bool codeAccepted;  // the customer code was read and accepted; only the notice is left
    };
    enum EOutcome { DONE, RETRY };

    void Queue(bool arrival, libusb_device* device);
    void ProcessQueue();
    EOutcome DevPluginHandle(SItem& item);
    EOutcome DevPlugOutHandle(SItem& item);
    // 0 when the main thread answered the notice.
    int SendDevNameToSev(u8 type, const QLB::CStringA& name);

    std::string m_socketPath;
    std::function<bool(const QLB::CStringA&)> m_isRegistered;
    libusb_context* m_ctx;
    std::deque<SItem> m_queue;
    int* m_completed;
    std::atomic<bool> m_stop;
};

// The detached thread main starts: a monitor on the daemon's common socket, for ever.
void* devicePlugThread(void* arg);

// Takes the device's cross-process semaphore without waiting: 0, -1 when it cannot be made, or
// the failure of the take (another process holds it).
int LockForDev(const QLB::CStringA& devName);

// Reads the token's customer code through a short-lived connection in the caller's context.
u32 GetDevCustomID(libusb_device* device, QLB::CStringA& code, const QLB::CStringA& devName);

// Whether a customer code is one of the two accepted ones.
bool IsAcceptedCustomer(const QLB::CStringA& code);

#endif  // ZANB_DAEMON_HOTPLUG_H
