// One table of the digests the system knows, under each of its selectors, with the DER pieces
// the encoders need.
#ifndef ZANB_CRYPTO_ALGTABLES_H
#define ZANB_CRYPTO_ALGTABLES_H

#include <cstddef>

#include "OsslCipher.h"

namespace OpenAlg {

struct tagHashInfo {
    OSSL_HASHTYPE selector;      // wrapper selector (OSSL_HASHTYPE)
    unsigned int pkcs7Type;      // CPkcs7::HASHTYPE
    unsigned int tokenFlag;      // token hash flag
    const char* name;            // OpenSSL fetch name
    unsigned int size;           // output bytes
    unsigned int blockSize;      // compression block bytes
    const unsigned char* algId;  // DER AlgorithmIdentifier, NULL parameters
    size_t algIdLen;
    const unsigned char* sigAlgId;  // DER AlgorithmIdentifier of the signature algorithm
    size_t sigAlgIdLen;
    int sigNid;  // OpenSSL object number of that signature algorithm (SM3: looked up at run time)
};

// Null when the value is not one of the table's.
const tagHashInfo* X_HashBySelector(OSSL_HASHTYPE selector);
const tagHashInfo* X_HashByPkcs7Type(unsigned int pkcs7Type);
const tagHashInfo* X_HashByTokenFlag(unsigned int tokenFlag);

// Fixed DER pieces shared by the PKCS#7 and PKCS#10 encoders and the verifier.
extern const unsigned char kDerRsaEncryption[15];
extern const unsigned char kDerSm2Algorithm[14];
extern const unsigned char kDerOidSignedData[11];
extern const unsigned char kDerOidData[11];

}  // namespace OpenAlg

#endif
