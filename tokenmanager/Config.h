// The manager's configuration object over the built-in configuration data.
#pragma once
#include "common/QvCfg.h"
#include "tokenmanager/ManagerObjects.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace quorvex {

class CConfig : public IConfig, public CObject {
public:
    CConfig() = default;
    // Over the built-in data set (and the local settings that override it).
    static CConfig* CreateBuiltin();
    ~CConfig() override;
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    u32 GetProductLanguage(u32* language) override;
    u32 SaveProductLanguage(u32 language) override;
    u32 SetLanguage(u32 language) override;
    u32 GetU4(u32 id, u32 def) override;
    u32 GetU4(u32 id, u32* value) override;
    // NULL: the manager keeps no wide texts.
    const wchar_t* GetString(u32 id, const wchar_t* def) override;
    // The text in a buffer of the calling thread, valid until that thread's
    // next such call; def itself when the record cannot be read.
    const char* GetString(u32 id, const char* def) override;
    u32 GetString(u32 id, wchar_t* buf, u32 size) override;
    u32 GetString(u32 id, char* buf, u32 size) override;
    u32 GetValue(u32 id, u8* buf, u32* length) override;

private:
    BlkCfgTag* m_hCfg = nullptr;
};

// Record ids the manager reads.
constexpr u32 kCfgLibraryDescription = CFG_LIBRARY_DESCRIPTION;
constexpr u32 kCfgCustomerNumber = CFG_CUSTOMER_TAG;

}  // namespace quorvex
