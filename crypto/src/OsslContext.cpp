#include "OsslContext.h"


#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace OpenAlg {

OSSL_LIB_CTX* X_LibCtx() {
    // Created once and kept for the life of the process: freeing it from a static destructor
    // could run after OpenSSL's own clean-up at exit.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c == nullptr) return c;
        if (OSSL_PROVIDER_load(c, "default") == nullptr ||
            OSSL_PROVIDER_load(c, "legacy") == nullptr) {
            OSSL_LIB_CTX_free(c);
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        return c;
    }();
    return ctx;
}

}  // namespace OpenAlg
