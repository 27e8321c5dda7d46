/*
 * Asks for a new PIN twice and stores it in the record once the two entries agree. Build adds the
 * entry fields in the order OnOk reads them: 0 is the PIN, 1 its repetition.
 */
#include "tokenui/CPinValidater.h"
#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {
constexpr u32 kAdminPinType = 2;
}  // namespace

void GUIgetpinconfirm::Build(GtkBuilder* builder)
{
    SetTitle(Get32(UiOff::NewPinType) == kAdminPinType ? CFG_VERIFY_ADMIN_PIN_TITLE : CFG_VERIFY_PIN_TITLE);
    SetTips(builder, "stc_tips");
    SetText(builder, "pos1", CFG_CAPTION_NEW_PIN);
    SetText(builder, "pos2", CFG_CAPTION_CONFIRM_PIN);
    const u32 min = Get32(UiOff::NewMin), max = Get32(UiOff::NewMax);
    AddSecret(builder, "pin", "pin_count", min, max);
    AddSecret(builder, "pin_confirm", "confirm_count", min, max);
    m_error = Widget(builder, "error_tips");
}

// Only the match is enforced here: the shape rules belong to the change.
void GUIgetpinconfirm::OnOk()
{
    const u32 result = CPinValidater(*m_cfg).Validate("", SecretText(0), SecretText(1));
    if (result == VALIDATE_SAME_AS_OLD || result == VALIDATE_MISMATCH) {
        // Either entry may hold the typing error, so both are cleared. Other results go on to
        // PutPin, whose failure leaves the dialog unaccepted.
        ShowResult(result);
        ClearSecret(0);
        ClearSecret(1);
        FocusSecret(0);
        return;
    }
    if (PutPin(UiOff::NewPin, SecretText(0))) Accept();
}
