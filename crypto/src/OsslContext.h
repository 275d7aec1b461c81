// The crypto library's own OpenSSL library context. Single DES, RC2 and RC4 live only in the
// "legacy" provider; loading it into the process-wide context would change the OpenSSL of every
// host process that loads our libraries, so both providers go into a private context instead.
#ifndef ZANB_CRYPTO_OSSLCONTEXT_H
#define ZANB_CRYPTO_OSSLCONTEXT_H

#include <openssl/types.h>

namespace OpenAlg {

// The private context with "default" and "legacy" loaded; null when a provider is missing.
OSSL_LIB_CTX* X_LibCtx();

}  // namespace OpenAlg

#endif
