#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

void GUIunblock::Build(GtkBuilder* builder)
{
    SetTitle(CFG_UNBLOCK_PIN_TITLE);
    SetTips(builder, "stc_tips");
    SetText(builder, "stc_pos1", CFG_CAPTION_ADMIN_PIN);
    SetText(builder, "stc_pos2", CFG_CAPTION_NEW_USER_PIN);
    AddSecret(builder, "so_pin", "count_tip_so", Get32(UiOff::UnblockSoMin), Get32(UiOff::UnblockSoMax));
    AddSecret(builder, "usr_pin", "count_tip_usr", Get32(UiOff::UnblockUserMin), Get32(UiOff::UnblockUserMax));
}

// No PIN rule applies to the new user PIN here.
void GUIunblock::OnOk()
{
    if (PutPin(UiOff::UnblockSo, SecretText(0)) && PutPin(UiOff::UnblockUser, SecretText(1))) Accept();
}
