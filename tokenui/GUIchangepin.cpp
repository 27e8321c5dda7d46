/*
 * Asks for the current PIN and a new one typed twice, and checks all three together on OK. The
 * order of the AddSecret calls in Build fixes the indexes OnOk uses: 0 current, 1 new, 2
 * confirmation.
 */
#include "tokenui/CPinValidater.h"
#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {
constexpr u32 kAdminPinType = 2;
}  // namespace

void GUIchangepin::Build(GtkBuilder* builder)
{
    SetTitle(Get32(UiOff::ChangeType) == kAdminPinType ? CFG_CHANGE_ADMIN_PIN_TITLE : CFG_CHANGE_USER_PIN_TITLE);
    SetTips(builder, "tips");
    SetText(builder, "old_pos", CFG_CAPTION_OLD_PIN);
    SetText(builder, "new_pos", CFG_CAPTION_NEW_PIN);
    SetText(builder, "confirm_pos", CFG_CAPTION_CONFIRM_PIN);
    const u32 min = Get32(UiOff::ChangeMin), max = Get32(UiOff::ChangeMax);
    AddSecret(builder, "oldpin", "count_old", min, max);
    AddSecret(builder, "newpin", "count_new", min, max);
    AddSecret(builder, "confirm", "count_confirm", min, max);
    m_error = Widget(builder, "error_tips");
    if (!Cancellable()) {
        GtkWidget* counter = Widget(builder, "count_old");
        if (counter) gtk_widget_set_sensitive(counter, FALSE);
    }
}

void GUIchangepin::OnOk()
{
    const u32 result = CPinValidater(*m_cfg).Validate(SecretText(0), SecretText(1), SecretText(2));
    if (result == VALIDATE_OK) {
        // Accept ends the dialog, so it comes only after both fields are written.
        if (PutPin(UiOff::ChangeOld, SecretText(0)) && PutPin(UiOff::ChangeNew, SecretText(1))) Accept();
        return;
    }
    ShowResult(result);
    // The current PIN stays; only the new pair is typed again.
    ClearSecret(1);
    ClearSecret(2);
    FocusSecret(1);
}
