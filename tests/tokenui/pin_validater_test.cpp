// The PIN rules of the change-PIN dialog: one table of typed PINs and what
// the rules make of them, with the one-class rule off (1) and on (0, as the
// built-in configuration has it).
#include <gtest/gtest.h>

#include "tokenui/CConfig.h"
#include "tokenui/CPinValidater.h"

namespace {

// Runs typed PINs through two validators that differ only in the one-class setting and compares
// each result code with the one its row expects. A row holds a single code per setting, so rows
// that break several rules also fix which rule is reported first. The later tests call the run,
// pair and class predicates directly, read the setting from a default-built configuration, and tie
// result numbers to message records.
struct Case {
    const char* oldPin;
    const char* newPin;
    const char* confirm;
    u32 withOneClassAllowed;  // record 0x00220005 = 1
    u32 withOneClassRefused;  // record 0x00220005 = 0
    const char* why;
};

// Rows that break two rules pin the order of the checks. Three empty strings give
// VALIDATE_SAME_AS_OLD, so the old PIN is compared before emptiness is tested. "abc" against
// "abcd" stays a mismatch even with one class refused, and "123456" then gives VALIDATE_ONE_CLASS
// rather than VALIDATE_CONSECUTIVE.
const Case kCases[] = {
    {"", "", "", VALIDATE_SAME_AS_OLD, VALIDATE_SAME_AS_OLD, "nothing typed equals the empty old PIN"},
    {"x", "", "", VALIDATE_NO_PIN, VALIDATE_NO_PIN, "no PIN"},
    {"", "123456", "123456", VALIDATE_CONSECUTIVE, VALIDATE_ONE_CLASS, "six rising digits; digits only"},
    {"", "a1b2c3", "a1b2c3", VALIDATE_OK, VALIDATE_OK, "letters and digits alternating"},
    {"", "ab666666x", "ab666666x", VALIDATE_SAME_ADJACENT, VALIDATE_SAME_ADJACENT, "six equal digits after two letters"},
    {"", "aa66666x", "aa66666x", VALIDATE_OK, VALIDATE_OK, "five equal digits are allowed"},
    {"", "xy112233z", "xy112233z", VALIDATE_REDUP_PAIRS, VALIDATE_REDUP_PAIRS, "three rising pairs from the third"},
    {"", "x332211", "x332211", VALIDATE_REDUP_PAIRS, VALIDATE_REDUP_PAIRS, "three falling pairs"},
    {"", "aabbcc1", "aabbcc1", VALIDATE_REDUP_PAIRS, VALIDATE_REDUP_PAIRS, "three rising pairs of letters"},
    {"", "abcde9x1", "abcde9x1", VALIDATE_OK, VALIDATE_OK, "a rising run of five is allowed"},
    {"", "54321a", "54321a", VALIDATE_OK, VALIDATE_OK, "a falling run of five is allowed"},
    {"", "x789012", "x789012", VALIDATE_CONSECUTIVE, VALIDATE_CONSECUTIVE, "rising across the wrap 9 to 0"},
    {"", "xyzabc", "xyzabc", VALIDATE_CONSECUTIVE, VALIDATE_ONE_CLASS, "rising across the wrap z to a"},
    {"", "1XYZABC", "1XYZABC", VALIDATE_CONSECUTIVE, VALIDATE_CONSECUTIVE, "rising across the wrap Z to A"},
    {"", "q654321", "q654321", VALIDATE_CONSECUTIVE, VALIDATE_CONSECUTIVE, "six falling digits"},
    {"", "k210987", "k210987", VALIDATE_CONSECUTIVE, VALIDATE_CONSECUTIVE, "falling across the wrap 0 to 9"},
    {"", "1cbazyx", "1cbazyx", VALIDATE_CONSECUTIVE, VALIDATE_CONSECUTIVE, "falling across the wrap a to z"},
    {"", "!\"#$%&", "!\"#$%&", VALIDATE_CONSECUTIVE, VALIDATE_ONE_CLASS, "rising punctuation; others only"},
    {"", "a13579", "a13579", VALIDATE_OK, VALIDATE_OK, "digits rising by two are no run"},
    {"", "QWER#!", "QWER#!", VALIDATE_OK, VALIDATE_OK, "capitals and punctuation are two classes"},
    {"", "abc", "abcd", VALIDATE_MISMATCH, VALIDATE_MISMATCH, "the confirmation is longer"},
    {"", "a1b2c3", "a1b2c4", VALIDATE_MISMATCH, VALIDATE_MISMATCH, "the last character differs"},
    {"a1b2c3d4", "a1b2c3d4", "a1b2c3d4", VALIDATE_SAME_AS_OLD, VALIDATE_SAME_AS_OLD, "the old PIN again"},
    {"a1b2c3d", "a1b2c3d4", "a1b2c3d4", VALIDATE_OK, VALIDATE_OK, "the old PIN is a prefix only"},
    {"", "qwerty", "qwerty", VALIDATE_OK, VALIDATE_ONE_CLASS, "letters only"},
    {"", "#$!@*&", "#$!@*&", VALIDATE_OK, VALIDATE_ONE_CLASS, "others only, no run"},
};

TEST(PinValidater, TableOfTypedPins)
{
    const CPinValidater allowed(1), refused(0);
    for (const Case& c : kCases) {
        // EXPECT lets the loop go on after a failure, and the streamed text is what tells the rows
        // apart.
        EXPECT_EQ(allowed.Validate(c.oldPin, c.newPin, c.confirm), c.withOneClassAllowed) << c.why;
        EXPECT_EQ(refused.Validate(c.oldPin, c.newPin, c.confirm), c.withOneClassRefused) << c.why;
    }
}

TEST(PinValidater, PredicatesOnTheirOwn)
{
    const CPinValidater v(1);
    EXPECT_EQ(v.AreThereAscendingConsecutiveCharsFromBegin("abcdefZ"), 1u);
    // The first six are "Zabcde", and Z to a is no rising step, since the wrap stays within one
    // case. The run from the second character is found only by a caller that moves the start.
    EXPECT_EQ(v.AreThereAscendingConsecutiveCharsFromBegin("Zabcdef"), 0u) << "looks at the first six only";
    EXPECT_EQ(v.AreThereDescendingConsecutiveCharsFromBegin("fedcba"), 1u);
    EXPECT_EQ(v.AreThereAscendingConsecutiveCharsFromBegin("abcde"), 0u) << "too short";
    EXPECT_EQ(v.AreThereSameAdjacentCharsFromBegin("aaaaaab"), 1u);
    EXPECT_EQ(v.AreThereSameAdjacentCharsFromBegin("baaaaaa"), 0u);
    EXPECT_EQ(v.AreThereRedupConsecutiveChars("111111"), 0u) << "six equal are not three pairs";
    // The flag picks the direction: false looks for falling pairs, here 99, 88, 77, and true for
    // rising ones.
    EXPECT_EQ(v.AreThereRedupConsecutiveCharsFromBegin("998877", false), 1u);
    EXPECT_EQ(v.AreThereRedupConsecutiveCharsFromBegin("998877", true), 0u);
    EXPECT_EQ(CPinValidater::IsOnlyCharsOrNumbers("ABCD!!"), 0u);
    EXPECT_EQ(CPinValidater::IsOnlySpecialCharaters("ABCD!!"), 0u) << "capitals are letters";
    // These four bytes are negative where plain char is signed, and must still be classed as
    // others.
    EXPECT_EQ(CPinValidater::IsOnlySpecialCharaters("\xc3\xa9\xc3\xa9"), 1u) << "bytes above ASCII are others";
    EXPECT_EQ(v.Validate(nullptr), VALIDATE_NO_PIN);
}

TEST(PinValidater, BuiltInConfigurationRefusesOneClass)
{
    CConfig cfg;
    ASSERT_TRUE(cfg.Valid());
    // "qwerty" has no run or pairs and matches its confirmation, so only the one-class setting
    // decides: a value of 1 would give VALIDATE_OK.
    EXPECT_EQ(CPinValidater(cfg).Validate("", "qwerty", "qwerty"), VALIDATE_ONE_CLASS);
}

TEST(PinValidater, MessagesOfTheResults)
{
    // Record 0 stands for a result without a message. Results 2 to 7, 10 and 11 map to 0x00210088
    // plus the result, but 0 and 12 do not: 12 gives 0x00210091, not 0x00210094. The mapping
    // therefore can't be reduced to one addition.
    const struct {
        u32 result, record;
    } kMessages[] = {{0, 0x00210089}, {1, 0},  {2, 0x0021008a},  {3, 0x0021008b},  {4, 0x0021008c},
                     {5, 0x0021008d}, {6, 0x0021008e}, {7, 0x0021008f}, {8, 0},  {9, 0},
                     {10, 0x00210092}, {11, 0x00210093}, {12, 0x00210091}, {13, 0}};
    for (const auto& m : kMessages) EXPECT_EQ(ValidateResultMessageId(m.result), m.record) << m.result;
    CConfig cfg;
    // The language must be chosen before the lookups, which expect the English texts for results
    // 11 and 2.
    cfg.SetLanguage(1);
    EXPECT_EQ(cfg.GetString(0x00210093, ""), "New PIN inconsistent, please input again!");
    EXPECT_EQ(cfg.GetString(0x0021008a, ""),
              "The PIN contains consecutive chars. For the safety of your PIN, you are suggested to reset it");
}

}  // namespace
