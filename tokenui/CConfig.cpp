/*
 * Holds one handle to the built-in configuration and passes lookups by id to the QvCfg functions;
 * when the constructor cannot open it the handle stays null, and lookups return an error code or
 * the caller's default.
 */
#include "tokenui/CConfig.h"

#include <vector>

#include "common/QvErrors.h"

CConfig::CConfig()
{
    if (QvCfgInitBuiltin(&cfg_) != QV_OK) cfg_ = nullptr;
}

CConfig::~CConfig() { QvCfgRelease(cfg_); }

u32 CConfig::GetString(u32 id, char* buf, u32 size) const
{
    if (cfg_ == nullptr) return QV_ERR_INVALID_PARAM;
    u32 len = size;
    return QvCfgGetString(cfg_, id, buf, &len);
}

std::string CConfig::GetString(u32 id, const char* def) const
{
    u32 len = 0;
    // The first call passes no buffer and asks for the size alone; the second fills a buffer of
    // that many bytes.
    if (cfg_ == nullptr || QvCfgGetString(cfg_, id, nullptr, &len) != QV_OK || len == 0)
        return def ? def : "";
    std::vector<char> text(len);
    if (QvCfgGetString(cfg_, id, text.data(), &len) != QV_OK) return def ? def : "";
    return std::string(text.data());
}

u32 CConfig::GetU4(u32 id, u32* out) const
{
    if (cfg_ == nullptr) return QV_ERR_INVALID_PARAM;
    return QvCfgGetU4(cfg_, id, out);
}

u32 CConfig::GetU4(u32 id, u32 def) const
{
    u32 v = 0;
    return GetU4(id, &v) == QV_OK ? v : def;
}

u32 CConfig::SetLanguage(u32 language)
{
    if (cfg_ == nullptr) return QV_ERR_INVALID_PARAM;
    return QvCfgSetLangId(cfg_, language & 0xFF);
}

u32 CConfig::GetProductLanguage(u32* out) const
{
    if (out) *out = 0;
    return QV_OK;
}
