// Session-key ciphers (ECB, CBC), MACs and the card's digest commands.  The
// card takes whole blocks, keeps the chaining value between update commands
// and ends the operation with the final (or single) command; asked to pad at
// the init, that command pads (encryption, PKCS#7) or strips (decryption).
// A MAC is the last CBC block under the key, in full.
#include <openssl/crypto.h>

#include "VtGm.h"
#include "VtGmCrypto.h"

namespace vt {

Bytes GmCard::DigestInit(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    digestData_.clear();
    if (a.p2 == 0x01 && !a.data.empty()) {  // SM3 with the signer's key and id: Z first
        uint32_t cl = f.U32();
        Bytes xy = f.Take(2 * static_cast<size_t>(cl));
        Bytes id = f.Take(f.U32());
        if (!f.End() || cl != 32) return Sw(0x6700);
        digestData_ = Sm2Z(id, xy.data());
        if (digestData_.empty()) return Sw(0x6A80);
    } else if (!a.data.empty()) {
        return Sw(0x6700);
    }
    if (DigestByCode(a.p2, {}).empty()) return Sw(0x6A86);
    digestCode_ = a.p2;
    digestRunning_ = true;
    return Sw(0x9000);
}

Bytes GmCard::DigestUpdate(GmCall& call) {
    if (!digestRunning_) return Sw(0x6985);
    digestData_.insert(digestData_.end(), call.a.data.begin(), call.a.data.end());
    return Sw(0x9000);
}

// B6 single, BA final.
Bytes GmCard::DigestFinal(GmCall& call) {
    if (!digestRunning_) return Sw(0x6985);
    digestData_.insert(digestData_.end(), call.a.data.begin(), call.a.data.end());
    digestRunning_ = false;
    Bytes d = DigestByCode(digestCode_, digestData_);
    digestData_.clear();
    return Ok(d);
}

Bytes GmCard::DestroySessionKey(GmCall& call) {
    if (!call.f.End()) return Sw(0x6700);
    OPENSSL_cleanse(call.key->key.data(), call.key->key.size());
    skeys_.erase(call.keyId);
    return Sw(0x9000);
}

// The row's variant names the operation the init starts.
Bytes GmCard::CipherInit(GmCall& call) {
    Field& f = call.f;
    GmSessionKey& k = *call.key;
    const auto op = static_cast<GmSessionKey::Op>(call.variant);
    size_t block = SymmBlock(k.alg);
    uint32_t code = f.U32();
    Bytes iv = f.Take(f.U16());
    uint32_t pad = f.U32();
    f.U32();
    if (!f.End()) return Sw(0x6700);
    uint8_t mode = static_cast<uint8_t>(code);
    if ((code & 0xFFFFFF00u) != k.alg || pad > 1) return Sw(0x6A80);
    if (op == GmSessionKey::kMac ? mode != 0x10 : (mode != 0x01 && mode != 0x02)) return Sw(0x6A80);
    if (mode != 0x01) {
        if (iv.empty()) iv.assign(block, 0);
        if (iv.size() < block) return Sw(0x6A80);
        iv.resize(block);
    }
    k.op = op;
    k.mode = mode;
    k.iv = iv;
    k.pad = pad == 1 && op != GmSessionKey::kMac;
    return Sw(0x9000);
}

// The row's variant names the operation the step belongs to and whether it
// ends it (single and final commands).
Bytes GmCard::CipherStep(GmCall& call) {
    GmSessionKey& k = *call.key;
    const auto want = static_cast<GmSessionKey::Op>(call.variant & ~kLastStep);
    const bool last = (call.variant & kLastStep) != 0;
    size_t block = SymmBlock(k.alg);
    if (k.op != want) return Sw(0x6985);
    Bytes data = call.f.Rest();
    if (last && k.pad && want == GmSessionKey::kEncrypt) {
        const size_t p = block - data.size() % block;
        data.insert(data.end(), p, static_cast<uint8_t>(p));
    }
    if (data.size() % block) {
        if (last) k.op = GmSessionKey::kNone;
        return Sw(0x6700);
    }
    Bytes out;
    bool cbc = k.mode != 0x01;
    if (!SymmRun(k.alg, cbc, want != GmSessionKey::kDecrypt, k.key, cbc ? &k.iv : nullptr, data, &out)) return Sw(0x6F00);
    if (want == GmSessionKey::kMac) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        if (last) out = k.iv;
    }
    if (last && k.pad && want == GmSessionKey::kDecrypt) {
        size_t p = out.empty() ? 0 : out.back();
        bool ok = p >= 1 && p <= block && p <= out.size();
        for (size_t i = 0; ok && i < p; i++) ok = out[out.size() - 1 - i] == p;
        if (!ok) {
            OPENSSL_cleanse(out.data(), out.size());
            k.op = GmSessionKey::kNone;
            return Sw(0x6A80);
        }
        out.resize(out.size() - p);
    }
    if (last) k.op = GmSessionKey::kNone;
    return Ok(out);
}

}  // namespace vt
