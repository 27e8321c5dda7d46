// The product profile: every setting of the build that the Slot layer, the
// token drivers and the providers need, read once from the built-in
// configuration data (and the local settings that override it).
#pragma once
#include "common/QvTypes.h"
#include "slot/QvDevCfg.h"

struct BlkCfgTag;

// A value item read into a 64-byte buffer, with its stored length.
struct BlkCfgValue64 {
    u8 data[64];
    u32 length;
};

// A key-use policy triple: mode word, enable flag, second word.
struct BlkKeyUsePolicyTag {
    u32 mode;
    u32 enabled;
    u32 second;
};

// A configured value and whether it is switched on.
struct BlkCfgPairTag {
    u32 value;
    u32 enabled;
};

struct BlkProductCfgTag {
    u32 customerTag;  // also the device table id
    u32 userPinMin;
    u32 userPinMax;
    BlkCfgValue64 defaultUserPin;
    u32 soPinMin;
    u32 soPinMax;
    BlkCfgValue64 defaultSoPin;
    u32 authKeyMin;
    u32 authKeyMax;
    BlkCfgValue64 defaultAuthKey;
    u32 labelMin;
    u32 labelMax;
    char defaultLabel[32];
    u32 formatSetsPin;   // the four policy words
    u32 singleKeyUsage;
    u32 snFromDeviceId;
    u32 pinCacheMode;    // where cached PINs are kept (the driver's placement)
    BlkKeyUsePolicyTag keyUse[7];
    BlkDevCfgTag devCfg;
    u32 uiMode;      // 1: every dialog is off
    u32 dialogMode;
    BlkCfgPairTag pairs[7];
    char libraryDescription[64];
    u32 words57[7];
    u32 hostCipherAlg;  // the host cipher algorithm
    char defaultAppName[33];
    char caName[64];
    char manufacturer[64];
    u32 appNameMapping;
    char appNamePrefix[16];
    char makerShortName[33];
    char p11LibraryDescription[33];
    char tokenModel[33];
    BlkCfgValue64 pinFormValue;
    u32 word74;
    u32 word75;
    u32 cachedPinLifetime;
    u32 defaultAppNamePresent;
    u32 policyWords78[6];
    u32 pollInterval84;
    u32 pollInterval85;
    BlkCfgPairTag pairs86[2];
    u32 pinPromptRetries;
};

// The profile, loaded on first use; the record lives as long as the library.
u32 GetProductConfig(const BlkProductCfgTag** out);
// Reads the profile afresh into *out (zeroed first), in the system language
// with the local settings as they are now.  GetProductConfig keeps the one
// it loaded first.
u32 LoadProductConfig(BlkProductCfgTag* out);

// mode 1 reads the allow filter, any other mode the deny filter.  Counts go
// in as capacities (entries) and come out as the numbers parsed.
u32 GetDevFilterLists(const BlkCfgTag* cfg, u32 mode, u32* hid, u32* hidCount, u32* ccid, u32* ccidCount, u32* scsi,
                      u32* scsiCount);
// "1234ABCD|FFFF0001": hexadecimal words separated by '|'.
u32 ParseVidPidList(const char* text, u32* entries, u32* count);
