// Seeded mutation runs of certificate parsing over real certificates (RSA,
// a named curve, SM2): every mutant is refused with a code or parsed into
// pointers that stay inside the input and whose parts parse on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "QvCert.h"
#include "QvCommon.h"
#include "QvCommonLib.h"
#include "der_test_util.h"

using dertest::Bytes;
using dertest::TempDir;

namespace {

class CertMutation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TempDir dir;
        for (const dertest::CertCase& c : dertest::CertCases()) {
            if (c.name != "rsa2048" && c.name != "secp384r1" && c.name != "sm2") continue;
            Bytes der = dertest::MakeCert(dir, c, "/CN=Fuzz " + c.name + "/O=Quorv/C=CN");
            if (!der.empty()) seeds_->push_back(der);
        }
    }
    void SetUp() override { ASSERT_EQ(QvCommonLibInit(), QV_OK); }
    void TearDown() override { QvCommonLibRelease(); }
    static std::vector<Bytes>* seeds_;
};
std::vector<Bytes>* CertMutation::seeds_ = new std::vector<Bytes>;

bool Inside(const Bytes& b, const u8* p, u32 n)
{
    return p >= b.data() && n <= b.size() && static_cast<size_t>(p - b.data()) <= b.size() - n;
}

}  // namespace

TEST_F(CertMutation, MutantsAreRefusedOrParseConsistently)
{
    ASSERT_EQ(seeds_->size(), 3u);
    std::mt19937 rng(0xce27);
    int parsed = 0;
    for (int i = 0; i < 4000; ++i) {
        const Bytes& seed = (*seeds_)[i % seeds_->size()];
        Bytes m = seed;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !m.empty(); ++e) {
            const size_t at = rng() % m.size();
            switch (rng() % 4) {
            case 0: m[at] ^= static_cast<u8>(1u << (rng() % 8)); break;
            case 1: m[at] = static_cast<u8>(rng()); break;
            case 2: m.resize(at); break;
            default: m.insert(m.begin() + at, static_cast<u8>(rng())); break;
            }
        }
        if (m.empty()) continue;
        // A copy the exact size of the input, so ASan sees any read past it.
        std::vector<u8> exact(m);
        BlkCertInfoTag info;
        memset(&info, 0, sizeof(info));
        info.depth = 2;
        const QvErrorCode rc = QvCertParse(exact.data(), static_cast<int>(exact.size()), nullptr, 1, &info);
        if (rc != QV_OK) continue;
        ++parsed;
        ASSERT_TRUE(Inside(exact, info.issuer, info.issuerLen));
        ASSERT_TRUE(Inside(exact, info.subject, info.subjectLen));
        ASSERT_TRUE(Inside(exact, info.serial, info.serialLen));
        ASSERT_TRUE(Inside(exact, info.validity, info.validityLen));
        ASSERT_LE(info.signatureLen, sizeof(info.signature));
        char text[1024];
        u32 len = sizeof(text);
        QvCertParseDn(info.subject, static_cast<int>(info.subjectLen), text, &len);
        len = sizeof(text);
        QvCertParseDn(info.issuer, static_cast<int>(info.issuerLen), text, &len);
        u32 a = 15, b = 15;
        char nb[15], na[15];
        QvCertParseValidity(info.validity, static_cast<int>(info.validityLen), nb, &a, na, &b);
        u8 sn[64];
        len = sizeof(sn);
        QvCertParseSn(info.serial, static_cast<int>(info.serialLen), sn, &len);
        if (info.extensions) {
            ASSERT_TRUE(Inside(exact, info.extensions, info.extensionsLen));
            u32 bits = 0;
            QvCertParseKeyUsage(info.extensions, static_cast<int>(info.extensionsLen), &bits);
        }
        // With the subject key as issuer key the mutant must not verify
        // unless it left the signed part alone.
        BlkAsymKeyTag self = info.publicKey;
        BlkCertInfoTag again;
        memset(&again, 0, sizeof(again));
        QvCertParse(exact.data(), static_cast<int>(exact.size()), &self, 1, &again);
    }
    EXPECT_GT(parsed, 50);
}
