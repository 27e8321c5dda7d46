// What the key-pair, signature, session-key and agreement functions share:
// the conversions between the interface's key blobs and the crypto layer's
// key record, the envelope cipher codes, and the bounds every caller length
// is held to before it sizes a buffer or a copy.
#pragma once
#include "common/QvTypes.h"
#include "skf/SkfTypes.h"

struct BlkAsymKeyTag;

// The SGD algorithm identifiers (SGD_RSA, SGD_SM2, ...) are in slot/QvSgd.h,
// which the blob converters (slot/QvSkfBlob.h) bring.

// Key specifications of the Slot layer: 1 the exchange pair, 2 the signature pair.
constexpr u32 kSkfExchangeSpec = 1;
constexpr u32 kSkfSignSpec = 2;

// The longest SM2 cipher text (CipherLen) the provider takes from a caller.
// A bound on a length word that nothing else checks: the sums and
// allocations it sizes can neither wrap nor grow without end.
constexpr u32 kSkfEccCipherMax = 64 * 1024;

// The conversion of a public (or, with priv, private) key blob into a zeroed
// key record: RSA (SGD_RSA) or SM2 (SGD_SM2).  A bit length the blob's
// fields cannot hold, or another algorithm, gives SAR_INVALIDPARAMERR.
u32 SkfBlobToKey(const void* blob, u32 sgdAlg, u32 priv, BlkAsymKeyTag* key);

// The SM2 private value of a field that holds it right-aligned (the 64
// bytes of an ECCPRIVATEKEYBLOB, a deciphered envelope key): its last 32
// bytes (in *d, unless d is null), when every byte before them is zero and
// the value is a private key (1..n-2, QvSm2CheckPrivateKey).  Otherwise
// SAR_INVALIDPARAMERR, as for any key blob that does not parse.
u32 SkfSm2PrivateValue(const u8* field, u32 width, const u8** d);

// The Slot layer's code of an envelope's symmetric algorithm (ECB: the
// code; CBC: the code with bit 31); SAR_NOTSUPPORTYETERR otherwise.
u32 SkfEnvAlgToSlot(u32 sgdAlg, u32* code);

// Raw SM2 cipher text (x || y || hash || cipher) of a caller's blob, in a
// buffer of its own; the CipherLen is bounded first.  *raw comes from
// QvMemAlloc and belongs to the caller.
u32 SkfEccBlobToRawAlloc(const ECCCIPHERBLOB* blob, u8** raw, u32* rawLen);

// The key pair of a container half from its information: the signature
// pair's when keySpec is 2.
struct BlkSlotCntInfoTag;
struct BlkSlotCntHalfTag;
const BlkSlotCntHalfTag* SkfCntHalf(const BlkSlotCntInfoTag& info, u32 keySpec);

// The envelope imports of a file-based token, which re-wrap the envelope
// through Slot session keys first (the container is locked, the arguments
// checked).
struct BlkSkfCntTag;
u32 SkfImportEccFamily1(const BlkSkfCntTag& cnt, const ENVELOPEDKEYBLOB& blob, const u8* raw, u32 rawLen);
u32 SkfImportRsaFamily1(const BlkSkfCntTag& cnt, u32 sgdAlg, const u8* wrapped, u32 wrappedLen, const u8* data,
                        u32 dataLen);
