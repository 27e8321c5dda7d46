// The writing calls of the PKCS#11 module, each command they send to the
// card refused once or its answer cut (see answer_table.h, kind kLook): the
// call answers an error or success, and the same program's next search,
// with the values of every object it finds, answers exactly what a fresh
// program's reads.  A success leaves the new state; a PIN change the card
// made answers success.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "answer_base.h"

namespace answers {
namespace {

constexpr const char* kNewPin = "87654321";

// A session of a fresh program, opened (and logged in) once.
std::string Session(P11& p, bool login) { return p.session ? "" : Open(p, login); }

// Every object a logged-in search finds, with the values a client reads
// of it (each attribute's bytes, or the code that refused it), sorted.
Answer Everything(P11& p)
{
    Answer a;
    if (std::string err = Session(p, true); !err.empty()) return {CKR_GENERAL_ERROR, err};
    std::vector<CK_OBJECT_HANDLE> found;
    a = Search(p, Tmpl(), &found);
    if (a.rv != CKR_OK) return a;
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,   CKA_LABEL,          CKA_ID,     CKA_PRIVATE, CKA_KEY_TYPE,
                                       CKA_VALUE,   CKA_MODULUS,        v.attrSm2X, v.attrSm2Y,  CKA_SIGN,
                                       CKA_DECRYPT, CKA_PUBLIC_EXPONENT};
    std::vector<std::string> items;
    for (CK_OBJECT_HANDLE h : found) {
        std::string item;
        for (CK_ATTRIBUTE_TYPE t : types) {
            Bytes b;
            const CK_RV rv = AttrOf(p.session, h, t, &b);
            item += std::to_string(t) + "=" + (rv == CKR_OK ? testhex::ToHex(b) : RvText(rv)) + " ";
        }
        items.push_back(item);
    }
    std::sort(items.begin(), items.end());
    for (const std::string& i : items) a.value += "\n" + i;
    return a;
}

// What the token tells of its PINs (the flags: a count low, the last try,
// locked, still the maker's), without a login.
Answer PinFlags(P11& p)
{
    if (std::string err = Session(p, false); !err.empty()) return {CKR_GENERAL_ERROR, err};
    return TokenInfo(p.slot);
}

std::string LoggedIn(P11& p) { return Open(p, true); }

std::string SoLoggedIn(P11& p)
{
    if (std::string err = Open(p, false); !err.empty()) return err;
    const BlkProductCfgTag* cfg = nullptr;
    if (GetProductConfig(&cfg) != 0) return "no product configuration";
    std::string so(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
    const CK_RV rv = C_Login(p.session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]), so.size());
    return rv == CKR_OK ? "" : "C_Login of the SO answered " + RvText(rv);
}

// Whether a fresh program logs in with the new PIN, held to the call's
// answer: the card took the PIN exactly where the call said so, unless the
// answer of the change (80 16) or unblock (80 1A) itself was lost.
std::string NewPinHolds(P11& p, bool done)
{
    const bool unknown = p.faulted.kind == "lose-answer" && (p.faulted.ins == 0x16 || p.faulted.ins == 0x1A);
    if (std::string err = Session(p, false); !err.empty()) return err;
    std::string pin = kNewPin;
    const CK_RV rv = C_Login(p.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    if ((rv == CKR_OK) == done || unknown) return "";
    return rv == CKR_OK ? "the card took the new PIN but the call answered failure"
                        : "the call answered success but the new PIN is refused (" + RvText(rv) + ")";
}

// A fresh program's search finds an object of a class and label (or not):
// held to what the call answered.
std::string Found(P11& p, bool done, CK_OBJECT_CLASS c, const std::string& label, bool wanted)
{
    if (std::string err = Session(p, true); !err.empty()) return err;
    std::vector<CK_OBJECT_HANDLE> hs;
    const Answer a = Search(p, ByLabel(c, label), &hs);
    if (a.rv != CKR_OK) return "its search answered " + Show(a);
    if (done && hs.empty() == wanted)
        return "the call answered success but " + label + (wanted ? " is missing" : " is still there");
    return "";
}

std::vector<Row<P11>> Rows()
{
    std::vector<Row<P11>> rows;
    auto add = [&](std::string name, std::function<std::string(P11&)> ready, std::function<Answer(P11&)> run,
                   std::function<Answer(P11&)> look, std::function<std::string(P11&, bool)> readBack,
                   unsigned parts) {
        Row<P11> r{name, Kind::kLook, ready, run, nullptr, readBack};
        r.look = look;
        r.parts = parts;
        rows.push_back(r);
    };
    add("C_GenerateKeyPair", LoggedIn,
        [](P11& p) {
            CK_OBJECT_HANDLE a = 0, b = 0;
            return Generated(Generate(p, true, "W1", &a, &b));
        },
        Everything,
        [](P11& p, bool done) {
            std::string err = Found(p, done, CKO_PRIVATE_KEY, "W1", true);
            return err.empty() && done ? PairWhole(p, "W1", true) : err;
        },
        2);
    add("C_CreateObject", LoggedIn,
        [](P11& p) {
            Tmpl t = DataObject("W1", "written by the call", true);
            auto v = t.Get();
            CK_OBJECT_HANDLE h = 0;
            return Generated(C_CreateObject(p.session, v.data(), v.size(), &h));
        },
        Everything,
        [](P11& p, bool done) {
            std::string err = Found(p, done, CKO_DATA, "W1", true);
            Bytes value;
            if (err.empty() && done && (err = Data(p, "W1", &value)).empty() && Text(value) != "written by the call")
                err = "W1 holds \"" + Text(value) + "\"";
            return err;
        },
        1);
    add("C_SetAttributeValue", HoldData,
        [](P11& p) {
            const std::string value = "a value the call wrote, longer than the first";
            CK_ATTRIBUTE a{CKA_VALUE, const_cast<char*>(value.data()), value.size()};
            return Generated(C_SetAttributeValue(p.session, p.held["D1"], &a, 1));
        },
        Everything,
        [](P11& p, bool done) {
            if (std::string err = Session(p, true); !err.empty()) return err;
            Bytes value;
            if (std::string err = Data(p, "D1", &value); !err.empty()) return err;
            const std::string now = Text(value);
            if (now != "a value the call wrote, longer than the first" && (done || now != "the first public value"))
                return "D1 holds \"" + now + "\"";
            return std::string();
        },
        1);
    add("C_DestroyObject", HoldData,
        [](P11& p) { return Generated(C_DestroyObject(p.session, p.held["D1"])); }, Everything,
        [](P11& p, bool done) { return Found(p, done, CKO_DATA, "D1", false); }, 1);
    add("C_SetPIN", LoggedIn,
        [](P11& p) {
            std::string old = Base().pin, fresh = kNewPin;
            return Generated(C_SetPIN(p.session, reinterpret_cast<CK_UTF8CHAR_PTR>(&old[0]), old.size(),
                                      reinterpret_cast<CK_UTF8CHAR_PTR>(&fresh[0]), fresh.size()));
        },
        PinFlags, NewPinHolds, 1);
    add("C_InitPIN", SoLoggedIn,
        [](P11& p) {
            std::string fresh = kNewPin;
            return Generated(C_InitPIN(p.session, reinterpret_cast<CK_UTF8CHAR_PTR>(&fresh[0]), fresh.size()));
        },
        PinFlags, NewPinHolds, 1);
    return rows;
}

ANSWER_TABLE(P11WriteTable);

}  // namespace
}  // namespace answers
