// The PIN dialogs of tokenui and the one place that maps a request type to
// its dialog.
#pragma once
#include "tokenui/GUIBase.h"

// UI_REQ_VERIFY_PIN: one PIN for the token to verify.
class GUIverify : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "verify"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
};

// UI_REQ_NEW_PIN: a new PIN typed twice; only the two must match.
class GUIgetpinconfirm : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "getpinconfirm"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
};

// UI_REQ_CHANGE_PIN and UI_REQ_CHANGE_PIN_EX (no way to cancel): the current
// PIN and a new PIN that passes every PIN rule.
class GUIchangepin : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "changepin"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
    bool Cancellable() const override { return m_record.requestType != UI_REQ_CHANGE_PIN_EX; }
};

// UI_REQ_UNBLOCK_PIN: the administrator PIN and a new user PIN.
class GUIunblock : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "unblock"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
};

// The dialog of a request type (taking cfg), null for a type without one
// here (cfg is then deleted).
GUIBase* UiCreateDialog(u32 requestType, const tagBlkUiParam* record, CConfig* cfg);
