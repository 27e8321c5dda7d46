// Private to the GM command builders: the command kit at the GM buffer size
// and GM route, the one send (held to the command table's rules), and the
// key-record helpers both builder files share.
#pragma once
#include "common/QvCommon.h"
#include "drivers/CardCmd.h"
#include "drivers/gm/GmAnswers.h"
#include "drivers/gm/GmApdu.h"

namespace gm {

using card::GetBe16;
using card::GetBe32;
using card::PutBe16;
using card::PutBe32;
using card::SizedCopy;

// Every GM command and answer fits the one 4096-byte buffer size.
using Cmd = card::Cmd<GM_APDU_BUFFER>;
using Answer = card::Answer<GM_APDU_BUFFER>;

// Finishes cmd and sends it by the route given, its answer held to the rule
// of its row of the command table (expected: the length this call expects,
// for the shapes that need one).  The answer buffer holds the longest
// answer of the command set: one that does not fit it does not fit the
// rule either.  A failure leaves nothing in *answer.
inline QvErrorCode Send(u32 slot, GmRoute route, Cmd& cmd, Answer* answer, GmCmd row,
                        u32 expected = card::kNoLength)
{
    return card::Send(GmApduTransmit, slot, route, cmd, answer, GmAnswerRule(row), expected);
}

// Key record fields, checked: an SM2 key has 32-byte coordinates, an RSA key
// a modulus of 128, 256 or 512 bytes.
bool IsSm2Key(const BlkAsymKeyTag* key);
bool IsRsaKey(const BlkAsymKeyTag* key);
void PutEccPoint(Cmd& cmd, const BlkAsymKeyTag* key);  // x then y, keyLen bytes each
// Answer parsers into a zeroed key record.
void SetSm2Key(BlkAsymKeyTag* key, const u8* x, const u8* y, u32 n);
void SetRsaKey(BlkAsymKeyTag* key, const u8* modulus, u32 n, const u8* exponent, u32 exponentLen);

}  // namespace gm
