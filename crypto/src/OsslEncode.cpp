// Random bytes, DigestInfo, hash object numbers and Base64 of the Ossl_ interface.
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "AlgTables.h"
#include "DerWriter.h"
#include "ExportGuard.h"
#include "OsslCipher.h"
#include "sm/sm_openssl.h"

using namespace OpenAlg;

namespace {

// Encodes in pieces: every piece continues the lines of the one before.
class CBase64Writer {
public:
    // The context is created and initialised in one step; if allocation fails, Feed and Finish
    // must not be called, so every caller checks Ok first.
    CBase64Writer() : m_ctx(EVP_ENCODE_CTX_new()) {
        if (m_ctx != nullptr) EVP_EncodeInit(m_ctx);
    }
    ~CBase64Writer() { EVP_ENCODE_CTX_free(m_ctx); }
    // Copying is deleted because two writers would free the same encoder context.
    CBase64Writer(const CBase64Writer&) = delete;
    CBase64Writer& operator=(const CBase64Writer&) = delete;

    bool Ok() const { return m_ctx != nullptr; }
    // Returns the characters written at out.
    int Feed(const unsigned char* in, int len, char* out) {
        int n = 0;
        if (len > 0 && EVP_EncodeUpdate(m_ctx, reinterpret_cast<unsigned char*>(out), &n, in, len) != 1) n = 0;
        return n;
    }
    // Writes the buffered remainder, with its padding and a final newline, right after what Feed
    // wrote.
    int Finish(char* out) {
        int n = 0;
        EVP_EncodeFinal(m_ctx, reinterpret_cast<unsigned char*>(out), &n);
        return n;
    }

private:
    EVP_ENCODE_CTX* m_ctx;
};

// Maps one character of the standard alphabet to its 6-bit value, for example 'T' to 19 and 'a' to
// 26; '=' and every other character give -1.
int X_Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The decoder counts characters per line: a line longer than this is refused.
constexpr int kMaxBase64Line = 80;

}  // namespace

extern "C" {

// Caller bytes, when given, are mixed into the generator before any output is drawn; with no
// output buffer the call only seeds and reports 1.
int Ossl_GetBytes(const unsigned char* seed, int seedLen, unsigned char* out, int outLen) {
    if (seed != nullptr && seedLen > 0) RAND_seed(seed, seedLen);
    if (out == nullptr || outLen <= 0) return 1;
    return RAND_bytes(out, outLen);
}

// Builds a DigestInfo: a SEQUENCE of the table's algorithm identifier and an OCTET STRING of the
// digest, so a 20-byte digest adds 22 bytes. *outLen is set even when out is null, which makes a
// null out a size query.
int Ossl_DigestEncode(OSSL_HASHTYPE type, unsigned char* out, int* outLen, const unsigned char* digest,
                      int digestLen) {
    return X_NoThrow(0, [&] {
        const tagHashInfo* info = X_HashBySelector(type);
        if (info == nullptr || outLen == nullptr || digestLen < 0 || (digest == nullptr && digestLen > 0))
            return 0;
        CDer algId(info->algId, info->algId + info->algIdLen);
        CDer octets;
        X_DerAppendHeader(octets, 0x04, size_t(digestLen));
        X_DerAppend(octets, digest, size_t(digestLen));
        CDer der = X_DerWrap(0x30, {&algId, &octets});
        *outLen = int(der.size());
        if (out != nullptr) std::memcpy(out, der.data(), der.size());
        return 1;
    });
}

// Parses the DigestInfo with OpenSSL and copies only its digest; out must hold up to
// EVP_MAX_MD_SIZE bytes, and a longer digest is refused.
int Ossl_DigestDecode(OSSL_HASHTYPE, unsigned char* out, unsigned int* outLen, const unsigned char* der,
                      int derLen) {
    if (out == nullptr || outLen == nullptr || der == nullptr || derLen <= 0) return 0;
    const unsigned char* p = der;
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, derLen);
    if (sig == nullptr) return 0;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(sig, &alg, &digest);
    int ok = digest != nullptr && ASN1_STRING_length(digest) <= EVP_MAX_MD_SIZE;
    if (ok) {
        *outLen = unsigned(ASN1_STRING_length(digest));
        std::memcpy(out, ASN1_STRING_get0_data(digest), *outLen);
    }
    X509_SIG_free(sig);
    return ok;
}

// An unknown flag and the SM3 flag both give the identifier from SM2_SM3_nid.
int Ossl_GetHashNID(unsigned int tokenHashFlag) {
    const tagHashInfo* info = X_HashByTokenFlag(tokenHashFlag);
    if (info == nullptr || info->selector == OSSL_HASH_SM3) return SM2_SM3_nid();
    return info->sigNid;
}

// The whole input goes through one Feed, so the text gets a newline after every 64 characters and
// at the end, and out needs room for them. *outLen stays 0 on any failure, and the result is 0
// either way.
int Ossl_Base64Encode(const unsigned char* in, int inLen, char* out, unsigned int* outLen) {
    X_NoThrowVoid([&] {
        if (outLen == nullptr) return;
        *outLen = 0;
        if (in == nullptr || out == nullptr || inLen <= 0) return;
        CBase64Writer writer;
        if (!writer.Ok()) return;
        int n = writer.Feed(in, inLen, out);
        n += writer.Finish(out + n);
        *outLen = unsigned(n);
    });
    return 0;
}

void Ossl_Base64_P7_FileData(const unsigned char* in, int inLen, char* out, int* outLen) {
    X_NoThrowVoid([&] {
        if (outLen == nullptr) return;
        *outLen = 0;
        if (in == nullptr || out == nullptr || inLen <= 0) return;
        // Large files are encoded piece by piece through one encoder.
        constexpr int kPiece = 51200;
        CBase64Writer writer;
        if (!writer.Ok()) return;
        int n = 0;
        for (int done = 0; done < inLen; done += kPiece)
            n += writer.Feed(in + done, inLen - done < kPiece ? inLen - done : kPiece, out + n);
        n += writer.Finish(out + n);
        *outLen = n;
    });
}

// Skips line breaks and other whitespace, stops at the first '=' and refuses unknown characters.
// Example: "TWE=" gives 19, 22 and 4, then stops with three values left, which become the bytes 77
// and 97, that is "Ma".
int Ossl_Base64Decode(const char* in, int inLen, unsigned char* out, int* outLen) {
    if (outLen == nullptr) return 0;
    *outLen = 0;
    if (in == nullptr || out == nullptr || inLen < 0) return 0;
    int quad[4];
    int inQuad = 0;
    int lineChars = 0;
    int written = 0;
    for (int i = 0; i < inLen; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\n' || c == '\r') {
            lineChars = 0;
            continue;
        }
        // Whitespace is counted before it is skipped, so spaces also count toward the line limit.
        if (++lineChars > kMaxBase64Line) return 0;
        if (c == ' ' || c == '\t' || c == '\f' || c == '\v') continue;
        if (c == '=') break;  // the padding ends the data
        int v = X_Base64Value(c);
        if (v < 0) return 0;
        quad[inQuad++] = v;
        if (inQuad == 4) {
            out[written++] = static_cast<unsigned char>(quad[0] << 2 | quad[1] >> 4);
            out[written++] = static_cast<unsigned char>(quad[1] << 4 | quad[2] >> 2);
            out[written++] = static_cast<unsigned char>(quad[2] << 6 | quad[3]);
            inQuad = 0;
        }
    }
    // One leftover character carries only 6 bits, less than a byte, so the input is refused; two
    // leftovers yield one byte and three yield two.
    if (inQuad == 1) return 0;
    if (inQuad >= 2) out[written++] = static_cast<unsigned char>(quad[0] << 2 | quad[1] >> 4);
    if (inQuad == 3) out[written++] = static_cast<unsigned char>(quad[1] << 4 | quad[2] >> 2);
    *outLen = written;
    return 1;
}

}  // extern "C"
