// The APDU engine over a scripted transport: envelopes, continuation and
// the secure channel's wrapping.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <vector>

#include "common/QvErrors.h"
#include "slot/QvDevApdu.h"

namespace {

using Bytes = std::vector<u8>;

// One reply of the scripted card. Data and status are separate, so a reply can carry bytes along
// with a failing or "more data" status.
struct Answer {
    Bytes data;
    u16 sw;
};

// Answers are used up from the front, one per command, while sent keeps the commands in order for
// the checks.
struct Script {
    std::deque<Answer> answers;
    std::vector<Bytes> sent;
};
// The transmit function is a plain function pointer and the context gives it a null pointer, so it
// finds the running test's script here. SetUp points it at the fixture's own script.
Script* g_script = nullptr;

// Logs the command before anything can fail. A script that has run out answers with an error, so
// an extra command fails instead of waiting. respLen is the capacity on entry and the answer's
// size on return.
u32 ScriptedTransmit(void*, u32, const u8* cmd, u32 len, u8* resp, u32* respLen)
{
    g_script->sent.emplace_back(cmd, cmd + len);
    if (g_script->answers.empty()) return QvCardStatus(0x6F00);
    Answer a = g_script->answers.front();
    g_script->answers.pop_front();
    if (resp) {
        if (a.data.size() > *respLen) {
            *respLen = static_cast<u32>(a.data.size());
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        std::copy(a.data.begin(), a.data.end(), resp);
        *respLen = static_cast<u32>(a.data.size());
    }
    // Only 0x9000 becomes 0. A 61xx or 6AA6 status reaches the engine as a non-zero result, yet
    // with its data already copied.
    return a.sw == 0x9000 ? 0 : QvCardStatus(a.sw);
}

class Apdu : public testing::Test {
protected:
    Script script;
    BlkDevExchangeTag ctx{ScriptedTransmit, 0, nullptr, 0};
    void SetUp() override { g_script = &script; }
    // Trims the output to the length reported. On a too-small result that length may be the size
    // needed rather than the size written, so the output is emptied.
    u32 Run(const Bytes& cmd, Bytes* out, u32 capacity = 4096)
    {
        out->assign(capacity, 0);
        u32 len = capacity;
        u32 rc = QvDevApduExchange(&ctx, cmd.data(), static_cast<u32>(cmd.size()), out->data(), &len);
        out->resize(rc == QV_ERR_BUFFER_TOO_SMALL ? 0 : len);
        return rc;
    }
};

// 300 bytes split into 255 + 45, each behind a five-byte header, and a third envelope without a
// body fetches the answer.
TEST_F(Apdu, ExtendedCommandGoesInEnvelopes)
{
    ctx.envelope = 1;
    Bytes cmd(300, 0xAB);
    cmd[4] = 0;  // extended length
    script.answers = {{{}, 0x9000}, {{}, 0x9000}, {{1, 2}, 0x9000}};
    Bytes out;
    ASSERT_EQ(Run(cmd, &out), 0u);
    EXPECT_EQ(out, (Bytes{1, 2}));
    ASSERT_EQ(script.sent.size(), 3u);
    EXPECT_EQ(script.sent[0].size(), 5u + 255);
    EXPECT_EQ(script.sent[0][4], 255);
    EXPECT_EQ(script.sent[1].size(), 5u + 45);
    EXPECT_EQ(script.sent[2], (Bytes{0x00, 0xC2, 0x00, 0x00, 0x00}));

    // Without the envelope flag the command goes whole.
    ctx.envelope = 0;
    script.sent.clear();
    script.answers = {{{}, 0x9000}};
    ASSERT_EQ(Run(cmd, &out), 0u);
    ASSERT_EQ(script.sent.size(), 1u);
    EXPECT_EQ(script.sent[0], cmd);
}

TEST_F(Apdu, ContinuationCollectsTheWholeAnswer)
{
    // 0x6108 announces 8 more bytes, so the next command asks for 08, and 3 + 8 = 11 bytes come
    // back joined.
    script.answers = {{{1, 2, 3}, 0x6108}, {{4, 5, 6, 7, 8, 9, 10, 11}, 0x9000}};
    Bytes out;
    ASSERT_EQ(Run({0x80, 0xCA, 0x00, 0x00, 0x00}, &out), 0u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(script.sent[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x08}));

    script.sent.clear();
    script.answers = {{{1}, 0x6AA6}, {{2}, 0x9000}};
    ASSERT_EQ(Run({0x80, 0xCA, 0x00, 0x00, 0x00}, &out), 0u);
    EXPECT_EQ(out, (Bytes{1, 2}));
    EXPECT_EQ(script.sent[1], (Bytes{0x00, 0xA6, 0x00, 0x00, 0x08}));

    // A failing last piece reports the last answer alone.
    script.answers = {{{1, 2, 3}, 0x6102}, {{9}, 0x6A80}};
    // The three bytes already collected are dropped, and status 6A80 shows up in the low half of
    // the result.
    EXPECT_EQ(Run({0x80, 0xCA, 0x00, 0x00, 0x00}, &out), 0xE0616A80u);
    EXPECT_EQ(out, Bytes{9});
}

TEST_F(Apdu, ContinuationNeverOverrunsTheBuffer)
{
    // 6 + 8 = 14 bytes against a capacity of 10: the first piece fits, the second does not.
    script.answers = {{Bytes(6, 1), 0x6108}, {Bytes(8, 2), 0x9000}};
    Bytes out;
    EXPECT_EQ(Run({0x80, 0xCA, 0x00, 0x00, 0x00}, &out, 10), QV_ERR_BUFFER_TOO_SMALL);

    // A card that answers "more data" forever is not followed forever.
    script.answers.assign(5000, {{}, 0x6101});
    EXPECT_NE(Run({0x80, 0xCA, 0x00, 0x00, 0x00}, &out), 0u);
}

// The cipher callback for both directions. Padding is off, so the length must be a multiple of 16
// and the output is equally long; a partial block makes the final step fail.
u32 Sm4Ecb(const u8 key[16], bool encrypt, const u8* in, u32 len, u8* out)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len)) == 1 &&
              EVP_CipherFinal_ex(c, out + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok ? 0 : QV_ERR_GENERAL;
}

TEST(SecureWrap, CommandLayoutAndPadding)
{
    BlkDevSecureSessionTag s{};
    s.sessionId = 0x04030201;
    for (int i = 0; i < 16; ++i) s.key[i] = static_cast<u8>(i);
    const Bytes cmd = {0x80, 0x50, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};  // 9 bytes: 7 of padding
    u8 out[64];
    u32 len = sizeof out;
    ASSERT_EQ(QvDevWrapCommand(16, Sm4Ecb, &s, cmd.data(), static_cast<u32>(cmd.size()), out, &len), 0u);
    ASSERT_EQ(len, 5u + 8 + 16);
    // Length 24 is 8 header bytes plus 16 of ciphertext; then come the padding count 7 and the
    // session id, lowest byte first.
    EXPECT_EQ(Bytes(out, out + 13), (Bytes{0x80, 0x33, 0x53, 0x4D, 24, 0, 0, 0, 7, 1, 2, 3, 4}));
    u8 plain[16];
    ASSERT_EQ(Sm4Ecb(s.key, false, out + 13, 16, plain), 0u);
    // The padding is 0x80 and then zeros: 9 + 1 + 6 = 16.
    Bytes expect = cmd;
    expect.push_back(0x80);
    expect.resize(16, 0);
    EXPECT_EQ(Bytes(plain, plain + 16), expect);

    // A long command takes the three-byte length.
    Bytes big(300, 0x11);
    u8 bigOut[400];
    len = sizeof bigOut;
    ASSERT_EQ(QvDevWrapCommand(16, Sm4Ecb, &s, big.data(), 300, bigOut, &len), 0u);
    // 300 + 4 + 8 = 312 = 0x138.
    EXPECT_EQ(Bytes(bigOut + 4, bigOut + 7), (Bytes{0x00, 0x01, 0x38})) << "300 + 4 padding + 8 header bytes";
}

TEST(SecureWrap, AnswerPadAndStatus)
{
    BlkDevSecureSessionTag s{};
    for (int i = 0; i < 16; ++i) s.key[i] = static_cast<u8>(0xA0 + i);
    auto wrap = [&](const Bytes& plain) {
        Bytes ct(plain.size());
        Sm4Ecb(s.key, true, plain.data(), static_cast<u32>(plain.size()), ct.data());
        return ct;
    };
    // P = 11: data 2 bytes, status 6A82.
    Bytes plain = {11, 0xAA, 0xBB, 0x6A, 0x82, 0x80};
    plain.resize(16, 0);
    Bytes ct = wrap(plain);
    u8 out[32];
    u32 len = sizeof out;
    EXPECT_EQ(QvDevUnwrapAnswer(16, Sm4Ecb, &s, ct.data(), 16, out, &len), 0xE0616A82u);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0xAA, 0xBB}));

    // The count and status take 3 of the 16 bytes, so 13 is the most padding possible.
    plain[0] = 14;  // more padding than the block can hold
    ct = wrap(plain);
    len = sizeof out;
    EXPECT_EQ(QvDevUnwrapAnswer(16, Sm4Ecb, &s, ct.data(), 16, out, &len), QV_DEV_ERR_BAD_PAD);
    // 15 bytes are not a whole number of blocks.
    EXPECT_EQ(QvDevUnwrapAnswer(16, Sm4Ecb, &s, ct.data(), 15, out, &len), QV_DEV_ERR_WRAP_LENGTH);

    // 16 - 1 - 2 - 1 = 12 data bytes. The status bytes are now zeros, yet the size error is what
    // gets reported, with the needed length in len.
    plain[0] = 1;  // 12 data bytes do not fit a 4-byte buffer
    ct = wrap(plain);
    len = 4;
    EXPECT_EQ(QvDevUnwrapAnswer(16, Sm4Ecb, &s, ct.data(), 16, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 12u);
}

}  // namespace
