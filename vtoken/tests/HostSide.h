// What a token host does, written here independently of the token's own code so that the two
// check each other: the channel set-up and wrapping with OpenSSL, and the three framings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct libusb_device_handle;

namespace HostSide {

using Bytes = std::vector<uint8_t>;
using FExchange = std::function<Bytes(const Bytes& apdu)>;

Bytes Hex(const std::string& hex);
std::string ToHex(const Bytes& b);
uint16_t Sw(const Bytes& reply);   // last two bytes; 0 when shorter

class CHostChannel {
public:
    // Runs E0 B4 01, E0 B4 02 and E0 FD; false with a reason when the token refuses.
    bool Setup(const FExchange& exchange, std::string& why);
    Bytes Wrap(const Bytes& apdu) const;
    bool Unwrap(const Bytes& outerReply, Bytes& plain) const;   // plain = data + inner status word
    // Wrap, exchange, unwrap; empty on failure.
    Bytes Run(const FExchange& exchange, const Bytes& apdu) const;

    uint8_t keyId = 0;
    uint8_t keyType = 0;
    Bytes channelKey;
    Bytes modulus, exponent;
};

// Host ends of the framings over libusb (endpoints 0x81 in, 0x02 out). Return the libusb code.
int HidExchange(libusb_device_handle* h, const Bytes& apdu, Bytes& reply);
int CcidExchange(libusb_device_handle* h, const Bytes& apdu, Bytes& reply, uint8_t seq = 1);
int BotExchange(libusb_device_handle* h, const Bytes& apdu, Bytes& reply, uint32_t tag = 1);

}  // namespace HostSide
