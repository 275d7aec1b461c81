// One owner type for every OpenSSL object: a unique_ptr whose deleter is the object's own
// free function, so each file names only the type and its free function.
#ifndef ZANB_CRYPTO_OSSLPTR_H
#define ZANB_CRYPTO_OSSLPTR_H

#include <memory>

namespace OpenAlg {

template <typename T, void (*Free)(T*)>
struct COsslFree {
    void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using COsslPtr = std::unique_ptr<T, COsslFree<T, Free>>;

}  // namespace OpenAlg

#endif  // ZANB_CRYPTO_OSSLPTR_H
