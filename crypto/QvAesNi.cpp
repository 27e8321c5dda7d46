// AES-NI block runs.  ECB and CBC decryption keep eight blocks in flight so
// the AES unit's pipeline stays full; CBC encryption is sequential by nature.
#include "QvAesNi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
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

// Eight blocks through all rounds, interleaved, with the rounds unrolled
// for each key size so that blocks and round keys stay in registers.
template <bool kDecrypt, u32 kRounds> QV_AESNI inline void Run8Rounds(const RoundKeys& rk, __m128i& b0, __m128i& b1,
                                                                      __m128i& b2, __m128i& b3, __m128i& b4, __m128i& b5,
                                                                      __m128i& b6, __m128i& b7) {
    __m128i k = rk.k[0];
    b0 = _mm_xor_si128(b0, k), b1 = _mm_xor_si128(b1, k), b2 = _mm_xor_si128(b2, k), b3 = _mm_xor_si128(b3, k);
    b4 = _mm_xor_si128(b4, k), b5 = _mm_xor_si128(b5, k), b6 = _mm_xor_si128(b6, k), b7 = _mm_xor_si128(b7, k);
#pragma GCC unroll 14
    for (u32 r = 1; r < kRounds; ++r) {
        k = rk.k[r];
        if (kDecrypt) {
            b0 = _mm_aesdec_si128(b0, k), b1 = _mm_aesdec_si128(b1, k), b2 = _mm_aesdec_si128(b2, k);
            b3 = _mm_aesdec_si128(b3, k), b4 = _mm_aesdec_si128(b4, k), b5 = _mm_aesdec_si128(b5, k);
            b6 = _mm_aesdec_si128(b6, k), b7 = _mm_aesdec_si128(b7, k);
        } else {
            b0 = _mm_aesenc_si128(b0, k), b1 = _mm_aesenc_si128(b1, k), b2 = _mm_aesenc_si128(b2, k);
            b3 = _mm_aesenc_si128(b3, k), b4 = _mm_aesenc_si128(b4, k), b5 = _mm_aesenc_si128(b5, k);
            b6 = _mm_aesenc_si128(b6, k), b7 = _mm_aesenc_si128(b7, k);
        }
    }
    k = rk.k[kRounds];
    if (kDecrypt) {
        b0 = _mm_aesdeclast_si128(b0, k), b1 = _mm_aesdeclast_si128(b1, k), b2 = _mm_aesdeclast_si128(b2, k);
        b3 = _mm_aesdeclast_si128(b3, k), b4 = _mm_aesdeclast_si128(b4, k), b5 = _mm_aesdeclast_si128(b5, k);
        b6 = _mm_aesdeclast_si128(b6, k), b7 = _mm_aesdeclast_si128(b7, k);
    } else {
        b0 = _mm_aesenclast_si128(b0, k), b1 = _mm_aesenclast_si128(b1, k), b2 = _mm_aesenclast_si128(b2, k);
        b3 = _mm_aesenclast_si128(b3, k), b4 = _mm_aesenclast_si128(b4, k), b5 = _mm_aesenclast_si128(b5, k);
        b6 = _mm_aesenclast_si128(b6, k), b7 = _mm_aesenclast_si128(b7, k);
    }
}

// ECB, or CBC decryption (kCbc): eight blocks per step, then one at a time.
template <bool kDecrypt, bool kCbc, u32 kRounds>
QV_AESNI void Bulk(const RoundKeys& rk, __m128i* chain, const u8* in, u8* out, size_t blocks) {
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        const __m128i c0 = QV_LOAD(in), c1 = QV_LOAD(in + 16), c2 = QV_LOAD(in + 32), c3 = QV_LOAD(in + 48);
        const __m128i c4 = QV_LOAD(in + 64), c5 = QV_LOAD(in + 80), c6 = QV_LOAD(in + 96), c7 = QV_LOAD(in + 112);
        __m128i b0 = c0, b1 = c1, b2 = c2, b3 = c3, b4 = c4, b5 = c5, b6 = c6, b7 = c7;
        Run8Rounds<kDecrypt, kRounds>(rk, b0, b1, b2, b3, b4, b5, b6, b7);
        if (kCbc) {
            b0 = _mm_xor_si128(b0, *chain), b1 = _mm_xor_si128(b1, c0), b2 = _mm_xor_si128(b2, c1);
            b3 = _mm_xor_si128(b3, c2), b4 = _mm_xor_si128(b4, c3), b5 = _mm_xor_si128(b5, c4);
            b6 = _mm_xor_si128(b6, c5), b7 = _mm_xor_si128(b7, c6);
            *chain = c7;
        }
        QV_STORE(out, b0), QV_STORE(out + 16, b1), QV_STORE(out + 32, b2), QV_STORE(out + 48, b3);
        QV_STORE(out + 64, b4), QV_STORE(out + 80, b5), QV_STORE(out + 96, b6), QV_STORE(out + 112, b7);
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        const __m128i c = QV_LOAD(in);
        __m128i b = kDecrypt ? Dec1(rk, c) : Enc1(rk, c);
        if (kCbc) {
            b = _mm_xor_si128(b, *chain);
            *chain = c;
        }
        QV_STORE(out, b);
    }
}

template <bool kDecrypt, bool kCbc>
QV_AESNI void BulkAnyKey(const AesKeySchedule* ks, __m128i* chain, const u8* in, u8* out, size_t blocks) {
    RoundKeys rk;
    Load(ks, &rk);
    if (rk.rounds == 10)
        Bulk<kDecrypt, kCbc, 10>(rk, chain, in, out, blocks);
    else if (rk.rounds == 12)
        Bulk<kDecrypt, kCbc, 12>(rk, chain, in, out, blocks);
    else
        Bulk<kDecrypt, kCbc, 14>(rk, chain, in, out, blocks);
}

}  // namespace

// Asked once, at the first cipher call (the caller keeps the answer).  The
// compiler's own CPU model would bring libgcc's detector along, which runs
// at every load of the library and probes far more than these three bits.
bool AesNiSupported() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned needed = bit_AES | bit_SSE4_1 | bit_SSSE3;
    return (ecx & needed) == needed;
}

QV_AESNI void AesNiEcbEncrypt(const AesKeySchedule* ks, const u8* in, u8* out, size_t blocks) {
    __m128i unused = _mm_setzero_si128();
    BulkAnyKey<false, false>(ks, &unused, in, out, blocks);
}

QV_AESNI void AesNiEcbDecrypt(const AesKeySchedule* dks, const u8* in, u8* out, size_t blocks) {
    __m128i unused = _mm_setzero_si128();
    BulkAnyKey<true, false>(dks, &unused, in, out, blocks);
}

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

// Every cipher block is loaded before its output is written, so in-place
// use is safe.
QV_AESNI void AesNiCbcDecrypt(const AesKeySchedule* dks, u8* iv, const u8* in, u8* out, size_t blocks) {
    __m128i chain = QV_LOAD(iv);
    BulkAnyKey<true, true>(dks, &chain, in, out, blocks);
    QV_STORE(iv, chain);
}

#else  // no AES instructions on this architecture: the portable code runs

bool AesNiSupported() { return false; }
void AesNiEcbEncrypt(const AesKeySchedule*, const u8*, u8*, size_t) {}
void AesNiEcbDecrypt(const AesKeySchedule*, const u8*, u8*, size_t) {}
void AesNiCbcEncrypt(const AesKeySchedule*, u8*, const u8*, u8*, size_t) {}
void AesNiCbcDecrypt(const AesKeySchedule*, u8*, const u8*, u8*, size_t) {}

#endif
