// The result codes that more than one layer produces or tests, one name and
// one line of meaning each.  A code a single driver alone uses lives in that
// driver (drivers/gm/GmErrors.h); every other layer names its codes here.
//
//   0                success
//   0xE0600000 + n   common codes of the runtime and the crypto layer
//   0xE0601xxx       device layer (slot manager, USB layer, transports)
//   0xE0602xxx       card-command building of the token drivers
//   0xE0603xxx       token drivers and the Slot interface (0xE06031xx FAT)
//   0xE0609000       XML parse failure
//   0xE061SSSS       the card answered status word SSSS (0xE0616FFx and
//                    0xE0619xxx: channel and framing errors of the device layer)
//   0xE0FFFFFF       generic failure where no finer code exists
#pragma once
#include "QvTypes.h"

// ---- common codes ------------------------------------------------------------------
constexpr QvErrorCode QV_OK = 0;
constexpr QvErrorCode QV_ERR_GENERAL = 0xE0600000;         // general failure
constexpr QvErrorCode QV_ERR_LOCK = 0xE0600001;            // waiting for or taking a lock failed
constexpr QvErrorCode QV_ERR_NO_MEMORY = 0xE0600002;       // out of memory
// Invalid data (malformed input, type mismatch, bad padding).  The Slot layer
// answers it too where a hook, the product-profile getter or a driver
// operation is absent: an empty slot of the operations table.
constexpr QvErrorCode QV_ERR_INVALID_DATA = 0xE0600003;
constexpr QvErrorCode QV_ERR_INVALID_LENGTH = 0xE0600004;  // invalid data length
constexpr QvErrorCode QV_ERR_BUFFER_TOO_SMALL = 0xE0600005;  // buffer too small; the needed length is stored
constexpr QvErrorCode QV_ERR_SIGNATURE = 0xE0600006;       // signature verification failed
constexpr QvErrorCode QV_ERR_INVALID_PARAM = 0xE0600007;   // null pointer, zero length, id out of range
constexpr QvErrorCode QV_ERR_NOT_FOUND = 0xE0600008;       // item not found
constexpr QvErrorCode QV_ERR_TIMEOUT = 0xE060000B;         // time-out
constexpr QvErrorCode QV_ERR_NOT_CONNECTED = 0xE060000C;   // peer not connected
constexpr QvErrorCode QV_ERR_NO_MORE_ITEMS = 0xE060000D;   // no more items
constexpr QvErrorCode QV_ERR_WRONG_STATE = 0xE060000F;     // a required preparation step has not been done
constexpr QvErrorCode QV_ERR_NO_TOKEN = 0xE0600010;        // no token present
constexpr QvErrorCode QV_ERR_ALREADY_EXISTS = 0xE0600012;  // item already exists
// Not supported: an algorithm, mode or variant; also a Slot operation that
// does not exist for the token type where its function fixes this code.
constexpr QvErrorCode QV_ERR_NOT_SUPPORTED = 0xE0600013;
constexpr QvErrorCode QV_ERR_MUTEX_NOT_OWNED = 0xE0600014;  // mutex not owned by the calling thread
constexpr QvErrorCode QV_ERR_IPC_CREATE = 0xE0600015;      // creating or opening a named IPC object failed
constexpr QvErrorCode QV_ERR_RELEASE = 0xE0600016;         // releasing a lock, or a crypto step, failed
constexpr QvErrorCode QV_ERR_IPC_MISSING = 0xE0600017;     // the named IPC object does not exist
constexpr QvErrorCode QV_ERR_RANDOM = 0xE0600018;          // the random source failed
constexpr QvErrorCode QV_ERR_BAD_CIPHERTEXT = 0xE0600019;  // a ciphertext or check value has the wrong form
constexpr QvErrorCode QV_ERR_SYSCALL = 0xE060001A;         // a system call on an IPC object or file failed
constexpr QvErrorCode QV_ERR_INVALID_HANDLE = 0xE060001C;  // invalid handle or object
constexpr QvErrorCode QV_ERR_NOT_INITIALIZED = 0xE060001D;  // a component (such as the bound Slot list) is not initialised

constexpr QvErrorCode QV_ERR_XML_PARSE = 0xE0609000;       // XML parse failure
constexpr QvErrorCode QV_ERR_GENERIC = 0xE0FFFFFF;         // generic failure where no finer code exists

// ---- device layer (slot manager, USB layer, transports) ----------------------------
constexpr QvErrorCode QV_DEV_ERR_NOT_INIT = 0xE0601000;     // manager not initialised, or no USB layer
constexpr QvErrorCode QV_DEV_ERR_NOT_OPEN = 0xE0601001;     // device not open or not present
constexpr QvErrorCode QV_DEV_ERR_BAD_SLOT = 0xE0601002;     // slot number outside 1..32
constexpr QvErrorCode QV_DEV_ERR_NO_MEMORY = 0xE0601003;    // out of memory
constexpr QvErrorCode QV_DEV_ERR_BAD_ARG = 0xE0601004;      // unsupported attribute, transport, mode or argument
constexpr QvErrorCode QV_DEV_ERR_FILTERED = 0xE0601005;     // device refused by the filter
constexpr QvErrorCode QV_DEV_ERR_READER = 0xE0601006;       // card reader error
constexpr QvErrorCode QV_DEV_ERR_PROTOCOL = 0xE0601007;     // transport protocol error
constexpr QvErrorCode QV_DEV_ERR_PIPE = 0xE0601008;         // framing or pipe error
constexpr QvErrorCode QV_DEV_ERR_SCSI_EXCHANGE = 0xE0601009;  // mass-storage exchange failed
constexpr QvErrorCode QV_DEV_ERR_USB_OPEN = 0xE060100A;     // opening the USB device failed
constexpr QvErrorCode QV_DEV_ERR_WRITE = 0xE060100B;        // sending to the device failed
constexpr QvErrorCode QV_DEV_ERR_READ = 0xE060100C;         // reading from the device failed
constexpr QvErrorCode QV_DEV_ERR_USB_TIMEOUT = 0xE060100D;  // USB transfer time-out
// Channel and framing errors, carried in the card-status space.
constexpr QvErrorCode QV_DEV_ERR_GONE = 0xE0616FF2;          // the device left during the exchange
constexpr QvErrorCode QV_DEV_ERR_REPEAT = 0xE0616FFA;        // the token asks for the command again
constexpr QvErrorCode QV_DEV_ERR_BAD_PAD = 0xE0616FFB;       // bad pad count in a wrapped answer
constexpr QvErrorCode QV_DEV_ERR_SESSION_LOST = 0xE0616FFF;  // the token no longer knows the session
constexpr QvErrorCode QV_DEV_ERR_WRAP_LENGTH = 0xE061FFFE;   // wrapped answer not whole blocks
constexpr QvErrorCode QV_DEV_ERR_SETUP = 0xE061FFFF;         // secure-session set-up failed
constexpr QvErrorCode QV_DEV_ERR_TOKEN = 0xE0619000;         // + the token's error byte
constexpr QvErrorCode QV_DEV_ERR_BUSY_TIMEOUT = 0xE06190F0;  // busy past the time limit
constexpr QvErrorCode QV_DEV_ERR_MALFORMED = 0xE0619FFB;     // malformed HID answer

// ---- token drivers and the Slot interface ------------------------------------------
constexpr QvErrorCode SLOT_ERR_NO_TOKEN = 0xE0603000;        // slot id outside 1..32, lock not taken, or no token attached
constexpr QvErrorCode SLOT_ERR_NOT_SUPPORTED = 0xE0603001;   // not available for this driver, token or token type
constexpr QvErrorCode SLOT_ERR_NO_CACHE = 0xE0603002;        // the token cache is not mapped, or has no image
constexpr QvErrorCode SLOT_ERR_CACHE_FOREIGN = 0xE0603003;   // the token cache belongs to another device
constexpr QvErrorCode SLOT_ERR_PARAM = 0xE0603004;           // argument out of range, NULL pointer, bad name, flag or length
constexpr QvErrorCode SLOT_ERR_RANGE = 0xE0603005;           // index or handle out of range (also a hash handle or UI record naming nothing)
constexpr QvErrorCode SLOT_ERR_NO_SIGN_KEY = 0xE0603006;     // the container has no key of the requested kind for signing
constexpr QvErrorCode SLOT_ERR_CANCELLED = 0xE0603007;       // the user cancelled
constexpr QvErrorCode SLOT_ERR_TIMEOUT = 0xE0603008;         // time-out waiting for the user or the key
constexpr QvErrorCode SLOT_ERR_INIT_STATUS = 0xE0603009;     // initialisation answered a status other than 9000
constexpr QvErrorCode SLOT_ERR_UI_FAILED = 0xE060300A;       // a UI request or dialog failed
constexpr QvErrorCode SLOT_ERR_HASH_FINISHED = 0xE060300B;   // data given to a hash that is already finished
constexpr QvErrorCode SLOT_ERR_OUTPUT_SMALL = 0xE060300C;    // the caller's buffer is too small (length written back)
constexpr QvErrorCode SLOT_ERR_NO_LOGIN = 0xE060300D;        // not logged in: no usable cached PIN, wrong PIN kind, cached PIN refused
constexpr QvErrorCode SLOT_ERR_SIGNATURE = 0xE060300E;       // a signature is invalid, or its hash is not ready to be signed
constexpr QvErrorCode SLOT_ERR_PIN_LOCKED = 0xE060300F;      // PIN locked
constexpr QvErrorCode SLOT_ERR_UI_PROMPT = 0xE0603010;       // the message code of a UI prompt record
constexpr QvErrorCode SLOT_ERR_REMOTE_SESSION = 0xE0603011;  // refused in a remote session
constexpr QvErrorCode SLOT_ERR_UI_STATUS8 = 0xE0603014;      // the UI answered status 8
constexpr QvErrorCode SLOT_ERR_UNBLOCK_REFUSED = 0xE0603015;  // the card refused the PIN unblock (status 6986)
constexpr QvErrorCode SLOT_ERR_NOT_FORMATTED = 0xE0603100;   // no file system on the token
constexpr QvErrorCode SLOT_ERR_NO_CURRENT_FILE = 0xE0603101; // no file selected
constexpr QvErrorCode SLOT_ERR_SHORT_READ = 0xE0603102;      // fewer bytes read than asked
constexpr QvErrorCode SLOT_ERR_FS_CHAIN = 0xE0603103;        // a file's cluster chain leaves its range or does not end
constexpr QvErrorCode SLOT_ERR_NO_CONTAINER = 0xE0603104;    // no container of that name (FAT file system)
constexpr QvErrorCode SLOT_ERR_CONTAINER_INDEX = 0xE0603105; // container index out of range
constexpr QvErrorCode SLOT_ERR_NO_CERT = 0xE0603106;         // no certificate of the requested kind in the container
constexpr QvErrorCode SLOT_ERR_NOT_FOUND = 0xE0603107;       // no such application, container, file or item
constexpr QvErrorCode SLOT_ERR_NO_FREE = 0xE0603108;         // no free record, or no free identifier
constexpr QvErrorCode SLOT_ERR_EXISTS = 0xE0603109;          // an item with that name or id already exists
constexpr QvErrorCode SLOT_ERR_MISSING = 0xE060310A;         // the application, key pair or item is missing, or the name is reserved
constexpr QvErrorCode SLOT_ERR_LIST_FULL = 0xE060310B;       // a host-side list or work buffer does not fit
constexpr QvErrorCode SLOT_ERR_FILE_EXISTS = 0xE060310C;     // a file of that name already exists
constexpr QvErrorCode SLOT_ERR_HELP_DOCUMENT = 0xE0606000;   // the help document cannot be shown
constexpr QvErrorCode SLOT_ERR_KEY_ALG = 0xE060310D;         // the container's existing key uses another algorithm
constexpr QvErrorCode SLOT_ERR_TORN_WRITE = 0xE060310E;      // the last write of these file bytes was cut short: part old, part new
constexpr QvErrorCode SLOT_ERR_ONE_KEY_PAIR = 0xE060310F;    // the product's containers hold one key pair: no exchange pair, or the pair is taken
constexpr QvErrorCode SLOT_ERR_NO_NEWS = 0xE0603110;         // no news of a write can be left for the machine's other users: nothing written
constexpr QvErrorCode SLOT_ERR_NO_FUNCTION = 0xE0603FFF;     // the Slot function list has no such entry

// ---- card-command building (0xE0602xxx), from the drivers' command builders ----
constexpr QvErrorCode QV_APDU_ERR_ARG = 0xE0602000;       // bad argument, nothing sent
constexpr QvErrorCode QV_APDU_ERR_ANSWER = 0xE0602001;    // the answer has the wrong shape or length
constexpr QvErrorCode QV_APDU_ERR_SMALL = 0xE0602002;     // caller's buffer smaller than the answer
constexpr QvErrorCode QV_APDU_ERR_TOO_LONG = 0xE0602003;  // the data does not fit in one command

// ---- the smart-token provider's unexported extension commands (0xE050xxxx) ----
// Their own result space beside the interface's codes; every other failure of
// the group arrives as the interface's SAR_FAIL (0x0A000001).
constexpr QvErrorCode SKFEXT_ERR_SECURITY = 0xE0500001;     // the card's security status is not met
constexpr QvErrorCode SKFEXT_ERR_CNT_HANDLE = 0xE0500005;   // the container command's handle is unknown
constexpr QvErrorCode SKFEXT_ERR_HANDLE = 0xE0500006;       // the application handle is unknown
constexpr QvErrorCode SKFEXT_ERR_ALGORITHM = 0xE0500007;    // an algorithm number other than 0xA6 or 0xA2
constexpr bool SkfExtIsOwnCode(QvErrorCode rc) { return (rc & 0xFFFF0000u) == 0xE0500000u; }

// ---- card status words ---------------------------------------------------------------
// A card status word travels up the stack as 0xE061SSSS.
constexpr QvErrorCode QvCardStatus(u16 sw) { return 0xE0610000u | sw; }
constexpr bool QvIsCardStatus(QvErrorCode rc) { return (rc & 0xFFFF0000u) == 0xE0610000u; }
// The channel's and the framing's own codes that travel in the card-status
// space (above): the card said nothing of the command, which may have run.
constexpr bool QvIsLinkStatus(QvErrorCode rc)
{
    return rc == QV_DEV_ERR_GONE || rc == QV_DEV_ERR_REPEAT || rc == QV_DEV_ERR_BAD_PAD ||
           rc == QV_DEV_ERR_SESSION_LOST || rc == QV_DEV_ERR_WRAP_LENGTH || rc == QV_DEV_ERR_SETUP ||
           (rc & 0xFFFFFF00u) == QV_DEV_ERR_TOKEN || rc == QV_DEV_ERR_MALFORMED;
}
// The card's own refusal of a command: a status word it answered, none of
// the link's.  Only this tells that the command was not carried out.
constexpr bool QvIsCardRefusal(QvErrorCode rc) { return QvIsCardStatus(rc) && !QvIsLinkStatus(rc); }
// A code of the USB device layer (the 0xE0601xxx block that QV_DEV_ERR_NOT_INIT opens).
constexpr bool QvIsDeviceLayerCode(QvErrorCode rc) { return (rc & 0xFFFFF000u) == QV_DEV_ERR_NOT_INIT; }
constexpr u16 QvStatusWord(QvErrorCode rc) { return static_cast<u16>(rc & 0xFFFFu); }
// The device is not there any more: a transfer found none, or the device
// slot manager knows the slot's device gone.
constexpr bool QvIsDeviceGone(QvErrorCode rc) { return rc == QV_DEV_ERR_NOT_OPEN || rc == QV_DEV_ERR_GONE; }
// An exchange that broke on its way (a transfer failed or timed out, the
// device could not be opened, an answer came malformed, a secure set-up or
// a wrapped answer failed), as opposed to what the token itself answered:
// a status word, a busy token, an error report of its own.  Only such a
// failure can be a token pulled meanwhile.
constexpr bool QvIsBrokenExchange(QvErrorCode rc)
{
    return rc == QV_DEV_ERR_READER || rc == QV_DEV_ERR_PROTOCOL || rc == QV_DEV_ERR_PIPE ||
           rc == QV_DEV_ERR_SCSI_EXCHANGE || rc == QV_DEV_ERR_USB_OPEN || rc == QV_DEV_ERR_WRITE ||
           rc == QV_DEV_ERR_READ || rc == QV_DEV_ERR_USB_TIMEOUT || rc == QV_DEV_ERR_MALFORMED ||
           rc == QV_DEV_ERR_WRAP_LENGTH || rc == QV_DEV_ERR_SETUP;
}

// A command whose answer did not come back whole and true: the exchange
// broke on its way, the token went, the link answered with one of its own
// codes, or the answer had the wrong shape.  The card may have carried the
// command out.  (Any other failure is the card's refusal, the driver's
// reading of one, or a check made before anything was sent.)
constexpr bool QvIsAnswerLost(QvErrorCode rc)
{
    return QvIsBrokenExchange(rc) || QvIsDeviceGone(rc) || QvIsLinkStatus(rc) || rc == QV_APDU_ERR_ANSWER;
}

constexpr QvErrorCode QV_SW_PIN_RETRY = QvCardStatus(0x63C0);      // + tries left: the card refused the PIN
constexpr QvErrorCode QV_SW_NOT_VERIFIED = QvCardStatus(0x6982);   // security status not satisfied (PIN not verified)
constexpr QvErrorCode QV_SW_BLOCKED = QvCardStatus(0x6983);        // authentication method blocked
constexpr QvErrorCode QV_SW_NOT_ALLOWED = QvCardStatus(0x6986);    // command not allowed
constexpr QvErrorCode QV_SW_NO_FILE = QvCardStatus(0x6A82);        // file or application not found
constexpr QvErrorCode QV_SW_NO_DATA = QvCardStatus(0x6A88);        // referenced data (an application) not found
constexpr QvErrorCode QV_SW_EXISTS = QvCardStatus(0x6A89);         // a file or application of that name exists
constexpr QvErrorCode QV_SW_NO_ITEM = QvCardStatus(0x6A93);        // a container's object item not found
constexpr QvErrorCode QV_SW_CONTINUE = QvCardStatus(0x6AA6);      // more answer follows (the engine sends 00 A6)
constexpr QvErrorCode QV_SW_FP_NO_MATCH = QvCardStatus(0x63CF);    // the card read no matching finger (yet)

// "PIN refused, n tries left": the card answered 63Cn.
constexpr bool QvIsPinRetry(QvErrorCode rc) { return (rc & 0xFFFFFFF0u) == QV_SW_PIN_RETRY; }
constexpr u32 QvPinTriesLeft(QvErrorCode rc) { return rc & 0xFu; }
