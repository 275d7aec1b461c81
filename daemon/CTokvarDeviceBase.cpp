/*
 * Holds the libusb plumbing shared by the token transports. ConnectInterface finds an interface of
 * a class, opens and claims it, and fills the _UKEY_DEVICE_ITEM that each derived transport points
 * m_item at. WriteAll and ReadSome then move bytes over its bulk endpoints with the stored
 * timeout, and Disconnect tears everything down. The item is zeroed at construction, at the start
 * of every connect, after a connect whose attempts all fail, and at the end of Disconnect, so a
 * set handle is the only sign of a live connection. The base Connect and Transmit do nothing and
 * report success.
 */
#include "CTokvarDeviceBase.h"

#include <cstring>

#include "TokvarDevTrace.h"

namespace {

// Each attempt opens a fresh handle. A failed open or claim moves straight to the next attempt
// with no delay, and the last failure code is the one returned.
constexpr int kOpenAttempts = 4;
// Both packet sizes get this fixed value instead of being read from the endpoint descriptors.
constexpr u32 kPacketSize = 64;

// The first interface whose first alternate setting has the class, with at least the two
// endpoints the transports use.
const libusb_interface_descriptor* X_FindInterface(const libusb_config_descriptor* cfg, u8 interfaceClass)
{
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        if (itf.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor* alt = &itf.altsetting[0];
        // The search stops at the first interface of the class. If that interface has fewer than
        // two endpoints, null is returned even when a later interface of the class would have
        // qualified.
        if (alt->bInterfaceClass == interfaceClass)
            return alt->bNumEndpoints >= 2 ? alt : nullptr;
    }
    return nullptr;
}

}  // namespace

CTokvarDeviceBase::CTokvarDeviceBase(_UKEY_DEVICE_ITEM* item) : m_item(item)
{
    // Zeroing here, before any Connect, lets isConnected and Disconnect run on a transport that
    // was never connected.
    std::memset(m_item, 0, sizeof *m_item);
}

int CTokvarDeviceBase::Connect(libusb_device*, libusb_context*) { return 0; }

int CTokvarDeviceBase::Transmit(u8*, u32, u8*, u32*) { return 0; }

int CTokvarDeviceBase::ConnectInterface(libusb_device* device, libusb_context* ctx, u8 interfaceClass,
                                        bool detachKernelDriver, u32 timeoutMs)
{
    // Zeroed first so that every early return below leaves the item in the disconnected state.
    std::memset(m_item, 0, sizeof *m_item);
    if (device == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_config_descriptor* cfg = nullptr;
    int rc = libusb_get_active_config_descriptor(device, &cfg);
    if (rc != 0)
        return rc;
    const libusb_interface_descriptor* alt = X_FindInterface(cfg, interfaceClass);
    if (alt == nullptr) {
        libusb_free_config_descriptor(cfg);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // The token lists its IN endpoint first and its OUT endpoint second.
    const u32 inEp = alt->endpoint[0].bEndpointAddress;
    const u32 outEp = alt->endpoint[1].bEndpointAddress;
    const u32 number = alt->bInterfaceNumber;
    // alt points into cfg, so the descriptor is freed only after the endpoint addresses and the
    // interface number have been copied out.
    libusb_free_config_descriptor(cfg);

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        libusb_device_handle* handle = nullptr;
        rc = libusb_open(device, &handle);
        if (rc != 0)
            continue;
        // The detach result is ignored; whether the claim below succeeds decides the attempt.
        if (detachKernelDriver)
            libusb_detach_kernel_driver(handle, static_cast<int>(number));
        rc = libusb_claim_interface(handle, static_cast<int>(number));
        if (rc != 0) {
            // On a failed claim the handle is released and closed before the next attempt, so no
            // attempt keeps a handle open.
            libusb_release_interface(handle, static_cast<int>(number));
            libusb_close(handle);
            continue;
        }
        m_item->handle = handle;
        // The transport takes its own device reference, which Disconnect drops, so the caller may
        // free its device list.
        m_item->device = libusb_ref_device(device);
        m_item->context = ctx;
        m_item->timeout = timeoutMs;
        m_item->inEndpoint = inEp;
        m_item->outEndpoint = outEp;
        m_item->interfaceNumber = number;
        m_item->inPacketSize = kPacketSize;
        m_item->outPacketSize = kPacketSize;
        return 0;
    }
    // rc here is the code of the last failed open or claim.
    QLB_TRACE(g_DevSockTrace, 3, "transport: open of interface class %u failed: %d\n", interfaceClass, rc);
    std::memset(m_item, 0, sizeof *m_item);
    return rc;
}

int CTokvarDeviceBase::Disconnect()
{
    int rc = 0;
    if (m_item->handle != nullptr) {
        // Only the release result is returned; close, unref and exit report nothing.
        rc = libusb_release_interface(m_item->handle, static_cast<int>(m_item->interfaceNumber));
        libusb_close(m_item->handle);
    }
    if (m_item->device != nullptr)
        libusb_unref_device(m_item->device);
    // A null context belongs to the caller and is left alone.
    if (m_item->context != nullptr)
        libusb_exit(m_item->context);
    std::memset(m_item, 0, sizeof *m_item);
    return rc;
}

int CTokvarDeviceBase::WriteAll(const u8* data, u32 len)
{
    int done = 0;
    int rc = libusb_bulk_transfer(m_item->handle, static_cast<unsigned char>(m_item->outEndpoint),
                                  const_cast<u8*>(data), static_cast<int>(len), &done, m_item->timeout);
    if (rc != 0)
        return rc;
    // A partial write is not resumed here, unlike the CCID transport's own send loop.
    return done == static_cast<int>(len) ? 0 : LIBUSB_ERROR_IO;
}

int CTokvarDeviceBase::ReadSome(u8* data, u32 cap, int* got)
{
    *got = 0;
    // The libusb code is returned as is, including LIBUSB_ERROR_TIMEOUT, which the CCID transport
    // retries.
    return libusb_bulk_transfer(m_item->handle, static_cast<unsigned char>(m_item->inEndpoint), data,
                                static_cast<int>(cap), got, m_item->timeout);
}
