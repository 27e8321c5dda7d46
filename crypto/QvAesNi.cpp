// AES-NI block runs.  ECB and CBC decryption keep eight blocks in flight so
// the AES unit's pipeline stays full; CBC encryption is sequential by nature.
#include "QvAesNi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define QV_AESNI __attribute__((target("aes,sse4.1,ssse3")))

namespace {

// The schedule holds big-endian word values; the instructions want the key
// bytes in memory order.
QV_AESNI inline __m128i LoadRoundKey(const u32* w) {
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)), swap);
}

struct RoundKeys {
    __m128i k[15];
    u32 rounds;
};

QV_AESNI inline void Load(const AesKeySchedule* ks, RoundKeys* rk) {
    rk->rounds = ks->rounds;
    for (u32 r = 0; r <= ks->rounds; ++r) rk->k[r] = LoadRoundKey(ks->rk + 4 * r);
}

QV_AESNI inline __m128i Enc1(const RoundKeys& rk, __m128i b) {
    b = _mm_xor_si128(b, rk.k[0]);
    for (u32 r = 1; r < rk.rounds; ++r) b = _mm_aesenc_si128(b, rk.k[r]);
    return _mm_aesenclast_si128(b, rk.k[rk.rounds]);
}

QV_AESNI inline __m128i Dec1(const RoundKeys& rk, __m128i b) {
    b = _mm_xor_si128(b, rk.k[0]);
    for (u32 r = 1; r < rk.rounds; ++r) b = _mm_aesdec_si128(b, rk.k[r]);
    return _mm_aesdeclast_si128(b, rk.k[rk.rounds]);
}

#define QV_LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define QV_STORE(p, v) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v)

// Eight blocks through all rounds, interleaved.
template <bool kDecrypt> QV_AESNI inline void Run8(const RoundKeys& rk, __m128i b[8]) {
    for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], rk.k[0]);
    for (u32 r = 1; r < rk.rounds; ++r) {
        const __m128i k = rk.k[r];
        for (int i = 0; i < 8; ++i) b[i] = kDecrypt ? _mm_aesdec_si128(b[i], k) : _mm_aesenc_si128(b[i], k);
    }
    const __m128i k = rk.k[rk.rounds];
    for (int i = 0; i < 8; ++i) b[i] = kDecrypt ? _mm_aesdeclast_si128(b[i], k) : _mm_aesenclast_si128(b[i], k);
}

template <bool kDecrypt> QV_AESNI void Ecb(const AesKeySchedule* ks, const u8* in, u8* out, size_t blocks) {
    RoundKeys rk;
    Load(ks, &rk);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i b[8];
        for (int i = 0; i < 8; ++i) b[i] = QV_LOAD(in + 16 * i);
        Run8<kDecrypt>(rk, b);
        for (int i = 0; i < 8; ++i) QV_STORE(out + 16 * i, b[i]);
    }
    for (; blocks != 0; --blocks, in += 16, out += 16)
        QV_STORE(out, kDecrypt ? Dec1(rk, QV_LOAD(in)) : Enc1(rk, QV_LOAD(in)));
}

}  // namespace

bool AesNiSupported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

void AesNiEcbEncrypt(const AesKeySchedule* ks, const u8* in, u8* out, size_t blocks) { Ecb<false>(ks, in, out, blocks); }
void AesNiEcbDecrypt(const AesKeySchedule* dks, const u8* in, u8* out, size_t blocks) { Ecb<true>(dks, in, out, blocks); }

QV_AESNI void AesNiCbcEncrypt(const AesKeySchedule* ks, u8* iv, const u8* in, u8* out, size_t blocks) {
    RoundKeys rk;
    Load(ks, &rk);
    __m128i chain = QV_LOAD(iv);
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        chain = Enc1(rk, _mm_xor_si128(chain, QV_LOAD(in)));
        QV_STORE(out, chain);
    }
    QV_STORE(iv, chain);
}

// Walks forwards; every cipher block is read before its output is written,
// so in-place use is safe.
QV_AESNI void AesNiCbcDecrypt(const AesKeySchedule* dks, u8* iv, const u8* in, u8* out, size_t blocks) {
    RoundKeys rk;
    Load(dks, &rk);
    __m128i chain = QV_LOAD(iv);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i c[8], b[8];
        for (int i = 0; i < 8; ++i) b[i] = c[i] = QV_LOAD(in + 16 * i);
        Run8<true>(rk, b);
        QV_STORE(out, _mm_xor_si128(b[0], chain));
        for (int i = 1; i < 8; ++i) QV_STORE(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
        chain = c[7];
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        const __m128i c = QV_LOAD(in);
        QV_STORE(out, _mm_xor_si128(Dec1(rk, c), chain));
        chain = c;
    }
    QV_STORE(iv, chain);
}

#else  // no AES instructions on this architecture: the portable code runs

bool AesNiSupported() { return false; }
void AesNiEcbEncrypt(const AesKeySchedule*, const u8*, u8*, size_t) {}
void AesNiEcbDecrypt(const AesKeySchedule*, const u8*, u8*, size_t) {}
void AesNiCbcEncrypt(const AesKeySchedule*, u8*, const u8*, u8*, size_t) {}
void AesNiCbcDecrypt(const AesKeySchedule*, u8*, const u8*, u8*, size_t) {}

#endif
