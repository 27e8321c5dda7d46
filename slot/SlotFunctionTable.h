// The Slot interface's function table: the one place that names the 142
// Slot functions, their entry number in BlkSlotFunListTag, their call
// frame and how each client program reaches them.  The function list, the
// by-name table, the client's wrappers, the manager's entry points and
// their tests are all generated from this macro, so an entry can never be
// listed in one place and forgotten in another.
//
// X(entry, name, frame, client, manager)
//   entry  1-based position in the list (pointer slot 8 * entry)
//   frame  Guarded     guard, pre-call hook, context acquire/release
//          Forwards    forwards to a guarded function and adds nothing
//          Plain       context acquire/release only
//          GuardOnly   guard, then the function's own hooks
//          PreCallOnly pre-call hook without the guard
//   client   what the Slot client offers for it
//          Wrapper     an XSlot<name> wrapper
//          Extended    none: callers use the extended form (the
//                      SlotCntAccessKeyPair-based reads, SlotCachePinVerifyEx ...)
//          Binding     none: XSlotLibInit and XSlotLibFinal call it
//   manager  the manager's own entry point of that name
//          Generated   forwards to the library the manager loaded
//          ByHand      written by hand (SlotLibInitA/W, SlotLibFinal)
//          Absent      none (the object-handle pair and the newest entries)
#pragma once

// Each use passes a macro as X, which is expanded once per row with nothing between the rows, so X
// must bring its own semicolon or comma. Rows have to stay in ascending order without gaps: the
// function list is filled by entry number, but the info rows are found by position. If rows 46 and
// 47 changed places, the by-name table would pair the address of SlotFileCreate with the name
// SlotFileDelete, and the count check would still pass. New rows go at the end, and the row before
// them then needs a backslash.
#define QV_SLOT_FUNCTIONS(X) \
    X(  1, SlotLibInit,                         GuardOnly,   Binding,  ByHand) \
    X(  2, SlotLibFinal,                        GuardOnly,   Binding,  ByHand) \
    X(  3, SlotList,                            PreCallOnly, Wrapper,  Generated) \
    X(  4, SlotLock,                            Plain,       Wrapper,  Generated) \
    X(  5, SlotUnlock,                          Plain,       Wrapper,  Generated) \
    X(  6, SlotInitToken,                       Guarded,     Wrapper,  Generated) \
    X(  7, SlotGetInfo,                         Plain,       Wrapper,  Generated) \
    X(  8, SlotGetTokenInfo,                    Plain,       Wrapper,  Generated) \
    X(  9, SlotGenRand,                         Guarded,     Wrapper,  Generated) \
    X( 10, SlotGetProtectKeyInfo,               Plain,       Wrapper,  Generated) \
    X( 11, SlotUpdateProtectKey,                Plain,       Wrapper,  Generated) \
    X( 12, SlotChangeLabel,                     Plain,       Wrapper,  Generated) \
    X( 13, SlotGetCharSetList,                  Plain,       Wrapper,  Generated) \
    X( 14, SlotGetCharSet,                      Plain,       Wrapper,  Generated) \
    X( 15, SlotSetCharSet,                      Plain,       Wrapper,  Generated) \
    X( 16, SlotGetLangIdList,                   Plain,       Wrapper,  Generated) \
    X( 17, SlotGetLangId,                       Plain,       Wrapper,  Generated) \
    X( 18, SlotSetLangId,                       Plain,       Wrapper,  Generated) \
    X( 19, SlotRegDevEventCallback,             Plain,       Wrapper,  Generated) \
    X( 20, SlotCntFind,                         Plain,       Wrapper,  Generated) \
    X( 21, SlotCntCreate,                       Plain,       Wrapper,  Generated) \
    X( 22, SlotCntDelete,                       Plain,       Wrapper,  Generated) \
    X( 23, SlotCntList,                         Plain,       Wrapper,  Generated) \
    X( 24, SlotCntGenKey,                       Guarded,     Wrapper,  Generated) \
    X( 25, SlotCntWriteCert,                    Guarded,     Wrapper,  Generated) \
    X( 26, SlotCntReadCert,                     Plain,       Wrapper,  Generated) \
    X( 27, SlotCntGetInfo,                      Plain,       Wrapper,  Generated) \
    X( 28, SlotCntReadPubKey,                   Forwards,    Extended, Generated) \
    X( 29, SlotCntReadEncryptedPubKey,          Plain,       Wrapper,  Generated) \
    X( 30, SlotCntWritePubKey,                  Forwards,    Extended, Generated) \
    X( 31, SlotCntWritePriKey,                  Forwards,    Extended, Generated) \
    X( 32, SlotCntEnc,                          Plain,       Wrapper,  Generated) \
    X( 33, SlotCntDec,                          Guarded,     Wrapper,  Generated) \
    X( 34, SlotCntSignHash,                     Guarded,     Wrapper,  Generated) \
    X( 35, SlotVerifySignHash,                  Plain,       Extended, Generated) \
    X( 36, SlotVerifyPin,                       Guarded,     Wrapper,  Generated) \
    X( 37, SlotChangePin,                       Guarded,     Wrapper,  Generated) \
    X( 38, SlotCachePinSet,                     Forwards,    Wrapper,  Generated) \
    X( 39, SlotCachePinVerify,                  Forwards,    Extended, Generated) \
    X( 40, SlotHashInit,                        Plain,       Wrapper,  Generated) \
    X( 41, SlotHashData,                        Plain,       Wrapper,  Generated) \
    X( 42, SlotHashGetValue,                    Plain,       Wrapper,  Generated) \
    X( 43, SlotHashSetValue,                    Plain,       Wrapper,  Generated) \
    X( 44, SlotHashGetDataType,                 Plain,       Wrapper,  Generated) \
    X( 45, SlotHashRelease,                     Plain,       Wrapper,  Generated) \
    X( 46, SlotFileCreate,                      Plain,       Wrapper,  Generated) \
    X( 47, SlotFileDelete,                      Plain,       Wrapper,  Generated) \
    X( 48, SlotFileFind,                        Plain,       Wrapper,  Generated) \
    X( 49, SlotFileGetAttr,                     Plain,       Wrapper,  Generated) \
    X( 50, SlotFileRead,                        Plain,       Wrapper,  Generated) \
    X( 51, SlotFileWrite,                       Plain,       Wrapper,  Generated) \
    X( 52, SlotUiGetPin,                        Guarded,     Wrapper,  Generated) \
    X( 53, SlotUiVerifyPin,                     Guarded,     Wrapper,  Generated) \
    X( 54, SlotUiChangePin,                     Guarded,     Wrapper,  Generated) \
    X( 55, SlotUiChangeLabel,                   Guarded,     Wrapper,  Generated) \
    X( 56, SlotUiPrompt,                        Guarded,     Wrapper,  Generated) \
    X( 57, SlotUiSelToken,                      Guarded,     Wrapper,  Generated) \
    X( 58, SlotUiSetLang,                       Guarded,     Wrapper,  Generated) \
    X( 59, SlotGetCfcaId,                       Plain,       Wrapper,  Generated) \
    X( 60, SlotGetChipSn,                       Plain,       Wrapper,  Generated) \
    X( 61, SlotGenTempAsymKey,                  Forwards,    Extended, Generated) \
    X( 62, SlotCntEnvImportAsymKey,             Forwards,    Extended, Generated) \
    X( 63, SlotObjectRead,                      Plain,       Wrapper,  Generated) \
    X( 64, SlotObjectWrite,                     Plain,       Wrapper,  Generated) \
    X( 65, SlotSetWarningMsg,                   Plain,       Wrapper,  Generated) \
    X( 66, SlotGetCosFeatures,                  Plain,       Wrapper,  Generated) \
    X( 67, SlotSKeyOperationInit,               Guarded,     Wrapper,  Generated) \
    X( 68, SlotSKeyOperationUpdate,             Guarded,     Wrapper,  Generated) \
    X( 69, SlotSKeyOperationFinal,              Guarded,     Wrapper,  Generated) \
    X( 70, SlotFileCreateViaName,               Plain,       Wrapper,  Generated) \
    X( 71, SlotFileEnum,                        Plain,       Wrapper,  Generated) \
    X( 72, SlotFileGetName,                     Plain,       Wrapper,  Generated) \
    X( 73, SlotObjectList,                      Plain,       Wrapper,  Generated) \
    X( 74, SlotObjectCreate,                    Plain,       Wrapper,  Generated) \
    X( 75, SlotObjectDelete,                    Plain,       Wrapper,  Generated) \
    X( 76, SlotObjectGetKeyPairId,              Plain,       Wrapper,  Generated) \
    X( 77, SlotUnblockPin,                      Forwards,    Wrapper,  Generated) \
    X( 78, SlotUiUnblockPin,                    Guarded,     Wrapper,  Generated) \
    X( 79, SlotLockTimeout,                     Plain,       Wrapper,  Generated) \
    X( 80, SlotGetMediaId,                      Plain,       Wrapper,  Generated) \
    X( 81, SlotGetPinInfo,                      Guarded,     Wrapper,  Generated) \
    X( 82, SlotCntGetDevSignature,              Guarded,     Wrapper,  Generated) \
    X( 83, SlotSetFontType,                     Plain,       Wrapper,  Generated) \
    X( 84, SlotGetFontType,                     Plain,       Wrapper,  Generated) \
    X( 85, SlotSetParam,                        Guarded,     Wrapper,  Generated) \
    X( 86, SlotGetParam,                        Guarded,     Wrapper,  Generated) \
    X( 87, SlotCntCheckKeypairMatch,            Plain,       Wrapper,  Generated) \
    X( 88, SlotUnblockPinEx,                    Guarded,     Wrapper,  Generated) \
    X( 89, SlotSendApduPlus,                    Guarded,     Wrapper,  Generated) \
    X( 90, SlotSelectFile,                      Plain,       Wrapper,  Generated) \
    X( 91, SlotUnblockPinRemote,                Guarded,     Wrapper,  Generated) \
    X( 92, SlotGetRemoteAuthParam,              Forwards,    Wrapper,  Generated) \
    X( 93, SlotInitTokenRemote,                 Guarded,     Wrapper,  Generated) \
    X( 94, SlotGetParamEx,                      Guarded,     Wrapper,  Generated) \
    X( 95, SlotSetParamEx,                      Guarded,     Wrapper,  Generated) \
    X( 96, SlotUiGetRemoteUnblockPin,           Guarded,     Wrapper,  Generated) \
    X( 97, SlotSet2GSignTimeOut,                Guarded,     Wrapper,  Generated) \
    X( 98, SlotCntEnvImportAsymKeyWithKeySpec,  Forwards,    Extended, Generated) \
    X( 99, SlotSendApdu,                        Guarded,     Wrapper,  Generated) \
    X(100, SlotReset,                           Guarded,     Wrapper,  Generated) \
    X(101, SlotAppCreate,                       Guarded,     Wrapper,  Generated) \
    X(102, SlotAppEnum,                         Plain,       Wrapper,  Generated) \
    X(103, SlotAppDelete,                       Plain,       Wrapper,  Generated) \
    X(104, SlotAppOpen,                         Plain,       Wrapper,  Generated) \
    X(105, SlotAppClose,                        Plain,       Wrapper,  Generated) \
    X(106, SlotClearSecureState,                Guarded,     Wrapper,  Generated) \
    X(107, SlotAppGetInfo,                      Plain,       Wrapper,  Generated) \
    X(108, SlotCntListName,                     Plain,       Wrapper,  Generated) \
    X(109, SlotCachePinClr,                     Guarded,     Wrapper,  Generated) \
    X(110, SlotCachePinSetEx,                   Guarded,     Wrapper,  Generated) \
    X(111, SlotFileCreateViaNameEx,             Plain,       Wrapper,  Generated) \
    X(112, SlotFileGetAttrEx,                   Plain,       Wrapper,  Generated) \
    X(113, SlotFileFindEx,                      Plain,       Wrapper,  Generated) \
    X(114, SlotFileEnumName,                    Plain,       Wrapper,  Generated) \
    X(115, SlotSKeyCreate,                      Guarded,     Wrapper,  Generated) \
    X(116, SlotSKeyExport,                      Guarded,     Wrapper,  Generated) \
    X(117, SlotSKeyImport,                      Guarded,     Wrapper,  Generated) \
    X(118, SlotSKeyDestroy,                     Guarded,     Wrapper,  Generated) \
    X(119, SlotSKeyFind,                        Guarded,     Wrapper,  Generated) \
    X(120, SlotSm2KeyAgreeGenData,              Guarded,     Wrapper,  Generated) \
    X(121, SlotSm2KeyAgreeGenDataAndKey,        Guarded,     Wrapper,  Generated) \
    X(122, SlotSm2KeyAgreeGenKey,               Guarded,     Wrapper,  Generated) \
    X(123, SlotObjectFilter,                    Plain,       Wrapper,  Generated) \
    X(124, SlotObjectGetCntHandle,              Plain,       Wrapper,  Generated) \
    X(125, SlotGenTempAsymKey2,                 Guarded,     Wrapper,  Generated) \
    X(126, SlotCntReadPubKey2,                  Forwards,    Wrapper,  Generated) \
    X(127, SlotCntWriteAsymKey,                 Forwards,    Wrapper,  Generated) \
    X(128, SlotVerifySignHash2,                 Plain,       Wrapper,  Generated) \
    X(129, SlotCntEnvImportAsymKey2,            Guarded,     Wrapper,  Generated) \
    X(130, SlotObjectGetHandle,                 Plain,       Wrapper,  Absent) \
    X(131, SlotObjectParseHandle,               Plain,       Wrapper,  Absent) \
    X(132, SlotFpRegister,                      Guarded,     Wrapper,  Generated) \
    X(133, SlotFpUnregister,                    Guarded,     Wrapper,  Generated) \
    X(134, SlotFpEnum,                          Plain,       Wrapper,  Generated) \
    X(135, SlotFpEnumAlias,                     Plain,       Wrapper,  Generated) \
    X(136, SlotFpGetAlias,                      Plain,       Wrapper,  Generated) \
    X(137, SlotChangeMediaId,                   Plain,       Wrapper,  Absent) \
    X(138, SlotCachePinVerifyEx,                Guarded,     Wrapper,  Absent) \
    X(139, SlotGetRemoteAuthParamEx,            Guarded,     Wrapper,  Absent) \
    X(140, SlotGetIdViaHandle,                  Plain,       Wrapper,  Absent) \
    X(141, SlotSKeyCreateHandle,                Guarded,     Wrapper,  Absent) \
    X(142, SlotGetEvent,                        Plain,       Wrapper,  Absent)

// The enumerators must be spelled exactly as in the frame column, because the info rows paste that
// token after SlotFrameKind::. The value describes a function and does not drive it: the frame
// itself is written in the function's body, so both have to be changed together. SlotFpRegister,
// for example, is Guarded and calls SlotGuardedEnter before it creates its SlotCtxGuard, while
// SlotFpEnum is Plain and creates the SlotCtxGuard alone. Guarded is the first enumerator, so a
// zeroed value reads as Guarded. SlotList is the one PreCallOnly row.
enum class SlotFrameKind { Guarded, Forwards, Plain, GuardOnly, PreCallOnly };
// Spelled as in the client column. The column is independent of the frame: SlotCachePinSet is
// Forwards and has a Wrapper, while SlotVerifySignHash is Plain and marked Extended. Extended and
// Binding do not take a function out of the interface, since the function list and the by-name
// table are filled from every row and ignore this column. SlotCachePinVerify, entry 39, can thus
// still be looked up by name, although the wrapper belongs to SlotCachePinVerifyEx, entry 138.
// Binding is used by entries 1 and 2 only.
enum class SlotClientForm { Wrapper, Extended, Binding };
// Spelled as in the manager column, where 132 rows are Generated, 2 are ByHand and 8 are Absent,
// which adds up to 142. Absent cannot be replaced by a cut-off on the entry number: 130 and 131
// are Absent, the fingerprint entries 132 to 136 are Generated, and 137 to 142 are Absent again.
// An Absent function still has its place in the function list and its row in the by-name table,
// because neither looks at this column.
enum class SlotManagerForm { Generated, ByHand, Absent };

constexpr unsigned kSlotFunctionCount = 142;
