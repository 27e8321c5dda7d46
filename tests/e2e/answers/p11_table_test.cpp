// The common calls of the PKCS#11 module, each command they send to the
// card answered badly once (see answer_table.h): the call answers
// CKR_DEVICE_ERROR or exactly what the token holds, and the same program's
// next call answers what the token holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/pkcs11/cert_files_hook.h"
#include "answer_base.h"

namespace answers {
namespace {

Answer Listing(P11&)
{
    Answer a;
    CK_ULONG n = 0;
    a.rv = C_GetSlotList(CK_TRUE, nullptr, &n);
    if (a.rv != CKR_OK) return a;
    std::vector<CK_SLOT_ID> ids(n + 1);
    a.rv = C_GetSlotList(CK_TRUE, ids.data(), &n);
    if (a.rv != CKR_OK) return a;
    if (n == 0) {
        a.value = P11::kNothingListed;
        return a;
    }
    a = TokenInfo(ids[0]);
    if (a.rv == CKR_OK) a.value = std::to_string(n) + " token(s): " + a.value;
    return a;
}

std::string LoggedIn(P11& p) { return Open(p, true); }

Answer SessionState(P11& p, CK_RV login)
{
    Answer a;
    a.rv = login;
    if (login != CKR_OK) return a;
    CK_SESSION_INFO info;
    a.rv = C_GetSessionInfo(p.session, &info);
    a.value = "state " + std::to_string(info.state);
    return a;
}

Answer Login(P11& p)
{
    std::string pin = Base().pin;
    return SessionState(p, C_Login(p.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
}

// What a client reads of every object it found: each attribute its class
// answers with a value of the object's own.
Answer Attributes(P11& p)
{
    Answer a;
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    struct Read {
        const char* object;
        std::vector<CK_ATTRIBUTE_TYPE> types;
    };
    const std::vector<Read> reads = {
        {"D1", {CKA_LABEL, CKA_VALUE}},
        {"D2", {CKA_LABEL, CKA_VALUE}},
        {"cert R", {CKA_LABEL, CKA_ID, CKA_VALUE}},
        {"pub R", {CKA_LABEL, CKA_ID, CKA_MODULUS, CKA_PUBLIC_EXPONENT}},
        {"priv R", {CKA_LABEL, CKA_ID, CKA_MODULUS}},
        {"pub S", {CKA_LABEL, CKA_ID, v.attrSm2X, v.attrSm2Y}},
        {"priv S", {CKA_LABEL, CKA_ID}},
        {"K", {CKA_LABEL, CKA_VALUE_LEN}},
    };
    for (const Read& r : reads) {
        for (CK_ATTRIBUTE_TYPE t : r.types) {
            Bytes b;
            a.rv = AttrOf(p.session, p.held[r.object], t, &b);
            if (a.rv != CKR_OK) return a;
            a.value += std::string(r.object) + "." + std::to_string(t) + "=" + testhex::ToHex(b) + " ";
        }
    }
    return a;
}

std::string HoldAll(P11& p)
{
    struct Wanted {
        CK_OBJECT_CLASS cls;
        const char* label;
        const char* as;
    };
    for (const Wanted& w : {Wanted{CKO_DATA, "D1", "D1"}, Wanted{CKO_DATA, "D2", "D2"}, Wanted{CKO_DATA, "D3", "D3"},
                            Wanted{CKO_CERTIFICATE, kRsaLabel, "cert R"}, Wanted{CKO_PUBLIC_KEY, kRsaLabel, "pub R"},
                            Wanted{CKO_PRIVATE_KEY, kRsaLabel, "priv R"}, Wanted{CKO_PUBLIC_KEY, kSm2Label, "pub S"},
                            Wanted{CKO_PRIVATE_KEY, kSm2Label, "priv S"}, Wanted{CKO_SECRET_KEY, "K", "K"}})
        if (std::string err = Hold(p, w.cls, w.label, w.as); !err.empty()) return err;
    return "";
}

// A signature as text: RSA's is the same every time, SM2's is checked here.
Answer Sign(P11& p, bool rsa)
{
    Bytes sig;
    Answer a = SignWith(p, p.held[rsa ? "priv R" : "priv S"], rsa, &sig);
    if (a.rv != CKR_OK) return a;
    if (rsa) {
        a.value = "a signature of " + std::to_string(sig.size()) + " bytes: " + testhex::ToHex(sig);
        return a;
    }
    EVP_PKEY* key = Sm2PublicKey(Base().sm2X, Base().sm2Y);
    a.value = Verifies(key, Message(), sig) ? "an SM2 signature that verifies"
                                            : "an SM2 signature that does not verify: " + testhex::ToHex(sig);
    EVP_PKEY_free(key);
    return a;
}

Answer Decrypt(P11& p, bool rsa)
{
    Answer a;
    CK_MECHANISM m{rsa ? CKM_RSA_PKCS : gs_blkP11VendorNumbers.sm2Encrypt, nullptr, 0};
    a.rv = C_DecryptInit(p.session, &m, p.held[rsa ? "priv R" : "priv S"]);
    if (a.rv != CKR_OK) return a;
    Bytes in = rsa ? Base().rsaCipher : Base().sm2Cipher;
    Bytes out(in.size() + 64);
    CK_ULONG n = out.size();
    a.rv = C_Decrypt(p.session, in.data(), in.size(), out.data(), &n);
    if (a.rv == CKR_OK) a.value = testhex::ToHex(out.data(), n);
    return a;
}

std::string HoldKeys(P11& p)
{
    if (std::string err = Open(p, true); !err.empty()) return err;
    if (std::string err = Hold(p, CKO_PRIVATE_KEY, kRsaLabel, "priv R"); !err.empty()) return err;
    return Hold(p, CKO_PRIVATE_KEY, kSm2Label, "priv S");
}

// ---- writes: what a later program must find ---------------------------------------------------

// The listing a later program finds: the base's, with what the next call
// wrote and, where the first call answered success, what it wrote; after
// a failed first call, with or without what it would have written.
std::string ListsAsWritten(P11& p, bool firstDone, const std::vector<std::string>& gone,
                           const std::vector<std::string>& firstMade, const std::vector<std::string>& nextMade,
                           const std::vector<std::string>& firstGone)
{
    if (std::string err = Open(p, true); !err.empty()) return err;
    std::vector<std::string> without, with;
    for (const std::string& o : BaseListing())
        if (std::find(gone.begin(), gone.end(), o) == gone.end()) without.push_back(o);
    without.insert(without.end(), nextMade.begin(), nextMade.end());
    with = without;
    with.insert(with.end(), firstMade.begin(), firstMade.end());
    for (const std::string& o : firstGone) with.erase(std::remove(with.begin(), with.end(), o), with.end());
    const Answer all = Search(p, Tmpl());
    if (all.rv != CKR_OK) return "its search answered " + Show(all);
    if (all.value == Joined(with)) return "";
    if (!firstDone && all.value == Joined(without)) return "";
    return "it lists " + all.value + " where the token should hold " + Joined(with) +
           (firstDone ? "" : " or " + Joined(without));
}

std::string ReadBackPairs(P11& p, bool firstDone, bool rsa)
{
    const std::vector<std::string> g1 = {"priv:G1", "pub:G1"}, g2 = {"priv:G2", "pub:G2"};
    if (std::string err = ListsAsWritten(p, firstDone, {}, g1, g2, {}); !err.empty()) return err;
    if (std::string err = PairWhole(p, "G2", rsa); !err.empty()) return err;
    std::vector<CK_OBJECT_HANDLE> g;
    Search(p, ByLabel(CKO_PRIVATE_KEY, "G1"), &g);
    // Each pair in a container of its own, and no container left empty.
    if (std::string err = ContainersAre(p, g.empty() ? std::vector<std::string>{"G2"}
                                                     : std::vector<std::string>{"G1", "G2"});
        !err.empty())
        return err;
    return g.empty() ? "" : PairWhole(p, "G1", rsa);
}

std::string DataReads(P11& p, const std::vector<std::pair<std::string, std::string>>& want)
{
    for (const auto& [label, value] : want) {
        std::vector<CK_OBJECT_HANDLE> hs;
        if (Search(p, ByLabel(CKO_DATA, label), &hs).rv != CKR_OK || hs.empty()) continue;  // the listing said
        Bytes got;
        if (std::string err = Data(p, label, &got); !err.empty()) return err;
        if (Text(got) != value) return "the data object " + label + " holds \"" + Text(got) + "\"";
    }
    return "";
}

CK_RV Create(P11& p, const std::string& label)
{
    Tmpl t = DataObject(label, "made as " + label, false);
    auto v = t.Get();
    CK_OBJECT_HANDLE h = 0;
    return C_CreateObject(p.session, v.data(), v.size(), &h);
}

CK_RV Relabel(P11& p, const std::string& object, const std::string& label)
{
    CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    return C_SetAttributeValue(p.session, p.held[object], &a, 1);
}

// ---- imports, unwraps, random bytes, certificates in files ------------------------------------

// An import of a key made here (Base().rsaImports or sm2Imports) into the
// exchange half of a new container its label names (its id LABEL#2): the
// card makes a signature pair for the envelope, takes the key, and the pair
// goes again.
CK_RV Import(P11& p, bool rsa, int which, const std::string& label)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    const std::vector<Bytes>& k = rsa ? Base().rsaImports[which] : Base().sm2Imports[which];
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, label)
        .Text(CKA_ID, label + "#2").Bool(CKA_SIGN, false).Bool(CKA_DECRYPT, true);
    if (rsa) t.Ulong(CKA_KEY_TYPE, CKK_RSA).RsaParts(k);
    else t.Ulong(CKA_KEY_TYPE, v.keySm2).Data(v.attrSm2Private, k[0]).Data(v.attrSm2X, k[1]).Data(v.attrSm2Y, k[2]);
    auto a = t.Get();
    CK_OBJECT_HANDLE h = 0;
    return C_CreateObject(p.session, a.data(), a.size(), &h);
}

// The private key under a label opens what the key made here (k) enciphers
// to its public half: "" when so.
std::string Opens(P11& p, const std::string& label, bool rsa, const std::vector<Bytes>& k)
{
    std::vector<CK_OBJECT_HANDLE> hs;
    const Answer found = Search(p, ByLabel(CKO_PRIVATE_KEY, label), &hs);
    if (found.rv != CKR_OK || hs.size() != 1) return "the key " + label + " reads as " + Show(found);
    EVP_PKEY* pub = rsa ? RsaPublicKey(k[0], k[1]) : Sm2PublicKey(k[1], k[2]);
    Bytes in = Encrypt(pub, Secret());
    EVP_PKEY_free(pub);
    if (!rsa && !in.empty()) in = openssltest::Sm2DerToRaw(in);
    CK_MECHANISM m{rsa ? CKM_RSA_PKCS : gs_blkP11VendorNumbers.sm2Encrypt, nullptr, 0};
    Bytes out(in.size() + 64);
    CK_ULONG n = out.size();
    CK_RV rv = C_DecryptInit(p.session, &m, hs[0]);
    if (rv == CKR_OK) rv = C_Decrypt(p.session, in.data(), in.size(), out.data(), &n);
    if (rv != CKR_OK) return "the key " + label + " deciphers with " + RvText(rv);
    out.resize(n);
    return out == Secret() ? "" : "the key " + label + " deciphers to " + testhex::ToHex(out);
}

// After two imports (I1 by the first call, I2 by the next): each key the
// token lists in both halves, and a container of its own, no other object
// (no signature pair left beside it), and it deciphers.  Where the first
// call's answer to the making of the envelope's signature pair was cut,
// the import never read that pair: it stays, with the container the import
// made for it (README), and reads as a whole pair under the first label.
std::string ReadBackImports(P11& p, bool firstDone, bool rsa)
{
    const bool pairLeft = !firstDone && p.faulted.kind == "cut-command" && p.faulted.ins == (rsa ? 0x54u : 0x70u);
    if (std::string err = ListsAsWritten(p, firstDone, {}, {"priv:I1", "pub:I1"}, {"priv:I2", "pub:I2"}, {});
        !err.empty())
        return err;
    std::vector<CK_OBJECT_HANDLE> first;
    Search(p, ByLabel(CKO_PRIVATE_KEY, "I1"), &first);
    std::vector<std::string> made = {"I2"};
    if (!first.empty()) made.push_back("I1");
    if (std::string err = ContainersAre(p, made); !err.empty()) return err;
    const std::vector<Bytes>* keys = rsa ? Base().rsaImports : Base().sm2Imports;
    if (std::string err = Opens(p, "I2", rsa, keys[1]); !err.empty()) return err;
    if (first.empty()) return "";
    const std::string opened = Opens(p, "I1", rsa, keys[0]);
    return opened.empty() || !pairLeft ? opened : PairWhole(p, "I1", rsa);
}

// A secret key unwrapped under the base RSA key, from what the test's own
// peer enciphered to it: its value, read back.  A token key (CKA_TOKEN
// true) stays under its label; a session key goes again.
Answer UnwrapSecret(P11& p, bool token, const std::string& label)
{
    Answer a;
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_TOKEN, token)
        .Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, true).Text(CKA_LABEL, label);
    auto v = t.Get();
    Bytes in = Base().rsaCipher;
    CK_OBJECT_HANDLE h = 0;
    a.rv = C_UnwrapKey(p.session, &m, p.held["priv R"], in.data(), in.size(), v.data(), v.size(), &h);
    if (a.rv != CKR_OK) return a;
    Bytes value;
    a.rv = AttrOf(p.session, h, CKA_VALUE, &value);
    if (a.rv == CKR_OK) a.value = testhex::ToHex(value);
    if (!token) C_DestroyObject(p.session, h);
    return a;
}

// Random bytes drawn in two commands of the card (it answers 2048 bytes at
// most at once): a buffer that went back with a block of 16 bytes as it
// was given (zeros) was not filled.
Answer Random(P11& p)
{
    Answer a;
    Bytes b(2100, 0);
    a.rv = C_GenerateRandom(p.session, b.data(), b.size());
    if (a.rv != CKR_OK) return a;
    a.value = std::to_string(b.size()) + " bytes drawn";
    for (size_t at = 0; at + 16 <= b.size(); at += 16)
        if (std::all_of(b.begin() + at, b.begin() + at + 16, [](u8 x) { return x == 0; }))
            a.value = "bytes left as they were from " + std::to_string(at);
    return a;
}

// Two certificates (C1 and C2, of the base key's certificate) in the files
// beside containers of their own, which their labels name; held by label.
std::string HoldFileCerts(P11& p)
{
    if (std::string err = Open(p, true); !err.empty()) return err;
    p11test::CertsInFiles inFiles;
    for (const std::string label : {"C1", "C2"}) {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, label).Text(CKA_ID, label + "#1").Text(CKA_SUBJECT, "s").Data(CKA_VALUE, Base().cert);
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = C_CreateObject(p.session, v.data(), v.size(), &h);
        if (rv != CKR_OK) return "the certificate " + label + " answered " + RvText(rv);
        p.held[label] = h;
    }
    return "";
}

// After C1's destruction (the first call) and C2's (the next): C2 and its
// container are gone; C1 too where the first call answered success, else
// it stays listed with its container or goes with it.
std::string ReadBackFileCerts(P11& p, bool firstDone)
{
    if (std::string err = Open(p, true); !err.empty()) return err;
    std::vector<std::string> with = BaseListing(), without = BaseListing();
    without.push_back("cert:C1");
    const Answer all = Search(p, Tmpl());
    if (all.rv != CKR_OK) return "its search answered " + Show(all);
    const bool stays = all.value == Joined(without);
    if (all.value != Joined(with) && (firstDone || !stays))
        return "it lists " + all.value + " where the token should hold " + Joined(with) +
               (firstDone ? "" : " or " + Joined(without));
    if (std::string err = ContainersAre(p, stays ? std::vector<std::string>{"C1"} : std::vector<std::string>{});
        !err.empty())
        return err;
    // No file of a certificate that is gone stays behind (one would stand
    // in the way of the next certificate of that name).
    for (const std::string label : {"C1", "C2"}) {
        for (const std::string& file : {label + "Cert0", label + "CertA0"}) {
            bool there = false;
            if (std::string err = FileThere(p, file, &there); !err.empty()) return err;
            if (there && !(stays && label == "C1")) return "the file " + file + " stays without its certificate";
        }
    }
    return "";
}

// The token listed (10 s at most: a token whose attach met a bad answer is
// tried again a second later), its slot kept.
std::string Listed(P11& p)
{
    for (int i = 0; i < 100 && p.slot == 0; ++i) {
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        if (C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) p.slot = ids[0];
        else usleep(100000);
    }
    return p.slot ? "" : "no token listed";
}

// ---- the table ------------------------------------------------------------------------------

std::vector<Row<P11>> Rows()
{
    std::vector<Row<P11>> rows;
    rows.push_back({"slot list and token information", Kind::kListing, [](P11&) { return std::string(); }, Listing,
                    nullptr, nullptr});
    rows.push_back({"login", Kind::kRead, [](P11& p) { return Open(p, false); }, Login,
                    [](P11& p) {
                        C_Logout(p.session);
                        return Login(p);
                    },
                    nullptr});
    struct Found {
        const char* name;
        bool all;
        CK_OBJECT_CLASS cls;
    };
    for (const Found& s : {Found{"search of all objects", true, 0}, Found{"search of data objects", false, CKO_DATA},
                           Found{"search of certificates", false, CKO_CERTIFICATE},
                           Found{"search of public keys", false, CKO_PUBLIC_KEY},
                           Found{"search of private keys", false, CKO_PRIVATE_KEY},
                           Found{"search of secret keys", false, CKO_SECRET_KEY}}) {
        const Tmpl t = s.all ? Tmpl() : ByClass(s.cls);
        rows.push_back({s.name, Kind::kRead, LoggedIn, [t](P11& p) { return answers::Search(p, t); }, nullptr,
                        nullptr});
    }
    // The search read every object's attributes; the logout wiped the
    // values of the private data object and the secret key, which the reads
    // after the next login take from the card again.
    rows.push_back({"C_GetAttributeValue", Kind::kRead,
                    [](P11& p) {
                        std::string err = Open(p, true);
                        if (err.empty()) err = HoldAll(p);
                        if (err.empty() && C_Logout(p.session) != CKR_OK) err = "C_Logout failed";
                        std::string pin = Base().pin;
                        if (err.empty() &&
                            C_Login(p.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()) != CKR_OK)
                            err = "the second login failed";
                        return err;
                    },
                    Attributes, nullptr, nullptr});
    for (const bool rsa : {true, false}) {
        const std::string kind = rsa ? "RSA" : "SM2";
        rows.push_back({"sign with " + kind, Kind::kRead, HoldKeys, [rsa](P11& p) { return Sign(p, rsa); }, nullptr,
                        nullptr});
        rows.push_back({"decrypt with " + kind, Kind::kRead, HoldKeys, [rsa](P11& p) { return Decrypt(p, rsa); },
                        nullptr, nullptr});
    }
    for (const bool rsa : {true, false}) {
        rows.push_back({std::string("key-pair generation ") + (rsa ? "RSA" : "SM2"), Kind::kWrite, LoggedIn,
                        [rsa](P11& p) {
                            CK_OBJECT_HANDLE a = 0, b = 0;
                            return Generated(Generate(p, rsa, "G1", &a, &b));
                        },
                        [rsa](P11& p) {
                            CK_OBJECT_HANDLE a = 0, b = 0;
                            return Generated(Generate(p, rsa, "G2", &a, &b));
                        },
                        [rsa](P11& p, bool done) { return ReadBackPairs(p, done, rsa); }});
    }
    rows.push_back({"C_CreateObject of a data object", Kind::kWrite, LoggedIn,
                    [](P11& p) { return Generated(Create(p, "N1")); }, [](P11& p) { return Generated(Create(p, "N2")); },
                    [](P11& p, bool done) {
                        std::string err = ListsAsWritten(p, done, {}, {"data:N1"}, {"data:N2"}, {});
                        return err.empty() ? DataReads(p, {{"N1", "made as N1"}, {"N2", "made as N2"}}) : err;
                    }});
    rows.push_back({"C_SetAttributeValue of CKA_LABEL of a data object", Kind::kWrite, HoldData,
                    [](P11& p) { return Generated(Relabel(p, "D1", "L1")); },
                    [](P11& p) { return Generated(Relabel(p, "D3", "L3")); },
                    [](P11& p, bool done) {
                        std::string err = ListsAsWritten(p, done, {"data:D3"}, {"data:L1"}, {"data:L3"}, {"data:D1"});
                        return err.empty() ? DataReads(p, {{"D1", "the first public value"},
                                                           {"L1", "the first public value"},
                                                           {"L3", "the second public value"}})
                                           : err;
                    }});
    // A key's label is its attribute record's, written again.
    rows.push_back({"C_SetAttributeValue of CKA_LABEL of a private key", Kind::kWrite, HoldKeys,
                    [](P11& p) { return Generated(Relabel(p, "priv R", "L1")); },
                    [](P11& p) { return Generated(Relabel(p, "priv S", "L3")); },
                    [](P11& p, bool done) {
                        const std::string r = kRsaLabel, s = kSm2Label;
                        return ListsAsWritten(p, done, {"priv:" + s}, {"priv:L1"}, {"priv:L3"}, {"priv:" + r});
                    }});
    rows.push_back({"C_DestroyObject", Kind::kWrite, HoldData,
                    [](P11& p) { return Generated(C_DestroyObject(p.session, p.held["D1"])); },
                    [](P11& p) { return Generated(C_DestroyObject(p.session, p.held["D3"])); },
                    [](P11& p, bool done) {
                        std::string err = ListsAsWritten(p, done, {"data:D3"}, {}, {}, {"data:D1"});
                        return err.empty() ? DataReads(p, {{"D1", "the first public value"}}) : err;
                    }});
    for (const bool rsa : {true, false}) {
        rows.push_back({std::string("C_CreateObject of an ") + (rsa ? "RSA" : "SM2") + " private key into a container",
                        Kind::kWrite, LoggedIn, [rsa](P11& p) { return Generated(Import(p, rsa, 0, "I1")); },
                        [rsa](P11& p) { return Generated(Import(p, rsa, 1, "I2")); },
                        [rsa](P11& p, bool done) { return ReadBackImports(p, done, rsa); }});
    }
    rows.push_back({"C_UnwrapKey of a session secret key under an RSA key", Kind::kRead, HoldKeys,
                    [](P11& p) { return UnwrapSecret(p, false, "U1"); }, nullptr, nullptr});
    rows.push_back({"C_UnwrapKey of a token secret key under an RSA key", Kind::kWrite, HoldKeys,
                    [](P11& p) { return UnwrapSecret(p, true, "U1"); },
                    [](P11& p) { return UnwrapSecret(p, true, "U2"); },
                    [](P11& p, bool done) {
                        std::string err = ListsAsWritten(p, done, {}, {"secret:U1"}, {"secret:U2"}, {});
                        for (const char* label : {"U1", "U2"}) {
                            std::vector<CK_OBJECT_HANDLE> hs;
                            Bytes value;
                            if (!err.empty() || Search(p, ByLabel(CKO_SECRET_KEY, label), &hs).rv != CKR_OK ||
                                hs.empty())
                                continue;
                            if (AttrOf(p.session, hs[0], CKA_VALUE, &value) != CKR_OK || value != Secret())
                                err = std::string("the key ") + label + " holds " + testhex::ToHex(value);
                        }
                        return err;
                    }});
    rows.push_back({"C_GenerateRandom", Kind::kRead, [](P11& p) { return Open(p, false); }, Random, nullptr,
                    nullptr});
    rows.push_back({"C_DestroyObject of a certificate kept in files beside a container", Kind::kWrite, HoldFileCerts,
                    [](P11& p) { return Generated(C_DestroyObject(p.session, p.held["C1"])); },
                    [](P11& p) { return Generated(C_DestroyObject(p.session, p.held["C2"])); }, ReadBackFileCerts});
    // The program's first listing met the bad answer (the token may then
    // show a second later); its token information, asked alone, answers
    // what the token holds or fails.
    Row<P11> info{"C_GetTokenInfo after a start that met a bad answer", Kind::kRead, Listed,
                  [](P11& p) { return TokenInfo(p.slot); }, nullptr, nullptr};
    info.armAtStart = true;
    rows.push_back(info);
    return rows;
}

ANSWER_TABLE(P11AnswerTable);

}  // namespace
}  // namespace answers
