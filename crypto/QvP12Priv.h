// Helpers shared by the PKCS#7 and PKCS#12 modules and nobody else.
#pragma once
#include "QvBer.h"
#include "QvTypes.h"

// A password as PKCS#12 sees it.  An empty password has two encodings in the
// wild: no password part at all, or the BMP terminator 00 00 alone.
struct P12Pass {
    const char* text;
    u32 len;
    bool emptyAsBmp;  // with len 0: use 00 00 as the password part
};

QvErrorCode P12GenKey(const P12Pass& pass, const u8* salt, u32 saltLen, int id, u32 iterations, u32 hashId,
                      u8* out, u32 outLen);
QvErrorCode P12PbeKeyIv(const BlkBerTreeTag* alg, const P12Pass& pass, int* symmId, int* mode, u8* key,
                        u32* keyLen, u8* iv, u32* ivLen);
QvErrorCode P7DecryptData(const BlkBerTreeTag* alg, const P12Pass& pass, void** out, int* outLen);
QvErrorCode P7DecodeEncryptedData(const BlkBerTreeTag* contentInfo, const P12Pass& pass, void** out, int* outLen);

// Small tree helpers.
inline const BlkBerTreeTag* P7Child(const BlkBerTreeTag* n, u32 index)
{
    const BlkBerTreeTag* c = n ? n->children : nullptr;
    while (c && index--) c = c->next;
    return c;
}
inline bool P7Is(const BlkBerTreeTag* n, u16 tag) { return n && n->tag == tag; }
// 1 when the node is an OID of this dotted text.
bool P7OidIs(const BlkBerTreeTag* n, const char* dotted);
