// A heap byte buffer that is wiped when it goes away (keys, PINs, decrypted data).
#ifndef ZANB_CRYPTO_SECUREBUFFER_H
#define ZANB_CRYPTO_SECUREBUFFER_H

#include <cstddef>
#include <vector>

#include <openssl/crypto.h>

namespace OpenAlg {

class CSecureBuffer {
public:
    explicit CSecureBuffer(size_t size = 0) : m_bytes(size) {}
    ~CSecureBuffer() { Wipe(); }
    CSecureBuffer(const CSecureBuffer&) = delete;
    CSecureBuffer& operator=(const CSecureBuffer&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    void Wipe() {
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }

private:
    std::vector<unsigned char> m_bytes;
};

}  // namespace OpenAlg

#endif
