// The model hook members no table slot holds, over the scripted token:
// container clean-up, certificates another container already holds, PINs
// without a dialog, the default-PIN change dialog and the PIN cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/QvSafeStr.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvDevSlot.h"
#include "slot/QvPinProtect.h"
#include "slot/SlotHooks.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slotui_fixture.h"

namespace {

// Expected return codes, written out as numbers so that a changed constant in the headers would
// make these tests fail.
constexpr u32 kParam = 0xE0603004;
constexpr u32 kNoCachedPin = 0xE060300D;
constexpr u32 kNoMatchingCert = 0xE060310A;

using scripted::Container;

// Tests change the scripted token through scripted::With, call a hook, and then read the token's
// state and logs through Token(). The helpers here only prepare that state; the checks stay in the
// tests.
class MemberHooks : public slotui::TokenSlot {
protected:
    // The deletion logs are cleared together with the list, so each scenario counts only its own
    // deletions. Other settings, such as containerLimit, carry over to the next one.
    void SetContainers(std::vector<Container> list)
    {
        scripted::With(slot, [&](scripted::Token& t) {
            t.containers = list;
            t.deleted.clear();
            t.certDeletes.clear();
        });
    }
    // The ids come in the token's own order, so comparing with a vector checks the order as well.
    std::vector<u32> Remaining()
    {
        std::vector<u32> ids;
        for (const Container& c : Token().containers) ids.push_back(c.id);
        return ids;
    }

    // A self-signed certificate made by the openssl command line.
    std::vector<u8> Cert(const std::string& name, const std::string& subject, const std::string& serial)
    {
        // The files are named after the certificate, so two certificates in one test need
        // different names.
        const std::string key = dir + "/" + name + ".key", der = dir + "/" + name + ".der";
        // EXPECT is used because ASSERT cannot return from a function that has a result. After a
        // failure the certificate comes back empty, which CertHooks::SetUp turns into a fatal
        // failure.
        EXPECT_EQ(vtokentest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-out", key}),
                  0)
            << "openssl genpkey for " << name;
        // A self-signed certificate has its subject as issuer, so subject and serial together fix
        // the two fields the matching hooks compare.
        EXPECT_EQ(vtokentest::Run({"/usr/bin/openssl", "req", "-x509", "-key", key, "-subj", subject, "-set_serial",
                                   serial, "-days", "30", "-outform", "DER", "-out", der}),
                  0)
            << "openssl req for " << name;
        // A file that could not be opened reads as empty, so this returns an empty vector and does
        // not throw.
        std::ifstream in(der, std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The device policy a token that collects PINs on its own pad leaves.
    void PinsOnTheToken()
    {
        // The whole structure is stored as one attribute, so the fields not set here must be
        // zeroed first.
        BlkDevPolicyTag policy;
        memset(&policy, 0, sizeof policy);
        policy.pinEntryModes[1] = policy.pinEntryModes[2] = kPinEntryByToken;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(QvDevSetAttr(slot, QV_ATTR_POLICY, &policy, sizeof policy), 0u);
    }

    // Puts a card-form value into the token's PIN cache, protected as the
    // Slot layer protects it.
    void Cache(const std::string& cardForm)
    {
        // The length goes in as the room in the value field and comes back as the size of the
        // protected value. The complete record is then copied, because the cache keeps the length
        // in front of the value.
        BlkCachedPinRecTag rec;
        memset(&rec, 0, sizeof rec);
        rec.length = sizeof rec.value;
        ASSERT_EQ(P11PinProtectEncrypt(slot, reinterpret_cast<const u8*>(cardForm.data()),
                                       static_cast<u32>(cardForm.size()), rec.value, &rec.length),
                  0u);
        scripted::With(slot, [&](scripted::Token& t) { memcpy(t.cached.data, &rec, sizeof rec); });
    }
};

// ---- containers ---------------------------------------------------------------------------

TEST_F(MemberHooks, ContainerCleanUp)
{
    // The true on container 2 is what protects it from the clean-up of empty containers; deleting
    // all containers ignores it.
    const std::vector<Container> three = {{1, false, "a"}, {2, true, "b"}, {3, false, "c"}};
    // The handle names slot, application 1 and container 2, so the same handle serves the call
    // that spares container 2 and the one that deletes everything.
    const u32 own = SlotHandlePack(slot, 1, 2);

    SetContainers(three);
    EXPECT_EQ(SlotHookDeleteOtherContainers(own), 0u);
    EXPECT_EQ(Remaining(), std::vector<u32>({2})) << "only the handle's own container stays";

    SetContainers(three);
    EXPECT_EQ(SlotHookDeleteAllContainers(own), 0u);
    EXPECT_TRUE(Remaining().empty()) << "identities go too";

    // Without a limit on the token, the certificate-less ones still go.
    SetContainers(three);
    EXPECT_EQ(SlotHookDeleteEmptyContainers(app), 0u);
    EXPECT_EQ(Remaining(), std::vector<u32>({2}));

    SetContainers(three);
    // Only "c" goes: a name that matches is enough, and the empty container 1 is not touched.
    EXPECT_EQ(SlotHookDeleteContainerByName(app, "c"), 0u);
    EXPECT_EQ(Remaining(), std::vector<u32>({1, 2}));
    EXPECT_EQ(SlotHookDeleteContainerByName(app, "nobody"), 0u) << "nothing of that name: nothing to do";
    EXPECT_EQ(Remaining(), std::vector<u32>({1, 2}));
    EXPECT_EQ(SlotHookDeleteContainerByName(app, nullptr), kParam);

    // By name, then room in a full application.
    SetContainers(three);
    // Once b is gone, containers 1 and 3 still fill the limit of 2, so the empty ones go as well.
    // With the limit of 3 below, removing "a" leaves two and one place free, so no more is
    // deleted.
    scripted::With(slot, [](scripted::Token& t) { t.containerLimit = 2; });
    EXPECT_EQ(SlotHookCntCreatePrepareByName(app, "b"), 0u);
    EXPECT_TRUE(Remaining().empty()) << "b went by name, the others made room";
    SetContainers(three);
    scripted::With(slot, [](scripted::Token& t) { t.containerLimit = 3; });
    EXPECT_EQ(SlotHookCntCreatePrepareByName(app, "a"), 0u);
    EXPECT_EQ(Remaining(), std::vector<u32>({2, 3})) << "room left after a went";

    EXPECT_NE(SlotHookDeleteAllContainers(SlotHandlePack(31, 1, 0)), 0u) << "no token in slot 31";
}

// ---- certificates other containers hold ----------------------------------------------------------

class CertHooks : public MemberHooks {
protected:
    std::vector<u8> a, aUpper, b;
    // The base SetUp has to run first: it prepares the fixture whose directory Cert writes into.
    void SetUp() override
    {
        MemberHooks::SetUp();
        // The three differ from each other in one point at a time: a and aUpper in the issuer's
        // letter case, a and b in the serial number.
        a = Cert("a", "/CN=Quorv Issuer", "5");
        aUpper = Cert("aupper", "/CN=QUORV ISSUER", "5");  // same serial, issuer differs in case only
        b = Cert("b", "/CN=Quorv Issuer", "6");
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(aUpper.empty());
        ASSERT_FALSE(b.empty());
    }
    // Container 1 is the caller's own; the others hold copies or strangers.
    void Layout()
    {
        // After the name come the signature certificate, the exchange certificate and whether the
        // container has a key pair. A container left with neither certificate nor key is the case
        // that gets deleted whole.
        SetContainers({{1, false, "own", a},
                       {2, false, "copy", a, {}, false},     // nothing but the copy: goes whole
                       {3, false, "exch", {}, a, true},     // the copy in its exchange half; keeps its key
                       {4, false, "other", b},              // another certificate
                       {5, false, "upper", aUpper, {}, false}});
    }
    u32 Deleted(u32 cnt, u32 selector)
    {
        // The log is copied once so that begin and end belong to the same vector.
        const auto d = Token().certDeletes;
        // Counting the pairs, rather than looking for one, also shows a certificate that was
        // deleted twice.
        return static_cast<u32>(std::count(d.begin(), d.end(), std::make_pair(cnt, selector)));
    }
};

TEST_F(CertHooks, MatchesBySerialAndIssuer)
{
    Layout();
    // The arguments after the slot are application, container and half: 2 is the signature half, 1
    // the exchange half. The last one compares the issuers, so the caller chooses whether letter
    // case counts.
    EXPECT_TRUE(SlotHookCertMatches(slot, 1, 2, 2, a.data(), static_cast<u32>(a.size()), QvMemCmp));
    EXPECT_TRUE(SlotHookCertMatches(slot, 1, 3, 1, a.data(), static_cast<u32>(a.size()), QvMemCmp));
    EXPECT_FALSE(SlotHookCertMatches(slot, 1, 3, 2, a.data(), static_cast<u32>(a.size()), QvMemCmp))
        << "no certificate in that half";
    EXPECT_FALSE(SlotHookCertMatches(slot, 1, 4, 2, a.data(), static_cast<u32>(a.size()), QvMemCmp))
        << "another serial number";
    EXPECT_FALSE(SlotHookCertMatches(slot, 1, 5, 2, a.data(), static_cast<u32>(a.size()), QvMemCmp));
    EXPECT_TRUE(SlotHookCertMatches(slot, 1, 5, 2, a.data(), static_cast<u32>(a.size()), QvMemICmp))
        << "issuers equal but for letter case";
    const u8 junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Container 2 matches the real certificate above, so here only the unusable input can be the
    // reason for the refusal.
    EXPECT_FALSE(SlotHookCertMatches(slot, 1, 2, 2, junk, sizeof junk, QvMemCmp));
    EXPECT_FALSE(SlotHookCertMatches(slot, 1, 9, 2, a.data(), static_cast<u32>(a.size()), QvMemCmp))
        << "no such container";
    // A null certificate is refused even though the length claims 10 bytes.
    EXPECT_FALSE(SlotHookCertMatches(slot, 1, 2, 2, nullptr, 10, QvMemCmp));
}

TEST_F(CertHooks, ExactAndCaseBlindRemoval)
{
    // The handle names container 1, which holds the same certificate and must be passed over
    // although it would match.
    const u32 own = SlotHandlePack(slot, 1, 1);
    Layout();
    ASSERT_EQ(SlotHookDeleteMatchingCerts(own, 0u, a.data(), static_cast<u32>(a.size())), 0u);
    // Container 2 had only the copy and disappears. Container 3 loses its exchange certificate but
    // keeps its key; 4 differs in serial and 5 in letter case.
    EXPECT_EQ(Remaining(), std::vector<u32>({1, 3, 4, 5}));
    EXPECT_EQ(Deleted(2, kCntDeleteSignCert), 1u);
    EXPECT_EQ(Deleted(3, kCntDeleteExchangeCert), 1u);
    EXPECT_EQ(Token().certDeletes.size(), 2u) << "the own container and the strangers keep theirs";
    EXPECT_EQ(Token().deleted, std::vector<u32>({2})) << "emptied: gone whole";

    Layout();
    ASSERT_EQ(SlotHookDeleteMatchingCertsNoCase(own, 0u, a.data(), static_cast<u32>(a.size())), 0u);
    // Container 5 now matches as well. It has no key pair, so it goes whole like container 2.
    EXPECT_EQ(Remaining(), std::vector<u32>({1, 3, 4}));
    EXPECT_EQ(Deleted(5, kCntDeleteSignCert), 1u);
}

// This variant uses the certificate only to decide whether to act. It tells apart "compared and
// found none", an error that changes nothing, from "nothing to compare", which succeeds.
TEST_F(CertHooks, FirstMatchClearsEveryOtherContainer)
{
    const u32 own = SlotHandlePack(slot, 1, 1);
    // Certificates compared, none the same: SLOT_ERR_MISSING, nothing touched.
    SetContainers({{1, false, "own", a}, {4, false, "other", b}});
    EXPECT_EQ(SlotHookDeleteMatchingCertsFirst(own, 0u, a.data(), static_cast<u32>(a.size())), kNoMatchingCert);
    EXPECT_TRUE(Token().certDeletes.empty());
    // Nothing to compare: 0.
    SetContainers({{1, false, "own", a}, {6, false, "bare"}});
    EXPECT_EQ(SlotHookDeleteMatchingCertsFirst(own, 0u, a.data(), static_cast<u32>(a.size())), 0u);
    EXPECT_EQ(Remaining(), std::vector<u32>({1, 6}));
    // A match: every other container gives up every certificate.
    Layout();
    ASSERT_EQ(SlotHookDeleteMatchingCertsFirst(own, 0u, a.data(), static_cast<u32>(a.size())), 0u);
    EXPECT_EQ(Deleted(2, kCntDeleteSignCert), 1u);
    EXPECT_EQ(Deleted(3, kCntDeleteExchangeCert), 1u);
    EXPECT_EQ(Deleted(4, kCntDeleteSignCert), 1u) << "a stranger's certificate goes too";
    EXPECT_EQ(Deleted(5, kCntDeleteSignCert), 1u);
    EXPECT_EQ(Deleted(1, kCntDeleteSignCert), 0u) << "the caller's own stays";
    // Container 5 goes although its issuer differs in case: once container 2 has matched, the
    // others are no longer compared.
    EXPECT_EQ(Remaining(), std::vector<u32>({1, 3, 4})) << "3 and 4 keep their key pairs";
}

// ---- PINs ---------------------------------------------------------------------------------------

TEST_F(MemberHooks, EmptyPinsReachOnlyATokenThatCollectsPins)
{
    EXPECT_EQ(SlotHookVerifyEmptyPin(app, kPinUser), kParam) << "PINs typed on the host are never empty";
    EXPECT_EQ(SlotHookChangeEmptyPins(app, kPinUser), kParam);
    // The refusal comes before the token is reached, so no attempt is spent on it.
    EXPECT_TRUE(Token().verified.empty());

    PinsOnTheToken();
    EXPECT_EQ(SlotHookVerifyEmptyPin(app, kPinUser), 0xE06163C2u) << "the scripted token expects its PIN";
    ASSERT_EQ(Token().verified.size(), 1u);
    // "E:" is the prefix of the card form; with nothing after it, the log shows that an empty
    // value did reach the token.
    EXPECT_EQ(Token().verified[0], "E:");
}

TEST_F(MemberHooks, PlainUiVerifyNeverReadsAFinger)
{
    // A script line gives the dialog's request type and the answer to it, here a typed PIN.
    Script("0x10001 pin 123456");
    EXPECT_EQ(SlotHookUiVerifyPinPlain(app, kPinUser, 0u), 0u);
    EXPECT_EQ(Token().verified, std::vector<std::string>({"E:123456"}));
    EXPECT_EQ(Token().fpVerifies, 0u);
    Script("0x10001 cancel");
    // The other flag value changes nothing in the route: the PIN dialog is still the one asked,
    // and cancelling it ends the call with its own code.
    EXPECT_EQ(SlotHookUiVerifyPinPlain(app, kPinUser, 2u), 0xE0603007u);
}

TEST_F(MemberHooks, DefaultPinChangeDialog)
{
    const struct {
        bool auto_;
        // The low byte is the PIN type; kPinTypeOfferDefault is a flag added to it. Only the Auto
        // form needs the flag before it shows the default-PIN dialog.
        u32 type;
        u32 isDefault;
        u32 dialog;  // request type shown; 0: none
        u32 result;
    } cases[] = {
        {false, kPinUser, 1, UI_REQ_CHANGE_PIN_EX, 0},  // still the default: the default-PIN dialog
        {false, kPinUser, 0, UI_REQ_CHANGE_PIN, 0},
        {false, kPinSo, 1, UI_REQ_CHANGE_PIN, 0},       // only the user PIN has that dialog
        {true, kPinUser | kPinTypeOfferDefault, 1, UI_REQ_CHANGE_PIN_EX, 0},
        {true, kPinUser, 1, UI_REQ_CHANGE_PIN, 0},      // not asked for
        {true, kPinUser | kPinTypeOfferDefault, 0, UI_REQ_CHANGE_PIN, 0},
        {true, kPinSo, 1, 0, kParam},                   // the Auto form changes the user PIN only
    };
    for (const auto& c : cases) {
        // The mask drops the flag, so a type with kPinTypeOfferDefault still compares as a user
        // PIN.
        const bool so = (c.type & 0xFF) == kPinSo;
        // A case that succeeds leaves 777777 behind, so both PINs are put back before each one.
        scripted::With(slot, [&](scripted::Token& t) {
            t.isDefault = c.isDefault;
            t.pin = "123456";
            t.soPin = "12345678";
        });
        // Both request types get an answer, so the choice of dialog is left to the hook and shows
        // only in the request counts.
        Script(std::string("0x10005 pins ") + (so ? "12345678" : "123456") + " 777777\n0x10006 pins " +
               (so ? "12345678" : "123456") + " 777777");
        // The counts add up over the whole test, so each case looks at the difference.
        const u32 before5 = Requests(UI_REQ_CHANGE_PIN), before6 = Requests(UI_REQ_CHANGE_PIN_EX);
        const u32 rc = c.auto_ ? SlotHookUiChangePinAuto(app, c.type) : SlotHookUiChangePinUser(app, c.type);
        EXPECT_EQ(rc, c.result) << c.auto_ << " " << c.type << " " << c.isDefault;
        // With a dialog of 0 both differences must be 0: the refused case shows no dialog of
        // either kind.
        EXPECT_EQ(Requests(UI_REQ_CHANGE_PIN) - before5, c.dialog == UI_REQ_CHANGE_PIN ? 1u : 0u);
        EXPECT_EQ(Requests(UI_REQ_CHANGE_PIN_EX) - before6, c.dialog == UI_REQ_CHANGE_PIN_EX ? 1u : 0u);
        if (c.result == 0) {
            EXPECT_EQ(so ? Token().soPin : Token().pin, "777777");
        }
    }
}

TEST_F(MemberHooks, CachedPinAnswersWithoutTheCard)
{
    scripted::With(slot, [](scripted::Token& t) { t.cacheOn = 1; });
    Cache("E:123456");
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, reinterpret_cast<const u8*>("123456"), 6), 0u);
    EXPECT_TRUE(Token().verified.empty()) << "the cache held the same value";

    // Another PIN goes to the card; refused, it empties the cache.
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, reinterpret_cast<const u8*>("654321"), 6), 0xE06163C2u);
    EXPECT_EQ(Token().verified, std::vector<std::string>({"E:654321"}));
    // A refused PIN clears more than its own entry, since a finger value verified earlier would
    // otherwise go on answering.
    EXPECT_EQ(Token().cacheClears, 2u) << "user PIN and finger value";
    u32 cachedLen = 0;
    memcpy(&cachedLen, Token().cached.data, 4);
    // A length of 0 in the record's first word is how an empty cache looks.
    EXPECT_EQ(cachedLen, 0u);

    // The right PIN, verified on the card, is cached again.
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, reinterpret_cast<const u8*>("123456"), 6), 0u);
    // The log was not cleared, so the refused PIN and this one make 2. The repeated call below
    // must leave it at 2.
    EXPECT_EQ(Token().verified.size(), 2u);
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, reinterpret_cast<const u8*>("123456"), 6), 0u);
    EXPECT_EQ(Token().verified.size(), 2u) << "answered from the cache";

    // No PIN: the cache is dropped, and the call says whether it held one.
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, nullptr, 0), 0u);
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, nullptr, 0), kNoCachedPin);
    // Pointer and length must agree: null with a length and a PIN with length 0 are both refused,
    // and neither counts as a request to drop the cache.
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, nullptr, 6), kParam);
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, reinterpret_cast<const u8*>("1"), 0), kParam);

    // With caching off the card always answers; the device key goes to DevAuth.
    scripted::With(slot, [](scripted::Token& t) { t.cacheOn = 0; });
    // The cache holds the right PIN, yet the count of verifications still rises to 3, which shows
    // that the switch is looked at before the cache.
    Cache("E:123456");
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 1, kPinUser, reinterpret_cast<const u8*>("123456"), 6), 0u);
    EXPECT_EQ(Token().verified.size(), 3u);
    EXPECT_EQ(SlotHookCheckCachedPin(slot, 0, kPinDevAuth, reinterpret_cast<const u8*>("auth"), 4), 0u);
    EXPECT_EQ(Token().devAuths, std::vector<std::string>({"E:auth"}));
}

TEST_F(MemberHooks, SigningPolicyWaivedByACachedPin)
{
    // Starting from 9 shows which words the call writes and which it leaves alone.
    u32 w1 = 9, w2 = 9, w3 = 9;
    // Caching off: the profile's triple, and GetDrvParam's answer.
    EXPECT_EQ(SlotHookGetKeyUsePolicyCached(slot, kKeyUseKindSign, &w1, &w2, &w3), 0u);
    EXPECT_EQ(w1, 1u);
    EXPECT_EQ(w2, 0u);
    EXPECT_EQ(w3, 9u) << "the signing kind leaves the third word alone";

    scripted::With(slot, [](scripted::Token& t) {
        t.cacheOn = 1;
        t.drvCacheable = 1;
    });
    w1 = 9;
    // The words are filled in even when the return code is an error: w1 goes from 9 to 1. A caller
    // must look at the code as well as the words.
    EXPECT_EQ(SlotHookGetKeyUsePolicyCached(slot, kKeyUseKindSign, &w1, &w2, &w3), kNoCachedPin);
    EXPECT_EQ(w1, 1u) << "nothing cached: the PIN is still needed";
    Cache("E:123456");
    EXPECT_EQ(SlotHookGetKeyUsePolicyCached(slot, kKeyUseKindSign, &w1, &w2, &w3), 0u);
    EXPECT_EQ(w1, 0u) << "a cached PIN answers for the user";

    // Other kinds as the plain policy.
    u32 p1 = 0, p2 = 0, p3 = 0;
    // w3 still holds 9 and p3 starts at 0, so a third word that neither call wrote would show up
    // as a difference on the first pass.
    for (u32 kind : {0u, 1u, 4u, 9u}) {
        EXPECT_EQ(SlotHookGetKeyUsePolicyCached(slot, kind, &w1, &w2, &w3), 0u);
        SlotHookGetKeyUsePolicy(slot, kind, &p1, &p2, &p3);
        EXPECT_EQ(w1, p1) << kind;
        EXPECT_EQ(w2, p2) << kind;
        EXPECT_EQ(w3, p3) << kind;
    }
}

// ---- the device-authentication key --------------------------------------------------------------

TEST_F(MemberHooks, DeviceKeyTravelsEncipheredAndMacedUnderTheOldKey)
{
    const std::string oldKey = "1234567812345678", newKey = "ABCDEFGHIJKLMNOP";
    // Application 0 and container 0: the device key belongs to the token as a whole, not to an
    // application.
    const u32 device = SlotHandlePack(slot, 0, 0);
    // p2 is the byte expected in the command header. It depends on the algorithm and the major
    // version together: 1024 gives 0x00 at major 2 but 0x02 at major 1, while 512 gives 0x00 at
    // major 1 and 0x02 at major 3.
    const struct {
        u32 alg;
        u32 major;
        u8 p2;
    } cases[] = {{1024, 2, 0x00}, {1024, 1, 0x02}, {512, 1, 0x00}, {512, 3, 0x02}, {256, 2, 0x01}};
    for (const auto& c : cases) {
        scripted::With(slot, [&](scripted::Token& t) {
            // The algorithm sits above the lowest byte and the major version in the upper half of
            // its word, hence the shifts.
            t.devAuthAlg = c.alg << 8;
            t.hwVersion = c.major << 16;
            t.sessionKeys.clear();
            t.operations.clear();
            t.operationInputs.clear();
            t.devKeyChange.clear();
        });
        Script("0x10005 pins " + oldKey + " " + newKey);
        ASSERT_EQ(SlotHookUiChangeDevKey(device, kPinDevAuth), 0u) << c.alg;
        // One copy of the token serves all checks of the case, so they see the same moment.
        const scripted::Token t = Token();
        ASSERT_EQ(t.sessionKeys.size(), 2u);
        EXPECT_EQ(t.sessionKeys[0], std::make_pair(oldKey, 0u)) << "the old key, imported to encipher";
        EXPECT_EQ(t.sessionKeys[1], std::make_pair(oldKey, 4u)) << "and again to MAC";
        // The keys were imported into the token for this change only; a count above 0 would mean
        // one was left behind there.
        EXPECT_EQ(t.liveKeys, 0u) << "both destroyed";
        ASSERT_EQ(t.operations.size(), 2u);

        // The plaintext: the length, low byte first, the key, bit padding.
        std::string plain = std::string("\x10\x00", 2) + newKey + '\x80';
        // 2 + 16 + 1 = 19 bytes, filled with zeros to the next multiple of 16, which is 32.
        plain.resize(32, '\0');
        EXPECT_EQ(t.operations[0].symmAlg, c.alg);
        EXPECT_EQ(t.operations[0].encrypt, 1u);
        EXPECT_EQ(t.operations[0].mode, 0u);
        EXPECT_EQ(t.operationInputs[0], plain);
        std::string cryptogram = plain;
        // The scripted cipher is a plain XOR with the repeated key, so the expected cryptogram can
        // be worked out here without a real algorithm.
        for (size_t i = 0; i < cryptogram.size(); ++i) cryptogram[i] ^= oldKey[i % oldKey.size()];

        // The MAC: over the command header and the cryptogram, from the
        // token's challenge.
        std::string macIn = std::string("\x84\x12\x00", 3) + static_cast<char>(c.p2) + std::string("\x00\x00", 2) +
                            static_cast<char>(36) + cryptogram + '\x80';
        macIn.resize(48, '\0');
        EXPECT_EQ(t.operations[1].mode, 4u);
        EXPECT_EQ(t.operations[1].ivLen, 16u);
        // The eight bytes given are followed by eight zeros, which makes up the 16-byte starting
        // value.
        const u8 iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
        EXPECT_EQ(memcmp(t.operations[1].iv, iv, sizeof iv), 0);
        EXPECT_EQ(t.operationInputs[1], macIn) << c.alg << " major " << c.major;
        std::string mac(4, '\0');
        for (size_t i = 0; i < 4; ++i) {
            u8 x = iv[i] ^ static_cast<u8>(oldKey[i]);
            // Byte i of the scripted MAC folds together the starting value, the key and byte i of
            // each of the three 16-byte blocks. Only the first 4 bytes are sent.
            for (size_t j = i; j < macIn.size(); j += 16) x ^= static_cast<u8>(macIn[j]);
            mac[i] = static_cast<char>(x);
        }
        EXPECT_EQ(t.devKeyChange, "E:" + cryptogram + mac) << "the card form of cryptogram and MAC";
    }
}

TEST_F(MemberHooks, DeviceKeyRefusals)
{
    const u32 device = SlotHandlePack(slot, 0, 0);
    // Both logs must be empty: no session key was imported and no change command was sent.
    // Checking only the second would miss a call that stopped halfway.
    const auto untouched = [&] {
        const scripted::Token t = Token();
        return t.sessionKeys.empty() && t.devKeyChange.empty();
    };
    // The old key has 8 characters where 16 are needed, and it is refused before it is imported.
    Script("0x10005 pins 12345678 ABCDEFGHIJKLMNOP");
    EXPECT_EQ(SlotHookUiChangeDevKey(device, kPinDevAuth), kParam) << "an old key of the wrong length";
    EXPECT_TRUE(untouched());
    // Both keys now have the right length, so only the algorithm set below can cause the refusal.
    Script("0x10005 pins 1234567812345678 ABCDEFGHIJKLMNOP");
    scripted::With(slot, [](scripted::Token& t) { t.devAuthAlg = 8u << 8; });
    EXPECT_EQ(SlotHookUiChangeDevKey(device, kPinDevAuth), kParam) << "no change command for AES";
    EXPECT_TRUE(untouched());
    scripted::With(slot, [](scripted::Token& t) {
        t.devAuthAlg = 1024u << 8;
        t.tokenType = QV_TOKEN_TYPE_FAT;
    });
    // The call reports success although nothing was changed, so a result of 0 does not by itself
    // prove that there is a new key.
    EXPECT_EQ(SlotHookUiChangeDevKey(device, kPinDevAuth), 0u) << "another family keeps its key";
    EXPECT_TRUE(untouched());
    Script("0x10005 cancel");
    EXPECT_EQ(SlotHookUiChangeDevKey(device, kPinDevAuth), 0xE0603007u);
    // Other PIN types change as PINs.
    Script("0x10005 pins 123456 777777");
    // The hook goes by the PIN type: a user PIN takes the ordinary change, which leaves the
    // device-key logs empty.
    EXPECT_EQ(SlotHookUiChangeDevKey(app, kPinUser), 0u);
    EXPECT_EQ(Token().pin, "777777");
    EXPECT_TRUE(untouched());
}

}  // namespace

namespace {

TEST_F(MemberHooks, DataKeptByAHashHandle)
{
    u32 h = 0;
    ASSERT_EQ(SlotHashInit(slot, 0x80000006u, &h), 0u);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("to be "), 6, 0), 0u);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("signed"), 6, 1), 0u);
    u32 len = 0;
    // A null buffer asks for the length only: 6 + 6 = 12 bytes, both pieces joined.
    ASSERT_EQ(SlotHookGetParam2(slot, h, nullptr, &len), 0u);
    EXPECT_EQ(len, 12u);
    u8 out[16] = {};
    // The length is read as the room in the buffer and written back as the size of the data, so it
    // is set again before the real call.
    len = sizeof out;
    ASSERT_EQ(SlotHookGetParam2(slot, h, out, &len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "to be signed");
    ASSERT_EQ(SlotHashRelease(h), 0u);
    EXPECT_NE(SlotHookGetParam2(slot, h, out, &len), 0u) << "a released handle keeps nothing";
}

}  // namespace
