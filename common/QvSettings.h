// Local settings: values an administrator or a test may override without a
// rebuild.  A plain text file, one "key = value" a line, '#' starts a
// comment, unknown keys are ignored.  Its path is $TOKENP11_SETTINGS (only
// for processes that are not set-uid), else <sysconfdir>/tokenp11/settings
// (/etc/tokenp11/settings for the /usr prefix); a missing or unreadable file,
// or anything but a regular file, means every built-in default holds.
//
// Values are never logged or printed: some of them (default PINs, keys) are
// secrets.
#pragma once
#include <string>
#include <vector>

#include "QvTypes.h"

// The settings file in force for this process.
std::string QvSettingsPath();

// The value of key, or def when the file or the key is absent.
std::string QvSettingString(const char* key, const char* def);

// A number written in decimal or with 0x in hex; def when absent or malformed.
u32 QvSettingU32(const char* key, u32 def);

// The maker's USB vendor id: "usb.maker_vid" when it is a 16-bit value, else
// QV_DEFAULT_MAKER_VID.  Every reader of the setting goes through here, so a
// value out of range is refused the same way everywhere.
constexpr u16 QV_DEFAULT_MAKER_VID = 0x3A59;
u16 QvSettingMakerVid();

// Bytes written in hex (white space and ':' between digits allowed).  A value
// that is not valid hex falls back to defHex; false only if defHex is bad too.
bool QvSettingHex(const char* key, const char* defHex, std::vector<u8>* out);

// Forgets what was read, so the next call reads the file again (tests that
// switch settings files within one process).
void QvSettingsReload();
// Moves at every QvSettingsReload: a value read earlier may be kept while
// it stands.
u32 QvSettingsGeneration();
