// A token pulled in the middle of a call that reads it: a search that reads
// the objects' records to match its template, with the user and without, an
// attribute read, and an SO login, which reads the token's random source for
// the key the SO PIN is kept under.  Whatever transfer of the call the pull
// meets, the call answers that the token was removed (never success with
// less than the token holds, nor another code), and the process's sessions
// of the token are closed by then.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "slot/QvProductCfg.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/pull_walk.h"
#include "tests/support/vtoken_control.h"

namespace {

using p11test::Tmpl;

constexpr char kLabel[] = "pulled";

std::vector<CK_OBJECT_HANDLE> Sorted(std::vector<CK_OBJECT_HANDLE> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// A token holding data objects, public and private, and a key pair under one
// label, and one more data object under another; the library started on it,
// and the way back after each pull: the same token put back (nothing read
// of it before is kept), found again, a new session with the user logged in.
class ReadBed {
public:
    vtokentest::Vtoken vt;
    vtokentest::VtControl link{vt.socket};
    std::string serial, pin, soPin;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    std::vector<CK_OBJECT_HANDLE> labelled;    // in the order a search lists them
    std::vector<CK_OBJECT_HANDLE> publicData;  // sorted
    CK_OBJECT_HANDLE privateData = 0;
    bool started = false;

    ~ReadBed()
    {
        if (started) C_Finalize(nullptr);
    }

    void Start()
    {
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        pin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        soPin.assign(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        started = true;
        ASSERT_NO_FATAL_FAILURE(Found());
        for (const auto& [label, priv] : {std::pair{kLabel, false}, {kLabel, true}, {kLabel, false}, {"other", false}}) {
            Tmpl t;
            t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, priv).Text(CKA_LABEL, label);
            auto v = t.Text(CKA_VALUE, priv ? "private value" : "public value").Get();
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_OK);
            if (priv) privateData = h;
            else publicData.push_back(h);
        }
        publicData = Sorted(publicData);
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        ASSERT_EQ(p11test::GenerateSm2Pair(session, kLabel, "pulled#1", &pubKey, &privKey), CKR_OK);
        Tmpl byLabel;
        auto v = byLabel.Text(CKA_LABEL, kLabel).Get();
        labelled = p11test::FindAll(session, v.data(), v.size());
        ASSERT_EQ(labelled.size(), 5u);
    }

    void Found()
    {
        slot = p11test::TokenSlot();
        ASSERT_NE(slot, 0u) << "the token did not show";
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), CKR_OK);
    }

    void PutBack()
    {
        ASSERT_EQ(link.Insert("hid", serial), serial);
        ASSERT_NO_FATAL_FAILURE(Found());
    }
};

// One call the token is pulled in the middle of: what it needs before it,
// and the call (the first failing answer of its steps, else success).
struct ReadCall {
    const char* name;
    void (*ready)(ReadBed&);
    unsigned long (*run)(ReadBed&);
};

void LoggedIn(ReadBed&) {}
void LoggedOut(ReadBed& b) { ASSERT_EQ(C_Logout(b.session), CKR_OK); }

// Every object a search of the template lists; its first failing answer.
unsigned long Search(ReadBed& b, Tmpl t, std::vector<CK_OBJECT_HANDLE>* found)
{
    auto v = t.Get();
    if (CK_RV rc = C_FindObjectsInit(b.session, v.data(), v.size())) return rc;
    CK_OBJECT_HANDLE got[16];
    CK_ULONG n = 0;
    if (CK_RV rc = C_FindObjects(b.session, got, 16, &n)) return rc;
    if (CK_RV rc = C_FindObjectsFinal(b.session)) return rc;
    found->assign(got, got + n);
    return CKR_OK;
}

const ReadCall kReadCalls[] = {
    // Each object's record is read to match the label.
    {"SearchByLabel", LoggedIn,
     [](ReadBed& b) -> unsigned long {
         std::vector<CK_OBJECT_HANDLE> found;
         Tmpl t;
         if (CK_RV rc = Search(b, t.Text(CKA_LABEL, kLabel), &found)) return rc;
         EXPECT_EQ(found, b.labelled) << "a search by label that answered success";
         return CKR_OK;
     }},
    // Without the user: each object's class looked up by its handle, then
    // its record read.
    {"SearchDataWithoutLogin", LoggedOut,
     [](ReadBed& b) -> unsigned long {
         std::vector<CK_OBJECT_HANDLE> found;
         Tmpl t;
         if (CK_RV rc = Search(b, t.Ulong(CKA_CLASS, CKO_DATA), &found)) return rc;
         EXPECT_EQ(Sorted(found), b.publicData) << "a search of the public data objects that answered success";
         return CKR_OK;
     }},
    {"GetAttributeValue", LoggedIn,
     [](ReadBed& b) -> unsigned long {
         char value[64];
         CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
         if (CK_RV rc = C_GetAttributeValue(b.session, b.privateData, &a, 1)) return rc;
         EXPECT_EQ(std::string(value, a.ulValueLen), "private value");
         return CKR_OK;
     }},
    {"SoLogin", LoggedOut,
     [](ReadBed& b) -> unsigned long {
         return C_Login(b.session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&b.soPin[0]), b.soPin.size());
     }},
};

void PrintTo(const ReadCall& call, std::ostream* os) { *os << call.name; }

class PulledMidRead : public testing::TestWithParam<ReadCall> {};

TEST_P(PulledMidRead, TheCallAnswersRemovedAndTheSessionsClose)
{
    const ReadCall& call = GetParam();
    ReadBed bed;
    ASSERT_NO_FATAL_FAILURE(bed.Start());

    // The call's transfers, counted on the token as each pull leaves it.
    ASSERT_TRUE(bed.link.Remove(bed.serial));
    ASSERT_NO_FATAL_FAILURE(bed.PutBack());
    ASSERT_NO_FATAL_FAILURE(call.ready(bed));
    const long before = bed.link.Counter(bed.serial, "usb_transfers");
    ASSERT_EQ(call.run(bed), CKR_OK) << call.name << " with the token in place";
    const long transfers = bed.link.Counter(bed.serial, "usb_transfers") - before;
    ASSERT_GT(transfers, 0);
    ASSERT_TRUE(bed.link.Remove(bed.serial));
    ASSERT_NO_FATAL_FAILURE(bed.PutBack());

    // Then the token leaves after 0, 1, 2 ... of them, until a pull comes
    // too late to meet the call.
    pullwalk::WalkPulls(bed, call, transfers, CKR_OK, CKR_DEVICE_REMOVED);
}

INSTANTIATE_TEST_SUITE_P(Calls, PulledMidRead, testing::ValuesIn(kReadCalls),
                         [](const testing::TestParamInfo<ReadCall>& info) { return std::string(info.param.name); });

}  // namespace
