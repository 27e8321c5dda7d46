// A PKCS#11 session on a private vtoken for end-to-end tests: the token
// inserted, the library initialised, a read-write session with the user
// logged in, and small helpers to build templates and read attributes.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/QvProductCfg.h"
#include "vtoken_fixture.h"

namespace p11test {

using Bytes = std::vector<u8>;

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The slot of the first token a listing shows, 0 when none shows in 10 s.
inline CK_SLOT_ID TokenSlot()
{
    for (int i = 0; i < 100; ++i) {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        CK_TOKEN_INFO info;
        if (C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0 && C_GetTokenInfo(ids[0], &info) == CKR_OK)
            return ids[0];
        usleep(100000);
    }
    return 0;
}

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
    // n bytes of one value (a key of the right length whose bytes do not matter).
    Tmpl& Fill(CK_ATTRIBUTE_TYPE t, size_t n, char byte = '\x01') { return Text(t, std::string(n, byte)); }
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

class TokenSession : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        BeforeInitialize();
        if (HasFatalFailure()) return;
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
        slot = TokenSlot();
        ASSERT_NE(slot, 0u) << "no token showed up";
        if (!sessionAtSetUp) return;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        if (!loginAtSetUp) return;
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    }
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
    }

    // What a fixture does before the library starts (a test seam set, say).
    virtual void BeforeInitialize() {}

    CK_UTF8CHAR_PTR Pin() { return reinterpret_cast<CK_UTF8CHAR_PTR>(&userPin[0]); }

    // An attribute's value; empty when it cannot be read.
    Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE s = 0)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (C_GetAttributeValue(s ? s : session, h, &a, 1) != CKR_OK || a.ulValueLen > 0x10000) return Bytes();
        Bytes out(a.ulValueLen);
        a.pValue = out.data();
        if (C_GetAttributeValue(s ? s : session, h, &a, 1) != CKR_OK) return Bytes();
        out.resize(a.ulValueLen);
        return out;
    }
    std::string Text(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes b = Attr(h, type);
        return std::string(b.begin(), b.end());
    }
    CK_ULONG Ulong(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes b = Attr(h, type);
        CK_ULONG v = ~0UL;
        if (b.size() == sizeof v) memcpy(&v, b.data(), sizeof v);
        return v;
    }
    bool Flag(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes b = Attr(h, type);
        return b.size() == 1 && b[0] != 0;
    }

    // Every object matching the template.
    std::vector<CK_OBJECT_HANDLE> Find(Tmpl t, CK_SESSION_HANDLE s = 0)
    {
        auto v = t.Get();
        std::vector<CK_OBJECT_HANDLE> out;
        if (C_FindObjectsInit(s ? s : session, v.data(), v.size()) != CKR_OK) return out;
        CK_OBJECT_HANDLE hs[64];
        CK_ULONG n = 0;
        while (C_FindObjects(s ? s : session, hs, 64, &n) == CKR_OK && n > 0) out.insert(out.end(), hs, hs + n);
        C_FindObjectsFinal(s ? s : session);
        return out;
    }

    // A single-part signature through the exports; empty on failure.
    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv = nullptr)
    {
        CK_MECHANISM m{type, nullptr, 0};
        CK_RV rc = C_SignInit(session, &m, key);
        Bytes sig(1024);
        CK_ULONG n = sig.size();
        if (rc == CKR_OK) rc = C_Sign(session, const_cast<u8*>(data.data()), data.size(), sig.data(), &n);
        if (rv) *rv = rc;
        if (rc != CKR_OK) return Bytes();
        sig.resize(n);
        return sig;
    }

    // A fixture that opens its sessions and logs in itself clears this in its
    // constructor: SetUp then ends once the token shows.
    bool sessionAtSetUp = true;
    vtokentest::Vtoken vt;
    std::string serial, userPin;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    bool initialised = false;
    // False: the session is left public (a fixture that logs in itself).
    bool loginAtSetUp = true;
};

}  // namespace p11test
