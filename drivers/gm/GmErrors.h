// Result codes of the GM token driver (0xE0603000..0xE0603FFF), and the
// command-building codes (0xE0602xxx) of its card command builders.  Status
// words of the card reach callers as 0xE061SSSS; 0xE06163Cx carries the
// remaining PIN tries x.
#pragma once
#include "common/QvTypes.h"

// ---- command building ----------------------------------------------------------
constexpr QvErrorCode GM_ERR_APDU_ARG = 0xE0602000;       // bad argument, nothing sent
constexpr QvErrorCode GM_ERR_APDU_ANSWER = 0xE0602001;    // the answer has the wrong shape or length
constexpr QvErrorCode GM_ERR_APDU_SMALL = 0xE0602002;     // caller's buffer smaller than the answer
constexpr QvErrorCode GM_ERR_APDU_TOO_LONG = 0xE0602003;  // the data does not fit in one command

// ---- the driver ------------------------------------------------------------------
constexpr QvErrorCode GM_ERR_SLOT = 0xE0603000;            // slot id outside 1..32 or no such slot
constexpr QvErrorCode GM_ERR_NOT_SUPPORTED = 0xE0603001;   // not supported by this driver or token
constexpr QvErrorCode GM_ERR_NO_CACHE = 0xE0603002;        // token cache not mapped, or no image
constexpr QvErrorCode GM_ERR_CACHE_FOREIGN = 0xE0603003;   // the token cache belongs to another device
constexpr QvErrorCode GM_ERR_PARAM = 0xE0603004;           // bad type, length, flag or missing buffer
constexpr QvErrorCode GM_ERR_RANGE = 0xE0603005;           // index or handle out of range
constexpr QvErrorCode GM_ERR_NO_SIGN_KEY = 0xE0603006;     // no key of the requested kind for signing
constexpr QvErrorCode GM_ERR_CANCELLED = 0xE0603007;       // cancelled by the user
constexpr QvErrorCode GM_ERR_TIMEOUT = 0xE0603008;         // time-out waiting for the user or the key
constexpr QvErrorCode GM_ERR_INIT_STATUS = 0xE0603009;     // initialisation answered other than 9000
constexpr QvErrorCode GM_ERR_UI_FAILED = 0xE060300A;       // the UI request failed
constexpr QvErrorCode GM_ERR_HASH_FINISHED = 0xE060300B;   // data given to a finished hash
constexpr QvErrorCode GM_ERR_OUTPUT_SMALL = 0xE060300C;    // output buffer too small
constexpr QvErrorCode GM_ERR_PIN_KIND = 0xE060300D;        // not logged in, wrong PIN kind, cached PIN refused
constexpr QvErrorCode GM_ERR_SIGNATURE = 0xE060300E;       // signature invalid
constexpr QvErrorCode GM_ERR_PIN_LOCKED = 0xE060300F;      // PIN locked
constexpr QvErrorCode GM_ERR_UI_PROMPT = 0xE0603010;       // message code of a UI prompt
constexpr QvErrorCode GM_ERR_REMOTE_SESSION = 0xE0603011;  // refused in a remote session
constexpr QvErrorCode GM_ERR_UI_STATUS8 = 0xE0603014;      // the UI answered status 8
constexpr QvErrorCode GM_ERR_UNBLOCK_REFUSED = 0xE0603015; // the card refused the PIN unblock (6986)
constexpr QvErrorCode GM_ERR_SHORT_READ = 0xE0603102;      // fewer bytes read than asked
constexpr QvErrorCode GM_ERR_NOT_FOUND = 0xE0603107;       // no such application, container, file or item
constexpr QvErrorCode GM_ERR_NO_FREE = 0xE0603108;         // no free record or identifier
constexpr QvErrorCode GM_ERR_EXISTS = 0xE0603109;          // already exists
constexpr QvErrorCode GM_ERR_MISSING = 0xE060310A;         // key pair or item missing, or reserved name
constexpr QvErrorCode GM_ERR_NAME_MEMORY = 0xE060310B;     // no memory for the object-name buffer
constexpr QvErrorCode GM_ERR_KEY_ALG = 0xE060310D;         // the container's key uses another algorithm
constexpr QvErrorCode GM_ERR_NO_SLOT_FUNCTION = 0xE0603FFF;  // the Slot function list has no such entry
