// Streaming block-cipher context: pieces of any length in ECB or CBC, a
// pending partial block between pieces, the CBC chaining value carried from
// piece to piece, and PKCS#7-style padding added at the end of encryption and
// checked at the end of decryption.
#include <cstring>

#include "QvCommon.h"
#include "QvSymm.h"

namespace {

// An empty request still asks for one byte. On success the caller owns the buffer and must release
// it with FreeBuffer.
QvErrorCode AllocBuffer(u8** buf, u32 len) {
    void* mem = nullptr;
    if (QvMemAlloc(&mem, nullptr, len ? len : 1) != QV_OK || mem == nullptr) return QV_ERR_NO_MEMORY;
    *buf = static_cast<u8*>(mem);
    return QV_OK;
}

// Wipes the buffer before freeing it, so len must not exceed the length that was allocated.
void FreeBuffer(u8** buf, u32 len) {
    if (*buf) QvMemSafeClear(*buf, len);
    QvMemFree(buf);
}

// Length of the data in a deciphered padded message, or 0 with bad = true.
// Every pad byte is checked and a pad value of 0 is refused; the check does
// not branch on the plaintext.
u32 CheckPadding(const u8* plain, u32 len, u32 b, bool* bad) {
    // Needs len >= b, since the loop reads the last b bytes whatever p is. With b = 8, len = 16
    // and a tail of 03 03 03, p is 3, positions k = 4 to 8 pass through k > p, and the result is
    // 13.
    const u32 p = plain[len - 1];
    u32 ok = (p != 0) & (p <= b);
    for (u32 k = 1; k <= b; ++k) ok &= (k > p) | (plain[len - k] == p);
    *bad = !ok;
    return ok ? len - p : 0;
}

}  // namespace

// Passes the chaining value on but does not advance it. QvSymmCtxUpdate does that, which lets
// QvSymmCtxCrypt use the same function without moving the stream.
QvErrorCode QvSymmCtxCipherBlocks(BlkSymmCtxTag* ctx, u8* out, u32* outLen, const u8* in, u32 inLen, int encrypt) {
    if (ctx->mode == QV_SYMM_MODE_ECB)
        return encrypt ? QvSymmEncEcb(ctx->alg, ctx->key, in, inLen, out, outLen)
                       : QvSymmDecEcb(ctx->alg, ctx->key, in, inLen, out, outLen);
    if (ctx->mode == QV_SYMM_MODE_CBC)
        return encrypt ? QvSymmEncCbc(ctx->alg, ctx->key, ctx->iv, in, inLen, out, outLen)
                       : QvSymmDecCbc(ctx->alg, ctx->key, ctx->iv, in, inLen, out, outLen);
    return QV_ERR_INVALID_PARAM;
}

// The block and key lengths must match the catalogue exactly; they serve as a check on the caller,
// not as a choice. *out is written only on success, and the caller then releases the context with
// QvSymmCtxFree.
QvErrorCode QvSymmCtxNew(i32 owner, u32 alg, u32 blockLen, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
                         u32 mode, u32 padding, BlkSymmCtxTag** out) {
    // RC4 is refused because its key setup is repeated on every cipher call, so pieces would not
    // continue one key stream.
    if (alg == QV_SYMM_RC4) return QV_ERR_NOT_SUPPORTED;
    u32 idBlock = 0, idKey = 0;
    const QvErrorCode rc = QvSymmGetInfo(alg, &idBlock, &idKey);
    if (rc != QV_OK) return rc;
    // The limit of 64 matches the key, iv and pending arrays, and the local block buffers of the
    // later steps rely on it.
    if (out == nullptr || key == nullptr || blockLen != idBlock || blockLen > 64 || keyLen != idKey || keyLen > 64 ||
        (iv != nullptr && ivLen > 64) || mode > QV_SYMM_MODE_CBC)
        return QV_ERR_INVALID_PARAM;
    void* mem = nullptr;
    if (QvMemAlloc(&mem, nullptr, sizeof(BlkSymmCtxTag)) != QV_OK || mem == nullptr) return QV_ERR_NO_MEMORY;
    auto* ctx = static_cast<BlkSymmCtxTag*>(mem);
    // Zeroing gives an all-zero IV when none is passed, and fills the rest of the block when ivLen
    // is shorter than blockLen.
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->owner = owner;
    ctx->cipher = QvSymmCtxCipherBlocks;
    ctx->alg = alg;
    ctx->blockLen = blockLen;
    ctx->mode = mode;
    ctx->padding = padding ? 1 : 0;
    std::memcpy(ctx->key, key, keyLen);
    ctx->lastLen = keyLen;
    if (iv != nullptr) {
        std::memcpy(ctx->iv, iv, ivLen);
        ctx->lastLen = ivLen;
    }
    *out = ctx;
    return QV_OK;
}

// Predicts the output for inLen more bytes without changing the context. With b = 16, 5 pending
// bytes and inLen = 30, n is 35: a middle piece gives 32, and a padded end gives 35 + 16 - 3 = 48.
QvErrorCode QvSymmCtxEncryptLen(BlkSymmCtxTag* ctx, u32* out, u32 inLen, int final) {
    if (ctx == nullptr || out == nullptr) return QV_ERR_INVALID_PARAM;
    // The sum is taken in 64 bits so that it cannot wrap before the range check below.
    const u64 n = static_cast<u64>(ctx->pending_count) + inLen;
    const u32 b = ctx->blockLen;
    u64 len;
    if (!final)
        len = n - n % b;
    else if (ctx->padding)
        len = n + b - n % b;
    else if (n % b != 0)
        return QV_ERR_INVALID_LENGTH;
    else
        len = n;
    if (len > 0xFFFFFFFFu) return QV_ERR_INVALID_LENGTH;
    *out = static_cast<u32>(len);
    return QV_OK;
}

// For a padded final piece the result is an upper limit, because the pad length is known only
// after deciphering. With b = 16 and 32 bytes in all, a middle piece reports 16 and the final one
// 32.
QvErrorCode QvSymmCtxDecryptLen(BlkSymmCtxTag* ctx, u32* out, u32 inLen, int final) {
    if (ctx == nullptr || out == nullptr) return QV_ERR_INVALID_PARAM;
    const u64 n = static_cast<u64>(ctx->pending_count) + inLen;
    const u32 b = ctx->blockLen;
    u64 len;
    if (final) {
        if (n % b != 0) return QV_ERR_INVALID_LENGTH;
        len = n;
    } else {
        // With padding the last whole block waits for the padding check, so
        // up to one block yields nothing, as the update step does.
        len = n - n % b;
        if (ctx->padding && n % b == 0 && n != 0) len -= b;
    }
    if (len > 0xFFFFFFFFu) return QV_ERR_INVALID_LENGTH;
    *out = static_cast<u32>(len);
    return QV_OK;
}

// Joins the pending bytes with the new input, ciphers the whole blocks and keeps the rest. A null
// out is only a size query, so even a piece that yields 0 bytes must be passed with a real out
// pointer to be taken in. The IV and the pending bytes change only after the cipher succeeds.
QvErrorCode QvSymmCtxUpdate(BlkSymmCtxTag* ctx, int encrypt, u8* out, u32* outLen, const u8* in, u32 inLen) {
    if (ctx == nullptr || outLen == nullptr || in == nullptr || inLen == 0) return QV_ERR_INVALID_PARAM;
    const u32 b = ctx->blockLen;
    const u32 pending = ctx->pending_count;
    const u64 n = static_cast<u64>(pending) + inLen;
    if (n > 0xFFFFFFFFu) return QV_ERR_INVALID_LENGTH;
    const u32 r = static_cast<u32>(n % b);
    u32 w = static_cast<u32>(n) - r;
    u32 keep = r;  // bytes that stay pending after this step
    // Padded decryption cannot release its last whole block, since it may hold the padding that
    // QvSymmCtxDecryptFinal must check.
    const bool holdBack = !encrypt && ctx->padding;

    if (holdBack) {
        // Here up to a full block may be pending, while the other branch keeps less than one.
        if (n <= b) {
            *outLen = 0;
            if (out != nullptr) {
                std::memcpy(ctx->pending + pending, in, inLen);
                ctx->pending_count = static_cast<u32>(n);
            }
            return QV_OK;
        }
        // With b = 16, 16 bytes pending and 16 new, n is 32 and r is 0. So w becomes 16: the old
        // block is deciphered and the new one waits in its place.
        if (r == 0) {
            w -= b;
            keep = b;
        }
        if (out == nullptr) {
            *outLen = w;
            return QV_OK;
        }
        if (*outLen < w) {
            *outLen = w;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
    } else {
        if (out == nullptr || *outLen < w) {
            *outLen = w;
            return out == nullptr ? QV_OK : QV_ERR_BUFFER_TOO_SMALL;
        }
        if (n < b) {
            std::memcpy(ctx->pending + pending, in, inLen);
            ctx->pending_count = static_cast<u32>(n);
            *outLen = 0;
            return QV_OK;
        }
    }

    u8* work = nullptr;
    QvErrorCode rc = AllocBuffer(&work, w);
    if (rc != QV_OK) return rc;
    std::memcpy(work, ctx->pending, pending);
    // w is at least one block here and pending is at most one block, so the difference cannot go
    // below zero.
    std::memcpy(work + pending, in, w - pending);
    u8 lastIn[64];
    std::memcpy(lastIn, work + w - b, b);
    u32 done = *outLen;
    rc = ctx->cipher(ctx, out, &done, work, w, encrypt);
    if (rc == QV_OK) {
        // The next CBC step chains on the last cipher block, which is the end of the output when
        // encrypting and the end of the input when decrypting.
        if (ctx->mode == QV_SYMM_MODE_CBC) std::memcpy(ctx->iv, encrypt ? out + w - b : lastIn, b);
        // The tail is read from in after out has been written, so out must not overlap those
        // bytes.
        std::memmove(ctx->pending, in + inLen - keep, keep);
        ctx->pending_count = keep;
        *outLen = w;
    } else if (rc == QV_ERR_BUFFER_TOO_SMALL) {
        *outLen = w;
    }
    FreeBuffer(&work, w);
    return rc;
}

// The pad length p runs from 1 to blockLen: with 16-byte blocks, 13 bytes get 03 03 03, and 16
// bytes get a whole block of 16s. The limit of 255 lets p fit in one byte.
QvErrorCode QvSymmCtxPad(u32 blockLen, const u8* in, u32 inLen, u8* out, u32* outLen) {
    if (blockLen == 0 || blockLen > 255 || outLen == nullptr || (in == nullptr && inLen != 0)) return QV_ERR_INVALID_PARAM;
    const u32 p = blockLen - inLen % blockLen;
    // Unsigned wrap-around makes the sum smaller than inLen, which is how overflow is found.
    if (inLen + p < inLen) return QV_ERR_INVALID_LENGTH;
    if (out == nullptr) {
        *outLen = inLen + p;
        return QV_OK;
    }
    if (*outLen < inLen + p) {
        *outLen = inLen + p;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    if (out != in && inLen) std::memmove(out, in, inLen);
    std::memset(out + inLen, static_cast<int>(p), p);
    *outLen = inLen + p;
    return QV_OK;
}

// While encrypting, less than one block is pending, so padding yields exactly one block. Without
// padding, leftover bytes are an error because they cannot be ciphered. The pending bytes and the
// IV are left as they are, so a second call does not continue the stream.
QvErrorCode QvSymmCtxEncryptFinal(BlkSymmCtxTag* ctx, u8* out, u32* outLen) {
    if (ctx == nullptr || outLen == nullptr) return QV_ERR_INVALID_PARAM;
    const u32 b = ctx->blockLen;
    if (!ctx->padding) {
        if (ctx->pending_count != 0) return QV_ERR_INVALID_LENGTH;
        *outLen = 0;
        return QV_OK;
    }
    if (out == nullptr) {
        *outLen = b;
        return QV_OK;
    }
    if (*outLen < b) {
        *outLen = b;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8 block[64];
    u32 len = sizeof(block);
    QvErrorCode rc = QvSymmCtxPad(b, ctx->pending, ctx->pending_count, block, &len);
    if (rc == QV_OK) {
        u32 done = *outLen;
        rc = ctx->cipher(ctx, out, &done, block, b, 1);
    }
    QvMemSafeClear(block, sizeof(block));
    if (rc == QV_OK) *outLen = b;
    return rc;
}

QvErrorCode QvSymmCtxDecryptFinal(BlkSymmCtxTag* ctx, u8* out, u32* outLen) {
    if (ctx == nullptr || outLen == nullptr) return QV_ERR_INVALID_PARAM;
    const u32 b = ctx->blockLen;
    if (!ctx->padding) {
        if (ctx->pending_count != 0) return QV_ERR_INVALID_LENGTH;
        *outLen = 0;
        return QV_OK;
    }
    // The hold-back in QvSymmCtxUpdate leaves exactly one block here for a well-formed message.
    // Any other count means empty or cut-off input.
    if (ctx->pending_count != b) return QV_ERR_INVALID_LENGTH;
    // The size query reports a full block, although the real length after removing the padding is
    // 0 to b - 1.
    if (out == nullptr) {
        *outLen = b;
        return QV_OK;
    }
    if (*outLen < b) {
        *outLen = b;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8 plain[64];
    u32 done = sizeof(plain);
    // Deciphers into a local buffer first, so out receives nothing if the padding is bad.
    QvErrorCode rc = ctx->cipher(ctx, plain, &done, ctx->pending, b, 0);
    if (rc == QV_OK) {
        bool bad = false;
        const u32 len = CheckPadding(plain, b, b, &bad);
        if (bad) {
            rc = QV_ERR_INVALID_LENGTH;
        } else {
            std::memcpy(out, plain, len);
            *outLen = len;
        }
    }
    QvMemSafeClear(plain, sizeof(plain));
    return rc;
}

QvErrorCode QvSymmCtxFinal(BlkSymmCtxTag* ctx, int encrypt, u8* out, u32* outLen) {
    return encrypt ? QvSymmCtxEncryptFinal(ctx, out, outLen) : QvSymmCtxDecryptFinal(ctx, out, outLen);
}

// Ciphers one message apart from the stream: pending bytes are neither used nor changed.
QvErrorCode QvSymmCtxCrypt(BlkSymmCtxTag* ctx, int encrypt, u8* out, u32* outLen, const u8* in, u32 inLen) {
    if (ctx == nullptr || in == nullptr || outLen == nullptr || inLen == 0) return QV_ERR_INVALID_PARAM;
    const u32 b = ctx->blockLen;
    if (encrypt) {
        u32 len = inLen;
        if (ctx->padding) {
            const QvErrorCode rc = QvSymmCtxPad(b, in, inLen, nullptr, &len);
            if (rc != QV_OK) return rc;
        } else if (inLen % b != 0) {
            return QV_ERR_INVALID_LENGTH;
        }
        if (out == nullptr) {
            *outLen = len;
            return QV_OK;
        }
        if (*outLen < len) {
            *outLen = len;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        u8* work = nullptr;
        QvErrorCode rc = AllocBuffer(&work, len);
        if (rc != QV_OK) return rc;
        u32 padded = len;
        // The input is copied before the cipher writes to out, so the two buffers may overlap.
        rc = ctx->padding ? QvSymmCtxPad(b, in, inLen, work, &padded) : (std::memcpy(work, in, inLen), QV_OK);
        u32 done = *outLen;
        if (rc == QV_OK) rc = ctx->cipher(ctx, out, &done, work, len, 1);
        if (rc == QV_OK) *outLen = len;
        FreeBuffer(&work, len);
        return rc;
    }
    if (inLen % b != 0) return QV_ERR_INVALID_LENGTH;
    u8* work = nullptr;
    QvErrorCode rc = AllocBuffer(&work, inLen);
    if (rc != QV_OK) return rc;
    u32 done = inLen;
    // Decryption runs even for a size query, because the exact length is known only after the
    // padding check.
    rc = ctx->cipher(ctx, work, &done, in, inLen, 0);
    u32 len = inLen;
    if (rc == QV_OK && ctx->padding) {
        bool bad = false;
        // inLen is a non-zero multiple of b at this point, as CheckPadding needs.
        len = CheckPadding(work, inLen, b, &bad);
        if (bad) rc = QV_ERR_INVALID_LENGTH;
    }
    if (rc == QV_OK) rc = QvGetReturnData(work, len, out, outLen);
    FreeBuffer(&work, inLen);
    return rc;
}

// Wipes the key, IV and pending bytes before freeing. Only the local pointer is passed to
// QvMemFree, so the caller must drop its own copy.
QvErrorCode QvSymmCtxFree(BlkSymmCtxTag* ctx) {
    if (ctx == nullptr) return QV_OK;
    QvMemSafeClear(ctx, sizeof(*ctx));
    QvMemFree(&ctx);
    return QV_OK;
}
