/*
 * Asks for one PIN and puts it in the record, and also holds the factory that turns a request type
 * into its dialog. Build titles the dialog by PIN type and adds the single entry that OnOk reads
 * as index 0.
 */
#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {
constexpr u32 kAdminPinType = 2;
}  // namespace

void GUIverify::Build(GtkBuilder* builder)
{
    SetTitle(Get32(UiOff::VerifyPinType) == kAdminPinType ? CFG_VERIFY_ADMIN_PIN_TITLE : CFG_VERIFY_PIN_TITLE);
    SetTips(builder, "tips");
    SetText(builder, "pos", CFG_CAPTION_PIN);
    AddSecret(builder, "pin", "inputtips", Get32(UiOff::VerifyMin), Get32(UiOff::VerifyMax));
}

void GUIverify::OnOk()
{
    if (PutPin(UiOff::VerifyPin, SecretText(0))) Accept();
}

GUIBase* UiCreateDialog(u32 requestType, const tagBlkUiParam* record, CConfig* cfg)
{
    switch (requestType) {
    case UI_REQ_VERIFY_PIN: return new GUIverify(record, cfg);
    case UI_REQ_NEW_PIN: return new GUIgetpinconfirm(record, cfg);
    case UI_REQ_CHANGE_PIN:
    case UI_REQ_CHANGE_PIN_EX: return new GUIchangepin(record, cfg);
    case UI_REQ_UNBLOCK_PIN: return new GUIunblock(record, cfg);
    case UI_REQ_CHANGE_LABEL: return new GUIchangelabel(record, cfg);
    case UI_REQ_CONFIRM: return new GUIconfirm(record, cfg);
    case UI_REQ_PROMPT: return new GUImessage(record, cfg);
    // With no dialog to hand the configuration to, it is deleted here, so the caller must not use
    // or free it after a null result.
    default: delete cfg; return nullptr;
    }
}
