// PKCS#7 verification of a signed transaction-data package.
#ifndef ZANB_CRYPTO_FUNCTION_H
#define ZANB_CRYPTO_FUNCTION_H

#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

namespace OpenAlg {

// The trust store: OpenSSL's default certificate locations of this machine.
X509_STORE* create_store();
// Parses the DER PKCS#7 and verifies it against the store (1 verified, 0 not). The outputs get
// the package's XML information and key-information value, NUL-terminated, whenever the
// package parses; each must hold the DER length plus one byte.
int P7_verify(const unsigned char* der, int len, X509_STORE* store, char* xml, int* xmlLen, char* keyInfo,
              int* keyInfoLen);
int PKCS7_verify_zanb(PKCS7* p7, X509_STORE* store, char* xml, int* xmlLen, char* keyInfo, int* keyInfoLen);

}  // namespace OpenAlg

#endif
