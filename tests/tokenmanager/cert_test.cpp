// Certificates on the token as the manager reports them: certificates made
// by the openssl command line, written into vtoken containers, read back
// through the device's certificate objects and compared with what openssl
// itself says of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tests/support/openssl_peer.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "tm_fixture.h"
#include "tokenmanager/Cert.h"

namespace {

using namespace quorvex;
using openssltest::Bytes;
using openssltest::Openssl;
using tmtest::ManagerTest;

// Passed to DefaultPin, which gives the text that SetUp verifies as the PIN.
constexpr u32 kCfgDefaultUserPin = 0x00000012;
constexpr u32 kKeySm2 = 2, kKeyRsa = 1;
constexpr u32 kSpecSign = 2, kSpecExchange = 1;

// Switches the process's time zone for the scope.
struct TimeZone {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold it afterwards.
    explicit TimeZone(const char* tz)
    {
        const char* old = getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", tz, 1);
        // localtime_r need not read TZ again by itself, so without this call the conversions in
        // the scope could still use the former zone.
        tzset();
    }
    // An unset TZ means the system's own zone and an empty one means UTC, so a variable that was
    // not there is removed, not set to an empty text.
    ~TimeZone()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had;
    std::string saved;
};

// "Dec 24 18:33:27 2026 GMT" -> "20261224183327".
std::string OpensslDateDigits(const std::string& text)
{
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char mon[4] = {};
    int day = 0, h = 0, m = 0, s = 0, year = 0;
    // %3s fills mon and its terminator exactly, %d skips the extra blank before a one-digit day,
    // and the trailing "GMT" is left unread. Fewer than six fields give "".
    if (sscanf(text.c_str(), "%3s %d %d:%d:%d %d", mon, &day, &h, &m, &s, &year) != 6) return "";
    // Stays 0 for a month name not in the table, which then shows as "00" in the digits.
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::string(mon) == months[i]) month = i + 1;
    char out[32];
    snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", year, month, day, h, m, s);
    return out;
}

// The same instant in the local time zone of the process.
std::string LocalDigits(const std::string& utcDigits)
{
    // Works through a time_t: "20261224183327" becomes "20261225023327" in Asia/Shanghai, eight
    // hours ahead. The result depends on the zone in effect at the call, so callers set a TimeZone
    // first.
    struct tm t = {};
    sscanf(utcDigits.c_str(), "%4d%2d%2d%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
           &t.tm_sec);
    // struct tm counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm takes the fields as UTC whatever TZ says; mktime would apply the local offset here
    // and hide the very shift the tests look for.
    const time_t when = timegm(&t);
    struct tm local;
    localtime_r(&when, &local);
    char out[32];
    strftime(out, sizeof out, "%Y%m%d%H%M%S", &local);
    return out;
}

// The rest of the line after the first "key=" in openssl's output, or "" when the key is missing.
// The match is not tied to the start of a line, and a last line without a newline is taken to its
// end.
std::string Field(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// Each test starts with one inserted device and its default application, with the PIN already
// verified. The helpers make certificates with openssl, store them through the Slot calls and read
// them back through the manager's device object, so both ways must reach the same containers.
class Certs : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        device = InsertDevice();
        ASSERT_TRUE(device);
        Ref<IApplication> def(device->GetDefaultApp());
        ASSERT_TRUE(def);
        // Only the handle outlives SetUp; the application object's Ref ends with this function.
        app = def->GetAppHandle();
        const std::string pin = DefaultPin(kCfgDefaultUserPin);
        ASSERT_EQ(SlotVerifyPin(app, 1u, reinterpret_cast<const u8*>(pin.c_str()), static_cast<u32>(pin.size())), 0u);
    }

    std::string File(const std::string& name) { return ui + "/" + name; }

    // A key of the kind, its self-signed certificate (DER) for subject.
    Bytes SelfSigned(u32 keyType, const std::string& subject, const std::string& name)
    {
        // The files stay in the test's directory under name, so a test can give the same .der to
        // openssl again. The checks here are EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        const std::string key = File(name + ".key"), der = File(name + ".der");
        if (keyType == kKeyRsa)
            EXPECT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-utf8", "-subj", subject,
                               "-days", "30", "-outform", "DER", "-out", der}),
                      0);
        else {
            // The SM2 key is made in a step of its own, where the curve can be named; req then
            // only signs with it, using SM3.
            EXPECT_EQ(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", key}), 0);
            EXPECT_EQ(Openssl({"req", "-x509", "-key", key, "-sm3", "-utf8", "-subj", subject, "-days", "30", "-outform",
                               "DER", "-out", der}),
                      0);
        }
        return openssltest::ReadFile(der);
    }

    // A certificate whose notAfter is exactly `end` (openssl ca -enddate).
    Bytes EndingAt(time_t end, const std::string& name)
    {
        // req -days counts whole days from the moment of the call, so an end time exact to the
        // second needs openssl ca, which in turn needs a small directory with database, serial and
        // configuration.
        const std::string dir = File(name + ".ca");
        mkdir(dir.c_str(), 0700);
        // openssl ca expects its database file to exist, even when it is empty.
        std::ofstream(dir + "/index.txt").close();
        std::ofstream(dir + "/serial") << "01\n";
        std::ofstream(dir + "/ca.cnf") << "[ca]\ndefault_ca = tm\n[tm]\ndir = " << dir
                                       << "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
                                          "default_md = sha256\npolicy = any\nunique_subject = no\n"
                                          "[any]\ncommonName = optional\n";
        const std::string key = dir + "/k.pem", csr = dir + "/r.pem", pem = dir + "/c.pem", der = dir + "/c.der";
        EXPECT_EQ(Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj",
                           "/CN=" + name, "-out", csr}),
                  0);
        // -startdate and -enddate take UTC with a final Z, hence gmtime_r, which ignores the
        // process's zone.
        auto stamp = [](time_t t) {
            struct tm g;
            gmtime_r(&t, &g);
            char out[32];
            strftime(out, sizeof out, "%Y%m%d%H%M%SZ", &g);
            return std::string(out);
        };
        // -selfsign with the request's own key spares a separate CA certificate. Starting three
        // days before the end puts the start in the past for each case used here: an end 36 hours
        // ahead starts 36 hours ago.
        EXPECT_EQ(Openssl({"ca", "-batch", "-config", dir + "/ca.cnf", "-selfsign", "-keyfile", key, "-in", csr,
                           "-startdate", stamp(end - 3 * 86400), "-enddate", stamp(end), "-notext", "-out", pem}),
                  0);
        EXPECT_EQ(Openssl({"x509", "-in", pem, "-outform", "DER", "-out", der}), 0);
        return openssltest::ReadFile(der);
    }

    // A container with a key pair of the kind in each given half and the
    // certificate in the first.
    u32 Store(const std::string& name, u32 keyType, const Bytes& cert, std::vector<u32> specs = {kSpecSign})
    {
        // specs must not be empty, since its first entry says which half takes the certificate. An
        // RSA pair gets 2048 bits, any other kind 256.
        u32 cnt = 0;
        EXPECT_EQ(SlotCntCreate(app, name.c_str(), &cnt), 0u);
        for (u32 spec : specs)
            EXPECT_EQ(SlotCntGenKey(cnt, spec, keyType, keyType == kKeyRsa ? 2048u : 256u, 0u, nullptr), 0u);
        EXPECT_EQ(SlotCntWriteCert(cnt, specs.front(), cert.data(), static_cast<u32>(cert.size())), 0u);
        return cnt;
    }

    std::vector<Ref<ICert>> Listed()
    {
        // The refresh comes before the walk so that containers written or deleted through the Slot
        // calls since the last listing are taken into account.
        EXPECT_EQ(device->RefreshData(), 0u);
        std::vector<Ref<ICert>> out;
        // EnumCert keeps its place in pos, which has to start at 0 and must not be changed between
        // calls; null ends the walk.
        u32 pos = 0;
        while (ICert* c = device->EnumCert(&pos)) out.emplace_back(c);
        return out;
    }

    Ref<ICert> Only(u32 container)
    {
        // Stays empty when the container has no listed certificate, so callers assert on it. If
        // there were several, the last would win without complaint; a test about duplicates has to
        // count for itself.
        Ref<ICert> found;
        for (const Ref<ICert>& c : Listed())
            if (c->GetCntHandle() == container) found = c;
        return found;
    }

    Ref<ICryptDevice> device;
    // The application handle under which Store creates its containers.
    u32 app = 0;
};

TEST_F(Certs, NameAndDatesMatchOpenssl)
{
    struct Case {
        const char* container;
        u32 keyType;
        const char* subject;
        const char* cn;
        EnBool sm2;
    };
    // In the first subject the CN is neither first nor last, so taking it by position would fail.
    // The second CN is two Chinese characters in six UTF-8 bytes, which must come back unchanged.
    const Case cases[] = {
        {"rsa", kKeyRsa, "/C=CN/O=x/CN=Alice/OU=y", "Alice", 0},
        {"sm2", kKeySm2, "/C=CN/O=Org SM2/CN=\xE5\xBC\xA0\xE4\xB8\x89", "\xE5\xBC\xA0\xE4\xB8\x89", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        const Bytes der = SelfSigned(c.keyType, c.subject, c.container);
        const u32 cnt = Store(c.container, c.keyType, der);
        Ref<ICert> cert = Only(cnt);
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->GetKeySpec(), kSpecSign);
        EXPECT_EQ(cert->IsSm2(), c.sm2);
        char name[65] = {};
        EXPECT_EQ(cert->GetCntName(name, sizeof name), 0u);
        EXPECT_STREQ(name, c.container);

        std::string shown;
        // -esc_msb turns off the escaping of bytes above 0x7F, so openssl prints the UTF-8 name as
        // raw bytes that can be compared with GetDn's.
        ASSERT_EQ(Openssl({"x509", "-inform", "DER", "-in", File(std::string(c.container) + ".der"), "-noout",
                           "-subject", "-dates", "-nameopt", "RFC2253,-esc_msb"},
                          &shown),
                  0);
        char cn[256] = {}, dn[1024] = {};
        EXPECT_EQ(cert->GetCn(cn, sizeof cn), 0u);
        EXPECT_STREQ(cn, c.cn);
        EXPECT_EQ(cert->GetDn(dn, sizeof dn), 0u);
        // openssl writes RFC 2253 order (last RDN first); ours is the
        // certificate's order.
        std::string rfc = Field(shown, "subject"), ours = dn, reversed;
        // Cuts parts off the end: "OU=y,CN=Alice,O=x,C=CN" is split at offsets 17, 13 and 4 and
        // becomes "C=CN,O=x,CN=Alice,OU=y". It splits at every comma, so subjects in this table
        // must not have one inside a value.
        for (size_t end = rfc.size(), at; end > 0; end = at) {
            at = rfc.rfind(',', end - 1);
            at = at == std::string::npos ? 0 : at;
            const std::string part = rfc.substr(at ? at + 1 : 0, end - (at ? at + 1 : 0));
            reversed += (reversed.empty() ? "" : ",") + part;
            if (at == 0) break;
        }
        EXPECT_EQ(ours, reversed);

        const std::string notBefore = OpensslDateDigits(Field(shown, "notBefore"));
        const std::string notAfter = OpensslDateDigits(Field(shown, "notAfter"));
        for (const char* tz : {"UTC", "Asia/Shanghai"}) {
            SCOPED_TRACE(tz);
            // Has to be in place before both GetDateInfo and LocalDigits, so that the two convert
            // in the same zone.
            TimeZone zone(tz);
            // Fourteen digits and the terminator. The lengths go in by address, so they are set
            // anew for each zone.
            char from[15] = {}, to[15] = {};
            u32 fromLen = sizeof from, toLen = sizeof to;
            int days = 0;
            ASSERT_EQ(cert->GetDateInfo(&days, from, &fromLen, to, &toLen), 0u);
            // The texts are local times of the certificate's UTC instants.
            EXPECT_EQ(std::string(from), LocalDigits(notBefore));
            EXPECT_EQ(std::string(to), LocalDigits(notAfter));
            // 30 days ahead; still within the second the certificate was
            // made, exactly 30 whole days count as 31 (a whole day is left
            // after today).
            EXPECT_TRUE(days == 30 || days == 31) << days;
        }
    }
}

TEST_F(Certs, DaysLeftAtExactEndDatesInBothTimeZones)
{
    // Read once, so that all end dates share one base. The checks run somewhat later, which the
    // offsets allow for: 36 hours may shrink by nearly 12 before the answer drops from 2 to 1, and
    // an end at "now" has passed by then.
    const time_t now = time(nullptr);
    struct Case {
        const char* name;
        long offset;
        int days;
    };
    const Case cases[] = {
        {"plus36h", 36 * 3600, 2},
        {"plus4h", 4 * 3600, 1},  // local time read as UTC (mktime) would say -1 in Shanghai
        {"minus10h", -10 * 3600, -1},
        {"now", 0, -1},
    };
    // The certificates are kept while later rounds refresh the device's list, and are asked for
    // their dates only after all are stored.
    std::vector<std::pair<Ref<ICert>, int>> certs;
    for (const Case& c : cases) {
        // EndingAt makes an RSA certificate while the container's pair is SM2; only the dates
        // matter in this test.
        const u32 cnt = Store(c.name, kKeySm2, EndingAt(now + c.offset, c.name));
        Ref<ICert> cert = Only(cnt);
        ASSERT_TRUE(cert) << c.name;
        certs.emplace_back(cert, c.days);
    }
    for (const char* tz : {"UTC", "Asia/Shanghai"}) {
        TimeZone zone(tz);
        for (size_t i = 0; i < certs.size(); ++i) {
            // A value no case expects, so a call that leaves days untouched shows up.
            int days = 99;
            u32 fromLen = 0, toLen = 0;  // no texts wanted
            EXPECT_EQ(certs[i].first->GetDateInfo(&days, nullptr, &fromLen, nullptr, &toLen), 0u);
            EXPECT_EQ(days, certs[i].second) << cases[i].name << " in " << tz;
        }
    }
    // The arguments are end and current time. Time still left counts its whole days plus one, so
    // exactly one day gives 2; an end reached or passed counts the whole days gone plus one,
    // negated, so the result is -1 at the end itself and -2 a day later.
    EXPECT_EQ(CertDaysLeft(1000, 1000), -1);
    EXPECT_EQ(CertDaysLeft(1000 + 86400, 1000), 2);
    EXPECT_EQ(CertDaysLeft(1000 - 86400, 1000), -2);
}

TEST_F(Certs, CommonNameComesFromTheAttributeNotTheText)
{
    struct Case {
        const char* container;
        const char* subject;
        u32 rc;
        const char* cn;
    };
    // openssl splits -subj at slashes, so the commas belong to the values. In "posing" the
    // organisation is "x,CN=Mallory", and a search of the subject's text for "CN=" would find
    // Mallory first. In "multi" the plus sign puts CN and O into one RDN.
    const Case cases[] = {
        {"noname", "/C=CN/O=NoName", 0xE0600008, ""},
        {"comma", "/C=CN/CN=Smith, John/O=y", 0, "Smith, John"},
        {"posing", "/O=x,CN=Mallory/CN=Alice", 0, "Alice"},
        {"multi", "/CN=Alice+O=Team/OU=z", 0, "Alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        const u32 cnt = Store(c.container, kKeySm2, SelfSigned(kKeySm2, c.subject, c.container));
        Ref<ICert> cert = Only(cnt);
        ASSERT_TRUE(cert);
        char cn[256] = {};
        EXPECT_EQ(cert->GetCn(cn, sizeof cn), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(cn, c.cn);
        }
    }
}

// More containers than the tool's listings once took (64 counted, 128
// listed), most holding a certificate: each certificate is listed once and
// counted, those of the containers past the old bounds too.
TEST_F(Certs, EveryCertificateOfMoreThan128ContainersIsListed)
{
    constexpr u32 kContainers = 130;
    char sn[65] = {}, appName[33] = {};
    ASSERT_EQ(device->GetSn(sn, sizeof sn), 0u);
    Ref<IApplication> def(device->GetDefaultApp());
    // One byte less than the buffer, so the zero it was initialised with still ends a name of full
    // length.
    u32 nameLen = sizeof appName - 1;
    ASSERT_EQ(def->GetAppName(reinterpret_cast<u8*>(appName), &nameLen), 0u);
    ASSERT_EQ(vt.FillContainers(sn, appName, kContainers, true), 0) << "vtoken could not fill the application";

    // Room for one more than expected, so that a surplus container would show in n.
    std::vector<u32> all(kContainers + 1);
    u32 n = static_cast<u32>(all.size());
    ASSERT_EQ(SlotCntList(app, all.data(), &n), 0u);
    ASSERT_EQ(n, kContainers);
    all.resize(n);
    // Every seventh container keeps its key pair without a certificate.
    const Bytes der = SelfSigned(kKeySm2, "/CN=Many", "many");
    std::set<u32> written;
    for (u32 i = 0; i < kContainers; ++i) {
        // Skips 2, 9 and so on up to 128, 19 containers in all, which leaves 111 certificates.
        // Index 129, the last, is not skipped; the check of its name below depends on that.
        if (i % 7 == 2) continue;
        ASSERT_EQ(SlotCntWriteCert(all[i], kSpecSign, der.data(), static_cast<u32>(der.size())), 0u) << i;
        written.insert(all[i]);
    }

    std::set<u32> listed;
    Ref<ICert> last;
    for (const Ref<ICert>& c : Listed()) {
        EXPECT_EQ(c->GetKeySpec(), kSpecSign);
        EXPECT_TRUE(listed.insert(c->GetCntHandle()).second) << "listed twice: " << std::hex << c->GetCntHandle();
        if (c->GetCntHandle() == all.back()) last = c;
    }
    // Comparing the sets catches a missing certificate as well as one listed for a container that
    // was given none.
    EXPECT_EQ(listed, written);
    EXPECT_EQ(device->GetCertCount(), written.size());
    ASSERT_TRUE(last);
    char name[65] = {};
    EXPECT_EQ(last->GetCntName(name, sizeof name), 0u);
    // Hexadecimal 82 is 130.
    EXPECT_STREQ(name, "00000082-0000-4000-8000-000000000082") << "vtoken's name of its 130th container";
}

TEST_F(Certs, SignatureOnlyContainerIsListedOnceAndDeletedWhole)
{
    const u32 cnt = Store("signonly", kKeySm2, SelfSigned(kKeySm2, "/CN=Sig", "signonly"));
    int found = 0;
    // Counted here because Only would not reveal a second entry for the same container.
    for (const Ref<ICert>& c : Listed()) {
        if (c->GetCntHandle() != cnt) continue;
        ++found;
        EXPECT_EQ(c->GetKeySpec(), kSpecSign);
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(device->GetCertCount(), 1u);

    // Deleting its certificate removes the identity: with the exchange half
    // empty, the container goes too.
    EXPECT_EQ(device->DeleteCert(cnt, kSpecSign, 0), 0u);
    BlkSlotCntInfoTag info;
    // The old handle must no longer lead to a container; a removed certificate alone would leave
    // this call working.
    EXPECT_NE(SlotCntGetInfo(cnt, &info), 0u);
    // Listed also refreshes the device, so the count after it is taken from the state after the
    // deletion.
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(device->GetCertCount(), 0u);
}

}  // namespace
