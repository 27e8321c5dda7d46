// The rules a new PIN typed into a tokenui dialog must pass: both entries
// alike, different from the old PIN, and none of the easily guessed shapes
// (a run of six rising or falling characters, six equal characters, three
// rising or falling pairs, one character class only when configured so).
#pragma once
#include "common/QvTypes.h"

class CConfig;

enum EnValidateResult : u32 {
    VALIDATE_NO_PIN = 0,
    VALIDATE_OK = 1,
    VALIDATE_CONSECUTIVE = 2,
    VALIDATE_CONSECUTIVE_NUMBERS = 3,   // has a message; no rule gives it
    VALIDATE_CONSECUTIVE_LETTERS = 4,   // has a message; no rule gives it
    VALIDATE_SAME_ADJACENT = 5,
    VALIDATE_SAME_NUMBERS = 6,          // has a message; no rule gives it
    VALIDATE_SAME_LETTERS = 7,          // has a message; no rule gives it
    VALIDATE_REDUP_PAIRS = 8,
    VALIDATE_SAME_AS_OLD = 10,
    VALIDATE_MISMATCH = 11,
    VALIDATE_ONE_CLASS = 12,
};

class CPinValidater {
public:
    // allowOneClass: the value of configuration record CFG_PIN_ALLOW_ONE_CLASS (0
    // refuses a PIN of digits only, letters only or other characters only).
    explicit CPinValidater(u32 allowOneClass = 1);
    // Reads the record from the configuration (1 when it is missing).
    explicit CPinValidater(const CConfig& cfg);

    // Texts are NUL-terminated bytes.
    EnValidateResult Validate(const char* oldPin, const char* newPin, const char* confirm) const;
    EnValidateResult Validate(const char* pin) const;

    static u32 IsOnlyCharsOrNumbers(const char* t);
    static u32 IsOnlySpecialCharaters(const char* t);
    u32 AreThereConsecutiveChars(const char* t) const;
    u32 AreThereAscendingConsecutiveCharsFromBegin(const char* t) const;
    u32 AreThereDescendingConsecutiveCharsFromBegin(const char* t) const;
    u32 AreThereSameAdjacentChars(const char* t) const;
    u32 AreThereSameAdjacentCharsFromBegin(const char* t) const;
    u32 AreThereRedupConsecutiveChars(const char* t) const;
    u32 AreThereRedupConsecutiveCharsFromBegin(const char* t, bool ascending) const;

private:
    u32 runLength_ = 6;
    u32 allowOneClass_ = 1;
};

// The message record of a result, 0 for the results without one.
u32 ValidateResultMessageId(u32 result);
