// The smart-token interface's own types, result codes and records, as the
// standard lays them out.  Every record is byte-packed: callers compiled
// against the standard's header see the same bytes, whatever our compiler
// would otherwise pad.  Integers in them are host order.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "slot/QvSkfBlob.h"

typedef u8 BYTE;
typedef char CHAR;
typedef i32 BOOL;
typedef u32 ULONG;
typedef u32 DWORD;
typedef char* LPSTR;
// Handles are pointer-sized; the provider's values fit in their low 32 bits.
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

// ---- result codes ---------------------------------------------------------------------
// SAR_OK, SAR_FAIL, SAR_NOTSUPPORTYETERR, SAR_INVALIDPARAMERR and
// SAR_BUFFER_TOO_SMALL come with the blob converters (slot/QvSkfBlob.h).
constexpr ULONG SAR_INVALIDHANDLEERR = 0x0A000005;
constexpr ULONG SAR_NAMELENERR = 0x0A000009;
constexpr ULONG SAR_KEYUSAGEERR = 0x0A00000A;
constexpr ULONG SAR_NOTINITIALIZEERR = 0x0A00000C;
constexpr ULONG SAR_MEMORYERR = 0x0A00000E;
constexpr ULONG SAR_TIMEOUTERR = 0x0A00000F;
constexpr ULONG SAR_INDATALENERR = 0x0A000010;
constexpr ULONG SAR_INDATAERR = 0x0A000011;
constexpr ULONG SAR_KEYNOTFOUNTERR = 0x0A00001B;
constexpr ULONG SAR_KEYINFOTYPEERR = 0x0A000021;
constexpr ULONG SAR_NOT_EVENTERR = 0x0A000022;
constexpr ULONG SAR_DEVICE_REMOVED = 0x0A000023;
constexpr ULONG SAR_PIN_INCORRECT = 0x0A000024;
constexpr ULONG SAR_PIN_LOCKED = 0x0A000025;
constexpr ULONG SAR_PIN_LEN_RANGE = 0x0A000027;
constexpr ULONG SAR_USER_TYPE_INVALID = 0x0A00002A;
constexpr ULONG SAR_FILE_ALREADY_EXIST = 0x0A00002F;
constexpr ULONG SAR_REACH_MAX_CONTAINER_COUNT = 0x0A000032;
// Vendor codes of this provider.
constexpr ULONG SAR_VENDOR_VERIFY_FAILED = 0x0A100010;  // a host-side signature check failed
constexpr ULONG SAR_VENDOR_NO_DEVICE = 0x0A10000D;      // no device of that name is present
constexpr ULONG SAR_VENDOR_SECURITY_STATUS = 0x0A100016;  // the card's security status is not met

constexpr bool SkfIsSarCode(u32 code) { return code == 0 || (code & 0xFF000000u) == 0x0A000000u; }

// ---- records ----------------------------------------------------------------------------
#pragma pack(push, 1)
struct VERSION {
    BYTE major;
    BYTE minor;
};

struct DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
};

// The vendor form of SKF_GetDevInfoP0: the same fields, the words 4-aligned.
struct DEVINFO_P0 {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    BYTE Padding[2];
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
};

struct RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[256];
    BYTE PublicExponent[4];
};

struct RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[256];
    BYTE PublicExponent[4];
    BYTE PrivateExponent[256];
    BYTE Prime1[128];
    BYTE Prime2[128];
    BYTE Prime1Exponent[128];
    BYTE Prime2Exponent[128];
    BYTE Coefficient[128];
};

struct ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
};

struct ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[64];
};

// CipherLen bytes of Cipher follow from byte 164.
struct ECCCIPHERBLOB {
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
};

struct ECCSIGNATUREBLOB {
    BYTE r[64];
    BYTE s[64];
};

struct ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
};

struct BLOCKCIPHERPARAM {
    BYTE IV[32];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
};

struct FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
};
#pragma pack(pop)

static_assert(sizeof(VERSION) == 2, "VERSION");
static_assert(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
static_assert(offsetof(DEVINFO, HWVersion) == 194, "DEVINFO layout");
static_assert(offsetof(DEVINFO, AlgSymCap) == 198, "DEVINFO layout");
static_assert(offsetof(DEVINFO, Reserved) == 230, "DEVINFO layout");
static_assert(sizeof(DEVINFO_P0) == 296, "the P0 form is 296 bytes");
static_assert(offsetof(DEVINFO_P0, AlgSymCap) == 200, "the P0 form's words start at byte 200");
static_assert(offsetof(DEVINFO_P0, Reserved) == 232, "DEVINFO_P0 layout");
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
static_assert(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB is 165 bytes and its cipher");
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB layout");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB layout");
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB layout");
static_assert(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB is 373 bytes and its cipher");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");

// The GM driver's blob records lie where the standard's do, so the two
// convert by position.
static_assert(sizeof(RSAPUBLICKEYBLOB) == sizeof(BlkSkfRsaPublicKeyTag), "same RSA public blob");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == sizeof(BlkSkfRsaPrivateKeyTag), "same RSA private blob");
static_assert(sizeof(ECCPUBLICKEYBLOB) == sizeof(BlkSkfEccPublicKeyTag), "same ECC public blob");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == sizeof(BlkSkfEccPrivateKeyTag), "same ECC private blob");
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == offsetof(BlkSkfEccCipherTag, Cipher), "same cipher blob head");
