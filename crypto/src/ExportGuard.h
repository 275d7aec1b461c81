// Exceptions never cross an exported function: every export body runs inside X_NoThrow.
#ifndef ZANB_CRYPTO_EXPORTGUARD_H
#define ZANB_CRYPTO_EXPORTGUARD_H

#include <utility>

namespace OpenAlg {

template <typename R, typename F>
R X_NoThrow(R failure, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return failure;
    }
}

template <typename F>
void X_NoThrowVoid(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

}  // namespace OpenAlg

#endif
