// The device name: the key by which the daemon knows a token, made from its USB identity and its
// position on the bus, e.g. "2f91-0101-1-9-4-2.4".
#ifndef ZANB_DAEMON_TOKVARDEVNAME_H
#define ZANB_DAEMON_TOKVARDEVNAME_H

#include <libusb-1.0/libusb.h>

#include "QLB30/qlbstr.h"

// Longest name: two ids, bus, address and port (21 characters) and a port path of up to eight
// numbers of up to three digits, each with its separator.
constexpr int TOKVAR_DEVNAME_MAX = 21 + 8 * 4;

// 0, or -1 when device or desc is null.
int GetDevName(libusb_device* device, const libusb_device_descriptor* desc, QLB::CStringA& name);

#endif  // ZANB_DAEMON_TOKVARDEVNAME_H
