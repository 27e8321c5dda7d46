/*
 * Answers settings queries by passing record ids to the built-in configuration store through one
 * handle, which CreateBuiltin opens and the destructor releases. Getters that take a default
 * return it when a read fails, while the others return a status. Callers that need text use the
 * narrow getters, since the wide ones supply none.
 */
#include "tokenmanager/Config.h"

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"

namespace quorvex {

CConfig* CConfig::CreateBuiltin()
{
    auto* config = new CConfig;
    // A failed start still yields an object, with a null handle that the destructor skips; the
    // caller is given no error here.
    if (QvCfgInitBuiltin(&config->m_hCfg) != QV_OK) config->m_hCfg = nullptr;
    return config;
}

CConfig::~CConfig()
{
    if (m_hCfg) QvCfgRelease(m_hCfg);
}

u32 CConfig::SetLanguage(u32 language) { return QvCfgSetLangId(m_hCfg, language); }

u32 CConfig::GetProductLanguage(u32* language)
{
    char description[128];
    if (u32 rc = GetString(kCfgLibraryDescription, description, sizeof description)) return rc;
    return QvOsGetLanguage(language);
}

u32 CConfig::SaveProductLanguage(u32)
{
    char description[128];
    if (u32 rc = GetString(kCfgLibraryDescription, description, sizeof description)) return rc;
    return QV_ERR_GENERIC;  // the product keeps its language fixed
}

u32 CConfig::GetU4(u32 id, u32 def)
{
    u32 value = 0;
    return QvCfgGetU4(m_hCfg, id, &value) == QV_OK ? value : def;
}

u32 CConfig::GetU4(u32 id, u32* value) { return QvCfgGetU4(m_hCfg, id, value); }

const wchar_t* CConfig::GetString(u32, const wchar_t*) { return nullptr; }

const char* CConfig::GetString(u32 id, const char* def)
{
    // One buffer per thread: the monitor thread and the GTK thread both
    // read texts, and neither may see the other's overwrite.
    thread_local char text[2048];
    return GetString(id, text, sizeof text) == QV_OK ? text : def;
}

u32 CConfig::GetString(u32, wchar_t*, u32) { return 0; }

u32 CConfig::GetString(u32 id, char* buf, u32 size)
{
    if (!buf) return QV_ERR_BUFFER_TOO_SMALL;
    u32 length = size;
    // Any failure of the store is reported as a too-small buffer, so callers cannot tell the
    // causes apart.
    return QvCfgGetString(m_hCfg, id, buf, &length) == QV_OK ? QV_OK : QV_ERR_BUFFER_TOO_SMALL;
}

u32 CConfig::GetValue(u32 id, u8* buf, u32* length) { return QvCfgGetValue(m_hCfg, id, buf, length); }

}  // namespace quorvex
