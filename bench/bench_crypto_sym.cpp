// Block-cipher speed on 64 KiB buffers: the tree's symmetric API next to
// OpenSSL's EVP in one run.  Targets: SM4 ECB and CBC at least 1.0x OpenSSL;
// AES-128 ECB and CBC decryption at least 0.5x.  The tree's calls set up the
// key on every call; OpenSSL's context is keyed once, outside the loop.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "QvSymm.h"

namespace {

// Ours and Openssl each push the same patterned buffer through a cipher in a timed loop and report
// bytes per second. Two flags, cbc and then decrypt, choose the mode and direction, and the
// registrations at the end pair the two functions for each choice. Decryption runs on the same
// pattern rather than on real ciphertext, which works because no padding is checked on the OpenSSL
// side and only speed is measured.
constexpr size_t kBufferSize = 64 * 1024;
// One 16-byte key serves both ciphers, since AES-128 and SM4 both take 128-bit keys.
const u8 kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const u8 kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<u8> Buffer() {
    std::vector<u8> b(kBufferSize);
    // Repeatable filler: the bytes start 7, 138, 13 (2 * 131 + 7 = 269, less 256). As 131 is odd,
    // each run of 256 bytes holds every value once.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 131 + 7);
    return b;
}

void Ours(benchmark::State& state, u32 alg, bool cbc, bool decrypt) {
    const std::vector<u8> in = Buffer();
    std::vector<u8> out(in.size());
    for (auto _ : state) {
        // Holds the room in out and is passed by address, so it is set afresh each round.
        u32 len = static_cast<u32>(out.size());
        const u32 n = static_cast<u32>(in.size());
        QvErrorCode rc;
        if (cbc)
            rc = decrypt ? QvSymmDecCbc(alg, kKey, kIv, in.data(), n, out.data(), &len)
                         : QvSymmEncCbc(alg, kKey, kIv, in.data(), n, out.data(), &len);
        else
            rc = decrypt ? QvSymmDecEcb(alg, kKey, in.data(), n, out.data(), &len)
                         : QvSymmEncEcb(alg, kKey, in.data(), n, out.data(), &len);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Openssl(benchmark::State& state, const char* name, bool cbc, bool decrypt) {
    const std::vector<u8> in = Buffer();
    // EVP_CipherUpdate may in general write up to a block more than its input; the spare 32 bytes
    // cover two.
    std::vector<u8> out(in.size() + 32);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, cbc ? kIv : nullptr, decrypt ? 0 : 1);
    // The buffer is exactly 65536 / 16 = 4096 blocks, so no padding is needed. With padding on,
    // decryption would hold back the last block for a final call that the loop never makes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        // Only the IV is set again: null cipher and key keep the prepared key, and -1 keeps the
        // direction. Without this, CBC would carry its chain over from the previous round.
        if (cbc) EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv, -1);
        int n = 0;
        benchmark::DoNotOptimize(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

}  // namespace

// The two flags are cbc and decrypt, so false, false is ECB encryption and true, true is CBC
// decryption.
BENCHMARK_CAPTURE(Ours, AES128_ECB_Enc, QV_SYMM_AES128, false, false);
BENCHMARK_CAPTURE(Openssl, AES128_ECB_Enc, "AES-128-ECB", false, false);
BENCHMARK_CAPTURE(Ours, AES128_ECB_Dec, QV_SYMM_AES128, false, true);
BENCHMARK_CAPTURE(Openssl, AES128_ECB_Dec, "AES-128-ECB", false, true);
BENCHMARK_CAPTURE(Ours, AES128_CBC_Dec, QV_SYMM_AES128, true, true);
BENCHMARK_CAPTURE(Openssl, AES128_CBC_Dec, "AES-128-CBC", true, true);
BENCHMARK_CAPTURE(Ours, AES128_CBC_Enc, QV_SYMM_AES128, true, false);
BENCHMARK_CAPTURE(Openssl, AES128_CBC_Enc, "AES-128-CBC", true, false);
BENCHMARK_CAPTURE(Ours, SM4_ECB_Enc, QV_SYMM_SM4, false, false);
BENCHMARK_CAPTURE(Openssl, SM4_ECB_Enc, "SM4-ECB", false, false);
BENCHMARK_CAPTURE(Ours, SM4_ECB_Dec, QV_SYMM_SM4, false, true);
BENCHMARK_CAPTURE(Openssl, SM4_ECB_Dec, "SM4-ECB", false, true);
BENCHMARK_CAPTURE(Ours, SM4_CBC_Enc, QV_SYMM_SM4, true, false);
BENCHMARK_CAPTURE(Openssl, SM4_CBC_Enc, "SM4-CBC", true, false);
BENCHMARK_CAPTURE(Ours, SM4_CBC_Dec, QV_SYMM_SM4, true, true);
BENCHMARK_CAPTURE(Openssl, SM4_CBC_Dec, "SM4-CBC", true, true);

BENCHMARK_MAIN();
