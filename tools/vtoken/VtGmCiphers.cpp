// Session-key ciphers (ECB, CBC), MACs and the card's digest commands.  The
// card takes whole blocks, keeps the chaining value between update commands
// and ends the operation with the final (or single) command; asked to pad at
// the init, that command pads (encryption, PKCS#7) or strips (decryption).
// A MAC is the last CBC block under the key, in full.
#include <openssl/crypto.h>

#include "VtGm.h"
#include "VtGmCrypto.h"

namespace vt {

Bytes GmCard::Ciphers(const Apdu& a, const CommandContext& /*ctx*/) {
    Field f(a.data);
    if (a.ins >= 0xB4 && a.ins <= 0xBA) {  // digest
        switch (a.ins) {
        case 0xB4: {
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
        case 0xB8:
            if (!digestRunning_) return Sw(0x6985);
            digestData_.insert(digestData_.end(), a.data.begin(), a.data.end());
            return Sw(0x9000);
        default: {  // B6 single, BA final
            if (!digestRunning_) return Sw(0x6985);
            digestData_.insert(digestData_.end(), a.data.begin(), a.data.end());
            digestRunning_ = false;
            Bytes d = DigestByCode(digestCode_, digestData_);
            digestData_.clear();
            return Ok(d);
        }
        }
    }

    uint16_t appId = f.U16(), cntId = f.U16(), keyId = f.U16();
    if (!f.ok || a.data.size() > m_.maxData) return Sw(0x6700);  // more than the card takes at once
    auto it = skeys_.find(keyId);
    if (it == skeys_.end() || it->second.appId != appId || it->second.cntId != cntId) return Sw(0x6A88);
    GmSessionKey& k = it->second;
    size_t block = SymmBlock(k.alg);
    if (a.ins == 0xC4) {
        if (!f.End()) return Sw(0x6700);
        OPENSSL_cleanse(k.key.data(), k.key.size());
        skeys_.erase(it);
        return Sw(0x9000);
    }
    if (a.ins == 0xA4 || a.ins == 0xAC || a.ins == 0xBC) {  // init
        uint32_t code = f.U32();
        Bytes iv = f.Take(f.U16());
        uint32_t pad = f.U32();
        f.U32();
        if (!f.End()) return Sw(0x6700);
        uint8_t mode = static_cast<uint8_t>(code);
        if ((code & 0xFFFFFF00u) != k.alg || pad > 1) return Sw(0x6A80);
        if (a.ins == 0xBC ? mode != 0x10 : (mode != 0x01 && mode != 0x02)) return Sw(0x6A80);
        if (mode != 0x01) {
            if (iv.empty()) iv.assign(block, 0);
            if (iv.size() < block) return Sw(0x6A80);
            iv.resize(block);
        }
        k.op = a.ins == 0xA4 ? GmSessionKey::kEncrypt : a.ins == 0xAC ? GmSessionKey::kDecrypt : GmSessionKey::kMac;
        k.mode = mode;
        k.iv = iv;
        k.pad = pad == 1 && a.ins != 0xBC;
        return Sw(0x9000);
    }
    GmSessionKey::Op want = (a.ins >= 0xA6 && a.ins <= 0xAA)   ? GmSessionKey::kEncrypt
                            : (a.ins >= 0xAE && a.ins <= 0xB2) ? GmSessionKey::kDecrypt
                                                               : GmSessionKey::kMac;
    if (k.op != want) return Sw(0x6985);
    Bytes data = f.Rest();
    bool last = a.ins == 0xA6 || a.ins == 0xAA || a.ins == 0xAE || a.ins == 0xB2 || a.ins == 0xBE || a.ins == 0xC2;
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
