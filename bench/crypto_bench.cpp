// Our SM3 against OpenSSL's own SM3, and our SM2 signing and verification against OpenSSL's
// native SM2, one thread, same build flags on our side as everywhere in the project. Before
// anything is timed, both sides' outputs are compared; a mismatch ends the program with 1.
// After the run the time ratios (OpenSSL / ours: above 1 means ours is faster) are printed, from
// the fastest repetition of each; for steady figures run it as
//   bench_crypto --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY: our SM2 works on EC keys
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "sm/sm2_alg.h"
#include "sm/sm_openssl.h"

namespace {

// Times this project's SM3 hash and SM2 sign and verify against OpenSSL's own SM3 and native SM2
// on one shared key pair and one shared digest. OutputsAgree runs first and compares both sides'
// outputs, and main stops with 1 on any mismatch. Each timed pair is named "BM_X_Ours" and
// "BM_X_OpenSSL", with an optional "/size" suffix. CRatioReporter keeps the fastest repetition of
// every run under that name. It then pairs the two names to print OpenSSL's time divided by ours.
typedef std::vector<unsigned char> Bytes;
const size_t kSizes[] = {64, 1024, 16 * 1024, 1024 * 1024};

// Fills n bytes with the low byte of i * 131 + 7, so both sides hash identical input for a size:
// bytes 0, 1, 2 are 7, 138, 13 (269 mod 256).
Bytes Message(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 131 + 7);
    return m;
}

// Fetched once, as a caller that hashes repeatedly would.
EVP_MD* OpenSslSm3() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

void OursSm3(const Bytes& m, unsigned char* out) {
    OpenAlg::SM3_CTX ctx;
    OpenAlg::SM3_Init(&ctx);
    OpenAlg::SM3_UpdateN(&ctx, m.data(), m.size());
    OpenAlg::SM3_Final(out, &ctx);
}

// The caller reuses ctx; EVP_DigestInit_ex resets it for each call.
void TheirSm3(EVP_MD_CTX* ctx, const Bytes& m, unsigned char* out) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, OpenSslSm3(), nullptr);
    EVP_DigestUpdate(ctx, m.data(), m.size());
    EVP_DigestFinal_ex(ctx, out, &len);
}

struct tagSm2Fixture {
    EVP_PKEY* pkey = nullptr;  // OpenSSL's native SM2 key
    EC_KEY* ours = nullptr;    // the same key pair as our SM2 key
    unsigned char e[32] = {};  // digest to sign: SM3(Z || message)
};

const tagSm2Fixture& Sm2() {
    // Built on first use by a lambda run once, so every benchmark and OutputsAgree share one
    // generated key and one digest.
    static tagSm2Fixture f = [] {
        tagSm2Fixture x;
        x.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(x.pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        unsigned char pub[65];
        size_t pubLen = 0;
        // 65 bytes hold an uncompressed point: 0x04, then 32-byte X and Y.
        EVP_PKEY_get_octet_string_param(x.pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pubLen);
        x.ours = OpenAlg::SM2_KEY_new();
        const unsigned char* p = pub;
        // Loads OpenSSL's public point into our key, then the matching private scalar, so both
        // libraries hold the same key pair.
        o2i_ECPublicKey(&x.ours, &p, long(pubLen));
        EC_KEY_set_private_key(x.ours, d);
        // The private scalar has been copied into x.ours, so the fetched BIGNUM is wiped and freed
        // here.
        BN_clear_free(d);
        const Bytes msg = Message(100);
        // Both sides later sign this same 32-byte e, computed with the default user ID over a
        // 100-byte message, so neither signature includes hashing.
        OpenAlg::SM2_do_sm3(OpenAlg::SM2_DEFAULT_USER_ID, OpenAlg::SM2_DEFAULT_USER_ID_LEN, msg.data(), int(msg.size()),
                            x.e, x.ours);
        return x;
    }();
    return f;
}

Bytes TheirSign(EVP_PKEY_CTX* ctx, const unsigned char* e) {
    // 80 bytes leave room for a DER SM2 signature, at most 72 bytes for a 256-bit curve. On
    // failure the vector shrinks to empty, which OutputsAgree counts as a failure.
    Bytes sig(80);
    size_t len = sig.size();
    if (EVP_PKEY_sign(ctx, sig.data(), &len, e, 32) != 1) len = 0;
    sig.resize(len);
    return sig;
}

Bytes OurSign(EC_KEY* key, const unsigned char* e) {
    Bytes sig(80);
    unsigned int len = 0;
    if (OpenAlg::SM2_sign(0, e, 32, sig.data(), &len, key) != 1) len = 0;
    sig.resize(len);
    return sig;
}

int TheirVerify(EVP_PKEY_CTX* ctx, const unsigned char* e, const Bytes& sig) {
    return EVP_PKEY_verify(ctx, sig.data(), sig.size(), e, 32);
}

int OurVerify(EC_KEY* key, const unsigned char* e, const Bytes& sig) {
    return OpenAlg::SM2_verify(0, e, 32, sig.data(), unsigned(sig.size()), key);
}

// Each call makes a fresh context on the fixture key, set up for signing when sign is true and for
// verifying otherwise. The caller frees it.
EVP_PKEY_CTX* NewCtx(bool sign) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Sm2().pkey, nullptr);
    if (sign) EVP_PKEY_sign_init(ctx); else EVP_PKEY_verify_init(ctx);
    return ctx;
}

// Both sides must agree before anything is timed.
bool OutputsAgree() {
    bool ok = true;
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    for (size_t n : kSizes) {
        const Bytes m = Message(n);
        unsigned char a[32], b[32];
        OursSm3(m, a);
        TheirSm3(mctx, m, b);
        if (std::memcmp(a, b, 32) != 0) {
            std::fprintf(stderr, "SM3 outputs differ at %zu bytes\n", n);
            ok = false;
        }
    }
    EVP_MD_CTX_free(mctx);
    const tagSm2Fixture& f = Sm2();
    EVP_PKEY_CTX* s = NewCtx(true);
    EVP_PKEY_CTX* v = NewCtx(false);
    const Bytes ours = OurSign(f.ours, f.e), theirs = TheirSign(s, f.e);
    Bytes bad = ours;
    // Flipping the low bit of the last byte changes the signature's final value byte, so both
    // verifiers must reject it below.
    if (!bad.empty()) bad[bad.size() - 1] ^= 1;
    // Requires that each side accepts its own signature and the other side's, and rejects the
    // altered one; any empty signature fails at once.
    if (ours.empty() || theirs.empty() || OurVerify(f.ours, f.e, theirs) != 1 || TheirVerify(v, f.e, ours) != 1 ||
        OurVerify(f.ours, f.e, ours) != 1 || TheirVerify(v, f.e, theirs) != 1 ||
        OurVerify(f.ours, f.e, bad) == 1 || TheirVerify(v, f.e, bad) == 1) {
        std::fprintf(stderr, "SM2 signatures do not cross-verify\n");
        ok = false;
    }
    EVP_PKEY_CTX_free(s);
    EVP_PKEY_CTX_free(v);
    return ok;
}

void BM_Sm3_Ours(benchmark::State& state) {
    const Bytes m = Message(size_t(state.range(0)));
    unsigned char out[32];
    for (auto _ : state) {
        OursSm3(m, out);
        benchmark::DoNotOptimize(out);
    }
    // Gives the report a bytes-per-second figure: iterations times the message size.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sm3_OpenSSL(benchmark::State& state) {
    const Bytes m = Message(size_t(state.range(0)));
    unsigned char out[32];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        TheirSm3(ctx, m, out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sm2Sign_Ours(benchmark::State& state) {
    const tagSm2Fixture& f = Sm2();
    for (auto _ : state) benchmark::DoNotOptimize(OurSign(f.ours, f.e));
}

void BM_Sm2Sign_OpenSSL(benchmark::State& state) {
    // One context, initialised once, serves every iteration, just as our side reuses its EC_KEY.
    EVP_PKEY_CTX* ctx = NewCtx(true);
    for (auto _ : state) benchmark::DoNotOptimize(TheirSign(ctx, Sm2().e));
    EVP_PKEY_CTX_free(ctx);
}

void BM_Sm2Verify_Ours(benchmark::State& state) {
    const tagSm2Fixture& f = Sm2();
    // The signature is made once, outside the timed loop, so only verification is measured.
    const Bytes sig = OurSign(f.ours, f.e);
    for (auto _ : state) benchmark::DoNotOptimize(OurVerify(f.ours, f.e, sig));
}

void BM_Sm2Verify_OpenSSL(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = NewCtx(false);
    EVP_PKEY_CTX* signer = NewCtx(true);
    // The signing context is needed only to produce this one signature and is freed before timing.
    const Bytes sig = TheirSign(signer, Sm2().e);
    EVP_PKEY_CTX_free(signer);
    for (auto _ : state) benchmark::DoNotOptimize(TheirVerify(ctx, Sm2().e, sig));
    EVP_PKEY_CTX_free(ctx);
}

// Registers one run per size in kSizes, from 64 bytes to 1 MiB.
void Sizes(benchmark::internal::Benchmark* b) {
    for (size_t n : kSizes) b->Arg(int64_t(n));
}

BENCHMARK(BM_Sm3_Ours)->Apply(Sizes);
BENCHMARK(BM_Sm3_OpenSSL)->Apply(Sizes);
BENCHMARK(BM_Sm2Sign_Ours);
BENCHMARK(BM_Sm2Sign_OpenSSL);
BENCHMARK(BM_Sm2Verify_Ours);
BENCHMARK(BM_Sm2Verify_OpenSSL);

// Prints OpenSSL's time over ours for every pair "BM_X_Ours[/n]" and "BM_X_OpenSSL[/n]".
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The fastest repetition of each: the machine's other load only ever adds time.
        for (const Run& r : runs) {
            // Aggregate rows (mean, median and so on) and runs that ended with zero iterations are
            // skipped, so only real repetitions compete for the minimum.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const std::string name = r.run_name.str();
            const double t = r.GetAdjustedRealTime();
            auto it = m_times.find(name);
            if (it == m_times.end() || t < it->second) m_times[name] = t;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, ours] : m_times) {
            const size_t at = name.find("_Ours");
            if (at == std::string::npos) continue;
            std::string peer = name;
            // "_Ours" is 5 characters, so "BM_Sm3_Ours/1024" becomes "BM_Sm3_OpenSSL/1024". The
            // std::map order prints the ratios sorted by name.
            peer.replace(at, 5, "_OpenSSL");
            auto it = m_times.find(peer);
            if (it != m_times.end() && ours > 0)
                std::printf("ratio %-28s OpenSSL/ours = %.3f\n", name.c_str(), it->second / ours);
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    // Benchmark flags are parsed and removed from argv before the check, so a failed check exits
    // with 1 before any timing starts.
    benchmark::Initialize(&argc, argv);
    if (!OutputsAgree()) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
