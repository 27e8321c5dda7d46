// A token pulled from under a process that is logged in through PKCS#11 and
// connected through SKF: what each kind of call answers once the library
// knows the token is gone, what a call the pull cuts off answers, and a new
// login once the token is back.
//
// The table of calls learns of the pull from the bus's notice (which may
// come at any time, on whichever thread handles the bus's events: here the
// test's own thread fetches the virtual bus's notices through the back end)
// or from a card command that found no device.  Whichever came first, every
// row answers as a removed token does: the sessions are closed (their
// handles invalid, so none shows a login and nothing is read from the copy),
// the slot has no token, and the SKF handles of the device report its
// removal.  A listing follows every row, and each row is asked again after
// it.
//
// A pull inside a call, after each of the call's USB transfers (a login with
// its secure set-up, a signature, one whose login the kept PIN proves again,
// a key-pair generation, an SKF PIN verify, the file-based card's login and
// signature): the call answers that the token was removed, whatever its
// transfers met, and the process's sessions of the token are closed by then.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "slot/QvSgd.h"
#include "slot/usb/QvUsbBackend.h"
#include "tests/support/pull_walk.h"
#include "tests/e2e/fat/fat_e2e_support.h"
#include "tests/support/forwarding_bus.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/vtoken_control.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

// The virtual bus as the library's back end, with a door for the test: the
// bus's queued notices are fetched on the test's thread, outside any call of
// the library, as a thread that handles a real bus's events delivers them.
class NoticeBus final : public bustest::ForwardingBus {
public:
    using ForwardingBus::ForwardingBus;

    // The one the library made last; the library keeps it while it runs.
    static NoticeBus*& Current()
    {
        static NoticeBus* bus = nullptr;
        return bus;
    }
    static std::unique_ptr<QvUsb::IUsbBackend> Make()
    {
        auto bus = std::make_unique<NoticeBus>(QvUsb::QvUsbCreateBackend());
        Current() = bus.get();
        return bus;
    }
};

// How the library comes to know that the token went.
enum class Learnt {
    kBusNotice,    // the bus's notice, on a thread of its own; no card command yet
    kCardCommand,  // a signature in flight found no device
};

const char* NameOf(Learnt how)
{
    switch (how) {
    case Learnt::kBusNotice: return "BusNotice";
    case Learnt::kCardCommand: return "CardCommand";
    }
    return "?";
}

constexpr ULONG kSkfUser = 1;  // the user PIN of an SKF application

// A token with an RSA pair made through PKCS#11, a process logged in on it
// with a search and two signatures begun, and the same token connected
// through SKF with its user PIN verified and the pair's container open.
// What the rows reach is public.
class RemovedToken : public p11test::TokenSession {
public:
    using TokenSession::Pin;
    using TokenSession::session;
    using TokenSession::slot;
    using TokenSession::userPin;

protected:
    void BeforeInitialize() override { QvUsb::QvUsbSetBackendFactory(&NoticeBus::Make); }
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        appName = cfg->defaultAppName;

        Tmpl pub, priv;
        const u8 e[] = {1, 0, 1};
        pub.Bool(CKA_VERIFY, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
        priv.Bool(CKA_SIGN, true).Bool(CKA_PRIVATE, true);
        for (Tmpl* t : {&pub, &priv}) t->Text(CKA_LABEL, "pulled").Text(CKA_ID, "pulled#1");
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pub.Get();
        auto b = priv.Get();
        CK_OBJECT_HANDLE pubKey = 0;
        ASSERT_EQ(C_GenerateKeyPair(session, &gen, a.data(), a.size(), b.data(), b.size(), &pubKey, &key), CKR_OK);
        // The copy the process keeps of the token: the private key listed
        // and its attributes read.
        ASSERT_EQ(Find(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), std::vector<CK_OBJECT_HANDLE>{key});
        ASSERT_EQ(Text(key, CKA_LABEL), "pulled");
        ASSERT_FALSE(Sign(CKM_SHA256_RSA_PKCS, key, Str("before")).empty());

        searching = OpenSession();
        Tmpl privateKeys;
        auto v = privateKeys.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Get();
        ASSERT_EQ(C_FindObjectsInit(searching, v.data(), v.size()), CKR_OK);
        signing = OpenSession();
        inFlight = OpenSession();
        for (CK_SESSION_HANDLE s : {signing, inFlight}) ASSERT_EQ(C_SignInit(s, &kSha256Rsa, key), CKR_OK);

        char name[32];
        snprintf(name, sizeof name, "ZUZORAR%08X", static_cast<unsigned>(slot));
        devName = name;
        ASSERT_EQ(SKF_ConnectDev(&devName[0], &dev), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(dev, &appName[0], &app), SAR_OK);
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(app, kSkfUser, &userPin[0], &retry), SAR_OK);
        ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>("pulled"), &cnt), SAR_OK);
        ASSERT_EQ(SkfSign(), SAR_OK);
        ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    }
    void TearDown() override
    {
        // The SKF provider holds the Slot layer too: stopped first, so that
        // C_Finalize stops the layer and the bus of this case.
        SkfLibFinalLocked();
        TokenSession::TearDown();
        QvUsb::QvUsbSetBackendFactory(nullptr);
        NoticeBus::Current() = nullptr;
    }

public:
    CK_SESSION_HANDLE OpenSession()
    {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        return s;
    }

    ULONG SkfSign()
    {
        BYTE digest[32] = {1, 2, 3};
        BYTE sig[256];
        ULONG n = sizeof sig;
        return SKF_RSASignData(cnt, digest, sizeof digest, sig, &n);
    }

    // Pulls the token and lets the library learn it the given way.
    void Pull(Learnt how)
    {
        ASSERT_EQ(vt.Ctl({"remove", "--serial", serial}), "");
        switch (how) {
        case Learnt::kBusNotice: {
            ASSERT_NE(NoticeBus::Current(), nullptr);
            std::thread events([] { NoticeBus::Current()->HandleEvents(); });
            events.join();
            break;
        }
        case Learnt::kCardCommand: {
            // The operation in flight answers that the token went during it.
            Bytes sig(256);
            CK_ULONG n = sig.size();
            const Bytes msg = Str("after");
            EXPECT_EQ(C_Sign(inFlight, const_cast<u8*>(msg.data()), msg.size(), sig.data(), &n), CKR_DEVICE_REMOVED);
            break;
        }
        }
    }

    // Lists the slots, as a client looking for tokens does.
    static CK_ULONG ListTokens()
    {
        CK_ULONG n = 32;
        return C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK ? n : kNotOk;
    }

    static constexpr CK_ULONG kNotOk = ~0UL;
    static CK_MECHANISM kSha256Rsa;
    std::string appName, devName;
    CK_OBJECT_HANDLE key = 0;
    CK_SESSION_HANDLE searching = 0, signing = 0, inFlight = 0;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    HANDLE hash = nullptr;
};
CK_MECHANISM RemovedToken::kSha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};

// One kind of call on the pulled token and what it answers, the first time
// and asked again once a listing has closed the slot (a call that frees its
// handle finds it unknown then).
constexpr unsigned long kSame = ~1UL;
struct Row {
    const char* call;
    std::function<unsigned long(RemovedToken&)> run;
    unsigned long answer;
    unsigned long again = kSame;
};

// Rows whose answer is a flag or a state rather than a result code read
// kNotOk when the call itself failed.
constexpr unsigned long kNotOk = RemovedToken::kNotOk;

const std::vector<Row>& Rows()
{
    static const std::vector<Row> rows = {
        // ---- the session: closed, so no login shows and nothing is read
        {"C_GetSessionInfo",
         [](RemovedToken& t) {
             CK_SESSION_INFO info;
             return C_GetSessionInfo(t.session, &info);
         },
         CKR_SESSION_HANDLE_INVALID},
        {"C_Logout",
         [](RemovedToken& t) { return C_Logout(t.session); }, CKR_SESSION_HANDLE_INVALID},
        {"C_Login",
         [](RemovedToken& t) {
             return C_Login(t.signing, CKU_USER, t.Pin(), t.userPin.size());
         },
         CKR_SESSION_HANDLE_INVALID},
        {"C_FindObjectsInit of the private keys",
         [](RemovedToken& t) {
             Tmpl privateKeys;
             auto v = privateKeys.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Get();
             return C_FindObjectsInit(t.session, v.data(), v.size());
         },
         CKR_SESSION_HANDLE_INVALID},
        {"C_FindObjects of a search begun before",
         [](RemovedToken& t) {
             CK_OBJECT_HANDLE found[4];
             CK_ULONG n = 0;
             return C_FindObjects(t.searching, found, 4, &n);
         },
         CKR_SESSION_HANDLE_INVALID},
        {"C_GetAttributeValue of the private key's label",
         [](RemovedToken& t) {
             char label[16];
             CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
             return C_GetAttributeValue(t.session, t.key, &a, 1);
         },
         CKR_SESSION_HANDLE_INVALID},
        {"C_SignInit",
         [](RemovedToken& t) { return C_SignInit(t.session, &RemovedToken::kSha256Rsa, t.key); },
         CKR_SESSION_HANDLE_INVALID},
        {"C_Sign of a signature begun before",
         [](RemovedToken& t) {
             u8 msg[4] = {1, 2, 3, 4}, sig[256];
             CK_ULONG n = sizeof sig;
             return C_Sign(t.signing, msg, sizeof msg, sig, &n);
         },
         CKR_SESSION_HANDLE_INVALID},
        {"C_CloseSession", [](RemovedToken& t) { return C_CloseSession(t.session); }, CKR_SESSION_HANDLE_INVALID},
        // ---- the slot: no token in it
        {"C_GetTokenInfo",
         [](RemovedToken& t) {
             CK_TOKEN_INFO info;
             return C_GetTokenInfo(t.slot, &info);
         },
         CKR_TOKEN_NOT_PRESENT},
        {"C_OpenSession",
         [](RemovedToken& t) {
             CK_SESSION_HANDLE s = 0;
             return C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
         },
         CKR_TOKEN_NOT_PRESENT},
        {"C_GetSlotInfo's CKF_TOKEN_PRESENT",
         [](RemovedToken& t) {
             CK_SLOT_INFO info;
             return C_GetSlotInfo(t.slot, &info) == CKR_OK ? info.flags & CKF_TOKEN_PRESENT : kNotOk;
         },
         0},
        // ---- the SKF handles of the device: its removal
        {"SKF_GetDevInfo",
         [](RemovedToken& t) {
             DEVINFO info;
             return SKF_GetDevInfo(t.dev, &info);
         },
         SAR_DEVICE_REMOVED},
        {"SKF_GenRandom",
         [](RemovedToken& t) {
             BYTE r[8];
             return SKF_GenRandom(t.dev, r, sizeof r);
         },
         SAR_DEVICE_REMOVED},
        {"SKF_VerifyPIN",
         [](RemovedToken& t) {
             ULONG retry = 0;
             return SKF_VerifyPIN(t.app, kSkfUser, &t.userPin[0], &retry);
         },
         SAR_DEVICE_REMOVED},
        {"SKF_GetContainerType",
         [](RemovedToken& t) {
             ULONG type = 0;
             return SKF_GetContainerType(t.cnt, &type);
         },
         SAR_DEVICE_REMOVED},
        {"SKF_ExportPublicKey",
         [](RemovedToken& t) {
             BYTE blob[600];
             ULONG n = sizeof blob;
             return SKF_ExportPublicKey(t.cnt, TRUE, blob, &n);
         },
         SAR_DEVICE_REMOVED},
        {"SKF_RSASignData", [](RemovedToken& t) { return t.SkfSign(); }, SAR_DEVICE_REMOVED},
        {"SKF_DigestUpdate of a digest begun before",
         [](RemovedToken& t) {
             BYTE data[4] = {1, 2, 3, 4};
             return SKF_DigestUpdate(t.hash, data, sizeof data);
         },
         SAR_DEVICE_REMOVED},
        {"SKF_Transmit",
         [](RemovedToken& t) {
             BYTE challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08}, answer[64];
             ULONG n = sizeof answer;
             return SKF_Transmit(t.dev, challenge, sizeof challenge, answer, &n);
         },
         SAR_DEVICE_REMOVED},
        {"SKF_GetDevState",
         [](RemovedToken& t) {
             ULONG state = 1;
             return SKF_GetDevState(&t.devName[0], &state) == SAR_OK ? state : kNotOk;
         },
         0},
        // The handles still go, and then are unknown.
        {"SKF_DisConnectDev", [](RemovedToken& t) { return SKF_DisConnectDev(t.dev); }, SAR_OK,
         SAR_INVALIDHANDLEERR},
        {"SKF_CloseApplication", [](RemovedToken& t) { return SKF_CloseApplication(t.app); }, SAR_OK,
         SAR_INVALIDHANDLEERR},
    };
    return rows;
}

class RemovedTokenAnswers : public RemovedToken, public testing::WithParamInterface<std::tuple<Learnt, size_t>> {};

TEST_P(RemovedTokenAnswers, AsARemovedTokenNeverAsTheCopy)
{
    const Learnt how = std::get<0>(GetParam());
    const Row& row = Rows().at(std::get<1>(GetParam()));
    ASSERT_NO_FATAL_FAILURE(Pull(how));
    EXPECT_EQ(row.run(*this), row.answer) << row.call << ", the first call once the library learnt it by "
                                          << NameOf(how);
    EXPECT_EQ(ListTokens(), 0u);
    EXPECT_EQ(row.run(*this), row.again == kSame ? row.answer : row.again) << row.call << ", after a listing";
}

std::string CaseName(const testing::TestParamInfo<std::tuple<Learnt, size_t>>& info)
{
    std::string name = std::string(NameOf(std::get<0>(info.param))) + "_";
    for (const char* p = Rows().at(std::get<1>(info.param)).call; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RemovedTokenAnswers,
                         testing::Combine(testing::Values(Learnt::kBusNotice, Learnt::kCardCommand),
                                          testing::Range<size_t>(0, Rows().size())),
                         CaseName);

// The virtual bus says nothing unasked: until a card command (or a listing)
// finds the token gone, a call that needs no card answers from the session's
// record.  From the first card command on, the session is closed.
TEST_F(RemovedToken, WithoutTheBusNoticeTheFirstCardCommandClosesTheSessions)
{
    ASSERT_EQ(vt.Ctl({"remove", "--serial", serial}), "");
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK) << "nothing has told the library yet";
    Bytes sig(256);
    CK_ULONG n = sig.size();
    const Bytes msg = Str("after");
    EXPECT_EQ(C_Sign(inFlight, const_cast<u8*>(msg.data()), msg.size(), sig.data(), &n), CKR_DEVICE_REMOVED);
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(inFlight, &info), CKR_SESSION_HANDLE_INVALID);
    BYTE r[8];
    EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_DEVICE_REMOVED) << "the Slot layer knows it for SKF too";
}

// The token put back is a new token to the process: no session, no login,
// no handle of the old connection; a new login and a new connection work.
TEST_F(RemovedToken, APutBackTokenStartsWithNoLogin)
{
    ASSERT_NO_FATAL_FAILURE(Pull(Learnt::kCardCommand));
    ASSERT_EQ(vt.Insert("hid", serial), serial);
    slot = p11test::TokenSlot();
    ASSERT_NE(slot, 0u) << "the token did not come back";

    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
    session = OpenSession();
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_TRUE(Find(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY)).empty()) << "no private object before a login";
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> keys = Find(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_FALSE(Sign(CKM_SHA256_RSA_PKCS, keys[0], Str("back again")).empty());

    BYTE r[8];
    EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_DEVICE_REMOVED) << "the old connection stays the old token's";
    EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
    char name[32];
    snprintf(name, sizeof name, "ZUZORAR%08X", static_cast<unsigned>(slot));
    ASSERT_EQ(SKF_ConnectDev(name, &dev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev, &appName[0], &app), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>("pulled"), &cnt), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, kSkfUser, &userPin[0], &retry), SAR_OK);
    EXPECT_EQ(SkfSign(), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
}


// ---- a pull inside a call ----------------------------------------------------------

class PullBed;

// One call the token is pulled in the middle of: what it needs before it
// (a session, a login, the signature's key, a card that forgot the login),
// and the call itself (the first failing answer of its steps, else success).
struct PulledCall {
    const char* name;
    bool fat;       // vtoken's file-based card, else a GM card
    long stride;    // every stride-th transfer is pulled at, and the last two
    bool setsUp;    // the call's first wrapped command sets the secure channel up
    bool skf;       // an SKF call: SAR_ codes
    void (*ready)(PullBed&);
    unsigned long (*run)(PullBed&);
};

// A token, the library started on it, and the way back after each pull: the
// same token put back, found again and made ready for the call anew.  The
// library's product takes HID tokens: the other transports meet their
// pulls in the device layer's table (tests/slot/devslot_test.cpp).
class PullBed {
public:
    // The file-based card shows a message after a PIN check: the tokenui
    // stand-in takes it.
    fate2e::StandInDir ui{"pulled", "* ok\n"};
    vtokentest::Vtoken vt{ui.Settings(20000)};
    vtokentest::VtControl link{vt.socket};
    std::string serial, pin, appName;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    bool fat = false;
    bool started = false;

    ~PullBed()
    {
        if (dev) SKF_DisConnectDev(dev);
        SkfLibFinalLocked();
        if (started) C_Finalize(nullptr);
        if (fat) XSlotLibFinal();
    }

    // The token inserted, the library started, the user logged in and the
    // key of the signatures made.
    void Start(bool fileBased)
    {
        fat = fileBased;
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        appName = cfg->defaultAppName;
        if (fat) {
            // A new FAT card needs a media id and a format before the driver
            // takes it.
            ASSERT_EQ(XSlotLibInit(), 0u);
            serial = vt.Ctl({"insert", "--transport", "hid", "--card", "fat"});
            ASSERT_FALSE(serial.empty());
            ASSERT_NO_FATAL_FAILURE(fate2e::GiveMediaId(vt, serial));
            ASSERT_TRUE(link.Fault(serial, "format"));
            pin = fate2e::kUserPin;
        } else {
            serial = vt.Insert("hid");
            ASSERT_FALSE(serial.empty());
            pin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        }
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        started = true;
        ASSERT_NO_FATAL_FAILURE(Found());
        ASSERT_NO_FATAL_FAILURE(LoggedIn());
        p11test::Tmpl pub, priv;
        const u8 e[] = {1, 0, 1};
        pub.Bool(CKA_VERIFY, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
        priv.Bool(CKA_SIGN, true).Bool(CKA_PRIVATE, true);
        for (p11test::Tmpl* t : {&pub, &priv}) t->Text(CKA_LABEL, "P").Text(CKA_ID, "P#1");
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pub.Get();
        auto b = priv.Get();
        CK_OBJECT_HANDLE pubKey = 0;
        ASSERT_EQ(C_GenerateKeyPair(session, &gen, a.data(), a.size(), b.data(), b.size(), &pubKey, &key), CKR_OK);
    }

    // The token's slot, listed, and a new session on it.
    void Found()
    {
        slot = p11test::TokenSlot();
        ASSERT_NE(slot, 0u) << "the token did not show";
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    }

    void LoggedIn()
    {
        ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), CKR_OK);
    }

    // The private key of the signatures, found in this session.
    void KeyFound()
    {
        p11test::Tmpl t;
        auto v = t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "P#1").Get();
        ASSERT_EQ(C_FindObjectsInit(session, v.data(), v.size()), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(C_FindObjects(session, &key, 1, &n), CKR_OK);
        ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
        ASSERT_EQ(n, 1u);
    }

    void Connected()
    {
        char name[32];
        snprintf(name, sizeof name, "ZUZORAR%08X", static_cast<unsigned>(slot));
        ASSERT_EQ(SKF_ConnectDev(name, &dev), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(dev, &appName[0], &app), SAR_OK);
    }

    // The same token inserted again once it left, and found again: the old
    // SKF connection let go, a new session in the slot.
    void PutBack()
    {
        if (dev) {
            EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
            dev = nullptr;
            app = nullptr;
        }
        ASSERT_EQ(link.Insert("hid", serial, fat), serial);
        ASSERT_NO_FATAL_FAILURE(Found());
    }

    std::vector<long> Counters(std::initializer_list<const char*> names)
    {
        std::vector<long> out;
        for (const char* name : names) out.push_back(link.Counter(serial, name));
        return out;
    }
};

unsigned long Login(PullBed& b)
{
    return C_Login(b.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&b.pin[0]), b.pin.size());
}

// A signature, its key taken at the init.
unsigned long Sign(PullBed& b)
{
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (CK_RV rc = C_SignInit(b.session, &m, b.key)) return rc;
    u8 msg[4] = {1, 2, 3, 4}, sig[256];
    CK_ULONG n = sizeof sig;
    return C_Sign(b.session, msg, sizeof msg, sig, &n);
}

void LoggedInWithKey(PullBed& b)
{
    ASSERT_NO_FATAL_FAILURE(b.LoggedIn());
    ASSERT_NO_FATAL_FAILURE(b.KeyFound());
}

const PulledCall kPulledCalls[] = {
    // The login's PIN goes wrapped in the secure channel, which the token
    // put back has to set up first: a pull inside the set-up, inside the
    // wrapped verify.
    {"Login", false, 1, true, false, [](PullBed&) {}, Login},
    {"Sign", false, 1, false, false, LoggedInWithKey, Sign},
    // The card forgot the login (another host's program closed the
    // application): the signature is refused, the kept PIN proves the login
    // again (the card's count of tries read, the PIN verified) and the
    // signature goes once more.
    {"SignProvedAgain", false, 1, false, false,
     [](PullBed& b) {
         ASSERT_NO_FATAL_FAILURE(LoggedInWithKey(b));
         ASSERT_TRUE(b.link.Fault(b.serial, "logout"));
     },
     Sign},
    {"GenerateKeyPair", false, 1, false, false, [](PullBed& b) { ASSERT_NO_FATAL_FAILURE(b.LoggedIn()); },
     [](PullBed& b) -> unsigned long {
         CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
         return p11test::GenerateSm2Pair(b.session, "", "", &pubKey, &privKey);
     }},
    {"SkfVerifyPin", false, 1, true, true, [](PullBed& b) { ASSERT_NO_FATAL_FAILURE(b.Connected()); },
     [](PullBed& b) -> unsigned long {
         ULONG retry = 0;
         return SKF_VerifyPIN(b.app, kSkfUser, &b.pin[0], &retry);
     }},
    // The file-based card's driver: its login and signature take hundreds
    // of small HID reports, each attach of the card put back many more.
    {"Login", true, 16, true, false, [](PullBed&) {}, Login},
    {"Sign", true, 8, false, false, LoggedInWithKey, Sign},
};

void PrintTo(const PulledCall& call, std::ostream* os) { *os << call.name << (call.fat ? " on the file-based card" : ""); }

class PulledMidCall : public testing::TestWithParam<PulledCall> {};

TEST_P(PulledMidCall, TheCallAnswersRemovedAndTheSessionsClose)
{
    const PulledCall& call = GetParam();
    PullBed bed;
    ASSERT_NO_FATAL_FAILURE(bed.Start(call.fat));
    const unsigned long ok = call.skf ? SAR_OK : CKR_OK;
    const unsigned long removed = call.skf ? SAR_DEVICE_REMOVED : CKR_DEVICE_REMOVED;

    // The call's transfers, counted on the token as each pull leaves it:
    // put back (no secure session, no login on the card) and found again.
    ASSERT_TRUE(bed.link.Remove(bed.serial));
    ASSERT_NO_FATAL_FAILURE(bed.PutBack());
    ASSERT_NO_FATAL_FAILURE(call.ready(bed));
    const std::vector<long> before = bed.Counters({"usb_transfers", "secure_setups"});
    ASSERT_EQ(call.run(bed), ok) << call.name << " with the token in place";
    const std::vector<long> after = bed.Counters({"usb_transfers", "secure_setups"});
    const long transfers = after[0] - before[0];
    ASSERT_GT(transfers, 0);
    EXPECT_EQ(after[1] - before[1], call.setsUp ? 1 : 0) << "secure set-ups";
    ASSERT_TRUE(bed.link.Remove(bed.serial));
    ASSERT_NO_FATAL_FAILURE(bed.PutBack());

    // Then the token leaves after 0, 1, 2 ... of them, until a pull comes
    // too late to meet the call.
    pullwalk::WalkPulls(bed, call, transfers, ok, removed, call.stride);
}

INSTANTIATE_TEST_SUITE_P(Calls, PulledMidCall, testing::ValuesIn(kPulledCalls),
                         [](const testing::TestParamInfo<PulledCall>& info) {
                             return std::string(info.param.name) + (info.param.fat ? "_FileBasedCard" : "");
                         });

}  // namespace
