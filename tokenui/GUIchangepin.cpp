#include "tokenui/CPinValidater.h"
#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {
constexpr u32 kAdminPinType = 2;
constexpr u32 kTitleAdmin = CFG_CHANGE_ADMIN_PIN_TITLE, kTitleUser = CFG_CHANGE_USER_PIN_TITLE;
constexpr u32 kCaptionOld = CFG_CAPTION_OLD_PIN, kCaptionNew = CFG_CAPTION_NEW_PIN, kCaptionConfirm = CFG_CAPTION_CONFIRM_PIN;
}  // namespace

void GUIchangepin::Build(GtkBuilder* builder)
{
    SetTitle(Get32(UiOff::ChangeType) == kAdminPinType ? kTitleAdmin : kTitleUser);
    SetTips(builder, "tips");
    SetText(builder, "old_pos", kCaptionOld);
    SetText(builder, "new_pos", kCaptionNew);
    SetText(builder, "confirm_pos", kCaptionConfirm);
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
        if (PutPin(UiOff::ChangeOld, SecretText(0)) && PutPin(UiOff::ChangeNew, SecretText(1))) Accept();
        return;
    }
    ShowResult(result);
    ClearSecret(1);
    ClearSecret(2);
    FocusSecret(1);
}
