// The object store without a token: attribute lists, the default, validator
// and completeness tables per class and key type, and the packed description
// token objects travel in.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "PKCS11/newpkcs11/interface/p11_object.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "crypto/QvAsymKey.h"
#include "tests/support/hex.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Tmpl;

// Checks the object store's functions by calling them directly on attribute lists built in memory,
// without initialising the library. Build() resolves a template's class and subtype, then runs
// P11ObjectBuild and hands the object to tests that look at its defaults, its copies and its
// packed form. Other tests fill a BlkP11AttrListTag by hand or join raw records with Record() and
// PackedRecord(), so that they can also feed malformed input. The last tests hang objects on a
// hand-made slot to follow how session object numbers are given out.
CK_RV Build(Tmpl& t, u32 op, std::unique_ptr<BlkP11AttrListTag>* out = nullptr)
{
    auto v = t.Get();
    CK_OBJECT_CLASS cls;
    CK_ULONG subtype;
    // Creating has its own class lookup. If the lookup fails, Build() returns that code before
    // P11ObjectBuild runs and leaves out untouched, so a row's expected code may come from the
    // lookup or from the build.
    CK_RV rc = op == kP11AttrCreate ? P11TemplateGetClassForCreate(v.data(), v.size(), &cls, &subtype)
                                    : P11TemplateGetClass(v.data(), v.size(), &cls, &subtype);
    if (rc) return rc;
    std::unique_ptr<BlkP11AttrListTag> obj;
    rc = P11ObjectBuild(v.data(), v.size(), op, cls, subtype, &obj);
    // Handed over even when the build failed, so a caller must check the return code before using
    // the object.
    if (out) *out = std::move(obj);
    return rc;
}

Tmpl Secret(CK_KEY_TYPE kt) { return std::move(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, kt)); }

// ---- the edge cases, as a table -------------------------------------------------------

struct BuildCase {
    const char* what;
    Tmpl tmpl;
    // The rows named "when generating" pass 4 and the others pass 2.
    u32 op;
    CK_RV expect;
};

TEST(P11ObjectStore, TemplateRulesPerClassAndKeyType)
{
    const CK_ULONG sm2 = gs_blkP11VendorNumbers.keySm2;
    const CK_ATTRIBUTE_TYPE sx = gs_blkP11VendorNumbers.attrSm2X, sy = gs_blkP11VendorNumbers.attrSm2Y;
    std::vector<BuildCase> cases;
    // Eight zero bytes have even parity in each byte where DES asks for odd, and the row is
    // accepted: parity is not enforced.
    cases.push_back({"DES 8 bytes of even parity", Secret(CKK_DES).Text(CKA_VALUE, std::string(8, '\0')), 2, CKR_OK});
    cases.push_back({"DES 7 bytes", Secret(CKK_DES).Fill(CKA_VALUE, 7), 2, CKR_ATTRIBUTE_VALUE_INVALID});
    // A wrong CKA_VALUE_LEN is judged by key type: AES answers inconsistent, DES answers an
    // invalid value, and DES3 accepts 16 beside a 24-byte value. One common check for all three
    // would change the codes callers see.
    cases.push_back({"AES VALUE_LEN 20", Secret(CKK_AES).Fill(CKA_VALUE, 16).Ulong(CKA_VALUE_LEN, 20), 2,
                     CKR_TEMPLATE_INCONSISTENT});
    cases.push_back({"DES VALUE_LEN 16", Secret(CKK_DES).Fill(CKA_VALUE, 8).Ulong(CKA_VALUE_LEN, 16), 2,
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"DES3 VALUE_LEN 16", Secret(CKK_DES3).Fill(CKA_VALUE, 24).Ulong(CKA_VALUE_LEN, 16), 2, CKR_OK});
    cases.push_back({"AES 17 bytes", Secret(CKK_AES).Fill(CKA_VALUE, 17), 2, CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"AES without value", Secret(CKK_AES), 2, CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({"generic secret with VALUE_LEN when creating",
                     Secret(CKK_GENERIC_SECRET).Fill(CKA_VALUE, 5).Ulong(CKA_VALUE_LEN, 5), 2,
                     CKR_ATTRIBUTE_READ_ONLY});
    // A secret key cannot be built without its key type, while a data object has no subtype, so
    // the next row passes with its class alone.
    cases.push_back({"secret key without key type", std::move(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY)), 2,
                     CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({"data object without subtype", std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA)), 2, CKR_OK});
    // PKCS#11 defines CKA_CHECK_VALUE, but the store does not take it. The next row's 0x80000123
    // lies above CKA_VENDOR_DEFINED, 0x80000000, and is accepted with the same value.
    cases.push_back({"unknown type CKA_CHECK_VALUE",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Text(CKA_CHECK_VALUE, "abc")), 2,
                     CKR_ATTRIBUTE_TYPE_INVALID});
    cases.push_back({"vendor-range type",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Text(0x80000123, "abc")), 2, CKR_OK});
    // SM2 coordinates are 32 bytes each on a 256-bit curve, so an X of 31 is refused, and so is a
    // stated size of 255. The bits attribute may be left out, as the complete key below shows.
    cases.push_back({"SM2 public X of 31 bytes",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, sm2)
                                   .Fill(sx, 31).Fill(sy, 32)), 2, CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"SM2 bits 255",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, sm2).Fill(sx, 32)
                                   .Fill(sy, 32).Ulong(gs_blkP11VendorNumbers.attrSm2Bits, 255)), 2,
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"SM2 public key complete",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, sm2).Fill(sx, 32)
                                   .Fill(sy, 32)), 2, CKR_OK});
    // 1000 and 1032 bits are both whole bytes, 125 and 129, so being divisible by 8 is not what
    // separates them. That 1032 passes shows the length need not be a multiple of 64 either.
    cases.push_back({"RSA modulus bits 1000 when generating",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
                                   .Ulong(CKA_MODULUS_BITS, 1000).Text(CKA_PUBLIC_EXPONENT, "\x01\x00\x01")), 4,
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"RSA modulus bits 1032 when generating",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
                                   .Ulong(CKA_MODULUS_BITS, 1032).Text(CKA_PUBLIC_EXPONENT, "\x01\x00\x01")), 4,
                     CKR_OK});
    cases.push_back({"RSA public key without modulus",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
                                   .Text(CKA_PUBLIC_EXPONENT, "\x01\x00\x01")), 2, CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({"X.509 without subject",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_VALUE, "der")), 2,
                     CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({"certificate type 5",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, 5)
                                   .Text(CKA_VALUE, "d")), 2, CKR_ATTRIBUTE_VALUE_INVALID});
    // An attribute the store knows but that does not belong to the class gives inconsistent;
    // compare CKA_CHECK_VALUE above, which gives an invalid type.
    cases.push_back({"RSA private key with MODULUS_BITS",
                     std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
                                   .Ulong(CKA_MODULUS_BITS, 1024)), 2, CKR_TEMPLATE_INCONSISTENT});
    cases.push_back({"CKA_LOCAL is read-only",
                     Secret(CKK_AES).Fill(CKA_VALUE, 16).Bool(CKA_LOCAL, true), 2, CKR_ATTRIBUTE_READ_ONLY});
    cases.push_back({"unsupported key type", Secret(0x1234).Fill(CKA_VALUE, 16), 2, CKR_ATTRIBUTE_VALUE_INVALID});
    for (BuildCase& c : cases) EXPECT_EQ(Build(c.tmpl, c.op), c.expect) << c.what;
}

TEST(P11ObjectStore, DefaultsUnderTheTemplateAndLeadingZerosStripped)
{
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
    const char* names[] = {"mod", "pub", "pri", "p1", "p2", "e1", "e2", "co"};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    // The modulus is given as 00 00 6d 6f 64, five bytes, and has to come back as the three bytes
    // "mod". The explicit count keeps the leading zeros, at which a std::string made from the bare
    // literal would end.
    for (int i = 0; i < 8; ++i) t.Text(types[i], i == 0 ? std::string("\0\0mod", 5) : names[i]);
    std::unique_ptr<BlkP11AttrListTag> obj;
    ASSERT_EQ(Build(t, kP11AttrCreate, &obj), CKR_OK);
    // None of these three attributes is in the template, so they come from the defaults. The two
    // P11ObjectGetBool calls pass the opposite of the expected answer as last argument, so getting
    // that argument back would fail the check.
    EXPECT_TRUE(P11ObjectIsPrivate(obj.get())) << "an RSA private key is private by default";
    EXPECT_TRUE(P11ObjectGetBool(obj.get(), CKA_SIGN, false));
    EXPECT_FALSE(P11ObjectGetBool(obj.get(), CKA_SENSITIVE, true));
    const BlkP11AttrTag* m = nullptr;
    ASSERT_TRUE(P11AttrFind(obj.get(), CKA_MODULUS, &m));
    EXPECT_EQ(std::string(static_cast<const char*>(m->pValue), m->ulValueLen), "mod");
    // One record per type.
    std::set<CK_ATTRIBUTE_TYPE> seen;
    // insert() reports false in second for a type already seen, so a default added beside a
    // template's value instead of under it would show up here.
    for (const BlkP11AttrTag* a : obj->items) EXPECT_TRUE(seen.insert(a->type).second) << a->type;
}

// A key made from its value was outside the token: made unextractable, it
// was not so always.
TEST(P11ObjectStore, ACreatedUnextractableKeyIsNotNeverExtractable)
{
    Tmpl t = Secret(CKK_AES);
    t.Fill(CKA_VALUE, 16).Bool(CKA_EXTRACTABLE, false);
    std::unique_ptr<BlkP11AttrListTag> obj;
    ASSERT_EQ(Build(t, kP11AttrCreate, &obj), CKR_OK);
    EXPECT_FALSE(P11ObjectGetBool(obj.get(), CKA_NEVER_EXTRACTABLE, true));
    EXPECT_FALSE(P11ObjectGetBool(obj.get(), CKA_EXTRACTABLE, true));
}

TEST(P11ObjectStore, SetRulesOnASecretKey)
{
    // Two attributes move one way only: CKA_SENSITIVE may be set to true but not back, and
    // CKA_EXTRACTABLE to false but not back. CKA_ENCRYPT may be changed; class, token and
    // never-extractable are fixed. The rules judge the new value alone, since no existing object
    // is passed in.
    struct {
        CK_ATTRIBUTE_TYPE type;
        bool value;
        CK_RV expect;
    } rows[] = {
        {CKA_SENSITIVE, false, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_SENSITIVE, true, CKR_OK},
        {CKA_ENCRYPT, false, CKR_OK},
        {CKA_CLASS, false, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_NEVER_EXTRACTABLE, false, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_EXTRACTABLE, true, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_EXTRACTABLE, false, CKR_OK},
        {CKA_TOKEN, true, CKR_ATTRIBUTE_READ_ONLY},
    };
    for (const auto& r : rows) {
        BlkP11AttrListTag given;
        const CK_BBOOL b = r.value;
        CK_ATTRIBUTE a{r.type, const_cast<CK_BBOOL*>(&b), 1};
        if (r.type == CKA_CLASS) {
            // The class is a CK_ULONG, so the one-byte flag would have the wrong length for it.
            // The variable is static because a still points at it after this block has ended.
            static CK_ULONG cls = CKO_DATA;
            a = {CKA_CLASS, &cls, sizeof cls};
        }
        ASSERT_EQ(P11AttrAddTemplate(&given, &a, 1), CKR_OK);
        EXPECT_EQ(P11AttrValidateEach(&given, CKO_SECRET_KEY, CKK_AES, kP11AttrSet), r.expect) << r.type;
    }
}

TEST(P11ObjectStore, RevealRule)
{
    // Leaves CKA_SENSITIVE out altogether when withSensitive is false, because absent and false
    // are different cases: an absent one hides even the label of a secret key, a false one shows
    // the value.
    auto make = [](bool withSensitive, bool sensitive, CK_OBJECT_CLASS cls, CK_KEY_TYPE kt) {
        auto obj = std::make_unique<BlkP11AttrListTag>();
        P11AttrSetUlong(obj.get(), CKA_CLASS, cls);
        P11AttrSetUlong(obj.get(), CKA_KEY_TYPE, kt);
        if (withSensitive) P11AttrSetBool(obj.get(), CKA_SENSITIVE, sensitive, true);
        return obj;
    };
    EXPECT_FALSE(P11AttrCanReveal(make(false, false, CKO_SECRET_KEY, CKK_AES).get(), CKA_LABEL))
        << "a secret key without CKA_SENSITIVE reveals nothing";
    EXPECT_TRUE(P11AttrCanReveal(make(true, false, CKO_SECRET_KEY, CKK_AES).get(), CKA_VALUE));
    // Sensitivity hides the secret parts only. A secret key still shows its label, an RSA key its
    // modulus but not a prime, an SM2 key its X but not its private value.
    EXPECT_FALSE(P11AttrCanReveal(make(true, true, CKO_SECRET_KEY, CKK_AES).get(), CKA_VALUE));
    EXPECT_TRUE(P11AttrCanReveal(make(true, true, CKO_SECRET_KEY, CKK_AES).get(), CKA_LABEL));
    EXPECT_FALSE(P11AttrCanReveal(make(true, true, CKO_PRIVATE_KEY, CKK_RSA).get(), CKA_PRIME_1));
    EXPECT_TRUE(P11AttrCanReveal(make(true, true, CKO_PRIVATE_KEY, CKK_RSA).get(), CKA_MODULUS));
    const auto sm2 = make(true, true, CKO_PRIVATE_KEY, gs_blkP11VendorNumbers.keySm2);
    EXPECT_FALSE(P11AttrCanReveal(sm2.get(), gs_blkP11VendorNumbers.attrSm2Private))
        << "a sensitive SM2 private key keeps its private value";
    EXPECT_TRUE(P11AttrCanReveal(sm2.get(), gs_blkP11VendorNumbers.attrSm2X));
}

TEST(P11ObjectStore, ObjectSizeIsHeaderPlusValue)
{
    BlkP11AttrListTag obj;
    P11AttrSetValue(&obj, CKA_TOKEN, "\x01", 1);
    P11AttrSetValue(&obj, CKA_LABEL, nullptr, 0);
    P11AttrSetValue(&obj, CKA_VALUE, "12345", 5);
    // Three headers of 24 bytes are 72, and the values add 1 + 0 + 5. The empty label still costs
    // its header.
    EXPECT_EQ(P11AttrListSize(&obj), 78u);
}

TEST(P11ObjectStore, CopyKeepsRestatedValuesAndRefusesAClassChange)
{
    Tmpl t = Secret(CKK_AES);
    t.Fill(CKA_VALUE, 16);
    std::unique_ptr<BlkP11AttrListTag> src;
    ASSERT_EQ(Build(t, kP11AttrCreate, &src), CKR_OK);
    CK_ULONG cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    // The entries point at cls and yes, so assigning to cls later changes what the same array asks
    // for.
    CK_ATTRIBUTE same[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    std::unique_ptr<BlkP11AttrListTag> copy;
    EXPECT_EQ(P11ObjectCopyBuild(same, 2, src.get(), &copy), CKR_OK);
    EXPECT_TRUE(P11ObjectIsToken(copy.get()));
    cls = CKO_DATA;
    // A count of 1 leaves CKA_TOKEN out, so the changed class is the only thing that can be
    // refused.
    EXPECT_EQ(P11ObjectCopyBuild(same, 1, src.get(), &copy), CKR_ATTRIBUTE_READ_ONLY);
}

// The boolean predicates by their attribute: present true, present false,
// absent.
TEST(P11ObjectStore, TokenSessionPrivateAndPublicObjects)
{
    using Predicate = bool (*)(const BlkP11AttrListTag*);
    const struct {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        Predicate predicate;
        // Token and session read the same attribute with opposite answers, as do private and
        // public, and an absent attribute counts as false for them. CKA_MODIFIABLE is the
        // exception: absent means modifiable.
        bool whenTrue, whenFalse, whenAbsent;
    } cases[] = {
        {"token", CKA_TOKEN, &P11ObjectIsToken, true, false, false},
        {"session", CKA_TOKEN, &P11ObjectIsSession, false, true, true},
        {"private", CKA_PRIVATE, &P11ObjectIsPrivate, true, false, false},
        {"public", CKA_PRIVATE, &P11ObjectIsPublic, false, true, true},
        {"modifiable", CKA_MODIFIABLE, &P11ObjectIsModifiable, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The literals stand for a true and a false CK_BBOOL of one byte, and null for no
        // attribute at all. The cast gives the list one element type, const char*, which a bare
        // nullptr would break.
        for (const char* value : {"\x01", "\x00", static_cast<const char*>(nullptr)}) {
            BlkP11AttrListTag obj;
            // An unrelated attribute keeps the list from being empty, so in the absent case the
            // search has something to pass over.
            P11AttrSetValue(&obj, CKA_LABEL, "x", 1);
            if (value) P11AttrSetValue(&obj, c.type, value, 1);
            const bool expect = !value ? c.whenAbsent : value[0] ? c.whenTrue : c.whenFalse;
            EXPECT_EQ(c.predicate(&obj), expect) << (value ? int(value[0]) : -1);
        }
    }
}

// ---- packed lists and lists of pointers ------------------------------------------------------

namespace {

// One packed record: type, pointer word, length, value.
std::vector<u8> PackedRecord(CK_ULONG type, CK_ULONG length, const std::string& value, CK_ULONG pointer = 0)
{
    // Three CK_ULONG words in the host's byte order, 24 bytes where the word is 8: type at 0,
    // pointer at 8, length at 16. The length is a parameter of its own and not taken from value,
    // so a test can claim 4 bytes and supply 3.
    std::vector<u8> out(3 * sizeof(CK_ULONG));
    memcpy(out.data(), &type, sizeof type);
    memcpy(out.data() + sizeof type, &pointer, sizeof pointer);
    memcpy(out.data() + 2 * sizeof type, &length, sizeof length);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::vector<std::pair<CK_ULONG, std::string>> Contents(const BlkP11AttrListTag& list)
{
    std::vector<std::pair<CK_ULONG, std::string>> out;
    for (const BlkP11AttrTag* a : list.items)
        out.emplace_back(a->type, a->ulValueLen ? std::string(static_cast<const char*>(a->pValue), a->ulValueLen)
                                                : std::string());
    return out;
}

}  // namespace

// A list written packed and read back is the same list, record for record
// in the same order; the packed form is the records oldest first, each
// header three words with the pointer word zero.
TEST(P11AttrPacked, RoundTripKeepsEveryRecordAndTheOrder)
{
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "packed").Text(CKA_APPLICATION, "").Fill(CKA_VALUE, 300, 'v');
    auto v = t.Get();
    BlkP11AttrListTag list;
    ASSERT_EQ(P11AttrAddTemplate(&list, v.data(), v.size()), CKR_OK);

    CK_ULONG need = 0;
    ASSERT_EQ(P11AttrListToPacked(&list, nullptr, &need), CKR_OK);
    // The null buffer above asks only for the size. With 8-byte words it is 4 * 24 + 8 + 6 + 0 +
    // 300 = 410.
    EXPECT_EQ(need, 4 * kP11PackedHeader + sizeof(CK_ULONG) + 6 + 0 + 300);
    std::vector<u8> packed(need);
    // One byte too few must fail and also put the needed size back into the length, so that a
    // caller can retry with a larger buffer.
    CK_ULONG small = need - 1;
    EXPECT_EQ(P11AttrListToPacked(&list, packed.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, need);
    CK_ULONG len = need;
    ASSERT_EQ(P11AttrListToPacked(&list, packed.data(), &len), CKR_OK);
    ASSERT_EQ(len, need);
    const CK_ULONG cls = CKO_DATA;
    const std::vector<u8> first = PackedRecord(CKA_CLASS, sizeof cls, std::string(reinterpret_cast<const char*>(&cls),
                                                                                    sizeof cls));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), packed.begin())) << "the template's first entry first";

    std::unique_ptr<BlkP11AttrListTag> back;
    ASSERT_EQ(P11AttrListFromPacked(packed.data(), len, &back), CKR_OK);
    EXPECT_EQ(Contents(*back), Contents(list));
    EXPECT_EQ(P11AttrListSize(back.get()), P11AttrListSize(&list));

    // The pointer word of a record is not read; a type given twice keeps the later.
    std::vector<u8> twice = PackedRecord(CKA_LABEL, 1, "a", 0xDEADBEEF);
    const std::vector<u8> again = PackedRecord(CKA_LABEL, 1, "b", 0x1234);
    twice.insert(twice.end(), again.begin(), again.end());
    ASSERT_EQ(P11AttrListFromPacked(twice.data(), twice.size(), &back), CKR_OK);
    EXPECT_EQ(Contents(*back), (std::vector<std::pair<CK_ULONG, std::string>>{{CKA_LABEL, "b"}}));
    // No bytes at all are a valid packed list: the result is an empty list, not a null pointer.
    ASSERT_EQ(P11AttrListFromPacked(nullptr, 0, &back), CKR_OK);
    EXPECT_TRUE(back->items.empty());
}

// Records longer than 0xFFFF with their header, and records that run past
// the buffer, are refused and make no list; the writer refuses what the
// reader would.
TEST(P11AttrPacked, RecordsPastTheLimitOrTheEndAreRefused)
{
    // The limit covers header and value together: with a 24-byte header, 65535 - 24 leaves 65511
    // bytes of value.
    const CK_ULONG most = kP11PackedRecordMax - kP11PackedHeader;
    const std::vector<u8> longest = PackedRecord(CKA_VALUE, most, std::string(most, 'x'));
    std::unique_ptr<BlkP11AttrListTag> list;
    ASSERT_EQ(P11AttrListFromPacked(longest.data(), longest.size(), &list), CKR_OK) << "exactly 0xFFFF";
    ASSERT_EQ(list->items.size(), 1u);

    const std::vector<u8> header = PackedRecord(CKA_LABEL, 3, "abc");
    // In the wrapping row, 2^64 - 11 plus the 24-byte header overflows to 13, less than the 25
    // bytes supplied, so a check that adds before it compares would accept it. The torn list is 27
    // good bytes and then 25 of a second record, which announces 3 bytes of value and has 1.
    const struct {
        const char* what;
        std::vector<u8> bytes;
    } bad[] = {
        {"one byte past the limit", PackedRecord(CKA_VALUE, most + 1, std::string(most + 1, 'x'))},
        {"a length word far past it", PackedRecord(CKA_VALUE, ~CK_ULONG{0}, "x")},
        {"a length word that wraps with the header", PackedRecord(CKA_VALUE, ~CK_ULONG{0} - 10, "x")},
        {"a value past the end", PackedRecord(CKA_LABEL, 4, "abc")},
        {"half a header", std::vector<u8>(header.begin(), header.begin() + 12)},
        {"a good record and a torn one", [&] {
             std::vector<u8> b = header;
             b.insert(b.end(), header.begin(), header.begin() + kP11PackedHeader + 1);
             return b;
         }()},
    };
    for (const auto& c : bad) {
        std::unique_ptr<BlkP11AttrListTag> out;
        EXPECT_EQ(P11AttrListFromPacked(c.bytes.data(), c.bytes.size(), &out), CKR_DATA_INVALID) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // A null pointer with a length is a caller's mistake, not bad data, and has its own code.
    EXPECT_EQ(P11AttrListFromPacked(nullptr, 5, &list), CKR_FUNCTION_FAILED);

    BlkP11AttrListTag big;
    // The list itself takes a value one byte over the limit; only writing it packed is refused,
    // and already at the size query.
    ASSERT_EQ(P11AttrSetValue(&big, CKA_VALUE, std::string(most + 1, 'x').data(), most + 1), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(P11AttrListToPacked(&big, nullptr, &len), CKR_DATA_INVALID);
    EXPECT_EQ(P11AttrListToPacked(nullptr, nullptr, &len), CKR_FUNCTION_FAILED);
}

// Every element whose first word is the given pointer goes; the others stay
// in their order, and the elements are not touched.
TEST(P11PtrList, RemovesTheElementsLedByAPointer)
{
    // The list holds void pointers, and the remover reads the first word of each element, so the
    // pointer has to be the first member.
    struct Element {
        const void* lead;
        int tag;
    };
    int a = 0, b = 0;
    Element e1{&a, 1}, e2{&b, 2}, e3{&a, 3}, e4{nullptr, 4}, e5{&b, 5};
    std::vector<void*> list = {&e1, &e2, nullptr, &e3, &e4, &e5};
    P11PtrListRemoveLeading(&list, &a);
    EXPECT_EQ(list, (std::vector<void*>{&e2, nullptr, &e4, &e5}));
    // A null argument is an ordinary value to match: e4, whose lead is null, goes, while the null
    // entry in the list stays.
    P11PtrListRemoveLeading(&list, nullptr);
    EXPECT_EQ(list, (std::vector<void*>{&e2, nullptr, &e5})) << "a null element has no first word";
    P11PtrListRemoveLeading(&list, &a);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(e1.tag + e3.tag + e4.tag, 8) << "the elements themselves are left as they were";
    P11PtrListRemoveLeading(nullptr, &a);
}

// ---- the packed description -----------------------------------------------------------------

TEST(P11ObjectStore, PackedDescriptionByteForByte)
{
    // A data object as C_CreateObject builds it from {class, token, label "d",
    // value "xy"}: the template first, then the defaults, newest first.
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "d").Text(CKA_VALUE, "xy");
    std::unique_ptr<BlkP11AttrListTag> obj;
    ASSERT_EQ(Build(t, kP11AttrCreate, &obj), CKR_OK);
    std::vector<u8> tlv;
    ASSERT_EQ(P11ObjectToTlv(obj.get(), &tlv), CKR_OK);
    // Each attribute is a 4-byte type, a 4-byte length and the value, low byte first and without
    // the pointer word of the packed list. CK_ULONG values shrink to 4 bytes, and 70010000 reads
    // as 0x170. The whole comes to 12 + 9 + 9 + 10 + 8 + 9 + 9 = 66 bytes.
    const std::string expect =
        "00000000" "04000000" "00000000"  // CKA_CLASS, 4 bytes: CKO_DATA
        "01000000" "01000000" "01"        // CKA_TOKEN true
        "03000000" "01000000" "64"        // CKA_LABEL "d"
        "11000000" "02000000" "7879"      // CKA_VALUE "xy"
        "10000000" "00000000"             // CKA_APPLICATION empty
        "70010000" "01000000" "01"        // CKA_MODIFIABLE true
        "02000000" "01000000" "00";       // CKA_PRIVATE false
    EXPECT_EQ(testhex::ToHex(tlv.data(), tlv.size()), expect);

    std::unique_ptr<BlkP11AttrListTag> back;
    ASSERT_EQ(P11ObjectFromTlv(tlv.data(), tlv.size(), &back), CKR_OK);
    // Starts at 9 because CKO_DATA is 0: a variable that began as zero would pass even if nothing
    // had been written.
    CK_ULONG v = 9;
    EXPECT_TRUE(P11ObjectGetUlong(back.get(), CKA_CLASS, &v));
    EXPECT_EQ(v, CKO_DATA) << "a 4-byte class becomes a CK_ULONG";
    EXPECT_EQ(back->items.size(), 7u);
}

TEST(P11ObjectStore, RecordEndingInAnEmptyAttributeIsRead)
{
    // The label's header ends exactly at the end of the buffer: 12 bytes of class, then 8 of
    // header with length 0. A reader that wanted a byte after each header would refuse it.
    const std::vector<u8> rec = testhex::Hex("00000000" "04000000" "00000000" "03000000" "00000000");
    std::unique_ptr<BlkP11AttrListTag> obj;
    ASSERT_EQ(P11ObjectFromTlv(rec.data(), rec.size(), &obj), CKR_OK);
    const BlkP11AttrTag* label = nullptr;
    ASSERT_TRUE(P11AttrFind(obj.get(), CKA_LABEL, &label));
    EXPECT_EQ(label->ulValueLen, 0u);
}

TEST(P11ObjectStore, MalformedRecordsAreRefused)
{
    // The first three break the framing: 3 bytes where 4 are announced, 2 bytes where a header
    // needs 8, a length of 4294967295. The last is framed properly, but its class has 2 bytes
    // where 4 are the least.
    const char* bad[] = {
        "00000000" "04000000" "000000",           // value runs past the end
        "00000000" "04000000" "00000000" "0300",  // 2 bytes left over
        "03000000" "ffffffff" "00",               // a length far past the end
        "00000000" "02000000" "0000",             // a CK_ULONG type shorter than 4
    };
    for (const char* h : bad) {
        const std::vector<u8> rec = testhex::Hex(h);
        std::unique_ptr<BlkP11AttrListTag> obj;
        EXPECT_EQ(P11ObjectFromTlv(rec.data(), rec.size(), &obj), CKR_ATTRIBUTE_VALUE_INVALID) << h;
    }
    std::unique_ptr<BlkP11AttrListTag> empty;
    EXPECT_EQ(P11ObjectFromTlv(nullptr, 0, &empty), CKR_OK);
    EXPECT_TRUE(empty->items.empty());
}

}  // namespace

namespace {

// ---- key material for wrapping and unwrapping ---------------------------------------------------

TEST(P11KeyValue, UnwrappedSecretKeysByKeyType)
{
    const std::vector<u8> data(40, 0xA5);
    // length is how many of the 40 bytes count as the unwrapped key, valueBytes how many are kept.
    // A longer input is cut: a generic secret with CKA_VALUE_LEN 16 keeps 16 of 20, DES3 keeps 24
    // of 40. A shorter one is refused, as 24 out of 20. AES has to be told its length even when 32
    // bytes are supplied, and DES2 is refused even at its full 16.
    struct {
        CK_KEY_TYPE keyType;
        CK_ULONG valueLen;  // 0: none in the template
        CK_ULONG length;
        CK_RV expect;
        CK_ULONG valueBytes;
    } rows[] = {
        {CKK_GENERIC_SECRET, 0, 20, CKR_OK, 20},
        {CKK_GENERIC_SECRET, 16, 20, CKR_OK, 16},
        {CKK_GENERIC_SECRET, 24, 20, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKK_DES2, 0, 16, CKR_WRAPPED_KEY_INVALID, 0},
        {CKK_DES, 0, 7, CKR_WRAPPED_KEY_INVALID, 0},
        {CKK_DES3, 0, 40, CKR_OK, 24},
        {CKK_AES, 0, 32, CKR_TEMPLATE_INCOMPLETE, 0},
        {CKK_AES, 24, 32, CKR_OK, 24},
        {CKK_AES, 20, 32, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {gs_blkP11VendorNumbers.keyB16, 0, 16, CKR_OK, 16},
    };
    for (const auto& r : rows) {
        BlkP11AttrListTag obj;
        CK_BBOOL yes = CK_TRUE;
        P11AttrSetValue(&obj, CKA_SENSITIVE, &yes, 1);
        if (r.valueLen) P11AttrSetUlong(&obj, CKA_VALUE_LEN, r.valueLen);
        EXPECT_EQ(P11KeyValueFromBytes(&obj, CKO_SECRET_KEY, r.keyType, data.data(), r.length, true), r.expect)
            << r.keyType << " " << r.length;
        if (r.expect != CKR_OK) continue;
        const BlkP11AttrTag* v = nullptr;
        ASSERT_TRUE(P11AttrFind(&obj, CKA_VALUE, &v));
        EXPECT_EQ(v->ulValueLen, r.valueBytes);
        EXPECT_TRUE(P11ObjectGetBool(&obj, CKA_SENSITIVE, false)) << "the caller's sensitivity stays";
        EXPECT_FALSE(P11ObjectGetBool(&obj, CKA_LOCAL, true));
        // A generic secret records its length; without CKA_VALUE_LEN in the template it is the
        // input's, 20 in the first row.
        if (r.keyType == CKK_GENERIC_SECRET) {
            CK_ULONG len = 0;
            EXPECT_TRUE(P11ObjectGetUlong(&obj, CKA_VALUE_LEN, &len));
            EXPECT_EQ(len, r.valueBytes);
        }
        std::vector<u8> out;
        EXPECT_EQ(P11KeyValueToBytes(&obj, CKO_SECRET_KEY, r.keyType, &out), CKR_OK);
        EXPECT_EQ(out.size(), r.valueBytes);
    }
    BlkP11AttrListTag des2;
    P11AttrSetValue(&des2, CKA_VALUE, data.data(), 16);
    std::vector<u8> out;
    // DES2 is refused in this direction too, although the object holds a full 16-byte value, and
    // so is a public key.
    EXPECT_EQ(P11KeyValueToBytes(&des2, CKO_SECRET_KEY, CKK_DES2, &out), CKR_KEY_NOT_WRAPPABLE);
    EXPECT_EQ(P11KeyValueToBytes(&des2, CKO_PUBLIC_KEY, CKK_RSA, &out), CKR_KEY_NOT_WRAPPABLE);
}

TEST(P11KeyValue, RsaPrivateKeyThroughItsDer)
{
    BlkP11AttrListTag key;
    std::vector<u8> n(128), e(4), d(128), p(64), q(64), dp(64), dq(64), qi(64);
    ASSERT_EQ(QvRsaGen(1024, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(), qi.data()), 0u);
    // Pairs each attribute with the buffer it came from, so the same table fills the first object
    // and checks the second.
    const std::pair<CK_ATTRIBUTE_TYPE, std::vector<u8>*> parts[] = {
        {CKA_MODULUS, &n}, {CKA_PUBLIC_EXPONENT, &e}, {CKA_PRIVATE_EXPONENT, &d}, {CKA_PRIME_1, &p},
        {CKA_PRIME_2, &q}, {CKA_EXPONENT_1, &dp},     {CKA_EXPONENT_2, &dq},      {CKA_COEFFICIENT, &qi}};
    for (const auto& part : parts) P11AttrSetValue(&key, part.first, part.second->data(), part.second->size());
    std::vector<u8> der;
    ASSERT_EQ(P11KeyValueToBytes(&key, CKO_PRIVATE_KEY, CKK_RSA, &der), CKR_OK);
    BlkP11AttrListTag back;
    ASSERT_EQ(P11KeyValueFromBytes(&back, CKO_PRIVATE_KEY, CKK_RSA, der.data(), der.size(), false), CKR_OK);
    for (const auto& part : parts) {
        const BlkP11AttrTag* a = nullptr;
        ASSERT_TRUE(P11AttrFind(&back, part.first, &a)) << part.first;
        // DER integers carry no spare leading zeros, so the fixed-width buffers are stripped
        // before the comparison: 00 01 00 01 becomes 01 00 01. The zero byte DER puts before a
        // value with its top bit set must be gone from the attribute as well.
        std::vector<u8> want = *part.second;
        while (!want.empty() && want[0] == 0) want.erase(want.begin());
        EXPECT_EQ(std::vector<u8>(a->Bytes(), a->Bytes() + a->ulValueLen), want) << part.first;
    }
    // The same DER offered as an SM2 key has to be refused; the key type comes from the caller,
    // not from the bytes.
    EXPECT_EQ(P11KeyValueFromBytes(&back, CKO_PRIVATE_KEY, gs_blkP11VendorNumbers.keySm2, der.data(), der.size(),
                                   false),
              CKR_WRAPPED_KEY_INVALID);
}

}  // namespace

namespace {

// ---- stored records and the object hooks -----------------------------------------------------

std::vector<u8> Record(std::initializer_list<std::pair<u32, std::string>> attrs)
{
    std::vector<u8> r;
    for (const auto& a : attrs) P11RecordAppend(&r, a.first, a.second.data(), static_cast<u32>(a.second.size()));
    return r;
}

TEST(P11TokenRecords, StoredRecordsNeverKeepKeyMaterial)
{
    const u32 sx = static_cast<u32>(gs_blkP11VendorNumbers.attrSm2X);
    const u32 sd = static_cast<u32>(gs_blkP11VendorNumbers.attrSm2Private);
    const std::vector<u8> rec = Record({{CKA_LABEL, "C"}, {CKA_VALUE, "v"}, {CKA_MODULUS, "n"},
                                        {CKA_PRIVATE_EXPONENT, "d"}, {CKA_COEFFICIENT, "q"}, {sx, "x"}, {sd, "s"},
                                        {CKA_ID, ""}});
    const u32 kept = static_cast<u32>(kP11UsesKeptAttribute);
    // The third argument is the object's class: 3 a private key, 2 a public key, 1 a certificate.
    // Private exponent, coefficient, SM2 private value and CKA_VALUE go in all three cases. The
    // modulus and SM2 X stay for 3 and 1 and go for 2. Classes 3 and 2 get the empty
    // kP11UsesKeptAttribute appended.
    EXPECT_EQ(P11RecordFilter(rec.data(), rec.size(), 3),
              Record({{CKA_LABEL, "C"}, {CKA_MODULUS, "n"}, {sx, "x"}, {CKA_ID, ""}, {kept, ""}}))
        << "a private key's record keeps its public values, in order, and an empty last attribute; it says it "
           "keeps the key's uses";
    const std::vector<u8> pub = P11RecordFilter(rec.data(), rec.size(), 2);
    EXPECT_EQ(pub, Record({{CKA_LABEL, "C"}, {CKA_ID, ""}, {kept, ""}}));
    EXPECT_EQ(P11RecordFilter(pub.data(), pub.size(), 2), pub) << "said once, however often filtered";
    EXPECT_EQ(P11RecordFilter(rec.data(), rec.size(), 1),
              Record({{CKA_LABEL, "C"}, {CKA_MODULUS, "n"}, {sx, "x"}, {CKA_ID, ""}}))
        << "a certificate's record has no uses to keep";
    const u8* v = nullptr;
    u32 n = 9;
    EXPECT_TRUE(P11RecordFind(rec.data(), rec.size(), CKA_ID, &v, &n));
    EXPECT_EQ(n, 0u);
    // The empty CKA_ID is last and has no value, so losing one byte tears its header and it is no
    // longer found.
    EXPECT_FALSE(P11RecordFind(rec.data(), rec.size() - 1, CKA_ID, &v, &n)) << "a cut record ends the search";
    // A caller may hold a default for an absent attribute (a key's curve).
    const u8 fallback[] = "curve";
    v = fallback;
    n = 5;
    EXPECT_FALSE(P11RecordFind(rec.data(), rec.size(), CKA_EC_PARAMS, &v, &n));
    EXPECT_TRUE(v == fallback && n == 5u) << "an absent attribute leaves what the caller held";
}

// An attribute dropped or set again goes wherever it stood, every time it
// stands; the others keep their order.  A record that does not parse is
// left as it is, for its reader to refuse.
TEST(P11TokenRecords, DropAndSetLeaveTheOtherAttributesInOrder)
{
    std::vector<u8> rec = Record({{CKA_LABEL, "L"}, {CKA_ID, "1"}, {CKA_SIGN, "\1"}, {CKA_ID, "2"}});
    EXPECT_TRUE(P11RecordDrop(&rec, CKA_ID));
    EXPECT_EQ(rec, Record({{CKA_LABEL, "L"}, {CKA_SIGN, "\1"}}));
    EXPECT_TRUE(P11RecordDrop(&rec, CKA_ID)) << "nothing of the type: nothing changes";
    P11RecordSet(&rec, CKA_LABEL, "M", 1);
    // Setting is dropping and then appending: the label stood first and now stands last, so a
    // caller must not count on an attribute's position.
    EXPECT_EQ(rec, Record({{CKA_SIGN, "\1"}, {CKA_LABEL, "M"}}));
    std::vector<u8> cut = rec;
    // The missing byte belongs to the last attribute, the label. CKA_SIGN in front of it is whole,
    // yet neither call may touch it: both leave the bytes as they were.
    cut.pop_back();
    const std::vector<u8> before = cut;
    EXPECT_FALSE(P11RecordDrop(&cut, CKA_SIGN));
    P11RecordSet(&cut, CKA_SIGN, "\0", 1);
    EXPECT_EQ(cut, before);
}

// The public half of a key the host put on the token is described as its
// private key is: its id, label, subject, dates and CKA_LOCAL, its uses
// seen from the other side, an SM2 key's curve; never a private part nor a
// public value (the card gives those).
TEST(P11TokenRecords, APublicHalfIsDescribedAsItsPrivateKey)
{
    const u32 sm2 = static_cast<u32>(gs_blkP11VendorNumbers.keySm2);
    const u32 curve = static_cast<u32>(gs_blkP11VendorNumbers.attrSm2Curve);
    auto u32Of = [](u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::string yes(1, '\1'), no(1, '\0');
    // The uses cross over: sign true gives verify true, decrypt false gives encrypt false, unwrap
    // true gives wrap true. CKA_PRIVATE turns to false, and CKA_SENSITIVE, modulus and exponent
    // are left out. The output has an order of its own, id before label, although the input has
    // them the other way round.
    const std::vector<u8> rsa = Record({{CKA_CLASS, u32Of(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, u32Of(CKK_RSA)},
                                        {CKA_TOKEN, yes}, {CKA_PRIVATE, yes}, {CKA_LABEL, "K3"}, {CKA_ID, "\3"},
                                        {CKA_SUBJECT, "s"}, {CKA_SIGN, yes}, {CKA_DECRYPT, no}, {CKA_UNWRAP, yes},
                                        {CKA_SENSITIVE, yes}, {CKA_LOCAL, no}, {CKA_MODULUS, "n"},
                                        {CKA_PUBLIC_EXPONENT, "e"}});
    std::vector<u8> pub;
    P11RecordPublicHalf(rsa.data(), static_cast<u32>(rsa.size()), &pub);
    EXPECT_EQ(pub, Record({{CKA_CLASS, u32Of(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, u32Of(CKK_RSA)}, {CKA_TOKEN, yes},
                           {CKA_PRIVATE, no}, {CKA_ID, "\3"}, {CKA_LABEL, "K3"}, {CKA_SUBJECT, "s"}, {CKA_LOCAL, no},
                           {CKA_ENCRYPT, no}, {CKA_VERIFY, yes}, {CKA_VERIFY_RECOVER, no}, {CKA_WRAP, yes}}));
    // This record lacks CKA_TOKEN and CKA_LOCAL. The public half says it is a token object all the
    // same, but makes no claim about CKA_LOCAL. Uses the key does not mention come out false.
    const std::vector<u8> sm2Key = Record({{CKA_CLASS, u32Of(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, u32Of(sm2)},
                                           {CKA_LABEL, "S"}, {CKA_ID, "S#1"}, {CKA_DECRYPT, yes}});
    P11RecordPublicHalf(sm2Key.data(), static_cast<u32>(sm2Key.size()), &pub);
    EXPECT_EQ(pub, Record({{CKA_CLASS, u32Of(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, u32Of(sm2)}, {CKA_TOKEN, yes},
                           {CKA_PRIVATE, no}, {CKA_ID, "S#1"}, {CKA_LABEL, "S"}, {CKA_ENCRYPT, yes}, {CKA_VERIFY, no},
                           {CKA_VERIFY_RECOVER, no}, {CKA_WRAP, no}, {curve, "ChinaSM2Curve"}}))
        << "the one curve there is where the key names none";
    // A private record that keeps its key's uses makes a public one that
    // keeps them too; one written before (above) the public one it made then.
    const u32 kept = static_cast<u32>(kP11UsesKeptAttribute);
    const std::vector<u8> keeps = Record({{CKA_CLASS, u32Of(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, u32Of(CKK_RSA)},
                                          {CKA_SIGN, yes}, {CKA_DECRYPT, no}, {kept, ""}});
    P11RecordPublicHalf(keeps.data(), static_cast<u32>(keeps.size()), &pub);
    EXPECT_EQ(pub, Record({{CKA_CLASS, u32Of(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, u32Of(CKK_RSA)}, {CKA_TOKEN, yes},
                           {CKA_PRIVATE, no}, {CKA_ENCRYPT, no}, {CKA_VERIFY, yes}, {CKA_VERIFY_RECOVER, no},
                           {CKA_WRAP, no}, {kept, ""}}));
}

// What an object answers for an attribute of its class that it does not
// hold (records older than the attribute, the sets the token synthesises):
// PKCS#11's default, false for a use or a claim it was not given; nothing
// for an attribute of another class, or one every object holds.
TEST(P11ObjectStore, AbsentAttributesReadAsTheirClassDefaults)
{
    // Marks the data rows, which have no subtype; 0 would not do, since CKC_X_509 and CKK_RSA are
    // both 0.
    const CK_ULONG none = ~0UL;
    auto ulong = [](CK_ULONG v) {
        return std::vector<u8>(reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + sizeof v);
    };
    const std::vector<u8> f{0}, t{1}, empty;
    // These are the answers for a missing attribute, not the defaults a new object is built with:
    // an RSA private key is created able to sign, but one whose record lacks CKA_SIGN answers
    // false. Where answered is false, value is not looked at. CKA_SENSITIVE is among the
    // unanswered for both private and secret keys, so a silent record is not reported as a key
    // that is not sensitive.
    const struct {
        CK_OBJECT_CLASS cls;
        CK_ULONG subtype;
        CK_ATTRIBUTE_TYPE type;
        bool answered;
        std::vector<u8> value;
    } rows[] = {
        {CKO_DATA, none, CKA_OBJECT_ID, true, empty},
        {CKO_DATA, none, CKA_APPLICATION, true, empty},
        {CKO_DATA, none, CKA_MODIFIABLE, true, t},
        {CKO_DATA, none, CKA_DESTROYABLE, true, t},
        {CKO_DATA, none, CKA_DERIVE, false, empty},
        {CKO_DATA, none, CKA_ID, false, empty},
        {CKO_CERTIFICATE, CKC_X_509, CKA_TRUSTED, true, f},
        {CKO_CERTIFICATE, CKC_X_509, CKA_CERTIFICATE_CATEGORY, true, ulong(0)},
        {CKO_CERTIFICATE, CKC_X_509, CKA_NAME_HASH_ALGORITHM, true, ulong(CKM_SHA_1)},
        {CKO_CERTIFICATE, CKC_X_509, CKA_ID, true, empty},
        {CKO_CERTIFICATE, CKC_X_509, CKA_LOCAL, false, empty},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_DERIVE, true, f},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_LOCAL, true, f},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_VERIFY, true, f},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_KEY_GEN_MECHANISM, true, ulong(CK_UNAVAILABLE_INFORMATION)},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_ALWAYS_AUTHENTICATE, false, empty},
        {CKO_PUBLIC_KEY, CKK_RSA, CKA_CLASS, false, empty},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_ALWAYS_AUTHENTICATE, true, f},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_EXTRACTABLE, true, f},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_NEVER_EXTRACTABLE, true, f},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_SIGN, true, f},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_SENSITIVE, false, empty},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_VERIFY, false, empty},
        {CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIVATE_EXPONENT, false, empty},
        {CKO_SECRET_KEY, CKK_AES, CKA_ENCRYPT, true, f},
        {CKO_SECRET_KEY, CKK_AES, CKA_DERIVE, true, f},
        {CKO_SECRET_KEY, CKK_AES, CKA_SENSITIVE, false, empty},
        {CKO_SECRET_KEY, CKK_AES, CKA_SUBJECT, false, empty},
    };
    for (const auto& r : rows) {
        BlkP11AttrListTag obj;
        ASSERT_EQ(P11AttrSetUlong(&obj, CKA_CLASS, r.cls), CKR_OK);
        if (r.subtype != none) {
            const CK_ATTRIBUTE_TYPE sub = r.cls == CKO_CERTIFICATE ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE;
            ASSERT_EQ(P11AttrSetUlong(&obj, sub, r.subtype), CKR_OK);
        }
        SCOPED_TRACE(testing::Message() << "class " << r.cls << ", attribute 0x" << std::hex << r.type);
        BlkP11AttrDefaultTag d;
        const bool answered = P11AttrReadDefault(&obj, r.type, &d);
        EXPECT_EQ(answered, r.answered);
        if (answered && r.answered) {
            EXPECT_EQ(std::vector<u8>(d.bytes, d.bytes + d.length), r.value);
        }
    }
}

TEST(P11TokenRecords, ObjectIdsAndContainerNamesAreBounded)
{
    u8 id[128];
    u32 len = sizeof id;
    // The third argument and the suffix cross: 2 gives #1 and 1 gives #2, while 3 is refused.
    ASSERT_EQ(P11HookMakeObjectId(nullptr, "C", 2, id, &len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), len), "C#1");
    // len is the capacity on the way in and the length on the way out, so it is set again before
    // each call.
    len = sizeof id;
    ASSERT_EQ(P11HookMakeObjectId(nullptr, "C", 1, id, &len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), len), "C#2");
    // The full id would be the six bytes of Long#2. It is cut to 2 and the call still returns 0,
    // so the return code does not tell a cut id from a whole one.
    len = 2;
    EXPECT_EQ(P11HookMakeObjectId(nullptr, "Long", 1, id, &len), 0u);
    EXPECT_EQ(len, 2u) << "cut to the capacity";
    len = sizeof id;
    EXPECT_EQ(P11HookMakeObjectId(nullptr, "C", 3, id, &len), CKR_ATTRIBUTE_VALUE_INVALID);

    // Refusals that come before the token is asked anything.
    struct {
        std::vector<u8> rec;
        u32 expect;
    } rows[] = {
        {Record({{CKA_ID, "C#1"}}), CKR_FUNCTION_FAILED},
        {Record({{CKA_LABEL, ""}, {CKA_ID, "C#1"}}), CKR_TEMPLATE_INCOMPLETE},
        {Record({{CKA_LABEL, std::string(65, 'L')}, {CKA_ID, "C#1"}}), CKR_ATTRIBUTE_VALUE_INVALID},
        // "#" and a digit other than 1 or 2 names no half.
        {Record({{CKA_LABEL, "C"}, {CKA_ID, "C#3"}}), CKR_ATTRIBUTE_VALUE_INVALID},
        // No id: placed by its key, and a certificate without a value has none.
        {Record({{CKA_LABEL, "C"}}), CKR_TEMPLATE_INCOMPLETE},
        {Record({{CKA_LABEL, "C"}, {CKA_ID, std::string(300, 'i') + "#1"}}), CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& r : rows) {
        u32 cnt = 0, spec = 0;
        EXPECT_EQ(P11HookGetObjectContainer(1, 1, CKO_CERTIFICATE, r.rec.data(), static_cast<u32>(r.rec.size()), &cnt,
                                            &spec),
                  r.expect);
    }
}

}  // namespace

namespace {

// ---- session object numbers -----------------------------------------------------------------

// Numbers of session objects spread over two sessions of a slot.
class ObjectNumbers : public testing::Test {
protected:
    void SetUp() override
    {
        slot.slotId = 1;
        for (CK_ULONG n : {1ul, 2ul}) {
            auto s = std::make_unique<BlkP11SessionTag>();
            s->handle = P11SessionHandle(slot.slotId, n);
            s->slot = &slot;
            // Taken before the unique_ptr moves into the slot. The session stays at the same
            // address, so this plain pointer lasts as long as the slot owns it.
            sessions[n - 1] = s.get();
            slot.sessions.emplace(s->handle, std::move(s));
        }
    }
    void TearDown() override { P11SlotRelease(&slot); }
    void Add(int session, CK_ULONG n) { sessions[session]->objects[n] = std::make_unique<BlkP11AttrListTag>(); }
    // Asks for a number without filing anything: the number counts as taken once Add() puts an
    // object under it.
    CK_ULONG Next()
    {
        CK_ULONG n = 0;
        EXPECT_EQ(P11ObjectNewNumber(slot, &n), CKR_OK);
        return n;
    }
    BlkP11SlotTag slot;
    BlkP11SessionTag* sessions[2] = {};
};

TEST_F(ObjectNumbers, ClimbAcrossSessionsThenReuseTheLowestFree)
{
    EXPECT_EQ(Next(), 1u);
    Add(0, 1), Add(1, 2), Add(0, 4);
    // The highest, 4, is in the first session and 2 is in the second: the numbers belong to the
    // slot, not to one session. 3 is free but passed over.
    EXPECT_EQ(Next(), 5u) << "the highest in the slot plus one, not the first gap";
    Add(1, kP11MaxObjectNumber);
    // With the top number taken there is no highest plus one, so the search goes back to the
    // bottom: 1 and 2 are taken, 3 is not.
    EXPECT_EQ(Next(), 3u) << "at the top: the lowest free";
    sessions[0]->objects.erase(1);
    // Erasing an object frees its number at once, and 1 now lies below the gap at 3.
    EXPECT_EQ(Next(), 1u);
}

TEST_F(ObjectNumbers, EveryNumberTakenIsRefused)
{
    // Odd numbers go to the second session and even ones to the first, so neither is full by
    // itself and the refusal has to come from the two together.
    for (CK_ULONG n = 1; n <= kP11MaxObjectNumber; ++n) Add(static_cast<int>(n % 2), n);
    CK_ULONG n = 0;
    EXPECT_EQ(P11ObjectNewNumber(slot, &n), CKR_SESSION_COUNT);
}

}  // namespace
