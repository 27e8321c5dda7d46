// Hash speed on 64 KiB buffers: the tree's hash API next to OpenSSL's EVP in
// one run.  Targets: SHA-1, SHA-256 and MD5 through QvHash at least 0.95x
// OpenSSL; SM3 at least 1.0x; SHA3-256 at least 0.8x.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "QvHash.h"

namespace {

constexpr size_t kBufferSize = 64 * 1024;

std::vector<u8> Buffer() {
    std::vector<u8> b(kBufferSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 131 + 7);
    return b;
}

void Ours(benchmark::State& state, u32 alg) {
    const std::vector<u8> buf = Buffer();
    u8 out[QV_HASH_MAX_DIGEST];
    for (auto _ : state) {
        benchmark::DoNotOptimize(QvHashData(alg, buf.data(), static_cast<u32>(buf.size()), out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void Openssl(benchmark::State& state, const char* name) {
    const std::vector<u8> buf = Buffer();
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    u8 out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_Digest(buf.data(), buf.size(), out, &n, md, nullptr));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
    EVP_MD_free(md);
}

}  // namespace

BENCHMARK_CAPTURE(Ours, MD5, QV_HASH_MD5);
BENCHMARK_CAPTURE(Openssl, MD5, "MD5");
BENCHMARK_CAPTURE(Ours, SHA1, QV_HASH_SHA1);
BENCHMARK_CAPTURE(Openssl, SHA1, "SHA1");
BENCHMARK_CAPTURE(Ours, SHA256, QV_HASH_SHA256);
BENCHMARK_CAPTURE(Openssl, SHA256, "SHA256");
BENCHMARK_CAPTURE(Ours, SM3, QV_HASH_SM3);
BENCHMARK_CAPTURE(Openssl, SM3, "SM3");
BENCHMARK_CAPTURE(Ours, SHA3_256, QV_HASH_SHA3_256);
BENCHMARK_CAPTURE(Openssl, SHA3_256, "SHA3-256");

BENCHMARK_MAIN();
