/* The smart-token interface as an outside application declares it, written
 * from the standard's own text: its types, its records and the prototypes of
 * its 78 functions, plus the few vendor functions the tests call.  Nothing
 * here comes from the library's headers, so the tests see the exports as any
 * other program does. */
#ifndef SKF_STD_H
#define SKF_STD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Unsigned, so a byte of 0x80 or above compares as 128 to 255 in the records; with plain char that
   would depend on the platform. */
typedef uint8_t BYTE;
/* Plain char, the type of string literals and the C string functions. It is distinct from BYTE, so
   text handed to a BYTE* parameter needs a cast. */
typedef char CHAR;
/* Four bytes, unlike the usual one-byte C++ bool. By-value flags such as bPresent convert from
   bool on their own, but SKF_GetPINInfo takes a BOOL*, so it needs a real BOOL variable to point
   at. */
typedef int32_t BOOL;
/* Exactly 32 bits, because unsigned long has 64 on 64-bit Linux. A wider type would move the
   fields of the records that hold it, and a library that writes four bytes through a ULONG* would
   leave the upper half of the caller's variable stale. */
typedef uint32_t ULONG;
/* The same type as ULONG, so the two mix freely; of the prototypes below, only
   SKF_CreateApplication uses this name. */
typedef uint32_t DWORD;
/* Not const even where a parameter is pure input, such as a PIN or a name. A C++ string literal
   does not convert to it, so callers need a writable buffer or a const_cast. */
typedef char* LPSTR;
/* A pointer, eight bytes on a 64-bit build, so storing a handle in a ULONG would cut it in half. */
typedef void* HANDLE;
/* This and the next two are aliases of void*, so the compiler accepts one kind of handle where
   another is meant; passing the right one is up to the caller. */
typedef HANDLE DEVHANDLE;
/* Handles form a chain: SKF_ConnectDev gives a device, SKF_OpenApplication takes it and gives an
   application, and SKF_OpenContainer takes that and gives a container. */
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

/* The u suffix gives the codes the type of the ULONG results they are compared with. Without it
   0x0A000001 would be a signed int, and a comparison macro would warn about mixed signs. */
#define SAR_OK 0x00000000u
/* The failures here are 0x0A000000 plus a small number. They are all non-zero, so comparing with
   SAR_OK is enough to detect them. The numbering has gaps, so a result can be a code that has no
   name here. */
#define SAR_FAIL 0x0A000001u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u

/* Sizes the IV in BLOCKCIPHERPARAM, which SKF_EncryptInit and SKF_DecryptInit take by value; a
   change here therefore alters how those calls pass arguments, not just a buffer. */
#define MAX_IV_LEN 32
/* Counted in bits, and divided by 8 where it is used: 512 / 8 = 64 bytes. Besides the public key's
   X it sizes both coordinates of ECCCIPHERBLOB and both halves of ECCSIGNATUREBLOB. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
/* Used by ECCPUBLICKEYBLOB alone. It has to stay equal to the X limit, or Y would be one length in
   the public key and another in the cipher record. */
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
/* Sizes only the private key field, 512 / 8 = 64 bytes, as wide as one coordinate. */
#define ECC_MAX_MODULUS_BITS_LEN 512
/* Counted in bytes, unlike the ECC limits: 256 bytes hold a 2048-bit modulus. It must stay even,
   because the private key record halves it for the primes. */
#define MAX_RSA_MODULUS_LEN 256
/* Enough for the common exponent 65537, which needs three bytes (01 00 01). */
#define MAX_RSA_EXPONENT_LEN 4

#pragma pack(push, 1)
/* Two single bytes, so it takes 2 bytes with or without packing. The three of them in DEVINFO are
   what leaves its first ULONG off a four-byte boundary. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    /* The type does not promise a terminating NUL in the text arrays, so read them with the
       field's size as the bound. */
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* Starts at offset 198, which is not a multiple of four. Reading it through the record is fine
       because the compiler knows the packing, but an ordinary ULONG* to this or the following
       words would be misaligned. */
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    /* Runs from offset 230 to the end at 294. It counts towards the record's size, so a caller has
       to provide these bytes too. */
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 268 bytes: 4 + 4 + 256 + 4. The fields fall on multiples of four anyway, so packing changes the
   record's alignment but none of its offsets. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    /* Counts bits while the arrays count bytes: 2048 here means 256 bytes of modulus, 1024 means
       128. */
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 1164 bytes: 4 + 4 + 256 + 4 + 256 and five halves of 128. The first four fields lie exactly as
   in RSAPUBLICKEYBLOB. SKF_GenExtRSAKey and SKF_ExtRSAPriKeyOperation take it, so the private key
   lies in the caller's memory. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* The five values from here on are each at most half as long as the modulus: a 2048-bit key
       has 1024-bit primes, so 128 bytes each. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* 132 bytes: 4 + 64 + 64. The arrays keep their full width for shorter curves, so a 256-bit
   coordinate needs only 32 of its 64 bytes, and BitLen tells the key's size. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* 68 bytes: 4 + 64. As in the public record, BitLen counts bits and the array does not shrink with
   the key. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* A fixed head of 164 bytes (64 + 64 + 32 + 4) followed by the ciphertext, so sizeof does not give
   the size of a filled record. Without packing sizeof would be 168 rather than 165. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    /* Sits at offset 160 and counts the bytes that start at Cipher, not the whole record. */
    ULONG CipherLen;
    /* Stands for CipherLen bytes. One of them is already in sizeof, so a buffer needs
       sizeof(ECCCIPHERBLOB) - 1 + CipherLen: 164 + 16 = 180 bytes for a 16-byte key. A plain local
       variable of this type has room for one byte only. */
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* 128 bytes whatever the curve, with no length field; the size of r and s has to come from the key
   they belong to. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 44 bytes: 32 + 3 * 4. The encrypt and decrypt init calls copy the whole record as an argument,
   so caller and library must agree on its size; SKF_MacInit takes a pointer instead. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    /* How many bytes of IV count, since the array is always 32 long: a 16-byte block cipher's IV
       fills half of it. */
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* The fixed part is 12 + 64 + 132 bytes, so ECCCipherBlob starts at offset 208 and its ciphertext
   at 372. SKF_ImportECCKeyPair receives only a pointer, with no length beside it, so the record
   has to describe its own extent. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    /* Must stay last, because its ciphertext runs on past the end of the struct. With a 16-byte
       wrapped key the buffer needs 372 + 16 = 388 bytes, while sizeof gives 373. */
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* 44 bytes: a 32-byte name and three words, which fall on multiples of four with or without
   packing. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;
#pragma pack(pop)

/* The standard's functions: X(name, parameter list). */
#define SKF_STD_FUNCTIONS(X)                                                                                         \
    X(SKF_WaitForDevEvent, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent))                                 \
    X(SKF_CancelWaitForDevEvent, (void))                                                                             \
    X(SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize))                                                \
    X(SKF_ConnectDev, (LPSTR szName, DEVHANDLE* phDev))                                                              \
    X(SKF_DisConnectDev, (DEVHANDLE hDev))                                                                           \
    X(SKF_GetDevState, (LPSTR szDevName, ULONG* pulDevState))                                                        \
    X(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel))                                                                 \
    X(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo))                                                           \
    X(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut))                                                                \
    X(SKF_UnlockDev, (DEVHANDLE hDev))                                                                               \
    X(SKF_Transmit, (DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen))          \
    X(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen))                                      \
    X(SKF_DevAuth, (DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen))                                                  \
    X(SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,                    \
                      ULONG* pulRetryCount))                                                                         \
    X(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,                          \
                       ULONG* pulRemainRetryCount, BOOL* pbDefaultPin))                                              \
    X(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount))                \
    X(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount))       \
    X(SKF_ClearSecureState, (HAPPLICATION hApplication))                                                             \
    X(SKF_CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,         \
                              LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,                  \
                              HAPPLICATION* phApplication))                                                          \
    X(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize))                                        \
    X(SKF_DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName))                                                      \
    X(SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication))                           \
    X(SKF_CloseApplication, (HAPPLICATION hApplication))                                                             \
    X(SKF_CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,            \
                       ULONG ulWriteRights))                                                                         \
    X(SKF_DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName))                                                 \
    X(SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize))                                  \
    X(SKF_GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo))                      \
    X(SKF_ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,     \
                     ULONG* pulOutLen))                                                                              \
    X(SKF_WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize))      \
    X(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer))              \
    X(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName))                                       \
    X(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer))                \
    X(SKF_CloseContainer, (HCONTAINER hContainer))                                                                   \
    X(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize))                         \
    X(SKF_GetContainerType, (HCONTAINER hContainer, ULONG* pulContainerType))                                        \
    X(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen))                 \
    X(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen))               \
    X(SKF_GenRandom, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen))                                            \
    X(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob))                                 \
    X(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob))                          \
    X(SKF_ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,     \
                             BYTE* pbEncryptedData, ULONG ulEncryptedDataLen))                                       \
    X(SKF_RSASignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)) \
    X(SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,               \
                      BYTE* pbSignature, ULONG ulSignLen))                                                           \
    X(SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,       \
                                ULONG* pulDataLen, HANDLE* phSessionKey))                                            \
    X(SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, \
                                  BYTE* pbOutput, ULONG* pulOutputLen))                                              \
    X(SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,                  \
                                  ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen))                            \
    X(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob))                            \
    X(SKF_ImportECCKeyPair, (HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob))                            \
    X(SKF_ECCSignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature))         \
    X(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,               \
                      PECCSIGNATUREBLOB pSignature))                                                                 \
    X(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,                     \
                                PECCCIPHERBLOB pData, HANDLE* phSessionKey))                                         \
    X(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen, \
                          PECCCIPHERBLOB pCipherText))                                                               \
    X(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,             \
                          BYTE* pbPlainText, ULONG* pulPlainTextLen))                                                \
    X(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,             \
                       PECCSIGNATUREBLOB pSignature))                                                                \
    X(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,            \
                         PECCSIGNATUREBLOB pSignature))                                                              \
    X(SKF_GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, \
                                         BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle))                      \
    X(SKF_GenerateAgreementDataAndKeyWithECC,                                                                        \
      (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,                                    \
       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,  \
       BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle))                                                \
    X(SKF_GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,                            \
                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle)) \
    X(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen))                 \
    X(SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,            \
                             HANDLE* phKey))                                                                         \
    X(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey))                                   \
    X(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam))                                                 \
    X(SKF_Encrypt, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen))      \
    X(SKF_EncryptUpdate, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,                         \
                          ULONG* pulEncryptedLen))                                                                   \
    X(SKF_EncryptFinal, (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen))                            \
    X(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam))                                                 \
    X(SKF_Decrypt, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen))      \
    X(SKF_DecryptUpdate, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,                    \
                          ULONG* pulDataLen))                                                                        \
    X(SKF_DecryptFinal, (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen))                            \
    X(SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,               \
                       ULONG ulIDLen, HANDLE* phHash))                                                               \
    X(SKF_Digest, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen))                \
    X(SKF_DigestUpdate, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen))                                               \
    X(SKF_DigestFinal, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen))                                           \
    X(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac))                                        \
    X(SKF_Mac, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen))                      \
    X(SKF_MacUpdate, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen))                                                   \
    X(SKF_MacFinal, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen))                                            \
    X(SKF_CloseHandle, (HANDLE hHandle))

/* The vendor functions the tests call: the device-information form (the
 * words 4-aligned after two padding bytes, 296 bytes), and those below. */
#define SKF_VENDOR_FUNCTIONS(X)                                                                                      \
    X(SKF_GetDevInfoP0, (DEVHANDLE hDev, BYTE * pDevInfo))                                                           \
    SKF_VENDOR_SESSION_KEYS(X)

/* The vendor's session keys that the host draws, the export of a key the
 * host holds by its handle, and the key pairs of a chosen half (1 the
 * exchange pair, 2 the signature pair) that wrap imported session keys. */
#define SKF_VENDOR_SESSION_KEYS(X)                                                                                   \
    X(SKF_Ex_GenerateKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE * phKey))                                    \
    X(SKF_Ex_RSAExportSessionKeyByHandle, (HANDLE hKey, RSAPUBLICKEYBLOB * pPubKey, BYTE * pbData, ULONG * pulDataLen)) \
    X(SKF_Ex_ECCExportSessionKeyByHandle, (HANDLE hKey, ECCPUBLICKEYBLOB * pPubKey, PECCCIPHERBLOB pData))         \
    X(SKF_Ex_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, ECCPUBLICKEYBLOB * pBlob))      \
    X(SKF_Ex_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, RSAPUBLICKEYBLOB * pBlob))

/* Written by hand, not derived from the list, so adding or removing an X entry in
   SKF_STD_FUNCTIONS means changing it too. The vendor functions do not count towards it. */
#define SKF_STD_FUNCTION_COUNT 78

/* One pointer per function, resolved with dlsym. */
typedef struct SkfClient {
    /* Untyped, as dlopen returns it, so users of this header need no loader header of their own. */
    void* library;
/* Turns a list entry into a member of the same name. X(SKF_LockDev, (DEVHANDLE hDev, ULONG
   ulTimeOut)) becomes ULONG(*SKF_LockDev)(DEVHANDLE hDev, ULONG ulTimeOut), so a test calls
   client.SKF_LockDev(...) with its arguments checked. */
#define SKF_CLIENT_MEMBER(name, params) ULONG(*name) params;
    /* The lists supply 78 standard and 6 vendor pointers. Members follow list order, so code built
       against an older list must be rebuilt after an entry moves. */
    SKF_STD_FUNCTIONS(SKF_CLIENT_MEMBER)
    SKF_VENDOR_FUNCTIONS(SKF_CLIENT_MEMBER)
#undef SKF_CLIENT_MEMBER
} SkfClient;

/* Loads the library and resolves every function; answers how many of the
 * standard's functions resolved, and writes the missing names (comma
 * separated) into missing.  A library that does not load answers -1. */
int skf_client_open(SkfClient* client, const char* path, char* missing, unsigned capacity);
/* The client's members point into the loaded library, so none of them may be called once it has
   been unloaded. */
void skf_client_close(SkfClient* client);

#ifdef __cplusplus
}
#endif

#endif
