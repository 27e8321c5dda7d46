/*
 * Judges a new PIN by a fixed sequence of tests and reports the first one that fails as a result
 * code, which ValidateResultMessageId maps to a message record. The three-argument Validate
 * compares the texts with each other, then hands the new PIN to the one-argument form, which looks
 * for guessable shapes. The run, repeat and pair shapes each have a FromBegin test for a single
 * position and a wrapper that tries it from every character. Validation changes no member, so
 * calls do not depend on each other.
 */
#include "tokenui/CPinValidater.h"

#include <cstring>

#include "tokenui/CConfig.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
bool IsLetter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
const u8* U(const char* t) { return reinterpret_cast<const u8*>(t); }

// A run from the beginning, rising (step +1) or falling (step -1); the wrap
// pairs (previous, current) restart the run at the wrapped character.
u32 RunFromBegin(const char* text, u32 runLength, int step)
{
    // This keeps t[i] inside the text, and it makes the scans in the wrappers fail at starting
    // positions too near the end.
    if (strlen(text) < runLength) return 0;
    const u8* t = U(text);
    u32 base = 0;
    for (u32 i = 1; i < runLength; ++i) {
        const u8 c = t[i], p = t[i - 1];
        const bool wraps = step > 0 ? ((p == '9' && c == '0') || (p == 'z' && c == 'a') || (p == 'Z' && c == 'A'))
                                    : ((p == '0' && c == '9') || (p == 'a' && c == 'z') || (p == 'A' && c == 'Z'));
        if (wraps) {
            if (i == runLength - 1) return 1;
            // Rising 890123: 8 and 9 fit base 0, the 0 after 9 moves base to 2, and 1, 2, 3 are
            // then measured from that 0, so the run counts.
            base = i;
            continue;
        }
        if (static_cast<int>(c) != static_cast<int>(t[base]) + step * static_cast<int>(i - base)) return 0;
    }
    return 1;
}

}  // namespace

CPinValidater::CPinValidater(u32 allowOneClass) : allowOneClass_(allowOneClass) {}

CPinValidater::CPinValidater(const CConfig& cfg) : allowOneClass_(cfg.GetU4(CFG_PIN_ALLOW_ONE_CLASS, 1u)) {}

EnValidateResult CPinValidater::Validate(const char* oldPin, const char* newPin, const char* confirm) const
{
    if (newPin == nullptr || confirm == nullptr) return VALIDATE_NO_PIN;
    const size_t n = strlen(newPin);
    // Lengths are compared first so that memcmp reads no further than either text.
    if (strlen(confirm) != n || memcmp(confirm, newPin, n) != 0) return VALIDATE_MISMATCH;
    if (oldPin != nullptr && strlen(oldPin) == n && memcmp(oldPin, newPin, n) == 0) return VALIDATE_SAME_AS_OLD;
    return Validate(newPin);
}

EnValidateResult CPinValidater::Validate(const char* pin) const
{
    if (pin == nullptr || pin[0] == 0) return VALIDATE_NO_PIN;
    // The order decides which message is shown: 111111 gives VALIDATE_ONE_CLASS when one class is
    // refused, otherwise VALIDATE_SAME_ADJACENT.
    if (allowOneClass_ == 0 && (IsOnlyCharsOrNumbers(pin) || IsOnlySpecialCharaters(pin))) return VALIDATE_ONE_CLASS;
    if (AreThereConsecutiveChars(pin)) return VALIDATE_CONSECUTIVE;
    if (AreThereSameAdjacentChars(pin)) return VALIDATE_SAME_ADJACENT;
    if (AreThereRedupConsecutiveChars(pin)) return VALIDATE_REDUP_PAIRS;
    return VALIDATE_OK;
}

// Gives 1 for 123456 or abcdef but 0 for abc123: the text must be wholly digits or wholly ASCII
// letters, not a mixture.
u32 CPinValidater::IsOnlyCharsOrNumbers(const char* t)
{
    if (t == nullptr || t[0] == 0) return 0;
    bool digits = true, letters = true;
    for (const u8* p = U(t); *p; ++p) {
        digits = digits && IsDigit(*p);
        letters = letters && IsLetter(*p);
    }
    return digits || letters ? 1 : 0;
}

// Bytes of non-ASCII characters are neither digit nor letter here, so they count as special.
u32 CPinValidater::IsOnlySpecialCharaters(const char* t)
{
    if (t == nullptr || t[0] == 0) return 0;
    for (const u8* p = U(t); *p; ++p)
        if (IsDigit(*p) || IsLetter(*p)) return 0;
    return 1;
}

u32 CPinValidater::AreThereAscendingConsecutiveCharsFromBegin(const char* t) const
{
    return t ? RunFromBegin(t, runLength_, +1) : 0;
}

u32 CPinValidater::AreThereDescendingConsecutiveCharsFromBegin(const char* t) const
{
    return t ? RunFromBegin(t, runLength_, -1) : 0;
}

// A run may start anywhere: x123456 fails at the x and is caught from the second character.
u32 CPinValidater::AreThereConsecutiveChars(const char* t) const
{
    if (t == nullptr) return 0;
    for (const char* p = t; *p; ++p)
        if (AreThereAscendingConsecutiveCharsFromBegin(p) || AreThereDescendingConsecutiveCharsFromBegin(p)) return 1;
    return 0;
}

u32 CPinValidater::AreThereSameAdjacentCharsFromBegin(const char* t) const
{
    if (t == nullptr || strlen(t) < runLength_) return 0;
    for (u32 i = 1; i < runLength_; ++i)
        if (t[i] != t[0]) return 0;
    return 1;
}

u32 CPinValidater::AreThereSameAdjacentChars(const char* t) const
{
    if (t == nullptr) return 0;
    for (const char* p = t; *p; ++p)
        if (AreThereSameAdjacentCharsFromBegin(p)) return 1;
    return 0;
}

u32 CPinValidater::AreThereRedupConsecutiveCharsFromBegin(const char* t, bool ascending) const
{
    if (t == nullptr || strlen(t) < runLength_) return 0;
    // Pairs over the run: (0,0,1,1,2,2) rising, (2,2,1,1,0,0) falling.
    const u8* s = U(t);
    const u32 pairs = runLength_ / 2;
    u8 first = 0;
    for (u32 i = 0; i < runLength_; ++i) {
        // Taking the expected offset off each character must leave one value: 112233 rising minus
        // 0,0,1,1,2,2 gives '1' six times, and 332211 falling minus 2,2,1,1,0,0 does too.
        const u32 step = ascending ? i / 2 : pairs - 1 - i / 2;
        const u8 d = static_cast<u8>(s[i] - step);
        if (i == 0)
            first = d;
        else if (d != first)
            return 0;
    }
    return 1;
}

u32 CPinValidater::AreThereRedupConsecutiveChars(const char* t) const
{
    if (t == nullptr) return 0;
    for (const char* p = t; *p; ++p)
        if (AreThereRedupConsecutiveCharsFromBegin(p, true) || AreThereRedupConsecutiveCharsFromBegin(p, false))
            return 1;
    return 0;
}

u32 ValidateResultMessageId(u32 result)
{
    static const struct {
        u32 result, record;
    } kMessages[] = {
        {VALIDATE_NO_PIN, CFG_PIN_RULE_INVALID},
        {VALIDATE_CONSECUTIVE, CFG_PIN_RULE_CONSECUTIVE_CHARS},
        {VALIDATE_CONSECUTIVE_NUMBERS, CFG_PIN_RULE_CONSECUTIVE_NUMBERS},
        {VALIDATE_CONSECUTIVE_LETTERS, CFG_PIN_RULE_CONSECUTIVE_LETTERS},
        {VALIDATE_SAME_ADJACENT, CFG_PIN_RULE_REPEATED_CHARS},
        {VALIDATE_SAME_NUMBERS, CFG_PIN_RULE_REPEATED_NUMBERS},
        {VALIDATE_SAME_LETTERS, CFG_PIN_RULE_REPEATED_LETTERS},
        {VALIDATE_SAME_AS_OLD, CFG_PIN_RULE_SAME_AS_OLD},
        {VALIDATE_MISMATCH, CFG_PIN_RULE_MISMATCH},
        {VALIDATE_ONE_CLASS, CFG_PIN_RULE_ONE_CLASS},
    };
    // A result without a row, such as VALIDATE_OK or VALIDATE_REDUP_PAIRS, gives 0, and
    // GUIBase::ShowResult then shows an empty text.
    for (const auto& m : kMessages)
        if (m.result == result) return m.record;
    return 0;
}
