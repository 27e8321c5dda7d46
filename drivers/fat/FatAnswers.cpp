// The FAT-COS answer table's one check (drivers/fat/FatAnswers.h).
#include "drivers/fat/FatAnswers.h"

QvErrorCode FatCheckAnswer(FatCmd c, QvErrorCode rc, const u8* data, u32 len, u32 expected)
{
    if (static_cast<u32>(c) >= static_cast<u32>(FatCmd::Count)) return QV_ERR_INVALID_PARAM;
    const FatCommandRule& row = FatRuleOf(c);
    const bool mayBeEmpty = row.form == FatAnswerForm::OrEmpty || row.form == FatAnswerForm::ItemOrEmpty;
    if (rc == 0 && len == 0 && mayBeEmpty) return 0;
    if (rc == 0 && len != 0 && data == nullptr) return QV_APDU_ERR_ANSWER;
    if (QvErrorCode checked = card::CheckAnswer(row.rule, rc, data, len, expected)) return checked;
    if (rc != 0) return rc;
    const bool item = row.form == FatAnswerForm::Item || row.form == FatAnswerForm::ItemOrEmpty;
    if (!item) return 0;
    // An item repeats its tag and its value's length before the value.  One
    // byte holds the whole length, except where the shape holds the answer
    // to its one length already: there a card writes the low byte of a
    // length above 255.  Elsewhere a longer value would pass cut by 256.
    const bool lengthHeld = row.rule.shape == card::Shape::Fixed || row.rule.shape == card::Shape::Expected;
    if (len < 2 || data[0] != static_cast<u8>(row.tag) || data[1] != static_cast<u8>(len - 2) ||
        (!lengthHeld && len - 2 > 0xFF))
        return QV_APDU_ERR_ANSWER;
    return 0;
}
