#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {
constexpr u32 kTitle = CFG_UNBLOCK_PIN_TITLE, kCaptionSo = CFG_CAPTION_ADMIN_PIN, kCaptionUser = CFG_CAPTION_NEW_USER_PIN;
}  // namespace

void GUIunblock::Build(GtkBuilder* builder)
{
    SetTitle(kTitle);
    SetTips(builder, "stc_tips");
    SetText(builder, "stc_pos1", kCaptionSo);
    SetText(builder, "stc_pos2", kCaptionUser);
    AddSecret(builder, "so_pin", "count_tip_so", Get32(UiOff::UnblockSoMin), Get32(UiOff::UnblockSoMax));
    AddSecret(builder, "usr_pin", "count_tip_usr", Get32(UiOff::UnblockUserMin), Get32(UiOff::UnblockUserMax));
}

// No PIN rule applies to the new user PIN here.
void GUIunblock::OnOk()
{
    if (PutPin(UiOff::UnblockSo, SecretText(0)) && PutPin(UiOff::UnblockUser, SecretText(1))) Accept();
}
