// The Slot interface's function table: the one place that names the 142
// Slot functions, their entry number in BlkSlotFunListTag and their call
// frame.  The function list, the by-name table, the wrappers and their
// tests are all generated from this macro, so an entry can never be
// listed in one place and forgotten in another.
//
// X(entry, name, frame)
//   entry  1-based position in the list (pointer slot 8 * entry)
//   frame  Guarded     guard, pre-call hook, context acquire/release
//          Forwards    forwards to a guarded function and adds nothing
//          Plain       context acquire/release only
//          GuardOnly   guard, then the function's own hooks
//          PreCallOnly pre-call hook without the guard
#pragma once

#define QV_SLOT_FUNCTIONS(X) \
    X(  1, SlotLibInit,                         GuardOnly) \
    X(  2, SlotLibFinal,                        GuardOnly) \
    X(  3, SlotList,                            PreCallOnly) \
    X(  4, SlotLock,                            Plain) \
    X(  5, SlotUnlock,                          Plain) \
    X(  6, SlotInitToken,                       Guarded) \
    X(  7, SlotGetInfo,                         Plain) \
    X(  8, SlotGetTokenInfo,                    Plain) \
    X(  9, SlotGenRand,                         Guarded) \
    X( 10, SlotGetProtectKeyInfo,               Plain) \
    X( 11, SlotUpdateProtectKey,                Plain) \
    X( 12, SlotChangeLabel,                     Plain) \
    X( 13, SlotGetCharSetList,                  Plain) \
    X( 14, SlotGetCharSet,                      Plain) \
    X( 15, SlotSetCharSet,                      Plain) \
    X( 16, SlotGetLangIdList,                   Plain) \
    X( 17, SlotGetLangId,                       Plain) \
    X( 18, SlotSetLangId,                       Plain) \
    X( 19, SlotRegDevEventCallback,             Plain) \
    X( 20, SlotCntFind,                         Plain) \
    X( 21, SlotCntCreate,                       Plain) \
    X( 22, SlotCntDelete,                       Plain) \
    X( 23, SlotCntList,                         Plain) \
    X( 24, SlotCntGenKey,                       Guarded) \
    X( 25, SlotCntWriteCert,                    Guarded) \
    X( 26, SlotCntReadCert,                     Plain) \
    X( 27, SlotCntGetInfo,                      Plain) \
    X( 28, SlotCntReadPubKey,                   Forwards) \
    X( 29, SlotCntReadEncryptedPubKey,          Plain) \
    X( 30, SlotCntWritePubKey,                  Forwards) \
    X( 31, SlotCntWritePriKey,                  Forwards) \
    X( 32, SlotCntEnc,                          Plain) \
    X( 33, SlotCntDec,                          Guarded) \
    X( 34, SlotCntSignHash,                     Guarded) \
    X( 35, SlotVerifySignHash,                  Plain) \
    X( 36, SlotVerifyPin,                       Guarded) \
    X( 37, SlotChangePin,                       Guarded) \
    X( 38, SlotCachePinSet,                     Forwards) \
    X( 39, SlotCachePinVerify,                  Forwards) \
    X( 40, SlotHashInit,                        Plain) \
    X( 41, SlotHashData,                        Plain) \
    X( 42, SlotHashGetValue,                    Plain) \
    X( 43, SlotHashSetValue,                    Plain) \
    X( 44, SlotHashGetDataType,                 Plain) \
    X( 45, SlotHashRelease,                     Plain) \
    X( 46, SlotFileCreate,                      Plain) \
    X( 47, SlotFileDelete,                      Plain) \
    X( 48, SlotFileFind,                        Plain) \
    X( 49, SlotFileGetAttr,                     Plain) \
    X( 50, SlotFileRead,                        Plain) \
    X( 51, SlotFileWrite,                       Plain) \
    X( 52, SlotUiGetPin,                        Guarded) \
    X( 53, SlotUiVerifyPin,                     Guarded) \
    X( 54, SlotUiChangePin,                     Guarded) \
    X( 55, SlotUiChangeLabel,                   Guarded) \
    X( 56, SlotUiPrompt,                        Guarded) \
    X( 57, SlotUiSelToken,                      Guarded) \
    X( 58, SlotUiSetLang,                       Guarded) \
    X( 59, SlotGetCfcaId,                       Plain) \
    X( 60, SlotGetChipSn,                       Plain) \
    X( 61, SlotGenTempAsymKey,                  Forwards) \
    X( 62, SlotCntEnvImportAsymKey,             Forwards) \
    X( 63, SlotObjectRead,                      Plain) \
    X( 64, SlotObjectWrite,                     Plain) \
    X( 65, SlotSetWarningMsg,                   Plain) \
    X( 66, SlotGetCosFeatures,                  Plain) \
    X( 67, SlotSKeyOperationInit,               Guarded) \
    X( 68, SlotSKeyOperationUpdate,             Guarded) \
    X( 69, SlotSKeyOperationFinal,              Guarded) \
    X( 70, SlotFileCreateViaName,               Plain) \
    X( 71, SlotFileEnum,                        Plain) \
    X( 72, SlotFileGetName,                     Plain) \
    X( 73, SlotObjectList,                      Plain) \
    X( 74, SlotObjectCreate,                    Plain) \
    X( 75, SlotObjectDelete,                    Plain) \
    X( 76, SlotObjectGetKeyPairId,              Plain) \
    X( 77, SlotUnblockPin,                      Forwards) \
    X( 78, SlotUiUnblockPin,                    Guarded) \
    X( 79, SlotLockTimeout,                     Plain) \
    X( 80, SlotGetMediaId,                      Plain) \
    X( 81, SlotGetPinInfo,                      Guarded) \
    X( 82, SlotCntGetDevSignature,              Guarded) \
    X( 83, SlotSetFontType,                     Plain) \
    X( 84, SlotGetFontType,                     Plain) \
    X( 85, SlotSetParam,                        Guarded) \
    X( 86, SlotGetParam,                        Guarded) \
    X( 87, SlotCntCheckKeypairMatch,            Plain) \
    X( 88, SlotUnblockPinEx,                    Guarded) \
    X( 89, SlotSendApduPlus,                    Guarded) \
    X( 90, SlotSelectFile,                      Plain) \
    X( 91, SlotUnblockPinRemote,                Guarded) \
    X( 92, SlotGetRemoteAuthParam,              Forwards) \
    X( 93, SlotInitTokenRemote,                 Guarded) \
    X( 94, SlotGetParamEx,                      Guarded) \
    X( 95, SlotSetParamEx,                      Guarded) \
    X( 96, SlotUiGetRemoteUnblockPin,           Guarded) \
    X( 97, SlotSet2GSignTimeOut,                Guarded) \
    X( 98, SlotCntEnvImportAsymKeyWithKeySpec,  Forwards) \
    X( 99, SlotSendApdu,                        Guarded) \
    X(100, SlotReset,                           Guarded) \
    X(101, SlotAppCreate,                       Guarded) \
    X(102, SlotAppEnum,                         Plain) \
    X(103, SlotAppDelete,                       Plain) \
    X(104, SlotAppOpen,                         Plain) \
    X(105, SlotAppClose,                        Plain) \
    X(106, SlotClearSecureState,                Guarded) \
    X(107, SlotAppGetInfo,                      Plain) \
    X(108, SlotCntListName,                     Plain) \
    X(109, SlotCachePinClr,                     Guarded) \
    X(110, SlotCachePinSetEx,                   Guarded) \
    X(111, SlotFileCreateViaNameEx,             Plain) \
    X(112, SlotFileGetAttrEx,                   Plain) \
    X(113, SlotFileFindEx,                      Plain) \
    X(114, SlotFileEnumName,                    Plain) \
    X(115, SlotSKeyCreate,                      Guarded) \
    X(116, SlotSKeyExport,                      Guarded) \
    X(117, SlotSKeyImport,                      Guarded) \
    X(118, SlotSKeyDestroy,                     Guarded) \
    X(119, SlotSKeyFind,                        Guarded) \
    X(120, SlotSm2KeyAgreeGenData,              Guarded) \
    X(121, SlotSm2KeyAgreeGenDataAndKey,        Guarded) \
    X(122, SlotSm2KeyAgreeGenKey,               Guarded) \
    X(123, SlotObjectFilter,                    Plain) \
    X(124, SlotObjectGetCntHandle,              Plain) \
    X(125, SlotGenTempAsymKey2,                 Guarded) \
    X(126, SlotCntReadPubKey2,                  Forwards) \
    X(127, SlotCntWriteAsymKey,                 Forwards) \
    X(128, SlotVerifySignHash2,                 Plain) \
    X(129, SlotCntEnvImportAsymKey2,            Guarded) \
    X(130, SlotObjectGetHandle,                 Plain) \
    X(131, SlotObjectParseHandle,               Plain) \
    X(132, SlotFpRegister,                      Guarded) \
    X(133, SlotFpUnregister,                    Guarded) \
    X(134, SlotFpEnum,                          Plain) \
    X(135, SlotFpEnumAlias,                     Plain) \
    X(136, SlotFpGetAlias,                      Plain) \
    X(137, SlotChangeMediaId,                   Plain) \
    X(138, SlotCachePinVerifyEx,                Guarded) \
    X(139, SlotGetRemoteAuthParamEx,            Guarded) \
    X(140, SlotGetIdViaHandle,                  Plain) \
    X(141, SlotSKeyCreateHandle,                Guarded) \
    X(142, SlotGetEvent,                        Plain)

enum class SlotFrameKind { Guarded, Forwards, Plain, GuardOnly, PreCallOnly };

constexpr unsigned kSlotFunctionCount = 142;
