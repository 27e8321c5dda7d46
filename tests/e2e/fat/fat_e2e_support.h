// What the FAT end-to-end tests share: a new vtoken FAT card made usable by
// the driver (it needs a device identification), the FAT test profile a case
// adjusts, and a small fixture that inserts, formats and attaches the card
// with the tokenui stand-in beside it.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/QvScopedOverride.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatPin.h"
#include "slot/QvDevSlot.h"
#include "slot/SlotClient.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/attached_slot.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_captures.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"

namespace fate2e {

using Bytes = std::vector<u8>;

const std::string kUserPin = "47203958";  // vtoken's format default

// vtoken's card answers the device identification (80 33 item D1) with its
// media id, empty on a new card, and the driver refuses an empty item; the
// card gets one (item D0) through the device layer, and comes back, once the
// library has seen it go, so that the Slot layer attaches it afresh.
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
    bool listed = true;
    for (int i = 0; i < 6000 && listed; ++i) {
        n = 32;
        listed = XSlotList(1u, ids, &n) != 0 || std::find(ids, ids + n, device) != ids + n;
        if (listed) usleep(10000);
    }
    ASSERT_FALSE(listed) << "the library still lists the removed card";
    vt.Ctl({"insert", "--transport", "hid", "--card", "fat", "--serial", serial});
}

// The profile a case runs under: the FAT test library's own, with the
// switches the case sets.  The library's profile is kept as it was before
// any case put this one in its place.
inline BlkProductCfgTag g_profile;
inline u32 TestProfile(const BlkProductCfgTag** out)
{
    *out = &g_profile;
    return 0;
}
inline void OriginalProfile(BlkProductCfgTag* out)
{
    static u32 rc = 1;
    static const BlkProductCfgTag original = [] {
        const BlkProductCfgTag* fat = nullptr;
        rc = TokenDrvGetProductConfig(&fat);
        return fat ? *fat : BlkProductCfgTag{};
    }();
    ASSERT_EQ(rc, 0u);
    *out = original;
}
// A table id of this process's own under `high`, so that tests running side
// by side each start their own tokenui stand-in.
inline u32 OwnTableId(u32 high) { return high | (static_cast<u32>(getpid()) & 0x00FFFFFFu); }

// A self-signed certificate of pk, as DER.
inline Bytes SelfSignedCert(EVP_PKEY* pk, long serial, long days, const char* commonName)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * days);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, pk);
    X509_sign(x, pk, EVP_sha256());
    unsigned char* der = nullptr;
    const int derLen = i2d_X509(x, &der);
    const Bytes cert(der, der + std::max(derLen, 0));
    OPENSSL_free(der);
    X509_free(x);
    return cert;
}

// A public key the card gave, as a PEM file openssl reads.
inline bool PublicPem(const BlkAsymKeyTag& key, const std::string& path)
{
    return key.keyType == QV_ASYM_SM2 ? openssltest::Sm2PublicPem(key, path) : openssltest::RsaPublicPem(key, path);
}

// The tokenui stand-in's directory: it exists, with its script, before the
// settings that name it.  None when `prefix` is empty.
struct StandInDir {
    std::string dir;
    StandInDir(const char* prefix, const std::string& script)
    {
        if (!*prefix) return;
        dir = testtmp::MakeTempDir(prefix);
        std::ofstream(dir + "/script") << script;
    }
    std::string Settings(int timeoutMs) const { return dir.empty() ? "" : uistubtest::StandInSettings(dir, timeoutMs); }
    void Stop()
    {
        if (dir.empty()) return;
        uistubtest::StopStandIns(dir + "/log");
        testtmp::RemoveTempDir(dir);
        dir.clear();
    }
    ~StandInDir() { Stop(); }
};

// A confirmation stays up until the token answers; other requests are confirmed.
constexpr const char kConfirmScript[] = "0x10004 delay=60000 ok\n* ok\n";

// The card on vtoken's bus, with the tokenui stand-in (when the case has one)
// and the Slot library started; the steps a case takes in SetUp are its own.
class FatCardTest : public ::testing::Test {
protected:
    // The stand-in's directory is named after uiPrefix (none when empty);
    // settings are more settings for vtoken and the library.
    explicit FatCardTest(const char* uiPrefix, int uiTimeoutMs = 5000, const std::string& script = kConfirmScript,
                         const std::string& settings = "")
        : ui(uiPrefix, script), vt{ui.Settings(uiTimeoutMs) + settings}
    {
    }

    StandInDir ui;
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0;

    void TearDown() override
    {
        XSlotLibFinal();
        profile_.reset();
        ui.Stop();
    }

    // The FAT test profile with what adjust sets, in place of the library's
    // until the case ends.
    template <class F>
    void UseProfile(F adjust)
    {
        OriginalProfile(&g_profile);
        if (HasFatalFailure()) return;
        adjust(g_profile);
        if (!profile_) profile_.emplace(TestProfile);
    }
    std::optional<ScopedOverride<TokenDrvRegSetTestProductConfig>> profile_;
    void InsertCard()
    {
        serial = vt.Ctl({"insert", "--transport", "hid", "--card", "fat"});
        ASSERT_FALSE(serial.empty());
    }
    void GiveMediaId() { fate2e::GiveMediaId(vt, serial); }
    void Attach()
    {
        slot = e2etest::AttachedSlot(false);
        ASSERT_NE(slot, 0u);
    }
    // A new card as the driver can use it: inserted, with a media id, formatted.
    void InsertFormatted()
    {
        InsertCard();
        if (HasFatalFailure()) return;
        GiveMediaId();
        if (HasFatalFailure()) return;
        Fault("format");
    }
    // A formatted card attached, the stand-in started and the user logged
    // in: what the cases that sign and decrypt begin with.
    void ReadyLoggedIn()
    {
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        ASSERT_NO_FATAL_FAILURE(Attach());
        ASSERT_NO_FATAL_FAILURE(StartStandIn());
        ASSERT_NO_FATAL_FAILURE(Login());
    }
    // A working directory for files the case hands to openssl, the library
    // started on the FAT test profile with what adjust sets, and the user
    // logged in on a new card: the start of the key and signing cases.
    std::string work;
    template <class F>
    void StartLoggedIn(F adjust)
    {
        work = vt.dir + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(UseProfile(adjust));
        ASSERT_NO_FATAL_FAILURE(ReadyLoggedIn());
    }
    std::string Path(const std::string& name) const { return work + "/" + name; }
    BlkAsymKeyTag PublicKey(u32 cnt, u32 spec)
    {
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof key);
        EXPECT_EQ(XSlotCntReadPubKey2(cnt, spec, &key), 0u);
        return key;
    }
    // The stand-in starts with the first request; it is started here,
    // before anything waits on it.
    void StartStandIn()
    {
        u32 rc = 1;
        for (int i = 0; i < 6 && rc != 0; ++i) rc = XSlotUiSetLang(1u, static_cast<void*>(nullptr));
        ASSERT_EQ(rc, 0u) << "the tokenui stand-in did not start";
    }
    u32 Verify(const std::string& pin, u32 type = 1u)
    {
        return XSlotVerifyPin(slot, type, reinterpret_cast<const u8*>(pin.data()), static_cast<u32>(pin.size()));
    }
    // The card asks for the user before any private-key command.
    void Login() { ASSERT_EQ(Verify(kUserPin), 0u); }

    void Fault(const std::string& kind, const std::string& arg = "")
    {
        int status = 0;
        const std::string out = vt.Ctl({"fault", "--serial", serial, kind, arg}, &status);
        ASSERT_EQ(status, 0) << kind << ": " << out;
    }
    long Count(const std::string& name) { return std::max(0L, vt.Counter(serial, name)); }
    long Cmds(const std::string& ins) { return Count("fat_cmd_" + ins); }

    // Runs f on the driver under the slot lock.
    template <class F>
    QvErrorCode Locked(F f)
    {
        if (u32 rc = XSlotLock(slot)) return rc;
        const QvErrorCode rc = f();
        XSlotUnlock(slot);
        return rc;
    }
    // The token-flags word of the card's token information file.
    u32 TokenFlags()
    {
        u32 flags = 0;
        EXPECT_EQ(Locked([&]() -> QvErrorCode {
                      BlkFatTokenCtxTag* ctx = nullptr;
                      QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx);
                      if (rc == 0) rc = FatFsFind(ctx, FAT_FILE_TOKEN_INFO, nullptr, 0, 1, nullptr);
                      u8 w[4] = {};
                      if (rc == 0) rc = FatFsFileRead(ctx, FAT_TOKEN_FLAGS_AT, 4, w);
                      std::memcpy(&flags, w, 4);
                      return rc;
                  }),
                  0u);
        return flags;
    }
    // A new container, as its handle.  The Slot layer's container creation
    // first reads the token information, which the FAT driver does not
    // answer yet: the driver's own operation creates it, under the slot
    // lock, and the handle is made as the Slot layer makes it.
    u32 Container(const char* name)
    {
        u32 index = 0;
        EXPECT_EQ(Locked([&] { return FatTokenCntCreate(slot, 0, name, &index); }), 0u);
        return slot | index << 16;
    }
    // Confirmation dialogs shown and closed: each sends the stand-in a
    // terminate request at its close (stored as it arrives: waited for, up
    // to `tries` looks, when at least `expect` are due).
    size_t ClosedDialogs(size_t expect, int tries)
    {
        auto count = [&] { return uistubtest::CapturedCount(ui.dir + "/cap", UI_CTRL_TERMINATE); };
        for (int i = 0; i < tries && count() < expect; ++i) usleep(30000);
        return count();
    }
};

}  // namespace fate2e
