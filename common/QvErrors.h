// The result-code space shared by every layer.
//
//   0                success
//   0xE0600000 + n   common codes of the runtime and the crypto layer
//   0xE0601xxx       device layer
//   0xE0602xxx       card-command building of the GM driver
//   0xE0603xxx       token drivers and the Slot interface (0xE06031xx FAT)
//   0xE0609000       XML parse failure
//   0xE061SSSS       the card answered status word SSSS
//   0xE0FFFFFF       generic failure where no finer code exists
#pragma once
#include "QvTypes.h"

constexpr QvErrorCode QV_OK = 0;
constexpr QvErrorCode QV_ERR_GENERAL = 0xE0600000;
constexpr QvErrorCode QV_ERR_LOCK = 0xE0600001;
constexpr QvErrorCode QV_ERR_NO_MEMORY = 0xE0600002;
constexpr QvErrorCode QV_ERR_INVALID_DATA = 0xE0600003;
constexpr QvErrorCode QV_ERR_INVALID_LENGTH = 0xE0600004;
constexpr QvErrorCode QV_ERR_BUFFER_TOO_SMALL = 0xE0600005;
constexpr QvErrorCode QV_ERR_SIGNATURE = 0xE0600006;
constexpr QvErrorCode QV_ERR_INVALID_PARAM = 0xE0600007;
constexpr QvErrorCode QV_ERR_NOT_FOUND = 0xE0600008;
constexpr QvErrorCode QV_ERR_TIMEOUT = 0xE060000B;
constexpr QvErrorCode QV_ERR_NOT_CONNECTED = 0xE060000C;
constexpr QvErrorCode QV_ERR_NO_MORE_ITEMS = 0xE060000D;
constexpr QvErrorCode QV_ERR_WRONG_STATE = 0xE060000F;
constexpr QvErrorCode QV_ERR_NO_TOKEN = 0xE0600010;
constexpr QvErrorCode QV_ERR_ALREADY_EXISTS = 0xE0600012;
constexpr QvErrorCode QV_ERR_NOT_SUPPORTED = 0xE0600013;
constexpr QvErrorCode QV_ERR_MUTEX_NOT_OWNED = 0xE0600014;
constexpr QvErrorCode QV_ERR_IPC_CREATE = 0xE0600015;
constexpr QvErrorCode QV_ERR_RELEASE = 0xE0600016;
constexpr QvErrorCode QV_ERR_IPC_MISSING = 0xE0600017;
constexpr QvErrorCode QV_ERR_RANDOM = 0xE0600018;
constexpr QvErrorCode QV_ERR_BAD_CIPHERTEXT = 0xE0600019;
constexpr QvErrorCode QV_ERR_SYSCALL = 0xE060001A;
constexpr QvErrorCode QV_ERR_INVALID_HANDLE = 0xE060001C;
constexpr QvErrorCode QV_ERR_NOT_INITIALIZED = 0xE060001D;

constexpr QvErrorCode QV_ERR_XML_PARSE = 0xE0609000;
constexpr QvErrorCode QV_ERR_GENERIC = 0xE0FFFFFF;

// Base of the device-layer, GM command-building and Slot/driver spaces.
constexpr QvErrorCode QV_ERR_DEVICE_BASE = 0xE0601000;
constexpr QvErrorCode QV_ERR_APDU_BASE = 0xE0602000;
constexpr QvErrorCode QV_ERR_SLOT_BASE = 0xE0603000;

// A card status word travels up the stack as 0xE061SSSS.
constexpr QvErrorCode QvCardStatus(u16 sw) { return 0xE0610000u | sw; }
constexpr bool QvIsCardStatus(QvErrorCode rc) { return (rc & 0xFFFF0000u) == 0xE0610000u; }
constexpr u16 QvStatusWord(QvErrorCode rc) { return static_cast<u16>(rc & 0xFFFFu); }
