// The token's end of the encrypted channel: the host sends a random local key under the
// token's RSA key, the token answers with a fresh channel key under that local key, and every
// wrapped command after that is enciphered under the channel key.
#pragma once

#include "vtoken/Apdu.h"

namespace VToken {

constexpr uint8_t kChannelRsaKeyId = 0x1B;
constexpr int kChannelRsaBits = 1024;

class CSecureChannel {
public:
    ~CSecureChannel() { Drop(); }

    // Makes a new channel key and writes key id, key type and the enciphered key into reply.
    // keyType 0: two-key triple DES for the set-up, single DES for wrapping; else AES-128.
    bool Establish(const Bytes& localKey, uint8_t keyType, SReply& reply);
    void Drop();

    bool IsOn() const { return m_on; }
    uint8_t KeyId() const { return m_keyId; }
    uint8_t KeyType() const { return m_keyType; }

    bool Unwrap(const Bytes& body, Bytes& plain) const;
    bool Wrap(const Bytes& plain, Bytes& body) const;

private:
    bool m_on = false;
    uint8_t m_keyId = 0;
    uint8_t m_keyType = 0;
    uint8_t m_lastId = 0;
    Bytes m_key;
};

}  // namespace VToken
