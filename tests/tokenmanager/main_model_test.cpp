// The main tool model's table of tokens, with devices and certificates that
// answer from memory (no library): capacity, removal order, certificate
// names and the SM2 filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/QvErrors.h"
#include "tokenmanager/Cert.h"
#include "tokenmanager/CryptDevice.h"
#include "tokenmanager/MainToolManager.h"

namespace {

using namespace quorvex;

// Checks how the model turns devices into records. AddDevice makes it ask the device for its label
// and walk its certificates with EnumCert, and the tests read the outcome through Record. The
// fakes override just those questions, so names, dates and SM2 flags are fixed by the test.
// Objects are reference counted: each test adds the reference that its Ref later gives back. One
// test uses a plain CCryptDevice instead, to exercise the device's own certificate cache.
class FakeCert : public CCert {
public:
    FakeCert(ICryptDevice* device, u32 container, std::string cn, bool sm2)
        : CCert(device, container, 2), cn_(std::move(cn)), sm2_(sm2) {}
    EnBool IsSm2() override { return sm2_ ? 1 : 0; }
    // The size must include the terminator: a name of 9 characters needs 10. A short buffer is
    // refused and left untouched, not filled with a cut name.
    u32 GetCn(char* buf, u32 size) override
    {
        if (cn_.size() + 1 > size) return QV_ERR_BUFFER_TOO_SMALL;
        memcpy(buf, cn_.c_str(), cn_.size() + 1);
        return 0;
    }
    // Gives 14-digit times, of which the model's names show the first eight digits. daysLeft may
    // be null, the other pointers may not. The sizes are read and not written back.
    u32 GetDateInfo(int* daysLeft, char* from, u32* fromSize, char* to, u32* toSize) override
    {
        if (daysLeft) *daysLeft = 100;
        snprintf(from, *fromSize, "20260101000000");
        snprintf(to, *toSize, "20271231235959");
        return 0;
    }

private:
    std::string cn_;
    bool sm2_;
};

// Each pair in certs is a certificate's name and whether it is SM2. The label follows from the
// slot, so slot 2 reads "token 2" and a record can be traced to its device.
class FakeDevice : public CCryptDevice {
public:
    FakeDevice(u32 slot, std::vector<std::pair<std::string, bool>> certs)
        : CCryptDevice(slot, nullptr, 1), certs_(std::move(certs)) {}
    u32 GetLabel(char* buf, u32 size) override
    {
        snprintf(buf, size, "token %u", GetSlotId());
        return 0;
    }
    EnBool IsSupportMultiApp() override { return 0; }
    ICert* EnumCert(u32* pos) override
    {
        // The position stays where it is at the end, so a further call returns null again.
        if (*pos >= certs_.size()) return nullptr;
        // The position moves on before the handle is taken from it, so the first certificate gets
        // container 1, not 0.
        const auto& c = certs_[(*pos)++];
        ICert* cert = new FakeCert(this, *pos, c.first, c.second);
        // This reference belongs to the caller, who must release it. Every walk makes new objects.
        cert->AddRef();
        return cert;
    }

private:
    std::vector<std::pair<std::string, bool>> certs_;
};

class Model : public CMainToolManager {
public:
    Model() : CMainToolManager(nullptr) {}
};

Ref<ICryptDevice> Device(u32 slot, std::vector<std::pair<std::string, bool>> certs = {})
{
    ICryptDevice* d = new FakeDevice(slot, std::move(certs));
    d->AddRef();
    return Ref<ICryptDevice>(d);
}

TEST(MainModel, ThirtyTwoTokensAndNoMore)
{
    Ref<Model> m(new Model);
    m->AddRef();
    std::vector<Ref<ICryptDevice>> devices;
    // Index i holds slot i + 1. The vector keeps the references, so the raw pointers passed below
    // stay valid.
    for (u32 slot = 1; slot <= 33; ++slot) devices.push_back(Device(slot));
    for (u32 i = 0; i < 32; ++i) ASSERT_EQ(m->AddDevice(devices[i].get()), 0u);
    EXPECT_EQ(m->AddDevice(devices[32].get()), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(m->DeviceCount(), 32u);
    EXPECT_EQ(m->Record(31).device->GetSlotId(), 32u) << "the table is unchanged";
    // The same slot again replaces its record instead of adding one.
    EXPECT_EQ(m->AddDevice(devices[0].get()), 0u);
    // A full table still accepts a slot it already holds, because the replacement needs no free
    // place.
    EXPECT_EQ(m->DeviceCount(), 32u);
}

TEST(MainModel, RemovingTheFirstOfThreeMovesTheOthersDown)
{
    Ref<Model> m(new Model);
    m->AddRef();
    // Different certificate counts show that a record moves as a whole: b's two entries must
    // arrive at index 0 together with its label.
    Ref<ICryptDevice> a = Device(1, {{"A1", false}}), b = Device(2, {{"B1", false}, {"B2", true}}), c = Device(3);
    for (ICryptDevice* d : {a.get(), b.get(), c.get()}) ASSERT_EQ(m->AddDevice(d), 0u);
    ASSERT_EQ(m->RemoveDevice(a.get()), 0u);
    ASSERT_EQ(m->DeviceCount(), 2u);
    EXPECT_EQ(m->Record(0).device->GetSlotId(), 2u);
    EXPECT_EQ(m->Record(0).label, "token 2");
    EXPECT_EQ(m->Record(0).certs[0].name, "B1(20260101-20271231)");
    EXPECT_EQ(m->Record(0).certs[1].name, "B2(20260101-20271231)");
    EXPECT_EQ(m->Record(1).device->GetSlotId(), 3u);
    // An index past the count can still be read here, and must not keep the device that was moved
    // down.
    EXPECT_EQ(m->Record(2).device, nullptr) << "the last record is cleared";
    EXPECT_EQ(m->RemoveDevice(a.get()), 0u) << "an unknown slot is no error";
}

TEST(MainModel, CertificateNameNeedsRoomForTheDates)
{
    Ref<Model> m(new Model);
    m->AddRef();
    Ref<ICryptDevice> d = Device(1);
    Ref<ICert> cert(new FakeCert(d.get(), 1, "Zhang Wei", false));
    cert->AddRef();
    std::string name;
    // The dates add 19 characters, "(20260101-20271231)", and the terminator one more. With the 9
    // of the name that makes 29, so 28 is refused and 29 is just enough.
    EXPECT_EQ(m->FormatCertName(cert.get(), &name, 9 + 19), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(m->FormatCertName(cert.get(), &name, 9 + 20), 0u);
    EXPECT_EQ(name, "Zhang Wei(20260101-20271231)");
}

// A token that may have no label to give (an unformatted one cannot read
// its token information) and may have no serial number.
class PlainDevice : public CCryptDevice {
public:
    // Each text goes with the return code of its read. The buffer is written on code 0 alone, so a
    // failed read leaves the caller's buffer as it was.
    PlainDevice(u32 labelRc, std::string label, u32 snRc, std::string sn)
        : CCryptDevice(1, nullptr, 1), labelRc_(labelRc), label_(std::move(label)), snRc_(snRc), sn_(std::move(sn)) {}
    u32 GetLabel(char* buf, u32 size) override
    {
        if (labelRc_ == 0) snprintf(buf, size, "%s", label_.c_str());
        return labelRc_;
    }
    u32 GetSn(char* buf, u32 size) override
    {
        if (snRc_ == 0) snprintf(buf, size, "%s", sn_.c_str());
        return snRc_;
    }
    EnBool IsSupportMultiApp() override { return 0; }
    ICert* EnumCert(u32*) override { return nullptr; }

private:
    u32 labelRc_;
    std::string label_;
    u32 snRc_;
    std::string sn_;
};

TEST(MainModel, ATokenWithoutALabelIsNamedByItsSerial)
{
    // The label wins if it can be read and is not empty, then the serial under the same condition,
    // and otherwise the name is empty. The third row shows that an empty label counts as none even
    // though its read succeeded.
    const struct {
        u32 labelRc;
        const char* label;
        u32 snRc;
        const char* sn;
        const char* shown;  // "" : the window shows the "not initialised" text
    } cases[] = {
        {0, "Finance key", 0, "0A1B2C3D", "Finance key"},
        {SLOT_ERR_NOT_FORMATTED, "", 0, "0A1B2C3D", "0A1B2C3D"},
        {0, "", 0, "0A1B2C3D", "0A1B2C3D"},
        {SLOT_ERR_NOT_FORMATTED, "", SLOT_ERR_NOT_FORMATTED, "", ""},
        {SLOT_ERR_NOT_FORMATTED, "", 0, "", ""},
    };
    Ref<Model> m(new Model);
    m->AddRef();
    for (const auto& c : cases) {
        Ref<ICryptDevice> d(new PlainDevice(c.labelRc, c.label, c.snRc, c.sn));
        d->AddRef();
        // A value left from before must be overwritten even when the result is the empty name.
        std::string name = "stale";
        EXPECT_EQ(m->FormatDeviceName(d.get(), &name), 0u) << c.label << "/" << c.sn;
        EXPECT_EQ(name, c.shown) << c.label << "/" << c.sn;
        // The record the tree shows is filled all the same.
        ASSERT_EQ(m->AddDevice(d.get()), 0u);
        EXPECT_EQ(m->Record(0).refreshed, 1u);
        EXPECT_EQ(m->Record(0).label, c.shown);
        // Empties the table, so the next case starts with a new record at index 0.
        ASSERT_EQ(m->RemoveDevice(d.get()), 0u);
    }
}

TEST(MainModel, Sm2CertificatesHideAndShowAgain)
{
    Ref<Model> m(new Model);
    m->AddRef();
    Ref<ICryptDevice> d = Device(1, {{"rsa", false}, {"sm2", true}, {"sm2b", true}});
    ASSERT_EQ(m->AddDevice(d.get()), 0u);
    // Reads the record anew on each call, since a refresh may rebuild the entries. Hidden
    // certificates keep their places, so the indexes stay 0 to 2.
    auto hidden = [&] {
        std::vector<u32> h;
        for (u32 i = 0; i < 3; ++i) h.push_back(m->Record(0).certs[i].hidden);
        return h;
    };
    EXPECT_EQ(hidden(), (std::vector<u32>{0, 0, 0}));
    m->ReverseSM2ShowState();
    EXPECT_EQ(hidden(), (std::vector<u32>{0, 1, 1}));
    // A refresh keeps the filter for new entries.
    ASSERT_EQ(m->RefreshDevice(d.get()), 0u);
    EXPECT_EQ(hidden(), (std::vector<u32>{0, 1, 1}));
    m->ReverseSM2ShowState();
    EXPECT_EQ(hidden(), (std::vector<u32>{0, 0, 0}));
}

// A token may list more certificates than the device's cache starts with
// and than a model record once held (64): each is kept, and shown.
TEST(MainModel, EveryCertificateIsCachedAndTakesAnEntry)
{
    // The cache (filled here as a listing fills it, without a token): two
    // applications' certificates, over twice the places it starts with.
    constexpr u32 kCerts = 2 * kCertPlaces + 88;
    constexpr u32 kApp1 = 0x0101, kApp2 = 0x0201;
    // The upper half is the running number, the lower half the application: 7 gives 0x00070101, 2
    // gives 0x00020201. InsertCert is given no application, so the listing by application has to
    // get it from the handle.
    auto container = [](u32 i) { return i << 16 | (i % 2 ? kApp1 : kApp2); };
    Ref<CCryptDevice> cache(new CCryptDevice(1, nullptr, 1));
    cache->AddRef();
    for (u32 i = 1; i <= kCerts; ++i) ASSERT_EQ(cache->InsertCert(container(i), 2), 0u) << i;
    // The duplicate reports success; a second entry for it would break the comparison with all
    // below.
    ASSERT_EQ(cache->InsertCert(container(7), 2), 0u) << "cached already: no second entry";
    auto enumerate = [&](bool ofApp, u32 app) {
        std::vector<u32> out;
        u32 pos = 0;
        // Each certificate returned carries a reference, given back as soon as its handle is
        // noted.
        while (ICert* c = ofApp ? cache->EnumCert(app, &pos) : cache->EnumCert(&pos)) {
            out.push_back(c->GetCntHandle());
            c->Release();
        }
        EXPECT_EQ(ofApp ? cache->EnumCert(app, &pos) : cache->EnumCert(&pos), nullptr) << "the end stays the end";
        return out;
    };
    std::vector<u32> all, ofApp2;
    for (u32 i = kCerts; i >= 1; --i) {  // the newest first
        all.push_back(container(i));
        if (i % 2 == 0) ofApp2.push_back(container(i));
    }
    EXPECT_EQ(enumerate(false, 0), all);
    EXPECT_EQ(enumerate(true, kApp2), ofApp2);
    Ref<ICert> first(cache->GetCert(container(1), 2));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetCntHandle(), container(1));
    // The second argument is part of the key: the entry was inserted with 2, so asking with 1
    // finds nothing.
    EXPECT_EQ(cache->GetCert(container(1), 1), nullptr);
    cache->ClearCerts();  // the certificates hold the device: the cycle ends here
    EXPECT_TRUE(enumerate(false, 0).empty());

    // The model's record of a device takes every certificate, in order.
    Ref<Model> m(new Model);
    m->AddRef();
    std::vector<std::pair<std::string, bool>> certs;
    // Unlike the cache, which lists the newest first, the model keeps the order in which the
    // device hands them out: C0 stays at index 0.
    for (u32 i = 0; i < 300; ++i) certs.emplace_back("C" + std::to_string(i), false);
    Ref<ICryptDevice> d = Device(1, certs);
    ASSERT_EQ(m->AddDevice(d.get()), 0u);
    // Must hold before the loop indexes the record, hence ASSERT.
    ASSERT_EQ(m->Record(0).certs.size(), certs.size());
    for (u32 i = 0; i < certs.size(); ++i)
        EXPECT_EQ(m->Record(0).certs[i].name, certs[i].first + "(20260101-20271231)");
    ASSERT_EQ(m->RemoveDevice(d.get()), 0u);
    EXPECT_TRUE(m->Record(0).certs.empty());
}

TEST(MainModel, OperationsWithoutASelectionSayNoToken)
{
    Ref<Model> m(new Model);
    m->AddRef();
    EXPECT_EQ(m->ChangeUserPin(), QV_ERR_NO_TOKEN);
    EXPECT_EQ(m->ChangeDeviceLabel(), QV_ERR_NO_TOKEN);
    EXPECT_EQ(m->DeleteCert(), QV_ERR_NO_TOKEN);
    // Viewing a certificate reports that nothing was found, where the other operations report that
    // there is no token.
    EXPECT_EQ(m->ViewCertContent(), QV_ERR_NOT_FOUND);
    // Runs from 0 to two past the highest handled kind, 18, so the gaps and both ends are checked
    // as unsupported. No selection is needed for the answer.
    for (u32 kind = 0; kind <= 20; ++kind) {
        const bool handled = kind == 1 || kind == 2 || kind == 3 || kind == 4 || kind == 11 || kind == 16 ||
                             kind == 17 || kind == 18;
        EXPECT_EQ(m->IsEventSupported(static_cast<EnDeviceEventTag>(kind)), handled ? 1u : 0u) << kind;
    }
}

}  // namespace
