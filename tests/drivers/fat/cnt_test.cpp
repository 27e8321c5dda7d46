// Containers, key records and certificates of the FAT driver on the
// in-process card: the container table as the card holds it, the key-number
// halves, key generation and writes, certificates in the unit store with
// their information list, what a deletion sends and leaves, and signing
// through an edition's member of hook slot 27.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cnt_fixture.h"
#include "common/QvCommon.h"
#include "drivers/fat/FatErrors.h"
#include "slot/SlotKeys.h"

using namespace fattest;

namespace {

// A self-signed RSA-1024 certificate valid from notBefore to notAfter (UTC).
Bytes MakeCert(const char* notBefore, const char* notAfter, int serial = 1)
{
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), notBefore);
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), notAfter);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fat test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

using FatCnt = FatCntFixture;

TEST_F(FatCnt, CreateFindListAndDeleteKeepTheTableAsTheCardHoldsIt)
{
    u32 a = 0, b = 0, c = 0;
    card.Mark();
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "alpha", &a), 0u);
    // Only the name's bytes of the zeroed record change.
    ASSERT_EQ(card.Updates().size(), 1u);
    EXPECT_EQ(card.Updates()[0].bytes.size(), 7u + 5u);
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 255, "beta", &b), 0u);
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "gamma", &c), 0u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(std::string(CardRecord(2).name), "beta");

    u32 found = 0;
    EXPECT_EQ(FatTokenCntFind(kFatSlot, 0, "gamma", &found), 0u);
    EXPECT_EQ(found, 3u);
    EXPECT_EQ(FatTokenCntFind(kFatSlot, 0, "gam", &found), SLOT_ERR_NO_CONTAINER);
    EXPECT_EQ(FatTokenCntCreate(kFatSlot, 0, "beta", &found), SLOT_ERR_EXISTS) << "even with free records left";
    EXPECT_EQ(FatTokenCntCreate(kFatSlot, 3, "delta", &found), SLOT_ERR_RANGE) << "application 3";

    // Names: 64 bytes fill the field and are found again; 65 are refused.
    const std::string n64(64, 'n'), n65(65, 'n');
    u32 d = 0;
    EXPECT_EQ(FatTokenCntCreate(kFatSlot, 0, n65.c_str(), &d), SLOT_ERR_PARAM);
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, n64.c_str(), &d), 0u);
    EXPECT_EQ(FatTokenCntFind(kFatSlot, 0, n64.c_str(), &found), 0u);
    EXPECT_EQ(found, 4u);
    EXPECT_EQ(FatTokenCntCreate(kFatSlot, 0, "epsilon", &found), SLOT_ERR_NO_FREE);

    // Deleting the whole of container 2: a zeroed record, one data event.
    const u32 events = DataEvents();
    ASSERT_EQ(FatTokenCntDelete(kFatSlot, 0, 2, 0x33), 0u);
    EXPECT_EQ(DataEvents() - events, 1u);
    const BlkFatCntRecTag gone = CardRecord(2);
    EXPECT_EQ(QvMemCmpValue(&gone, 0, sizeof gone), 0u) << "a zeroed record";
    u32 list[8], n = 8;
    ASSERT_EQ(FatTokenCntList(kFatSlot, 0, list, &n), 0u);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(list[0], 1u);
    EXPECT_EQ(list[1], 3u);
    EXPECT_EQ(list[2], 4u);

    // Indexes that name no used container.
    for (u32 bad : {0u, 2u, 5u}) EXPECT_EQ(FatTokenCntGetId(kFatSlot, 0, static_cast<u16>(bad), &n), SLOT_ERR_CONTAINER_INDEX);

    // The names, and a buffer too small for the second one.
    char names[256];
    u32 len = sizeof names;
    ASSERT_EQ(FatTokenCntListName(kFatSlot, 0, names, &len), 0u);
    EXPECT_EQ(len, 6u + 6u + 65u + 1u);
    EXPECT_EQ(std::string(names), "alpha");
    EXPECT_EQ(std::string(names + 6), "gamma");
    len = 8;
    EXPECT_EQ(FatTokenCntListName(kFatSlot, 0, names, &len), SLOT_ERR_LIST_FULL);

    // Another process's view: the image copy is dropped and read again.
    FatImageHead(ctx)->cacheFlags &= ~(FAT_CACHE_TOKEN_INFO | FAT_CACHE_CNT_TABLE);
    EXPECT_EQ(FatTokenCntFind(kFatSlot, 0, "beta", &found), SLOT_ERR_NO_CONTAINER);
    EXPECT_EQ(FatTokenCntFind(kFatSlot, 0, "alpha", &found), 0u);
}

TEST_F(FatCnt, InfoReportsKeyBitsFromTheRecord)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "keys", &c), 0u);
    BlkFatCntRecTag r = CardRecord(c);
    r.sign = BlkFatKeyRecTag{1, 1, 0, 2, 0, 1, 0, 0, 0};
    r.exch = BlkFatKeyRecTag{1, 0, 0, 1, 1, 5, 0, 0, 0};
    r.lens2.pub = 300;
    ASSERT_EQ(FatTokenWriteContainer(ctx, c - 1, &r), 0u);
    BlkSlotCntInfoTag info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(FatTokenCntGetInfo(kFatSlot, 0, static_cast<u16>(c), reinterpret_cast<u8*>(&info)), 0u);
    EXPECT_EQ(std::string(info.name), "keys");
    EXPECT_EQ(info.nameLen, 4u);
    EXPECT_EQ(info.sign.keyBits, 2048u);
    EXPECT_EQ(info.sign.flags, kCntHalfKeyPresent | kCntHalfKeyUsable);
    EXPECT_EQ(info.sign.pubObjLen, 300u);
    EXPECT_EQ(info.exchange.keyBits, 256u);
    EXPECT_EQ(info.exchange.keyType, 1u);
    EXPECT_EQ(info.exchange.flags, kCntHalfKeyPresent);
    // No private key in the exchange slot: nothing to sign or decrypt with.
    u16 ref = 0;
    EXPECT_EQ(FatTokenGetKeyRef(kFatSlot, 0, c, 1, &ref, nullptr), SLOT_ERR_MISSING);
    EXPECT_EQ(FatTokenGetKeyRef(kFatSlot, 0, c, 2, &ref, nullptr), 0u);
    EXPECT_EQ(ref, 0x9000u);
}

TEST_F(FatCnt, SplitKeyNumbersKeepUsageTwoInTheLowerHalf)
{
    struct Case {
        const char* name;
        u32 shared;
        u8 taken;  // key map byte 0
        u32 usage;
        QvErrorCode rc;
        u32 k;
    };
    // The fake card reports the maker's product 0xC025, which always splits.
    const Case cases[] = {
        {"usage 2, lower half full", 0, 0x0F, 2, SLOT_ERR_NO_FREE, 0},
        {"usage 1 starts at 4", 0, 0x00, 1, 0, 4},
        {"usage 2 takes the first free", 0, 0x03, 2, 0, 2},
        {"a shared key area on a splitting product", 1, 0x0F, 2, SLOT_ERR_NO_FREE, 0},
        {"every number taken", 0, 0xFF, 1, SLOT_ERR_NO_FREE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx->featureBit7 = c.shared;
        ctx->keyArea[0] = c.taken;
        u32 k = 99;
        EXPECT_EQ(FatTokenAllocKeyNumber(ctx, c.usage, &k), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(k, c.k);
        }
    }
}

TEST_F(FatCnt, GenerationFillsTheSlotTakesItsNumberAndRefusesOddSizes)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "gen", &c), 0u);
    card.Mark();
    EXPECT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 1, 3072, 0), SLOT_ERR_PARAM);
    EXPECT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 1, 1000, 0), SLOT_ERR_PARAM);
    EXPECT_EQ(card.Since(), 0u) << "refused before anything is sent";

    const u32 events = DataEvents();
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 1, 2048, 0), 0u);
    EXPECT_EQ(DataEvents() - events, 1u);
    const auto gen = Commands(0x46);
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0].bytes, Hex("80460030 04 8000 9000"));
    EXPECT_EQ(gen[0].mode, 4u) << "through the hook transmit";
    BlkFatCntRecTag r = CardRecord(c);
    EXPECT_EQ(r.sign.pub, 1);
    EXPECT_EQ(r.sign.pri, 1);
    EXPECT_EQ(r.sign.sizeCode, 2);
    EXPECT_EQ(r.sign.sm2, 0);
    EXPECT_EQ(r.sign.number, 1);
    EXPECT_TRUE(KeyTaken(0));

    // The public key comes from the image's cache: no READ BINARY.
    BlkAsymKeyTag pub;
    card.Mark();
    ASSERT_EQ(FatTokenCntReadPubKey(kFatSlot, 0, static_cast<u16>(c), 2, &pub), 0u);
    EXPECT_EQ(card.Count(0xB0), 0u);
    EXPECT_EQ(pub.keyLen, 256u);
    EXPECT_EQ(pub.rsa.modulus[0], 0xC3);

    // SM2 into the exchange slot: the upper half of the split key area.
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 1, 2, 256, 0), 0u);
    r = CardRecord(c);
    EXPECT_EQ(r.exch.sm2, 1);
    EXPECT_EQ(r.exch.number, 5);
    EXPECT_TRUE(KeyTaken(4));

    // A second generation into the signature slot gives up its old number
    // first, so the same number is taken again.
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 2, 256, 0), 0u);
    r = CardRecord(c);
    EXPECT_EQ(r.sign.number, 1);
    EXPECT_EQ(r.sign.sm2, 1);
    EXPECT_EQ(r.sign.sizeCode, 1);
    EXPECT_EQ(ctx->keyArea[0], 0x11);

    // With the product's single-key switch every key lands in the signature
    // slot (the refusals of that product are their own case below).
    u32 one = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "one", &one), 0u);
    Profile().singleKeyUsage = 1;
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(one), 2, 2, 256, 0), 0u);
    r = CardRecord(one);
    EXPECT_EQ(r.exch.number, 0) << "the exchange slot stays empty";
    EXPECT_EQ(r.sign.number, 2);
    Profile().singleKeyUsage = 0;

    // A temporary pair: RSA sizes as for containers.
    BlkAsymKeyTag temp;
    EXPECT_EQ(FatTokenGenTempAsymKey(kFatSlot, 1, 1536, &temp), SLOT_ERR_PARAM);
    card.Mark();
    ASSERT_EQ(FatTokenGenTempAsymKey(kFatSlot, 2, 256, &temp), 0u);
    EXPECT_EQ(Commands(0x46)[0].bytes, Hex("80460301 00"));
    EXPECT_EQ(temp.keyType, QV_ASYM_SM2);
}

// An SM2 key pair of fixed bytes, for the key writes.
BlkAsymKeyTag Sm2Key()
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof key);
    key.keyType = QV_ASYM_SM2;
    key.keyLen = 32;
    std::memset(key.sm2.x, 0x11, 32);
    std::memset(key.sm2.y, 0x22, 32);
    std::memset(key.sm2.d, 0x33, 32);
    return key;
}

// A product whose containers hold one key pair (the single-key switch):
// an exchange pair, or a second pair beside one already in the exchange
// slot, would replace the pair its caller signs with.  Generation and key
// writes refuse both with one code before anything is sent, and the
// container, the key map and the card's key files stay as they were.
TEST_F(FatCnt, OnePairProductRefusesAnExchangePairAndASecondPairBeforeSending)
{
    const BlkAsymKeyTag key = Sm2Key();
    auto gen = [](u32 c, u32 usage) { return FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), usage, 2, 256, 0); };
    auto write = [&key](u32 c, u32 usage) {
        return FatTokenCntWriteAsymKey(kFatSlot, 0, static_cast<u16>(c), usage, &key, 1);
    };
    using Op = std::function<QvErrorCode(u32, u32)>;
    const struct {
        const char* name;
        u32 heldUsage;  // the pair the container holds (0: none), made before the switch
        u32 usage;      // what is asked for
        bool write;     // a key write rather than a generation
        QvErrorCode rc;
    } rows[] = {
        {"exchange after signature", 2, 1, false, SLOT_ERR_ONE_KEY_PAIR},
        {"signature after exchange", 1, 2, false, SLOT_ERR_ONE_KEY_PAIR},
        {"exchange into an empty container", 0, 1, false, SLOT_ERR_ONE_KEY_PAIR},
        {"exchange write after signature", 2, 1, true, SLOT_ERR_ONE_KEY_PAIR},
        {"signature write after exchange", 1, 2, true, SLOT_ERR_ONE_KEY_PAIR},
        {"exchange write into an empty container", 0, 1, true, SLOT_ERR_ONE_KEY_PAIR},
        {"signature again (replaced)", 2, 2, false, 0},
        {"signature into an empty container", 0, 2, false, 0},
    };
    u32 n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Profile().singleKeyUsage = 0;
        u32 c = 0;
        ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, ("pair" + std::to_string(n++)).c_str(), &c), 0u);
        if (row.heldUsage) {
            ASSERT_EQ(gen(c, row.heldUsage), 0u);
        }
        Profile().singleKeyUsage = 1;
        const BlkFatCntRecTag before = CardRecord(c);
        const std::vector<u8> keyMap(ctx->keyArea, ctx->keyArea + FAT_MAX_KEYS / 8);
        card.Mark();
        const Op op = row.write ? Op(write) : Op(gen);
        ASSERT_EQ(op(c, row.usage), row.rc);
        const BlkFatCntRecTag after = CardRecord(c);
        if (row.rc) {
            EXPECT_EQ(card.Since(), 0u) << "nothing is sent";
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the container is unchanged";
            EXPECT_EQ(std::vector<u8>(ctx->keyArea, ctx->keyArea + FAT_MAX_KEYS / 8), keyMap);
        } else {
            EXPECT_NE(after.sign.number, 0) << "the pair is in the signature slot";
            EXPECT_EQ(after.exch.number, 0);
        }
        // The pair is cleared for the next row's numbers.
        Profile().singleKeyUsage = 0;
        ASSERT_EQ(FatTokenCntDelete(kFatSlot, 0, static_cast<u16>(c), 0x33), 0u);
    }
}

TEST_F(FatCnt, AWrittenPrivateKeyTravelsOnlyThroughTheSecureChannel)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "import", &c), 0u);
    card.files[0x8004] = Bytes(520, 0);
    card.files[0x9004] = Bytes(1284, 0);
    BlkAsymKeyTag key = Sm2Key();
    card.Mark();
    ASSERT_EQ(FatTokenCntWriteAsymKey(kFatSlot, 0, static_cast<u16>(c), 1, &key, 1), 0u);
    bool privateSeen = false;
    for (const Sent& s : card.Updates()) {
        const bool priv = s.bytes.size() > 7 && s.bytes[7] == 0x80;  // the private layout's first byte
        if (priv) {
            privateSeen = true;
            EXPECT_EQ(s.mode, 4u) << "the private key never goes in plain";
        }
    }
    EXPECT_TRUE(privateSeen);
    EXPECT_EQ(Bytes(card.files[0x9004].begin(), card.files[0x9004].begin() + 5), Hex("80 0100 01 33"));
    EXPECT_EQ(Bytes(card.files[0x8004].begin(), card.files[0x8004].begin() + 5), Hex("00 0100 01 11"));
    const BlkFatCntRecTag r = CardRecord(c);
    EXPECT_EQ(r.exch.number, 5);
    EXPECT_EQ(r.exch.pub, 1);
    EXPECT_EQ(r.exch.pri, 1);
    // RSA keys of other moduli are refused.
    key.keyType = QV_ASYM_RSA;
    key.keyLen = 192;
    EXPECT_EQ(FatTokenCntWriteAsymKey(kFatSlot, 0, static_cast<u16>(c), 1, &key, 1), SLOT_ERR_PARAM);
}

TEST_F(FatCnt, DeletingAKeyPairWipesItsFilesOnEveryCardOs)
{
    // An old card OS (513 and below), where the wipe used to be skipped.
    card.version = 0x0201;
    BlkFatCosInfoTag* cos = nullptr;
    ASSERT_EQ(FatCosGetInfo(kFatSlot, &cos), 0u);
    cos->cosVersion = 0x0201;
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "wipe", &c), 0u);
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 2, 256, 0), 0u);
    ASSERT_TRUE(KeyTaken(0));
    card.Mark();
    const u32 events = DataEvents();
    ASSERT_EQ(FatTokenCntDelete(kFatSlot, 0, static_cast<u16>(c), 0x33), 0u);
    const auto wipes = Commands(0x39);
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_EQ(wipes[0].bytes, Hex("80390000 04 8000 9000"));
    EXPECT_EQ(wipes[0].mode, 4u);
    EXPECT_FALSE(KeyTaken(0));
    EXPECT_EQ(DataEvents() - events, 1u);
    const BlkFatCntRecTag r = CardRecord(c);
    EXPECT_EQ(QvMemCmpValue(&r, 0, sizeof r), 0u);
}

TEST_F(FatCnt, PartialDeletionsTouchOnlyWhatTheyName)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "parts", &c), 0u);
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 2, 256, 0), 0u);
    // A public-key object of the signature key beside the card's key files.
    u32 pubId = 0, priId = 0;
    ASSERT_EQ(FatTokenObjectGetKeyPairId(kFatSlot, 0, static_cast<u16>(c), 2, &pubId, &priId, nullptr), 0u);
    u32 h = pubId;
    ASSERT_EQ(FatTokenObjectCreate(kFatSlot, 0, 2, 16, &h), 0u);
    const Bytes obj(16, 0x0B);
    ASSERT_EQ(FatTokenObjectWrite(kFatSlot, 0, pubId, obj.data(), 16), 0u);
    BlkFatCntRecTag r = CardRecord(c);
    ASSERT_EQ(r.sign.pub, 3);
    ASSERT_EQ(r.lens2.pub, 16u);

    // Only the public key: its object file and its state go, the private key stays.
    card.Mark();
    ASSERT_EQ(FatTokenCntDelete(kFatSlot, 0, static_cast<u16>(c), 0x1002), 0u);
    EXPECT_TRUE(Commands(0x39).empty()) << "no key file is wiped";
    r = CardRecord(c);
    EXPECT_EQ(r.sign.pub, 0);
    EXPECT_EQ(r.lens2.pub, 0u);
    EXPECT_EQ(r.sign.pri, 1);
    EXPECT_EQ(r.sign.number, 1);
    EXPECT_EQ(FatFsFind(ctx, static_cast<u16>(pubId), nullptr, 0, 1, nullptr), SLOT_ERR_MISSING);

    // The key pair of the signature slot: wiped on the card, its number free.
    card.Mark();
    ASSERT_EQ(FatTokenCntDelete(kFatSlot, 0, static_cast<u16>(c), 0x22), 0u);
    ASSERT_EQ(Commands(0x39).size(), 1u);
    r = CardRecord(c);
    EXPECT_EQ(r.sign.number, 0);
    EXPECT_EQ(r.sign.pri, 0);
    EXPECT_FALSE(KeyTaken(0));
    // The exchange slot was not named: nothing there changes.
    EXPECT_EQ(FatTokenCntDelete(kFatSlot, 0, static_cast<u16>(c), 0x21), 0u);
    EXPECT_EQ(std::string(CardRecord(c).name), "parts");
}

TEST_F(FatCnt, AnEnvelopeLandsInFreshKeyFilesUnwrappedByTheNamedSlot)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "envelope", &c), 0u);
    const Bytes wrapped(113, 0x77), key(48, 0x99);
    BlkSlotEnvelopeTag env{8, kEnvKeyKindSm2, wrapped.data(), static_cast<u32>(wrapped.size()), key.data(),
                           static_cast<u32>(key.size())};
    const auto* as = reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(&env);
    card.Mark();
    EXPECT_EQ(FatTokenCntEnvImportAsymKey(kFatSlot, 0, static_cast<u16>(c), 1, 2, as, nullptr), SLOT_ERR_NOT_FOUND)
        << "the signature slot holds no key to unwrap with";
    BlkSlotEnvelopeTag odd = env;
    odd.keyKind = 7;
    EXPECT_EQ(FatTokenCntEnvImportAsymKey(kFatSlot, 0, static_cast<u16>(c), 1, 0,
                                          reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(&odd), nullptr),
              SLOT_ERR_PARAM);
    EXPECT_EQ(card.Since(), 0u);

    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 2, 256, 0), 0u);
    const u32 events = DataEvents();
    card.Mark();
    ASSERT_EQ(FatTokenCntEnvImportAsymKey(kFatSlot, 0, static_cast<u16>(c), 1, 2, as, nullptr), 0u);
    EXPECT_EQ(DataEvents() - events, 1u);
    const auto cmds = Commands(0xFA);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].mode, 4u);
    // Form 2 (SM2 under SM4), then code 8, kind 0x80, the signature key's
    // private file, and the exchange slot's fresh pair.
    EXPECT_EQ(Bytes(cmds[0].bytes.begin() + 7, cmds[0].bytes.begin() + 18), Hex("02 0008 0080 9000 8004 9004"));
    const BlkFatCntRecTag r = CardRecord(c);
    EXPECT_EQ(r.exch.number, 5);
    EXPECT_EQ(r.exch.sm2, 1);
    EXPECT_EQ(r.exch.pri, 1);
    EXPECT_TRUE(KeyTaken(4));
}

TEST_F(FatCnt, CertificatesReadBackAndTheirListFollowsDeletion)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "certs", &c), 0u);
    const Bytes cert = MakeCert("20261231200000Z", "20271231235959Z");
    ASSERT_GT(cert.size(), 200u);
    const u32 events = DataEvents();
    ASSERT_EQ(FatTokenCntWriteCert(kFatSlot, 0, static_cast<u16>(c), 2, cert.data(), static_cast<u32>(cert.size())), 0u);
    EXPECT_EQ(DataEvents() - events, 1u);
    EXPECT_EQ(FatTokenCntWriteCert(kFatSlot, 0, static_cast<u16>(c), 2, cert.data(), static_cast<u32>(cert.size())),
              SLOT_ERR_EXISTS);
    u32 len = 0;
    ASSERT_EQ(FatTokenCntReadCert(kFatSlot, 0, static_cast<u16>(c), 2, nullptr, &len), 0u);
    EXPECT_EQ(len, cert.size());
    Bytes back(len);
    len = 10;
    EXPECT_EQ(FatTokenCntReadCert(kFatSlot, 0, static_cast<u16>(c), 2, back.data(), &len), SLOT_ERR_OUTPUT_SMALL);
    len = static_cast<u32>(back.size());
    // Read from the card, not the image's unit cache.
    FatImageHead(ctx)->unitCached = 0;
    ASSERT_EQ(FatTokenCntReadCert(kFatSlot, 0, static_cast<u16>(c), 2, back.data(), &len), 0u);
    EXPECT_EQ(back, cert);
    EXPECT_EQ(FatTokenCntReadCert(kFatSlot, 0, static_cast<u16>(c), 1, nullptr, &len), SLOT_ERR_NO_CERT);

    // The information list: 20:00 UTC on 31 December is 1 January in UTC+8.
    ASSERT_EQ(FatTokenRecordCertInfo(kFatSlot, c, 2), 0u);
    const BlkFatCntRecTag r = CardRecord(c);
    const u8 entry = r.sign.certEntry;
    const Bytes expect = Bytes{1, entry, 17, 1};
    EXPECT_EQ(Bytes(ctx->certList, ctx->certList + 4), expect) << "kind 1: an RSA signature";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx->certList) + 4, 16), "2027010120280101");
    card.Mark();
    ASSERT_EQ(FatTokenRecordCertInfo(kFatSlot, c, 2), 0u);
    EXPECT_EQ(card.Since(), 0u) << "listed already: nothing sent";
    // The card holds the list too.
    EXPECT_EQ(Bytes(card.files[FAT_FILE_HEADER].begin() + 225, card.files[FAT_FILE_HEADER].begin() + 229), expect);

    // Deleting the certificate frees its units and drops its list entry
    // (for every customer).
    ASSERT_EQ(FatTokenCntDelete(kFatSlot, 0, static_cast<u16>(c), 0x12), 0u);
    EXPECT_EQ(ctx->certList[1], 0);
    EXPECT_EQ(card.files[FAT_FILE_HEADER][226], 0);
    u32 used = 0;
    std::memcpy(&used, ctx->header + FAT_HDR_UNITS + 4, 4);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(FatTokenCntReadCert(kFatSlot, 0, static_cast<u16>(c), 2, nullptr, &len), SLOT_ERR_NO_CERT);
    // The units are taken again by the next certificate.
    ASSERT_EQ(FatTokenCntWriteCert(kFatSlot, 0, static_cast<u16>(c), 1, cert.data(), static_cast<u32>(cert.size())), 0u);
}

TEST_F(FatCnt, ValidityTimesShiftToUtcPlus8WithFullYearLeapDays)
{
    struct Case {
        const char* from;
        const char* start;
    };
    const Case cases[] = {
        {"20961228200000Z", "20961229040000"},  // same month
        {"20960228200000Z", "20960229040000"},  // 2096 is a leap year
        {"21000228200000Z", "21000301040000"},  // 2100 is not, though its two digits divide by 4
        {"20991231163000Z", "21000101003000"},  // into the next year
        {"20000228230000Z", "20000229070000"},  // 2000 is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        const Bytes cert = MakeCert(c.from, "21101231235959Z");
        char out[14];
        u32 len = sizeof out;
        ASSERT_EQ(FatCertTimeToLocal(cert.data(), static_cast<u32>(cert.size()), 0, out, &len), 0u);
        EXPECT_EQ(std::string(out, len), c.start);
    }
    const Bytes cert = MakeCert("20250101000000Z", "20250101000000Z");
    u32 len = 4;
    char small[4];
    EXPECT_EQ(FatCertTimeToLocal(cert.data(), static_cast<u32>(cert.size()), 1, small, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 14u);
    EXPECT_NE(FatCertTimeToLocal(cert.data(), static_cast<u32>(cert.size()) - 20, 1, nullptr, &len), 0u)
        << "a cut certificate";
}

TEST_F(FatCnt, SigningOnTheCardAndHostVerification)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "sign", &c), 0u);
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 2, 256, 0), 0u);
    const Bytes digest(32, 0xAB);
    u8 sig[64];
    u32 len = 0;
    ASSERT_EQ(FatTokenCntSignHash(kFatSlot, 0, static_cast<u16>(c), 2, QV_HASH_SM3, digest.data(), 32, 0, nullptr, &len),
              0u);
    EXPECT_EQ(len, 64u);
    card.Mark();
    EXPECT_EQ(FatTokenCntSignHash(kFatSlot, 0, static_cast<u16>(c), 2, QV_HASH_SHA1, digest.data(), 20, 0, sig, &len),
              SLOT_ERR_PARAM)
        << "SHA-1 has no SM2 code";
    EXPECT_EQ(card.Since(), 0u);
    len = sizeof sig;
    ASSERT_EQ(FatTokenCntSignHash(kFatSlot, 0, static_cast<u16>(c), 2, QV_HASH_SM3, digest.data(), 32, 1, sig, &len), 0u);
    const auto signs = Commands(0x38);
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(Bytes(signs[0].bytes.begin(), signs[0].bytes.begin() + 4), Hex("80380186")) << "SM3, hashed by the card";
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(FatTokenCntSignHash(kFatSlot, 0, static_cast<u16>(c), 1, QV_HASH_SM3, digest.data(), 32, 0, sig, &len),
              SLOT_ERR_MISSING);
}

// An edition's signer in hook slot 27: what it was given, and what it answers.
struct SlotSigner {
    static inline u16 keyRef;
    static inline u8 alg;
    static inline Bytes hash, answer;
    static inline QvErrorCode rc;
    static inline int calls;
    static u32 Sign(u32, u16 ref, u8 algByte, const u8* h, u32 len, u8* sig, u32* sigLen)
    {
        ++calls;
        keyRef = ref, alg = algByte, hash.assign(h, h + len);
        if (rc) return rc;
        if (*sigLen < answer.size()) return QV_APDU_ERR_SMALL;
        std::memcpy(sig, answer.data(), answer.size());
        *sigLen = static_cast<u32>(answer.size());
        return 0;
    }
};

TEST_F(FatCnt, AnEditionsSignerInSlot27TakesThePlaceOfTheCardsSignCommand)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "signer", &c), 0u);
    ASSERT_EQ(FatTokenCntGenKey(kFatSlot, 0, static_cast<u16>(c), 2, 2, 256, 0), 0u);
    BlkFatCntRecTag record = CardRecord(c);
    const u16 keyFile = static_cast<u16>(0x9000 + FatCntKey(record, 2).number - 1);
    const Bytes digest(32, 0xAB);
    u8 sig[64];
    u32 len = sizeof sig;

    // Empty (this configuration): the card's own command, once.
    ASSERT_EQ(FatTokenGetHooks()->SignHash, nullptr);
    card.Mark();
    ASSERT_EQ(FatTokenCntSignHash(kFatSlot, 0, static_cast<u16>(c), 2, QV_HASH_SM3, digest.data(), 32, 0, sig, &len), 0u);
    EXPECT_EQ(card.Count(0x38), 1u);
    EXPECT_EQ(Bytes(sig, sig + len), Bytes(64, 0x5A)) << "the card's signature";

    ScopedPatch<FatTokenInstallHooks> signer(*FatTokenGetHooks(),
                                             [](BlkFatTokenHooksTag& t) { t.SignHash = SlotSigner::Sign; });
    const struct {
        const char* name;
        QvErrorCode memberRc;
        Bytes answer;
        QvErrorCode rc;
        Bytes signature;
        std::vector<std::string> sent;  // the card commands that go out
    } rows[] = {
        {"the member's signature", 0, Bytes(64, 0x77), 0, Bytes(64, 0x77), {}},
        {"a member's signature cut short is a bad answer", 0, Bytes(63, 0x77), QV_APDU_ERR_ANSWER, {}, {}},
        {"the member's failure as it is", QvCardStatus(0x6982), {}, QvCardStatus(0x6982), {}, {}},
        {"left with the card: fetched with 80 38 03", 0, {}, 0, Bytes(64, 0x5A), {"80380300 80"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SlotSigner::calls = 0;
        SlotSigner::rc = r.memberRc;
        SlotSigner::answer = r.answer;
        card.Mark();
        std::memset(sig, 0, sizeof sig);
        len = sizeof sig;
        EXPECT_EQ(FatTokenCntSignHash(kFatSlot, 0, static_cast<u16>(c), 2, QV_HASH_SM3, digest.data(), 32, 1, sig, &len),
                  r.rc);
        EXPECT_EQ(SlotSigner::calls, 1);
        EXPECT_EQ(SlotSigner::keyRef, keyFile) << "the key's private-key file";
        EXPECT_EQ(SlotSigner::alg, 0x86) << "SM3 for an SM2 key, hashed by the card";
        EXPECT_EQ(SlotSigner::hash, digest);
        std::vector<std::string> sent;
        for (size_t i = card.mark; i < card.sent.size(); ++i) sent.push_back(testhex::ToHex(card.sent[i].bytes));
        std::vector<std::string> want;
        for (const std::string& h : r.sent) want.push_back(testhex::ToHex(Hex(h)));
        EXPECT_EQ(sent, want);
        if (r.rc == 0) {
            EXPECT_EQ(Bytes(sig, sig + len), r.signature);
        }
    }
}

}  // namespace
