// A PKCS#11 template built entry by entry, owning its values: what the
// tests and their probe programs hand to C_CreateObject, C_FindObjectsInit
// and the other calls that take one.
#pragma once
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_types.h"

namespace p11test {

using Bytes = std::vector<u8>;

// The attributes of an RSA private key's eight parts, in the order n, e, d,
// p, q, dp, dq, qinv.
constexpr CK_ATTRIBUTE_TYPE kRsaPartTypes[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                               CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                               CKA_EXPONENT_2, CKA_COEFFICIENT};

// A template built entry by entry, owning its values.
class Tmpl {
public:
    Tmpl& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return Raw(t, &v, sizeof v); }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE t, bool v)
    {
        const CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
        return Raw(t, &b, 1);
    }
    Tmpl& Text(CK_ATTRIBUTE_TYPE t, const std::string& s) { return Raw(t, s.data(), s.size()); }
    Tmpl& Data(CK_ATTRIBUTE_TYPE t, const Bytes& b) { return Raw(t, b.data(), b.size()); }
    // n bytes of one value (a key of the right length whose bytes do not matter).
    Tmpl& Fill(CK_ATTRIBUTE_TYPE t, size_t n, char byte = '\x01') { return Text(t, std::string(n, byte)); }
    // The parts of an RSA private key, in kRsaPartTypes' order (as many as given, at most 8).
    Tmpl& RsaParts(const std::vector<Bytes>& parts)
    {
        for (size_t i = 0; i < 8 && i < parts.size(); ++i) Raw(kRsaPartTypes[i], parts[i].data(), parts[i].size());
        return *this;
    }
    Tmpl& Raw(CK_ATTRIBUTE_TYPE t, const void* p, size_t n)
    {
        values_.emplace_back(static_cast<const char*>(p), n);
        types_.push_back(t);
        return *this;
    }
    std::vector<CK_ATTRIBUTE> Get()
    {
        std::vector<CK_ATTRIBUTE> out;
        for (size_t i = 0; i < types_.size(); ++i)
            out.push_back({types_[i], values_[i].empty() ? nullptr : &values_[i][0], values_[i].size()});
        return out;
    }

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<std::string> values_;
};

// Every object a search of the session finds with the template (nullptr, 0:
// every object); *init, where given, is what C_FindObjectsInit answered.
inline std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE s, CK_ATTRIBUTE* t, CK_ULONG n, CK_RV* init = nullptr)
{
    std::vector<CK_OBJECT_HANDLE> all;
    const CK_RV rv = C_FindObjectsInit(s, n ? t : nullptr, n);
    if (init) *init = rv;
    if (rv != CKR_OK) return all;
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG got = 0;
    while (C_FindObjects(s, hs, 64, &got) == CKR_OK && got > 0) all.insert(all.end(), hs, hs + got);
    C_FindObjectsFinal(s);
    return all;
}

}  // namespace p11test
