/*
 * Builds a token's device name from its vendor id, product id, bus, address and port number,
 * followed by its port path; for example, ports {2,4} add "-2.4".
 */
#include "TokvarDevName.h"

#include <cstdio>

namespace {

constexpr int kMaxPorts = 8;

}  // namespace

int GetDevName(libusb_device* device, const libusb_device_descriptor* desc, QLB::CStringA& name)
{
    if (device == nullptr || desc == nullptr)
        return -1;
    char text[TOKVAR_DEVNAME_MAX + 1] = {};
    int n = std::snprintf(text, sizeof text, "%04x-%04x-%d-%d-%d", desc->idVendor, desc->idProduct,
                          libusb_get_bus_number(device), libusb_get_device_address(device),
                          libusb_get_port_number(device));
    uint8_t ports[kMaxPorts];
    const int count = libusb_get_port_numbers(device, ports, kMaxPorts);
    // The path stops early if libusb returns an error count or if the text reaches the buffer's
    // end, so a name is always stored.
    for (int i = 0; i < count && n > 0 && n < static_cast<int>(sizeof text); ++i)
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), i == 0 ? "-%d" : ".%d", ports[i]);
    name = text;
    return 0;
}
