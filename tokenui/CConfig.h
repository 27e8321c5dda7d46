// tokenui's view of the built-in configuration data: every caption and
// message of the dialogs is read through one of these, in the column of the
// language it is set to (Simplified Chinese until told otherwise).
#pragma once
#include <string>

#include "common/QvCfg.h"
#include "common/QvTypes.h"

class CConfig {
public:
    CConfig();
    ~CConfig();
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // The text of a string record, references expanded, into buf (size
    // bytes); a record that is not there leaves buf as it was.
    u32 GetString(u32 id, char* buf, u32 size) const;
    // The same as a text of the caller's own; def when the record is missing.
    std::string GetString(u32 id, const char* def) const;
    u32 GetU4(u32 id, u32* out) const;
    u32 GetU4(u32 id, u32 def) const;
    // Language ids: 0 Simplified Chinese, 1 English, 2 Traditional Chinese.
    u32 SetLanguage(u32 language);
    u32 GetProductLanguage(u32* out) const;
    bool Valid() const { return cfg_ != nullptr; }

private:
    BlkCfgTag* cfg_ = nullptr;
};
