// Certificate fields of the token object store.
#ifndef ZANB_CRYPTO_ALGCERT_H
#define ZANB_CRYPTO_ALGCERT_H

#include <cstddef>
#include <vector>

#include <openssl/types.h>

namespace Tokvar {

class CAlgCert {
public:
    enum FieldType { FIELD_SERIAL = 1, FIELD_ISSUER = 2, FIELD_SUBJECT = 3 };

    // Holds nothing when the DER does not parse.
    CAlgCert(const unsigned char* der, unsigned int len);
    ~CAlgCert();
    CAlgCert(const CAlgCert&) = delete;
    CAlgCert& operator=(const CAlgCert&) = delete;

    bool IsEmpty() const { return m_cert == nullptr; }
    // The complete DER of the field (serial INTEGER, issuer or subject Name): 1, or 0 with the
    // buffer untouched when the holder is empty or the type unknown.
    int GetField(unsigned int type, std::vector<unsigned char>& buffer) const;
    // The same into any byte buffer built from a pointer and a length (QLB::CBufferT).
    template <typename TBuffer>
    int GetField(unsigned int type, TBuffer& buffer) const {
        std::vector<unsigned char> der;
        if (!GetField(type, der)) return 0;
        buffer = TBuffer(der.data(), der.size());
        return 1;
    }

private:
    X509* m_cert;
};

}  // namespace Tokvar

#endif
