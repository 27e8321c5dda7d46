// Device services of the Slot interface: random numbers, protect key,
// character set and language, identifiers kept from attach, media id, raw
// commands, reset, font type, signing time-out, COS features.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "slot/SlotApi.h"

// In/out record of SlotGetCosFeatures; form 0 is the short form (the first
// four fields), any other value the long form.
struct BlkCosFeaturesTag {
    u32 form;
    u8 featuresA[128];
    u8 featuresC[72];
    u32 featureWord;
    u8 featuresB[64];  // long form only
    u8 featureByte;    // long form only
};
static_assert(offsetof(BlkCosFeaturesTag, featuresC) == 132, "BlkCosFeaturesTag layout");
static_assert(offsetof(BlkCosFeaturesTag, featureWord) == 204, "BlkCosFeaturesTag layout");
static_assert(offsetof(BlkCosFeaturesTag, featuresB) == 208, "BlkCosFeaturesTag layout");
static_assert(offsetof(BlkCosFeaturesTag, featureByte) == 272, "BlkCosFeaturesTag layout");

// Display font types a token accepts.
constexpr u32 kFontType16 = 16;
constexpr u32 kFontType24 = 24;

QV_EXPORT u32 SlotGenRand(u32 slot, u8* buffer, u32 length);
QV_EXPORT u32 SlotGetProtectKeyInfo(u32 slot, void* record);
QV_EXPORT u32 SlotUpdateProtectKey(u32 slot, const void* record);
QV_EXPORT u32 SlotGetCharSetList(u32 slot, u32* list, u32* count);
QV_EXPORT u32 SlotGetCharSet(u32 slot, u32* charSet);
QV_EXPORT u32 SlotSetCharSet(u32 slot, u32 charSet);
QV_EXPORT u32 SlotGetLangIdList(u32 slot, u32* list, u32* count);
QV_EXPORT u32 SlotGetLangId(u32 slot, u32* langId);
QV_EXPORT u32 SlotSetLangId(u32 slot, u32 langId);
QV_EXPORT u32 SlotGetCfcaId(u32 slot, u8* buffer, u32* length);
QV_EXPORT u32 SlotGetChipSn(u32 slot, u8* buffer, u32* length);
QV_EXPORT u32 SlotSetWarningMsg(u32 slot, const char* text);
QV_EXPORT u32 SlotGetCosFeatures(u32 slot, BlkCosFeaturesTag* record);
QV_EXPORT u32 SlotGetMediaId(u32 slot, u8* buffer, u32* length);
QV_EXPORT u32 SlotSetFontType(u32 slot, u32 fontType);
QV_EXPORT u32 SlotGetFontType(u32 slot, u32* fontType);
QV_EXPORT u32 SlotSendApduPlus(u32 slot, const u8* command, u32 length, u8* response, u32* responseLength,
                               u32 throughHook);
QV_EXPORT u32 SlotSelectFile(u32 slot, u16 fileId);
QV_EXPORT u32 SlotSet2GSignTimeOut(u32 slot, u32 value);
QV_EXPORT u32 SlotSendApdu(u32 slot, const u8* command, u32 length, u8* response, u32* responseLength);
QV_EXPORT u32 SlotReset(u32 slot, u8* buffer, u32* length);
QV_EXPORT u32 SlotChangeMediaId(u32 slot, const u8* data, u32 length);
