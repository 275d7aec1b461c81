// The hand-built PKCS#7 SignedData around a signature made on the token, and its certificate
// helper.
#ifndef ZANB_CRYPTO_OSSLPKCS7_H
#define ZANB_CRYPTO_OSSLPKCS7_H

#include <cstdint>

#include <openssl/x509.h>

#include "DerWriter.h"

namespace OpenAlg {

// One parsed X.509 certificate; empty when the DER does not parse.
class CCert {
public:
    CCert(const unsigned char* der, int len);
    ~CCert();
    CCert(const CCert&) = delete;
    CCert& operator=(const CCert&) = delete;

    bool Ok() const { return m_cert != nullptr; }
    X509* Get() const { return m_cert; }
    // Content octets of the serialNumber INTEGER; their count, or -1 without certificate.
    int GetSerialNumber(CDer& out) const;
    // The issuer Name as encoded in the certificate; its length, or -1.
    int GetIssuer(CDer& out) const;

private:
    X509* m_cert;
};

// The raw public key the bank and the token compare certificates by: the RSA modulus of a
// 1024- or 2048-bit key, or X||Y of an uncompressed EC point; empty for anything else.
void X_RawPublicKey(X509* cert, const unsigned char** key, size_t* keyLen);

class CPkcs7 {
public:
    enum HASHTYPE { MD5 = 0, SHA1 = 1, SHA256 = 2, SHA384 = 3, SHA512 = 4, SM3 = 5 };
    enum FORM { FORM_SIGNEDDATA = 0, FORM_PARSE = 3 };
    // Internal results of GetCertFromP7B_DER.
    enum : uint32_t { P7_FOUND = 0, P7_NOT_FOUND = 0xE0110001, P7_BUFFER_TOO_SMALL = 0xE0110004 };

    explicit CPkcs7(int form);

    bool MakeSignedData(unsigned int hash, const unsigned char* content, int contentLen,
                        const unsigned char* cert, int certLen, const unsigned char* sig, int sigLen);
    bool SetSignMdAlg(unsigned int hash);
    bool SetSignContent(const unsigned char* content, int contentLen);
    bool SetSignCert(const unsigned char* cert, int certLen);
    bool SetSignerInfo(unsigned int hash, const unsigned char* cert, int certLen,
                       const unsigned char* sig, int sigLen);

    int GetLength() const;
    // Null out: stores the length and succeeds. A nonzero capacity below the length fails.
    bool GetBytes(unsigned char* out, int* len, int capacity) const;

    // Finds the certificate of a raw public key in a DER PKCS#7 certificate bag (self-issued
    // certificates skipped) or in a single DER certificate. *outLen: capacity in, length out.
    uint32_t GetCertFromP7B_DER(const unsigned char* der, int derLen, const unsigned char* key,
                                int keyLen, unsigned char* out, unsigned int* outLen) const;

private:
    CDer SignedDataContent() const;

    int m_form;
    CDer m_outerType;
    CDer m_version;
    CDer m_digestAlgorithms;
    CDer m_innerType;
    CDer m_contentInfo;
    CDer m_certificates;
    CDer m_signerInfos;
    CDer m_issuerAndSerial;
    CDer m_digestAlgorithm;
    CDer m_digestEncryptionAlgorithm;
    CDer m_encryptedDigest;
};

}  // namespace OpenAlg

#endif
