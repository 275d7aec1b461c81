/*
 * Holds the secure channel's session key. Set-up makes a random 16-byte key and returns it
 * enciphered under the host's local key. Later, Unwrap deciphers wrapped commands and Wrap
 * enciphers their replies under that key.
 */
#include "vtoken/Channel.h"

#include "vtoken/Crypto.h"

namespace VToken {

bool CSecureChannel::Establish(const Bytes& localKey, uint8_t keyType, SReply& reply)
{
    // The local key keys two-key triple DES or AES-128 for set-up, both 16 bytes.
    if (localKey.size() != 16)
        return false;
    Bytes key(16);
    if (!RandomBytes(key.data(), key.size()))
        return false;
    Bytes wrapped;
    EEcb setup = keyType == 0 ? EEcb::kDes3TwoKey : EEcb::kAes128;
    if (!EcbCrypt(setup, true, false, localKey.data(), key, wrapped)) {
        Wipe(key);
        return false;
    }
    // The old key is dropped only after the new one is ready, so a failed set-up leaves the
    // earlier channel working.
    Drop();
    // A new id per set-up, so a command wrapped under an earlier key is told apart.
    m_lastId = static_cast<uint8_t>(m_lastId == 0xFF ? 1 : m_lastId + 1);
    // Ids run 1 to 255 and then wrap to 1, never 0, which Drop uses for no key; after 0xFF comes
    // 1.
    m_keyId = m_lastId;
    m_keyType = keyType;
    m_key.swap(key);
    m_on = true;
    reply.data.clear();
    // Reply data is key id, key type, then the enciphered key.
    reply.data.push_back(m_keyId);
    reply.data.push_back(m_keyType);
    reply.data.insert(reply.data.end(), wrapped.begin(), wrapped.end());
    reply.sw = Sw::kOk;
    return true;
}

void CSecureChannel::Drop()
{
    Wipe(m_key);
    m_on = false;
    m_keyId = 0;
}

bool CSecureChannel::Unwrap(const Bytes& body, Bytes& plain) const
{
    if (!m_on)
        return false;
    // Padding is on here, so wrapped bodies are always whole cipher blocks.
    return EcbCrypt(m_keyType == 0 ? EEcb::kDes : EEcb::kAes128, false, true, m_key.data(), body, plain);
}

bool CSecureChannel::Wrap(const Bytes& plain, Bytes& body) const
{
    if (!m_on)
        return false;
    return EcbCrypt(m_keyType == 0 ? EEcb::kDes : EEcb::kAes128, true, true, m_key.data(), plain, body);
}

}  // namespace VToken
