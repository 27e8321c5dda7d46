#include "tokenui/GUIDialogs.h"

namespace {
constexpr u32 kTitle = 0x0021007b, kCaptionSo = 0x00210080, kCaptionUser = 0x00210083;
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
