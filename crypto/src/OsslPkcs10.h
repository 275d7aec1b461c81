// The hand-built PKCS#10 certification request, signed in two passes by a token key.
#ifndef ZANB_CRYPTO_OSSLPKCS10_H
#define ZANB_CRYPTO_OSSLPKCS10_H

#include "DerWriter.h"

namespace OpenAlg {

enum KEYPAIR_TYPE { KEYPAIR_RSA = 1, KEYPAIR_SM2 = 2 };

// Splits the bank's DN text into CN (1024 bytes), OU and O (256 bytes each); outputs whose part
// is absent are left as they are.
void X_ParseZANBDN(const char* dn, int len, char* cn, char* ou, char* o);

class CPkcs10_CertRequstInfo {
public:
    virtual ~CPkcs10_CertRequstInfo() { Final(); }
    bool Init(int keyType, const char* cn, int cnLen, const char* ou, int ouLen, const char* o,
              int oLen, const unsigned char* key1, int key1Len, const unsigned char* key2, int key2Len);
    void Final();
    CDer GetBytes() const;
    int KeyType() const { return m_keyType; }
    int ModulusLength() const { return m_modulusLen; }

private:
    bool SetSubject_CN(const char* cn, int cnLen, const char* ou, int ouLen, const char* o, int oLen);
    bool SetPubKey(int keyType, const unsigned char* key1, int key1Len, const unsigned char* key2, int key2Len);

    CDer m_version{0x02, 0x01, 0x00};
    CDer m_subject;
    CDer m_publicKey;
    CDer m_attributes{0xA0, 0x00};
    int m_keyType = 0;
    int m_modulusLen = 0;
};

class CPkcs10 {
public:
    virtual ~CPkcs10() = default;
    bool SetCertRequestInfo(int keyType, const char* cn, int cnLen, const char* ou, int ouLen,
                            const char* o, int oLen, const unsigned char* key1, int key1Len,
                            const unsigned char* key2, int key2Len);
    bool SetSignAlg(unsigned int hashFlag);
    // Refuses a signature that cannot belong to the request's key (RSA: the modulus length;
    // SM2: r and s of 32 bytes each).
    bool SetSignData(unsigned int hashFlag, const unsigned char* sig, int sigLen);
    int GetBytesLength() const;
    int GetBytes(unsigned char* out) const;

private:
    CDer Encode() const;

    CPkcs10_CertRequstInfo m_info;
    CDer m_signAlg;
    CDer m_signature;
};

}  // namespace OpenAlg

#endif
