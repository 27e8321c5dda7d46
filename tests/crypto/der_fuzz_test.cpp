// Seeded mutation runs over real certificates made by openssl: every mutant is
// either refused with a result code or parsed into a tree that serialises and
// re-parses consistently.  Run under ASan, this is the check that no input
// reads or writes out of bounds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "QvCommon.h"
#include "QvDer.h"
#include "der_test_util.h"

using dertest::Bytes;
using dertest::TempDir;

namespace {

// Damages certificates at random and feeds them to the tree parser. The fixture makes the seed
// certificates once for the suite and keeps them in a shared static vector, which the tests only
// read. A mutant that parses is walked by the reader functions, serialised, parsed again and
// compared with the first tree. A second test cuts the seeds at every length and expects refusal.
class DerMutation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TempDir dir;
        for (const dertest::CertCase& c : dertest::CertCases()) {
            if (c.name != "rsa2048" && c.name != "prime256v1" && c.name != "sm2") continue;
            Bytes der = dertest::MakeCert(dir, c, "/CN=Mutation " + c.name + "/O=Quorv/C=CN");
            // A certificate that could not be made is left out here, and the size check at the
            // start of the mutation test reports it.
            if (!der.empty()) seeds_->push_back(der);
        }
    }
    static void TearDownTestSuite() { seeds_->clear(); }
    static std::vector<Bytes>* seeds_;
};
std::vector<Bytes>* DerMutation::seeds_ = new std::vector<Bytes>;

Bytes Mutate(const Bytes& in, std::mt19937& rng)
{
    Bytes b = in;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Cutting at position 0 or erasing the last byte can empty the buffer. The check ends the loop
    // then, since rng() % 0 would be undefined.
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const size_t at = rng() % b.size();
        switch (rng() % 6) {
        case 0: b[at] ^= static_cast<u8>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<u8>(rng()); break;
        // These bytes are edge values for a length octet: 7F is the longest short form, 80 the
        // indefinite form, and 81, 82 and 84 announce one, two and four further octets.
        case 2: b[at] = static_cast<u8>(std::vector<u8>{0x00, 0x7F, 0x80, 0x81, 0x82, 0x84, 0xFF}[rng() % 7]); break;
        case 3: b.resize(at); break;
        case 4: b.insert(b.begin() + at, static_cast<u8>(rng())); break;
        default: b.erase(b.begin() + at); break;
        }
    }
    return b;
}

// Exercises the readers on every node of a parsed tree.
void Walk(const BlkBerTreeTag* n, int depth)
{
    // Results are ignored on purpose of the walk: nodes of the wrong type should be refused, and
    // only the memory accesses matter. The length is set again before each call because the
    // previous one may have changed it.
    for (; n; n = n->next) {
        char text[512];
        u32 len = sizeof(text);
        QvBerCopySTRING(n, QV_BER_TEXT_UTF8, text, &len);
        len = sizeof(text);
        QvDerTreeGetDnFromSubject(n, text, &len);
        u32 bits = 0;
        QvDerTreeGetKeyUsage(n, &bits);
        u32 k, h;
        QvDerGetAlgIdFromAlgSequence(n, &k, &h);
        QvDerOid2Str(n, text, sizeof(text));
        u8 raw[1200];
        len = sizeof(raw);
        QvDerGetBitString(n, raw, &len);
        if (n->content && n->length) {
            len = sizeof(raw);
            QvDerDecodeEccSignature(n->content, n->length, raw, &len);
            len = sizeof(raw);
            // In a BIT STRING the first content byte counts unused bits, so a signature inside it
            // starts one byte later.
            QvDerDecodeEccSignature(n->content + 1, n->length - 1, raw, &len);
        }
        i32 v;
        QvBerGetInteger(n, &v);
        if (depth < 40) Walk(n->children, depth + 1);
    }
}

}  // namespace

TEST_F(DerMutation, MutatedCertificatesParseOrAreRefused)
{
    ASSERT_EQ(seeds_->size(), 3u);
    std::mt19937 rng(0x5eed8);
    int parsed = 0, refused = 0;
    for (int i = 0; i < 6000; ++i) {
        const Bytes& seed = (*seeds_)[i % seeds_->size()];
        const Bytes m = Mutate(seed, rng);
        BlkBerTreeTag* t = nullptr;
        const QvErrorCode rc = QvBerTreeDeflat(m.data(), m.size(), &t);
        if (rc != QV_OK) {
            // A refusal must leave no tree behind, as nothing is freed on this path.
            ASSERT_EQ(t, nullptr);
            ASSERT_TRUE(rc == QV_ERR_INVALID_DATA) << std::hex << rc;
            ++refused;
            continue;
        }
        ++parsed;
        Walk(t, 0);
        u32 len = 0;
        // The size can differ from the mutant's, because non-minimal lengths are rewritten in
        // their short form. That is why the trees are compared and not the bytes.
        ASSERT_EQ(QvBerTreeFlat(t, nullptr, &len), QV_OK);
        Bytes out(len);
        ASSERT_EQ(QvBerTreeFlat(t, out.data(), &len), QV_OK);
        BlkBerTreeTag* again = nullptr;
        ASSERT_EQ(QvBerTreeDeflat(out.data(), out.size(), &again), QV_OK);
        EXPECT_EQ(QvBerTreeCompare(t, again), 1);
        QvBerTreeFree(again);
        QvBerTreeFree(t);
    }
    // Both outcomes need a fair share of the runs, or the loop would have tested only one path.
    EXPECT_GT(parsed, 100);
    EXPECT_GT(refused, 1000);
}

TEST_F(DerMutation, EveryTruncationIsRefused)
{
    for (const Bytes& seed : *seeds_) {
        // The full length is left out. A shorter prefix always falls short of what the outer
        // header promises.
        for (size_t n = 0; n < seed.size(); ++n) {
            BlkBerTreeTag* t = nullptr;
            ASSERT_EQ(QvBerTreeDeflat(seed.data(), n, &t), QV_ERR_INVALID_DATA) << n;
        }
        Bytes longer = seed;
        longer.push_back(0);
        BlkBerTreeTag* t = nullptr;
        EXPECT_EQ(QvBerTreeDeflat(longer.data(), longer.size(), &t), QV_ERR_INVALID_DATA);
    }
}
