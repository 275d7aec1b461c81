// Our SM3 as an OpenSSL digest object. OpenSSL 3 knows SM3 itself: we look every object up
// before creating it and never replace OpenSSL's own "SM3" in the process-wide tables.
#define OPENSSL_SUPPRESS_DEPRECATED  // EVP_MD_meth_*: the only way to wrap our own core
#include "sm/sm_openssl.h"

#include <mutex>

#include <openssl/objects.h>

namespace OpenAlg {
namespace {

const char kSM3Oid[] = "1.2.156.10197.1.401";
const char kSM2SM3Oid[] = "1.2.156.10197.1.501";

int X_LookUpOrCreate(const char* oid, const char* sn, const char* ln) {
    int nid = OBJ_txt2nid(oid);
    if (nid == NID_undef) nid = OBJ_create(oid, sn, ln);
    return nid;
}

int X_GlueInit(EVP_MD_CTX* ctx) {
    SM3_Init(static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx)));
    return 1;
}
int X_GlueUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
    SM3_UpdateN(static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx)), data, count);
    return 1;
}
int X_GlueFinal(EVP_MD_CTX* ctx, unsigned char* md) {
    SM3_Final(md, static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx)));
    return 1;
}

std::once_flag g_mdOnce;
EVP_MD* g_sm3md = nullptr;

}  // namespace

int SM3_nid() {
    static const int nid = X_LookUpOrCreate(kSM3Oid, "SM3", "sm3");
    return nid;
}

int SM2_SM3_nid() {
    static const int nid = X_LookUpOrCreate(kSM2SM3Oid, "SM2-SM3", "sm3WithSM2");
    return nid;
}

const EVP_MD* EVP_sm3() {
    std::call_once(g_mdOnce, [] {
        EVP_MD* md = EVP_MD_meth_new(SM3_nid(), SM2_SM3_nid());
        if (md == nullptr) return;
        if (!EVP_MD_meth_set_result_size(md, SM3_DIGEST_LENGTH) ||
            !EVP_MD_meth_set_input_blocksize(md, SM3_BLOCK_SIZE) ||
            !EVP_MD_meth_set_app_datasize(md, sizeof(SM3_CTX)) ||
            !EVP_MD_meth_set_init(md, X_GlueInit) || !EVP_MD_meth_set_update(md, X_GlueUpdate) ||
            !EVP_MD_meth_set_final(md, X_GlueFinal)) {
            EVP_MD_meth_free(md);
            return;
        }
        g_sm3md = md;  // lives for the process, like OpenSSL's own digest records
    });
    return g_sm3md;
}

int OpenSSL_add_sm3_digest() {
    if (SM3_nid() == NID_undef || SM2_SM3_nid() == NID_undef) return 0;
    // OpenSSL's own SM3 stays in charge of the name when it has one.
    if (EVP_get_digestbynid(SM3_nid()) != nullptr) return 1;
    const EVP_MD* md = EVP_sm3();
    return md != nullptr ? EVP_add_digest(md) : 0;
}

}  // namespace OpenAlg
