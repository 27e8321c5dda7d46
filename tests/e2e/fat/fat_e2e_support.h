// What the FAT end-to-end tests share: a new vtoken FAT card made usable by
// the driver (it needs a device identification), and the user's login the
// card asks for before any private-key command.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/QvDevSlot.h"
#include "slot/SlotClient.h"
#include "tests/support/hex.h"
#include "tests/support/vtoken_fixture.h"

namespace fate2e {

using Bytes = std::vector<u8>;

// vtoken's card answers the device identification (80 33 item D1) with its
// media id, empty on a new card, and the driver refuses an empty item; the
// card gets one (item D0) through the device layer, and comes back so that
// the Slot layer attaches it afresh.
inline void GiveMediaId(vtokentest::Vtoken& vt, const std::string& serial)
{
    u32 ids[32], n = 32;
    XSlotList(1u, ids, &n);
    u32 device = 0;
    for (u32 s = 1; s <= 32 && !device; ++s) {
        u32 c = 0, size = 4;
        if (QvDevGetAttr(s, QV_ATTR_CLASS, &c, &size) == 0 && c == 1) device = s;
    }
    ASSERT_NE(device, 0u);
    ASSERT_EQ(QvDevLock(device, 10000), 0u);
    const Bytes setId = testhex::Hex("80330000 0E D00C 4D4544494149443030303031");
    u8 answer[64];
    u32 len = sizeof answer;
    const u32 rc = QvDevTransmit(device, 0, setId.data(), static_cast<u32>(setId.size()), answer, &len);
    QvDevUnlock(device);
    ASSERT_EQ(rc, 0u);
    vt.Ctl({"remove", "--serial", serial});
    for (int i = 0; i < 50; ++i) {
        n = 32;
        XSlotList(0u, ids, &n);
        u32 c = 0, size = 4;
        if (QvDevGetAttr(device, QV_ATTR_CLASS, &c, &size) != 0) break;
        usleep(100000);
    }
    vt.Ctl({"insert", "--transport", "hid", "--card", "fat", "--serial", serial});
}

inline Bytes Evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Logs the user in with the card's own proof, computed here with OpenSSL
// (the PIN key is SM4 over SM3 of PIN and card serial; the proof two-key
// triple DES over a fresh challenge), sent on the secure channel.
inline u32 LoginUser(u32 slot, const Bytes& cardSerial, const std::string& pin = "47203958")
{
    Bytes h(32);
    unsigned hl = 0;
    Bytes msg(pin.begin(), pin.end());
    msg.insert(msg.end(), cardSerial.begin(), cardSerial.end());
    EVP_Digest(msg.data(), msg.size(), h.data(), &hl, EVP_sm3(), nullptr);
    const Bytes k = Evp(EVP_sm4_ecb(), Bytes(h.begin(), h.begin() + 16), Bytes(h.begin() + 16, h.end()));
    if (u32 rc = QvDevLock(slot, 10000)) return rc;
    u8 r[64];
    u32 len = sizeof r;
    const Bytes challenge = testhex::Hex("0084000010");
    u32 rc = QvDevTransmit(slot, 4, challenge.data(), 5, r, &len);
    if (rc == 0 && len == 16) {
        Bytes half(r + 8, r + 16);
        for (int i = 0; i < 8; ++i) half.push_back(static_cast<u8>(~r[8 + i]));
        const Bytes sk = Evp(EVP_des_ede_ecb(), k, half);
        const Bytes proof = Evp(EVP_des_ede_ecb(), sk, Bytes(r, r + 8));
        Bytes verify = testhex::Hex("8082000108");
        verify.insert(verify.end(), proof.begin(), proof.end());
        len = sizeof r;
        rc = QvDevTransmit(slot, 4, verify.data(), static_cast<u32>(verify.size()), r, &len);
    } else if (rc == 0) {
        rc = 1;
    }
    QvDevUnlock(slot);
    return rc;
}

}  // namespace fate2e
