// The one table of the smart-token interface's exports, in table order.  The
// exported entries, the declarations of their implementations and the list
// of exported names the tests check are all generated from it.
//
// P(Name, parameters, arguments)
//   SKF_<Name> forwards its arguments unchanged to QvSKF_<Name>, which takes
//   the same parameters.
// S(export, implementation, parameters, arguments)
//   The export forwards to a shared implementation; the argument list carries
//   the fixed extra argument the implementation takes in its place (a key
//   selector: 1 the signature key pair, 0 the exchange key pair; a key
//   specification: 2 the signature key pair).
#pragma once
#include "skf/SkfTypes.h"

// Lists each export once as a row that the including code expands by passing its own P and S
// macros. Parameters and arguments are parenthesised so that their commas stay within one macro
// argument, and rows carry no separators, so P and S must supply any semicolons. An S row's
// arguments must fit the implementation, not the export: SKF_GenRSAKeyPair takes three parameters
// but passes (hContainer, 2, ulBitsLen, pBlob). The second macro lists parameters for
// implementations that no P row declares. Inside the rows only block comments work, since a line
// comment would swallow the continued lines.
#define QV_SKF_EXPORTS(P, S)                                                                                         \
    /* devices */                                                                                                    \
    P(WaitForDevEvent, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent),                                     \
      (szDevName, pulDevNameLen, pulEvent))                                                                          \
    P(CancelWaitForDevEvent, (), ())                                                                                 \
    P(EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize), (bPresent, szNameList, pulSize))                   \
    P(ConnectDev, (LPSTR szName, DEVHANDLE* phDev), (szName, phDev))                                                 \
    P(DisConnectDev, (DEVHANDLE hDev), (hDev))                                                                       \
    P(GetDevState, (LPSTR szDevName, ULONG* pulDevState), (szDevName, pulDevState))                                  \
    P(SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel))                                                    \
    P(GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo), (hDev, pDevInfo))                                             \
    P(GetDevInfoP0, (DEVHANDLE hDev, DEVINFO_P0* pDevInfo), (hDev, pDevInfo))                                        \
    P(LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut))                                                 \
    P(UnlockDev, (DEVHANDLE hDev), (hDev))                                                                           \
    P(Transmit, (DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen),              \
      (hDev, pbCommand, ulCommandLen, pbData, pulDataLen))                                                           \
    P(GenRandom, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen), (hDev, pbRandom, ulRandomLen))                 \
    /* access control */                                                                                             \
    P(ChangeDevAuthKey, (DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen))            \
    P(DevAuth, (DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen), (hDev, pbAuthData, ulLen))                           \
    P(Ex_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE* pbOldKey, ULONG ulOldKeyLen, BYTE* pbNewKey, ULONG ulNewKeyLen),   \
      (hDev, pbOldKey, ulOldKeyLen, pbNewKey, ulNewKeyLen))                                                          \
    P(ChangePIN,                                                                                                     \
      (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount),            \
      (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount))                                                  \
    P(GetPINInfo,                                                                                                    \
      (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,              \
       BOOL* pbDefaultPin),                                                                                          \
      (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin))                                \
    P(VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount),                    \
      (hApplication, ulPINType, szPIN, pulRetryCount))                                                               \
    P(UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount),           \
      (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount))                                                       \
    P(ClearSecureState, (HAPPLICATION hApplication), (hApplication))                                                 \
    P(Ex_FpRegister, (HAPPLICATION hApplication, ULONG ulPINType, ULONG ulFinger),                                   \
      (hApplication, ulPINType, ulFinger))                                                                           \
    P(Ex_FpUnregister, (HAPPLICATION hApplication, ULONG ulPINType, ULONG ulFinger),                                 \
      (hApplication, ulPINType, ulFinger))                                                                           \
    P(Ex_FpVerify, (HAPPLICATION hApplication, ULONG ulPINType, ULONG ulFinger, ULONG* pulRetryCount),               \
      (hApplication, ulPINType, ulFinger, pulRetryCount))                                                            \
    P(Ex_FpGetInfo,                                                                                                  \
      (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount),             \
      (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount))                                              \
    P(Ex_HasFingerprint, (HAPPLICATION hApplication, ULONG ulPINType, BOOL* pbHas),                                  \
      (hApplication, ulPINType, pbHas))                                                                              \
    P(Ex_FpEnum, (HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbList), (hApplication, ulPINType, pbList))      \
    /* applications */                                                                                               \
    P(CreateApplication,                                                                                             \
      (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin,               \
       DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication),                            \
      (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights,        \
       phApplication))                                                                                               \
    P(EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize), (hDev, szAppName, pulSize))                \
    P(DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName), (hDev, szAppName))                                       \
    P(OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication),                               \
      (hDev, szAppName, phApplication))                                                                              \
    P(CloseApplication, (HAPPLICATION hApplication), (hApplication))                                                 \
    /* files */                                                                                                      \
    P(CreateFile,                                                                                                    \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights),      \
      (hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights))                                           \
    P(DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName), (hApplication, szFileName))                         \
    P(EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize), (hApplication, szFileList, pulSize))  \
    P(GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo),                          \
      (hApplication, szFileName, pFileInfo))                                                                         \
    P(ReadFile,                                                                                                      \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen), \
      (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen))                                            \
    P(WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize),          \
      (hApplication, szFileName, ulOffset, pbData, ulSize))                                                          \
    /* containers */                                                                                                 \
    P(CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer),                  \
      (hApplication, szContainerName, phContainer))                                                                  \
    P(DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), (hApplication, szContainerName))          \
    P(OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer),                    \
      (hApplication, szContainerName, phContainer))                                                                  \
    P(CloseContainer, (HCONTAINER hContainer), (hContainer))                                                         \
    P(EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize),                             \
      (hApplication, szContainerName, pulSize))                                                                      \
    P(GetContainerType, (HCONTAINER hContainer, ULONG* pulContainerType), (hContainer, pulContainerType))            \
    P(ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen),                     \
      (hContainer, bSignFlag, pbCert, ulCertLen))                                                                    \
    P(ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen),                   \
      (hContainer, bSignFlag, pbCert, pulCertLen))                                                                   \
    /* handles of hashes, session keys, MACs and key agreements */                                                   \
    P(CloseHandle, (HANDLE hHandle), (hHandle))                                                                      \
    /* key pairs */                                                                                                  \
    P(GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob), (hDev, ulBitsLen, pBlob))           \
    S(SKF_GenRSAKeyPair, QvSKF_Ex_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob),   \
      (hContainer, 2, ulBitsLen, pBlob))                                                                             \
    P(Ex_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob),          \
      (hContainer, ulKeySpec, ulBitsLen, pBlob))                                                                     \
    S(SKF_GenECCKeyPair, QvSKF_Ex_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob),    \
      (hContainer, 2, ulAlgId, pBlob))                                                                               \
    P(Ex_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob),            \
      (hContainer, ulKeySpec, ulAlgId, pBlob))                                                                       \
    P(ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen),                     \
      (hContainer, bSignFlag, pbBlob, pulBlobLen))                                                                   \
    P(ImportRSAKeyPair,                                                                                              \
      (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,    \
       ULONG ulEncryptedDataLen),                                                                                    \
      (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen))                  \
    P(ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob), (hContainer, pEnvelopedKeyBlob)) \
    /* signatures, verification and decryption */                                                                   \
    S(SKF_RSASignData, SkfRsaSignDataBody,                                                                           \
      (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen),                  \
      (hContainer, pbData, ulDataLen, pbSignature, pulSignLen))                                                      \
    P(SignData,                                                                                                      \
      (ULONG ulAlgId, HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen),   \
      (ulAlgId, hContainer, pbData, ulDataLen, pbSignature, pulSignLen))                                             \
    P(ECCSignData, (HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen, ECCSIGNATUREBLOB* pSignature),         \
      (hContainer, pbDigest, ulDigestLen, pSignature))                                                               \
    P(RSASignHash,                                                                                                   \
      (HCONTAINER hContainer, ULONG ulKeySelector, HANDLE hHash, BYTE* pbSignature, ULONG* pulSignLen),              \
      (hContainer, ulKeySelector, hHash, pbSignature, pulSignLen))                                                   \
    P(ECCSignHash, (HCONTAINER hContainer, ULONG ulKeySelector, HANDLE hHash, ECCSIGNATUREBLOB* pSignature),         \
      (hContainer, ulKeySelector, hHash, pSignature))                                                                \
    P(RSAVerify,                                                                                                     \
      (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,           \
       ULONG ulSignLen),                                                                                             \
      (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))                                             \
    P(ECCVerify,                                                                                                     \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,                              \
       ECCSIGNATUREBLOB* pSignature),                                                                                \
      (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))                                                         \
    S(SKF_RSADecrypt, QvSKF_RSADecrypt,                                                                              \
      (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen),                             \
      (hContainer, 0, pbIn, ulInLen, pbOut, pulOutLen))                                                              \
    S(SKF_Ex_RSAPrvKeyDecrypt, QvSKF_RSADecrypt,                                                                     \
      (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen),                             \
      (hContainer, 0, pbIn, ulInLen, pbOut, pulOutLen))                                                              \
    S(SKFEX_RSADecrypt, SkfExRsaDecryptByType,                                                                       \
      (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen, ULONG ulType),               \
      (hContainer, pbIn, ulInLen, pbOut, pulOutLen, ulType))                                                         \
    S(SKF_ECCDecrypt, QvSKF_ECCDecrypt,                                                                              \
      (HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen),                \
      (hContainer, 0, pCipherText, pbPlainText, pulPlainTextLen))                                                    \
    S(SKF_Ex_PrvKeyDecrypt, QvSKF_ECCDecrypt,                                                                        \
      (HCONTAINER hContainer, ULONG ulKeySelector, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,                    \
       ULONG* pulPlainTextLen),                                                                                      \
      (hContainer, ulKeySelector, pCipherText, pbPlainText, pulPlainTextLen))                                        \
    S(SKFEX_ECCDecrypt, SkfExEccDecryptByType,                                                                       \
      (HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen),  \
      (hContainer, ulType, pCipherText, pbPlainText, pulPlainTextLen))                                               \
    /* host-side key operations */                                                                                   \
    P(ExtRSAPubKeyOperation,                                                                                         \
      (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,            \
       ULONG* pulOutputLen),                                                                                         \
      (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))                                           \
    P(ExtRSAPriKeyOperation,                                                                                         \
      (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,           \
       ULONG* pulOutputLen),                                                                                         \
      (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))                                           \
    P(ExtECCEncrypt,                                                                                                 \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,                    \
       ECCCIPHERBLOB* pCipherText),                                                                                  \
      (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText))                                              \
    P(ExtECCDecrypt,                                                                                                 \
      (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,             \
       ULONG* pulPlainTextLen),                                                                                      \
      (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen))                                             \
    P(ExtECCSign,                                                                                                    \
      (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,                             \
       ECCSIGNATUREBLOB* pSignature),                                                                                \
      (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature))                                                         \
    P(ExtECCVerify,                                                                                                  \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,                              \
       ECCSIGNATUREBLOB* pSignature),                                                                                \
      (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))                                                         \
    /* session keys, ciphers and MACs */                                                                             \
    P(SetSymmKey, (DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey), (hDev, pbKey, ulAlgID, phKey))        \
    P(ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey), \
      (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey))                                                       \
    P(RSAExportSessionKey,                                                                                           \
      (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,             \
       HANDLE* phSessionKey),                                                                                        \
      (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey))                                              \
    P(ECCExportSessionKey,                                                                                           \
      (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData, HANDLE* phSessionKey), \
      (hContainer, ulAlgId, pPubKey, pData, phSessionKey))                                                           \
    P(Ex_GetSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey), (hContainer, ulAlgId, phKey))         \
    P(Ex_GenerateKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey), (hContainer, ulAlgId, phKey))           \
    P(Ex_RSAExportSessionKeyByHandle, (HANDLE hKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen),     \
      (hKey, pPubKey, pbData, pulDataLen))                                                                           \
    P(Ex_ECCExportSessionKeyByHandle, (HANDLE hKey, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData),                \
      (hKey, pPubKey, pData))                                                                                        \
    P(EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam), (hKey, EncryptParam))                               \
    P(Encrypt, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen),          \
      (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))                                                   \
    P(EncryptUpdate, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen),    \
      (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))                                                   \
    P(EncryptFinal, (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen),                                \
      (hKey, pbEncryptedData, pulEncryptedDataLen))                                                                  \
    P(DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam), (hKey, DecryptParam))                               \
    P(Decrypt, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen),          \
      (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))                                                   \
    P(DecryptUpdate, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen),    \
      (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))                                                   \
    P(DecryptFinal, (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen),                                \
      (hKey, pbDecryptedData, pulDecryptedDataLen))                                                                  \
    P(MacInit, (HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac), (hKey, pMacParam, phMac))                  \
    P(Mac, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen),                          \
      (hMac, pbData, ulDataLen, pbMacData, pulMacLen))                                                               \
    P(MacUpdate, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen))                            \
    P(MacFinal, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen), (hMac, pbMacData, pulMacDataLen))              \
    /* digests and key agreement */                                                                                  \
    P(DigestInit,                                                                                                    \
      (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,                \
       HANDLE* phHash),                                                                                              \
      (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash))                                                              \
    P(Digest, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen),                    \
      (hHash, pbData, ulDataLen, pbHashData, pulHashLen))                                                            \
    P(DigestUpdate, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen))                       \
    P(DigestFinal, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen), (hHash, pHashData, pulHashLen))               \
    P(GenerateAgreementDataWithECC,                                                                                  \
      (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,        \
       HANDLE* phAgreementHandle),                                                                                   \
      (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle))                                   \
    P(GenerateAgreementDataAndKeyWithECC,                                                                            \
      (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,                                    \
       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,  \
       BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle),                                                \
      (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,     \
       pbSponsorID, ulSponsorIDLen, phKeyHandle))                                                                    \
    P(GenerateKeyWithECC,                                                                                            \
      (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,  \
       ULONG ulIDLen, HANDLE* phKeyHandle),                                                                          \
      (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle))

// The implementations shared by several exports (their own parameter lists).
#define QV_SKF_SHARED_IMPLEMENTATIONS(I)                                                                    \
    I(QvSKF_RSADecrypt,                                                                                     \
      (HCONTAINER hContainer, ULONG ulKeySelector, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)) \
    I(QvSKF_ECCDecrypt, (HCONTAINER hContainer, ULONG ulKeySelector, ECCCIPHERBLOB* pCipherText,            \
                         BYTE* pbPlainText, ULONG* pulPlainTextLen))                                        \
    I(SkfRsaSignDataBody,                                                                                   \
      (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen))
