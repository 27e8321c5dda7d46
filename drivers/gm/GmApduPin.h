// Card commands of device authentication, PIN unblocking and PIN
// information that the PIN operations send (builders in the style of
// GmApdu.h: one command each, slot first, nothing sent on a bad argument).
#pragma once
#include "common/QvTypes.h"

// 80 10 00 P2: device authentication.  P2 follows the algorithm (QvSymmAlgId
// 256 SSF33, 512 SM1, 1024 SM4) and the card's command-format version.
QvErrorCode GmApduDevAuth(u32 slot, u32 symmAlg, u32 cosVersion, const u8* data, u32 length);
// 84 12 00 P2 (80 12 00 FF for a 16-byte key): a new device key in the short form.
QvErrorCode GmApduChangeDevAuthKey(u32 slot, u32 symmAlg, const u8* key, u32 length);
// 84 12 00 P2 with P2 by algorithm and command-format version: the long form.
QvErrorCode GmApduChangeDevAuthKeyV(u32 slot, u32 symmAlg, u32 cosVersion, const u8* key, u32 length);
// 84 1A: AppId and the caller's enciphered block and MAC (length of both).
QvErrorCode GmApduUnblockPinMac(u32 slot, u16 appId, const u8* data, u32 length);
// 80 3B 03 P2: remote unblock with the authority's proof and the enciphered
// new PIN; P2 is the card's code of the hash.
QvErrorCode GmApduUnblockPinRemote(u32 slot, u16 appId, u32 hashAlg, const u8* proof, u32 proofLen,
                                   const u8* cipher, u32 cipherLen);
// 80 57 01: fingerprint PIN information of kind (1 for type 6, 0 for type 7);
// clear non-zero also clears the fingerprint's verified state.
QvErrorCode GmApduFpGetInfo(u32 slot, u16 appId, u8 kind, u32 clear, u32* maxRetries, u32* remaining,
                            u32* flag);
