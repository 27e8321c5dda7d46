// The symmetric family: DES, two- and three-key 3DES, AES and the two vendor
// block ciphers.  The host holds back partial blocks between updates, chains
// the IV across them and adds or removes the block padding; the whole-block
// work is the token adapter's cipher (p11_tokencrypto.cpp).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "p11_ops.h"
#include "p11_tokencrypto.h"

namespace {

// These values go to the token adapter unchanged as the mode argument, so they cannot be
// renumbered here alone.
enum SymmMode : u8 { kModeEcb = 0, kModeCbc = 2 };

// One cipher family: how a mechanism becomes a mode, which key it takes and
// how long its block is.
struct BlkP11SymmSubOpsTag {
    u8 cipherCode;
    CK_ULONG block;
    // Writes the key into out, which must have room for the longest form (32 bytes here; callers
    // pass 64). CKR_OK with a length of 0 means the object carries no CKA_VALUE.
    CK_RV (*pfnGetKey)(const P11KeyObject& key, u8* out, u32* length);
};

// The cipher state of one call, rebuilt from the operation context.
struct SymmState {
    // Null until SelectMode succeeds; Load returns an error otherwise, so code after a successful
    // Load may use it unchecked.
    const BlkP11SymmSubOpsTag* ops = nullptr;
    u8 mode = kModeEcb;
    bool padding = false;
    u8 key[64] = {};
    u32 keyLen = 0;
    u8 iv[64] = {};
    u32 ivLen = 0;
    // Key and IV copies are wiped on every way out of an operation, including the early error
    // returns, so no caller has to do it.
    ~SymmState()
    {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
};

// A value of at least n bytes, whose first n bytes are the key.
CK_RV TakeFirst(const std::vector<u8>& value, u32 n, CK_RV shortCode, u8* out, u32* length)
{
    // Only a short value is refused; bytes past the first n are ignored. shortCode lets each
    // family report its own error.
    if (value.size() < n) return shortCode;
    memcpy(out, value.data(), n);
    *length = n;
    return CKR_OK;
}

CK_RV DesKey(const P11KeyObject& key, u8* out, u32* length)
{
    CK_ULONG type = 0;
    if (!key.Ulong(CKA_KEY_TYPE, &type)) return CKR_KEY_TYPE_INCONSISTENT;
    const std::vector<u8>* value = key.Find(CKA_VALUE);
    *length = 0;
    // A key object without a value is no error at this point: the length stays 0 and the adapter
    // is called with an empty key.
    if (!value) return CKR_OK;
    if (type == CKK_DES2) {
        // K1 ‖ K2 ‖ K1.
        if (CK_RV rc = TakeFirst(*value, 16, CKR_FUNCTION_FAILED, out, length)) return rc;
        // The adapter sees two-key 3DES as an ordinary 24-byte key, so bytes 0 to 7 are repeated
        // at 16 to 23.
        memcpy(out + 16, out, 8);
        *length = 24;
        return CKR_OK;
    }
    if (type == CKK_DES3) return TakeFirst(*value, 24, CKR_FUNCTION_FAILED, out, length);
    return TakeFirst(*value, 8, CKR_FUNCTION_FAILED, out, length);
}

CK_RV AesKey(const P11KeyObject& key, u8* out, u32* length)
{
    CK_ULONG type = 0;
    if (!key.Ulong(CKA_KEY_TYPE, &type)) return CKR_KEY_TYPE_INCONSISTENT;
    const std::vector<u8>* value = key.Find(CKA_VALUE);
    *length = 0;
    if (!value) return CKR_OK;
    if (type != CKK_AES) return CKR_FUNCTION_FAILED;
    const size_t n = value->size();
    // The exact length is checked first because TakeFirst would accept a longer value: 20 bytes
    // are refused here, not cut down to 16.
    if (n != 16 && n != 24 && n != 32) return CKR_FUNCTION_FAILED;
    return TakeFirst(*value, static_cast<u32>(n), CKR_FUNCTION_FAILED, out, length);
}

// Shared by both vendor ciphers. Unlike AesKey, a wrong key type is refused before the value is
// looked for, and a short value is reported as a key size error.
CK_RV VendorKey(const P11KeyObject& key, CK_KEY_TYPE want, u32 n, u8* out, u32* length)
{
    CK_ULONG type = 0;
    if (!key.Ulong(CKA_KEY_TYPE, &type) || type != want) return CKR_KEY_TYPE_INCONSISTENT;
    const std::vector<u8>* value = key.Find(CKA_VALUE);
    *length = 0;
    if (!value) return CKR_OK;
    return TakeFirst(*value, n, CKR_KEY_SIZE_RANGE, out, length);
}
CK_RV B16Key(const P11KeyObject& key, u8* out, u32* length)
{
    return VendorKey(key, gs_blkP11VendorNumbers.keyB16, 16, out, length);
}
CK_RV B32Key(const P11KeyObject& key, u8* out, u32* length)
{
    return VendorKey(key, gs_blkP11VendorNumbers.keyB32, 32, out, length);
}

const BlkP11SymmSubOpsTag kDes = {kP11CipherDes, 8, DesKey};
const BlkP11SymmSubOpsTag kAes = {kP11CipherAes, 16, AesKey};
const BlkP11SymmSubOpsTag kB16 = {kP11CipherB16, 16, B16Key};
const BlkP11SymmSubOpsTag kB32 = {kP11CipherB32, 16, B32Key};

bool In(CK_MECHANISM_TYPE m, std::initializer_list<CK_MECHANISM_TYPE> list)
{
    // Mechanism 0 matches nothing, so a table entry that holds 0 can never be selected.
    return m != 0 && std::find(list.begin(), list.end(), m) != list.end();
}

// Mechanism → family, mode and padding flag.
bool SelectMode(CK_MECHANISM_TYPE m, SymmState* s)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    struct Row {
        const BlkP11SymmSubOpsTag* ops;
        std::initializer_list<CK_MECHANISM_TYPE> ecb, padded, cbc;
    };
    // Built on each call because the vendor rows read their mechanism numbers from
    // gs_blkP11VendorNumbers at run time.
    const Row rows[] = {
        {&kDes, {CKM_DES_ECB, CKM_DES3_ECB, CKM_CDMF_ECB}, {CKM_DES_CBC_PAD, CKM_DES3_CBC_PAD, CKM_CDMF_CBC_PAD},
         {CKM_DES_CBC, CKM_DES3_CBC, CKM_CDMF_CBC}},
        {&kAes, {CKM_AES_ECB}, {CKM_AES_CBC_PAD}, {CKM_AES_CBC}},
        {&kB16, {v.b16Ecb}, {v.b16CbcPad}, {v.b16Cbc, v.b16Extra}},
        {&kB32, {v.b32Ecb}, {v.b32CbcPad}, {v.b32Cbc, v.b32Extra}},
    };
    for (const Row& r : rows) {
        const bool ecb = In(m, r.ecb), padded = In(m, r.padded);
        if (!ecb && !padded && !In(m, r.cbc)) continue;
        s->ops = r.ops;
        // ECB wins if a number stands in both the ECB and the padded list. Padding is then set
        // together with ECB, a pair the padded one-shot calls refuse.
        s->mode = ecb ? kModeEcb : kModeCbc;
        s->padding = padded;
        return true;
    }
    return false;
}

// Each operation starts here, since nothing but the context survives between calls. The mode must
// be chosen first, because it decides which key reader runs.
CK_RV Load(const BlkP11OpCallTag& call, SymmState* s)
{
    if (!SelectMode(call.ctx->mechanism, s)) return CKR_MECHANISM_INVALID;
    if (CK_RV rc = s->ops->pfnGetKey(*call.key, s->key, &s->keyLen)) return rc;
    const BlkP11OpCtxTag* ctx = call.ctx;
    // The IV is taken only if it fits and the stored parameter really holds that many bytes;
    // otherwise ivLen stays 0. In a chained CBC operation this parameter is the block StoreIv left
    // behind.
    if (ctx->paramLen && ctx->paramLen <= sizeof s->iv && ctx->param.size() >= ctx->paramLen) {
        memcpy(s->iv, ctx->param.data(), ctx->paramLen);
        s->ivLen = static_cast<u32>(ctx->paramLen);
    }
    return CKR_OK;
}

// After a successful update: the chain's next IV is kept with the context.
void StoreIv(BlkP11OpCtxTag* ctx, const SymmState& s, const u8* lastBlock)
{
    // ECB blocks do not depend on each other, so there is nothing to carry over.
    if (s.mode != kModeCbc) return;
    const CK_ULONG b = s.ops->block;
    if (ctx->param.size() < b) ctx->param.assign(kP11ParamRoom, 0);
    memcpy(ctx->param.data(), lastBlock, b);
    // The length must follow the bytes, since Load reads back exactly paramLen bytes as the next
    // call's IV.
    ctx->paramLen = b;
}

CK_RV Cipher(const BlkP11OpCallTag& call, const SymmState& s, bool encrypt, const u8* in, CK_ULONG inLen, u8* out,
             CK_ULONG capacity)
{
    // An empty message succeeds without reaching the token.
    if (inLen == 0) return CKR_OK;
    // The adapter takes a 32-bit length; without this bound the cast below could silently cut a
    // longer one.
    if (inLen > 0xFFFFFFF0u) return CKR_DATA_LEN_RANGE;
    // The adapter gets the capacity in a local copy. What it writes back is not used: callers work
    // out the output length themselves.
    u64 n = capacity;
    const u32 slot = static_cast<u32>(call.slot);
    const auto fn = encrypt ? P11TokenSymmEncrypt : P11TokenSymmDecrypt;
    return fn(slot, s.ops->cipherCode, s.mode, s.key, s.keyLen, s.iv, s.ivLen, out, &n, in,
              static_cast<u32>(inLen));
}

// Every pad byte is checked and a pad of 0 refused; all bad padding gives
// one answer.
CK_RV Unpad(const u8* block, CK_ULONG len, CK_ULONG b, CK_ULONG* plainLen)
{
    if (len == 0) return CKR_DATA_LEN_RANGE;
    const u8 p = block[len - 1];
    u8 bad = static_cast<u8>(p == 0 || p > b || p > len);
    // The p > len test above keeps this walk back from the end inside the buffer, as the loop does
    // not start once bad is set.
    for (CK_ULONG i = 0; !bad && i < p; ++i) bad |= static_cast<u8>(block[len - 1 - i] != p);
    if (bad) return CKR_DATA_LEN_RANGE;
    *plainLen = len - p;
    return CKR_OK;
}

// Working memory for plain text and padded input, wiped when it goes out of scope. Running out of
// memory becomes a false return, so the exception does not leave the module.
struct Scratch {
    std::vector<u8> v;
    bool Make(size_t n)
    {
        try {
            v.assign(n, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    ~Scratch()
    {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
};

// The PKCS#11 output convention: a null buffer asks for the size, and a short one gets the size
// with an error. CKR_FUNCTION_REJECTED serves only as the internal sign to continue, so callers
// must compare against it and return anything else, CKR_OK included.
CK_RV SizeRule(u8* out, CK_ULONG* outLen, CK_ULONG need)
{
    if (!out) {
        *outLen = need;
        return CKR_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    return CKR_FUNCTION_REJECTED;  // go on
}

CK_RV SymmEncrypt(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    SymmState s;
    if (CK_RV rc = Load(call, &s)) return rc;
    const CK_ULONG b = s.ops->block;
    if (s.padding) {
        if (s.mode != kModeCbc) return CKR_MECHANISM_INVALID;
        // Padding always adds 1 to b bytes, so a whole number of blocks grows by one more: with b
        // = 16, 5 bytes become 16 and 16 become 32.
        const CK_ULONG size = b * (n / b + 1);
        if (CK_RV rc = SizeRule(out, outLen, size); rc != CKR_FUNCTION_REJECTED) return rc;
        Scratch padded;
        if (!padded.Make(size)) return CKR_HOST_MEMORY;
        // An empty message may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) memcpy(padded.v.data(), in, n);
        memset(padded.v.data() + n, static_cast<int>(size - n), size - n);
        if (CK_RV rc = Cipher(call, s, true, padded.v.data(), size, out, *outLen)) return rc;
        *outLen = size;
        return CKR_OK;
    }
    if (n % b) return CKR_DATA_LEN_RANGE;
    if (CK_RV rc = SizeRule(out, outLen, n); rc != CKR_FUNCTION_REJECTED) return rc;
    if (CK_RV rc = Cipher(call, s, true, in, n, out, *outLen)) return rc;
    *outLen = n;
    return CKR_OK;
}

// Runs whole blocks of carry ‖ input: the first s bytes go through the
// cipher, the last keep bytes stay as the carry.
CK_RV RunCarried(BlkP11OpCallTag& call, const SymmState& s, bool encrypt, u8* out, CK_ULONG* outLen, const u8* in,
                 CK_ULONG n, CK_ULONG send, CK_ULONG keep)
{
    BlkP11OpCtxTag* ctx = call.ctx;
    const CK_ULONG c = ctx->carryLen;
    Scratch all;
    if (!all.Make(c + n)) return CKR_HOST_MEMORY;
    memcpy(all.v.data(), ctx->carry, c);
    if (n) memcpy(all.v.data() + c, in, n);
    // A failure returns before the IV and carry are touched, so the context still describes the
    // state before this call.
    if (CK_RV rc = Cipher(call, s, encrypt, all.v.data(), send, out, *outLen)) return rc;
    const CK_ULONG b = s.ops->block;
    // The next CBC IV is the last cipher text block: from the output when encrypting, from the
    // joined input when decrypting.
    StoreIv(ctx, s, encrypt ? out + send - b : all.v.data() + send - b);
    memcpy(ctx->carry, all.v.data() + send, keep);
    ctx->carryLen = keep;
    *outLen = send;
    return CKR_OK;
}

CK_RV SymmEncryptUpdate(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    SymmState s;
    if (CK_RV rc = Load(call, &s)) return rc;
    BlkP11OpCtxTag* ctx = call.ctx;
    // With b = 16, a carry of 10 and 30 new bytes, t is 40: 32 bytes are sent and 8 wait for the
    // next call.
    const CK_ULONG b = s.ops->block, t = ctx->carryLen + n, r = t % b, send = t - r;
    // This comes before any change to the context, so a size query or a short buffer consumes no
    // input and the caller can repeat the call.
    if (CK_RV rc = SizeRule(out, outLen, send); rc != CKR_FUNCTION_REJECTED) return rc;
    if (send == 0) {
        if (n) memcpy(ctx->carry + ctx->carryLen, in, n);
        ctx->carryLen = t;
        *outLen = 0;
        return CKR_OK;
    }
    return RunCarried(call, s, true, out, outLen, in, n, send, r);
}

CK_RV SymmEncryptFinal(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8*, CK_ULONG)
{
    SymmState s;
    if (CK_RV rc = Load(call, &s)) return rc;
    BlkP11OpCtxTag* ctx = call.ctx;
    const CK_ULONG b = s.ops->block, c = ctx->carryLen;
    if (!s.padding) {
        // Without padding a leftover partial block cannot be encrypted, so the total length must
        // have been a multiple of the block size.
        if (c) return CKR_DATA_LEN_RANGE;
        *outLen = 0;
        return CKR_OK;
    }
    if (CK_RV rc = SizeRule(out, outLen, b); rc != CKR_FUNCTION_REJECTED) return rc;
    u8 block[64];
    memcpy(block, ctx->carry, c);
    // Updates leave fewer than b bytes, so the pad is 1 to b bytes long; an empty carry gives a
    // whole block of padding.
    memset(block + c, static_cast<int>(b - c), b - c);
    const CK_RV rc = Cipher(call, s, true, block, b, out, *outLen);
    OPENSSL_cleanse(block, sizeof block);
    if (rc) return rc;
    *outLen = b;
    return CKR_OK;
}

CK_RV SymmDecrypt(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    SymmState s;
    if (CK_RV rc = Load(call, &s)) return rc;
    const CK_ULONG b = s.ops->block;
    if (n % b) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (!s.padding) {
        if (CK_RV rc = SizeRule(out, outLen, n); rc != CKR_FUNCTION_REJECTED) return rc;
        if (CK_RV rc = Cipher(call, s, false, in, n, out, *outLen)) return rc;
        *outLen = n;
        return CKR_OK;
    }
    if (s.mode != kModeCbc) return CKR_MECHANISM_INVALID;
    if (n == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;  // a padded message is at least one block
    // The pad length is unknown before decryption, so the buffer must hold all n bytes although
    // the result is shorter.
    if (CK_RV rc = SizeRule(out, outLen, n); rc != CKR_FUNCTION_REJECTED) return rc;
    // Decrypted apart from the caller's buffer, so that nothing reaches out unless the padding
    // proves good.
    Scratch plain;
    if (!plain.Make(n)) return CKR_HOST_MEMORY;
    if (CK_RV rc = Cipher(call, s, false, in, n, plain.v.data(), n)) return rc;
    CK_ULONG len = 0;
    if (CK_RV rc = Unpad(plain.v.data(), n, b, &len)) return rc;
    memcpy(out, plain.v.data(), len);
    *outLen = len;
    return CKR_OK;
}

CK_RV SymmDecryptUpdate(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    SymmState s;
    if (CK_RV rc = Load(call, &s)) return rc;
    BlkP11OpCtxTag* ctx = call.ctx;
    const CK_ULONG b = s.ops->block, t = ctx->carryLen + n, r = t % b;
    if (!s.padding) {
        const CK_ULONG send = t - r;
        if (CK_RV rc = SizeRule(out, outLen, send); rc != CKR_FUNCTION_REJECTED) return rc;
        if (send == 0) {
            if (n) memcpy(ctx->carry + ctx->carryLen, in, n);
            ctx->carryLen = t;
            *outLen = 0;
            return CKR_OK;
        }
        return RunCarried(call, s, false, out, outLen, in, n, send, r);
    }
    // The last full block always waits for the final call.
    if (t <= b) {
        // A null out is a size query and must not absorb the input, or the repeated call would add
        // it twice.
        if (out && n) {
            memcpy(ctx->carry + ctx->carryLen, in, n);
            ctx->carryLen = t;
        }
        *outLen = 0;
        return CKR_OK;
    }
    // At least one byte is always held back, and a whole block when the total is aligned. With b =
    // 16, t = 32 sends 16 and keeps 16, while t = 40 sends 32 and keeps 8.
    const CK_ULONG keep = r ? r : b, send = t - keep;
    if (CK_RV rc = SizeRule(out, outLen, send); rc != CKR_FUNCTION_REJECTED) return rc;
    return RunCarried(call, s, false, out, outLen, in, n, send, keep);
}

CK_RV SymmDecryptFinal(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8*, CK_ULONG)
{
    SymmState s;
    if (CK_RV rc = Load(call, &s)) return rc;
    BlkP11OpCtxTag* ctx = call.ctx;
    const CK_ULONG b = s.ops->block;
    if (!s.padding) {
        if (ctx->carryLen) return CKR_DATA_LEN_RANGE;
        *outLen = 0;
        return CKR_OK;
    }
    // Exactly one block must be waiting. An empty message or one that is not block-aligned leaves
    // another count and is refused.
    if (ctx->carryLen != b) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (CK_RV rc = SizeRule(out, outLen, b); rc != CKR_FUNCTION_REJECTED) return rc;
    u8 block[64];
    CK_RV rc = Cipher(call, s, false, ctx->carry, b, block, sizeof block);
    CK_ULONG len = 0;
    if (rc == CKR_OK) rc = Unpad(block, b, b, &len);
    if (rc == CKR_OK) {
        memcpy(out, block, len);
        *outLen = len;
    }
    // The block holds plain text and its padding, so it is wiped whether or not the padding was
    // accepted.
    OPENSSL_cleanse(block, sizeof block);
    return rc;
}

// Nothing is prepared here: each operation rebuilds its state through Load, so a mechanism or key
// that does not fit is reported by the first operation, not by this call.
CK_RV SymmInit(BlkP11OpCallTag&, const CK_MECHANISM&, bool) { return CKR_OK; }

}  // namespace

// The entries are positional and must keep the order of the table's type; a null entry means this
// family supplies no handler there.
const BlkP11MechOpsTag gs_blkP11SymmOps = {
    0x0F,    SymmInit, SymmEncrypt, SymmEncryptUpdate, SymmEncryptFinal, SymmDecrypt, SymmDecryptUpdate,
    SymmDecryptFinal, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
