// Asymmetric speed: the tree's SM2, RSA and ECDSA calls next to OpenSSL's EVP
// on the same keys, in one run.  Targets: SM2 sign and verify at least 0.9x
// OpenSSL's SM2; the RSA-2048 private operation and ECDSA P-256 signing at
// least 0.95x OpenSSL.  The OpenSSL side keeps one prepared key and context,
// its fastest use; our side goes through the public calls as callers do.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "QvAsymKey.h"
#include "QvCommonLib.h"
#include "QvEcc.h"

namespace {

// Each benchmark pair works on one shared Fixture, which holds an SM2, a P-256 and an RSA key
// record together with OpenSSL keys built from the same numbers. F() builds the fixture at its
// first call, and the benchmarks call it before their timed loops, so key generation is not timed.
// The OpenSSL signing cases share OpensslSign, which gets its context from SignCtx; our cases call
// the Qv functions straight from their loops. A call that fails marks its benchmark as skipped
// with an error.
const u8 kDigest[32] = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                        0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                        0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// An EVP key of the named EC group from our raw key (point x || y, d).
EVP_PKEY* EcPkey(const char* alg, const char* group, const u8* d, u32 len, const u8* xy)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    // Room for a marker byte and two coordinates of up to 66 bytes, the size a 521-bit field
    // needs. The callers here pass len 32, so 1 + 64 = 65 bytes are used; a larger len than 66
    // would overrun the array.
    u8 pub[1 + 2 * 66];
    // 0x04 marks an uncompressed point, with x and y both following in full.
    pub[0] = 0x04;
    memcpy(pub + 1, xy, 2 * len);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, 1 + 2 * len);
    BIGNUM* bd = BN_bin2bn(d, static_cast<int>(len), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bd);
    // The builder keeps pointers to what was pushed, not copies, so group, pub and bd must all
    // stay alive until this call has gathered them into params.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* pkey = nullptr;
    // A failed import ends as a null key. SignCtx then gives no context for it, so the benchmark
    // is skipped rather than the program stopped.
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) <= 0) pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bd);
    return pkey;
}

// Builds the OpenSSL key from all eight RSA numbers, including the primes, the CRT exponents and
// the coefficient, so that OpenSSL can take the fast CRT path for the private operation. The
// caller owns the returned key, which is null on failure.
EVP_PKEY* RsaPkey(const BlkAsymKeyTag& k)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const int L = static_cast<int>(k.keyLen), H = L / 2;
    // Numbers are read as big-endian bytes. With keyLen 256, the modulus and private exponent take
    // L = 256 bytes each, the five CRT values H = 128 bytes each, and the public exponent is a
    // fixed 4-byte field.
    BIGNUM* v[8] = {BN_bin2bn(k.rsa.modulus, L, nullptr),      BN_bin2bn(k.rsa.exponent, 4, nullptr),
                    BN_bin2bn(k.rsa.privateExponent, L, nullptr), BN_bin2bn(k.rsa.prime1, H, nullptr),
                    BN_bin2bn(k.rsa.prime2, H, nullptr),       BN_bin2bn(k.rsa.exponent1, H, nullptr),
                    BN_bin2bn(k.rsa.exponent2, H, nullptr),    BN_bin2bn(k.rsa.coefficient, H, nullptr)};
    // The names pair with v by index, so both arrays must keep the same order.
    const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], v[i]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) <= 0) pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // These include the private numbers, so they are wiped as they are freed. They had to live
    // until the parameters were built.
    for (BIGNUM* b : v) BN_clear_free(b);
    return pkey;
}

// Owns the key material and the private directory for the whole run. The raw records serve our
// calls and the EVP_PKEY pointers serve OpenSSL; both sides of a pair therefore compute with equal
// keys.
struct Fixture {
    BlkAsymKeyTag sm2{}, p256{}, rsa{};
    u8 sm2Sig[64];
    EVP_PKEY *sm2Pkey = nullptr, *p256Pkey = nullptr, *rsaPkey = nullptr;
    u8 rsaBlock[256];
    std::string dir;

    // The library is released before its directory is removed, because the settings point its IPC
    // files there. Freeing a null key does nothing, so a partly failed setup can be torn down too.
    ~Fixture()
    {
        EVP_PKEY_free(sm2Pkey);
        EVP_PKEY_free(p256Pkey);
        EVP_PKEY_free(rsaPkey);
        QvCommonLibRelease();
        // dir is empty when mkdtemp failed, and then there is nothing to remove.
        if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "left %s\n", dir.c_str());
    }

    Fixture()
    {
        // Benchmarks run outside the test harness: keep the runtime's IPC
        // files in a private directory of this run.
        char tmpl[] = "/tmp/qvbench-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir = tmpl;
            const std::string settings = dir + "/settings";
            if (FILE* f = fopen(settings.c_str(), "w")) {
                fprintf(f, "ipc.dir = %s/ipc\n", tmpl);
                fclose(f);
                // Set before QvCommonLibInit, so the variable is already in place when the library
                // starts.
                setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
            }
        }
        QvCommonLibInit();
        sm2.keyType = QV_ASYM_SM2;
        sm2.keyLen = 32;
        QvAsymGenKeyPair(&sm2);
        // The signature is kept as r in the first 32 bytes and s in the last 32, the split that
        // Ours_SM2Verify passes back.
        QvSm2Sign(sm2.sm2.d, kDigest, sm2Sig, sm2Sig + 32);
        u8 xy[64];
        memcpy(xy, sm2.sm2.x, 32);
        memcpy(xy + 32, sm2.sm2.y, 32);
        sm2Pkey = EcPkey("SM2", "SM2", sm2.sm2.d, 32, xy);

        p256.keyType = QV_ASYM_PRIME256V1;
        QvAsymGenKeyPair(&p256);
        // xy can be reused here: the SM2 key is finished and holds nothing that points into it.
        memcpy(xy, p256.ecc.x, 32);
        memcpy(xy + 32, p256.ecc.y, 32);
        p256Pkey = EcPkey("EC", "prime256v1", p256.ecc.d, 32, xy);

        rsa.keyType = QV_ASYM_RSA;
        rsa.keyLen = 256;
        QvAsymGenKeyPair(&rsa);
        rsaPkey = RsaPkey(rsa);
        memset(rsaBlock, 0x33, sizeof rsaBlock);
        // Unpadded RSA needs an input smaller than the modulus. With a zero first byte the block
        // is below 2^2040, while a 2048-bit modulus is at least 2^2047.
        rsaBlock[0] = 0;
    }
};

// The function-local static is built once, at the first call, and destroyed at program exit. Call
// it before a timed loop, or the first benchmark to run would also time three key generations.
Fixture& F()
{
    static Fixture f;
    return f;
}

// Returns a context ready for signing or verifying, or null when any step fails, so callers have
// one check to make. The caller frees the context.
EVP_PKEY_CTX* SignCtx(EVP_PKEY* pkey, bool verify, bool rawRsa = false)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
    if (!c || (verify ? EVP_PKEY_verify_init(c) : EVP_PKEY_sign_init(c)) <= 0) return nullptr;
    // Padding can be set only after the operation is initialised. Without padding the input must
    // be as long as the modulus, 256 bytes here.
    if (rawRsa && EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) <= 0) return nullptr;
    return c;
}

// OpenSSL's signature of in (or, rawRsa, its RSA private operation) each
// round; the messages name what failed.
void OpensslSign(benchmark::State& state, EVP_PKEY* pkey, bool rawRsa, const u8* in, size_t inLen,
                 const char* noContext, const char* failed)
{
    EVP_PKEY_CTX* c = SignCtx(pkey, false, rawRsa);
    if (!c) return state.SkipWithError(noContext);
    u8 out[256];
    for (auto _ : state) {
        // EVP_PKEY_sign reads len as the room in out and overwrites it with the signature's
        // length. DER signatures vary in length: after one of 70 bytes, a stale len would leave
        // too little room for one of 72.
        size_t len = sizeof out;
        if (EVP_PKEY_sign(c, out, &len, in, inLen) <= 0) state.SkipWithError(failed);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    EVP_PKEY_CTX_free(c);
}

void Ours_SM2Sign(benchmark::State& state)
{
    Fixture& f = F();
    u8 r[32], s[32];
    for (auto _ : state) {
        // The digest is ready made, so no message hashing is part of the loop here or in the
        // OpenSSL case.
        if (QvSm2Sign(f.sm2.sm2.d, kDigest, r, s) != QV_OK) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void Openssl_SM2Sign(benchmark::State& state)
{
    OpensslSign(state, F().sm2Pkey, false, kDigest, 32, "no SM2 context", "sign failed");
}

void Ours_SM2Verify(benchmark::State& state)
{
    Fixture& f = F();
    for (auto _ : state) {
        // Checks the one signature the fixture made over kDigest, so signing costs nothing here.
        if (QvSm2Verify(f.sm2.sm2.x, f.sm2.sm2.y, kDigest, f.sm2Sig, f.sm2Sig + 32) != QV_OK)
            state.SkipWithError("verify failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void Openssl_SM2Verify(benchmark::State& state)
{
    Fixture& f = F();
    EVP_PKEY_CTX* c = SignCtx(f.sm2Pkey, false);
    // OpenSSL takes SM2 signatures in DER, not as raw r and s, so this case signs once for itself
    // before the loop. Two 32-byte numbers need at most 2 + 2 * (2 + 33) = 72 bytes, which fits in
    // 80.
    u8 der[80];
    size_t derLen = sizeof der;
    if (!c || EVP_PKEY_sign(c, der, &derLen, kDigest, 32) <= 0) return state.SkipWithError("no SM2 signature");
    EVP_PKEY_CTX_free(c);
    // A context is set up for one kind of operation, so verifying gets a fresh one.
    c = SignCtx(f.sm2Pkey, true);
    for (auto _ : state) {
        // Only 1 means a good signature; 0 is a mismatch and a negative value an error.
        if (EVP_PKEY_verify(c, der, derLen, kDigest, 32) != 1) state.SkipWithError("verify failed");
    }
    state.SetItemsProcessed(state.iterations());
    EVP_PKEY_CTX_free(c);
}

void Ours_RSA2048Private(benchmark::State& state)
{
    Fixture& f = F();
    u8 out[256];
    for (auto _ : state) {
        // Passed by address, so it is set to the full buffer size again each round.
        u32 len = sizeof out;
        if (QvAsymSign(&f.rsa, f.rsaBlock, out, &len) != QV_OK) state.SkipWithError("private op failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void Openssl_RSA2048Private(benchmark::State& state)
{
    OpensslSign(state, F().rsaPkey, true, F().rsaBlock, 256, "no RSA context", "private op failed");
}

void Ours_P256Sign(benchmark::State& state)
{
    Fixture& f = F();
    tinyEcc_st* ctx = nullptr;
    // The curve context is made once, outside the loop. The gap between this case and
    // Ours_P256SignRecord thus shows what going through the key record adds.
    if (QvEccInit(QV_ASYM_PRIME256V1, &ctx) != QV_OK) return state.SkipWithError("no context");
    u8 sig[64];
    for (auto _ : state) {
        if (QvEccSign(ctx, f.p256.ecc.d, kDigest, sig) != QV_OK) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
    QvEccRelease(&ctx);
}

// The key-record road: a curve context made and freed per signature.
void Ours_P256SignRecord(benchmark::State& state)
{
    Fixture& f = F();
    u8 sig[64];
    for (auto _ : state) {
        u32 len = sizeof sig;
        if (QvAsymSign(&f.p256, kDigest, sig, &len) != QV_OK) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void Openssl_P256Sign(benchmark::State& state)
{
    OpensslSign(state, F().p256Pkey, false, kDigest, 32, "no EC context", "sign failed");
}

}  // namespace

// The part after the slash is shared within a group, so a filter such as SM2Sign runs both sides.
// P256Sign selects three rows, as the key-record case is named OursRecord/P256Sign.
BENCHMARK(Ours_SM2Sign)->Name("Ours/SM2Sign");
BENCHMARK(Openssl_SM2Sign)->Name("Openssl/SM2Sign");
BENCHMARK(Ours_SM2Verify)->Name("Ours/SM2Verify");
BENCHMARK(Openssl_SM2Verify)->Name("Openssl/SM2Verify");
BENCHMARK(Ours_RSA2048Private)->Name("Ours/RSA2048Private");
BENCHMARK(Openssl_RSA2048Private)->Name("Openssl/RSA2048Private");
BENCHMARK(Ours_P256Sign)->Name("Ours/P256Sign");
BENCHMARK(Ours_P256SignRecord)->Name("OursRecord/P256Sign");
BENCHMARK(Openssl_P256Sign)->Name("Openssl/P256Sign");
BENCHMARK_MAIN();
