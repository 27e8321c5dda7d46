// Vendor commands that reach a GM token with raw extended-length commands
// addressed by the application's (and container's) file ids, past the token
// driver's object model.  They are compiled into the library but neither
// exported nor called by anything in it; results beside the interface's
// codes are the 0xE050xxxx of common/QvErrors.h.
//
// Every command is CLA 80, INS, P1 P2 00 00, a 3-byte extended length
// (00, high, low) and data that begins with the application's file id
// (2 bytes, big-endian) and, where the command takes an algorithm, its
// designator (80 | high byte, low byte of the algorithm number).
#pragma once
#include "common/QvTypes.h"
#include "skf/SkfTypes.h"

// The algorithm numbers the commands take.
constexpr u32 kSkfExtAlgA6 = 0xA6;
constexpr u32 kSkfExtAlgA2 = 0xA2;

constexpr u32 kSkfExtKeyLen = 16;
constexpr u32 kSkfExtResponseMax = 4096;
constexpr u32 kSkfExtWriteMax = 2048;
constexpr u32 kSkfExtPieceMax = 2048;

// The record of the container command: a fixed head the token reads field
// by field, then a variable part.  The provider passes both through.
constexpr u32 kSkfExtCntHeadLen = 104;
struct BlkSkfExtCntRecordTag {
    u8 head[kSkfExtCntHeadLen];
    const u8* body;
    u32 bodyLen;
};

// The group's result map: its own codes pass, the card's "security status
// not met" and an unknown handle get their own codes (the container command
// names that one apart), anything else non-zero is SAR_FAIL.
u32 SkfMapExtResult(u32 code, bool containerCommand);

// The slot and the application's file id of an application handle (either
// output optional); ends with SkfFinishCall("HAppParse").
u32 HAppParse(HAPPLICATION hApplication, u32* slotId, u16* appFileId);

// The container command (INS A0): both file ids, the designator and the record.
u32 HCntParse(HCONTAINER hContainer, u32 algNumber, const BlkSkfExtCntRecordTag* record);

// Optional key (C3), data 1 (BC), data 2 (BE) whose answer is the output.
u32 SkfExtCommandBcBe(HAPPLICATION hApplication, u32 algNumber, u32 sgdId, const u8* data1, u32 length1,
                      u32 useKey, const u8* key, u32 keyLen, const u8* data2, u32 length2, u8* out, u32* outLen);
// Optional key (C3), the IV (AC), then the data in pieces (B0 ... B2) or one
// command (AE); the answers joined are the output.
u32 SkfExtCommandAc(HAPPLICATION hApplication, u32 algNumber, u32 sgdId, const u8* iv, u32 ivLen, u32 useKey,
                    const u8* key, u32 keyLen, const u8* data, u32 length, u8* out, u32* outLen);
// The same with A4, pieces A8 ... AA, one command A6.
u32 SkfExtCommandA4(HAPPLICATION hApplication, u32 algNumber, u32 sgdId, const u8* iv, u32 ivLen, u32 useKey,
                    const u8* key, u32 keyLen, const u8* data, u32 length, u8* out, u32* outLen);
// Reads the application's protected record (3C), its padding taken off.
u32 SkfExtReadCommand(HAPPLICATION hApplication, u32 algNumber, u32 unused, u8* out, u32* outLen);
// Writes it (3E), at most 2048 bytes in whole blocks, and tells the Slot
// layer that the token's data changed.
u32 SkfExtWriteCommand(HAPPLICATION hApplication, const u8* data, u32 length);
