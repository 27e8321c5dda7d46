// What a handle answers about one item: every read function, every language
// column and every type the id's type bits can name, as one line of text.
// The pinned table of the built-in data set (cfg_builtin_answers.inc) was
// written from these lines; a change in how the data is held must keep them.
#pragma once
#include <cstdio>
#include <string>

#include "cfg_test_util.h"
#include "common/QvCfg.h"

namespace cfgtest {

inline void AppendCode(std::string* out, QvErrorCode rc)
{
    char code[16];
    snprintf(code, sizeof code, "%X", rc);
    *out += code;
}

inline void AppendHex(std::string* out, const u8* p, u32 n)
{
    char two[3];
    for (u32 i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02X", p[i]);
        *out += two;
    }
}

// Printable ASCII and UTF-8 stay as they are; quote, backslash, controls and
// NUL show as <hex>, so a line is a C++ string literal without escapes.
inline void AppendText(std::string* out, const char* p, size_t n)
{
    char esc[8];
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) {
            snprintf(esc, sizeof esc, "<%02X>", c);
            *out += esc;
        } else {
            *out += static_cast<char>(c);
        }
    }
}

// The answers about the item stored under `id`.  Text reads are asked in the
// three languages; number reads do not depend on the language and are asked
// once.  A read under the item's own type shows the bytes; under another
// type only the result and the length.  An expanded text that equals the
// stored one shows as "=".
inline std::string ProbeItem(BlkCfgTag* cfg, u32 id)
{
    std::string out;
    const u32 own = CfgItemType(id);
    static const u32 kLangs[] = {1, 0, 2};
    for (u32 t = 0; t <= 4; ++t) {
        const u32 q = (id & ~0x000F0000u) | t << 16;
        for (u32 lang : kLangs) {
            if (t != CFG_TYPE_STRING && lang != 1) continue;
            QvCfgSetLangId(cfg, lang);
            u8 buf[4096] = {};
            u32 len = sizeof buf;
            QvErrorCode rc = QvCfgGetValue(cfg, q, buf, &len);
            out += out.empty() ? "V" : " V";
            out += static_cast<char>('0' + t);
            out += static_cast<char>('a' + lang);
            out += '=';
            AppendCode(&out, rc);
            out += '/' + std::to_string(len);
            if (t == own && (rc == QV_OK || rc == QV_ERR_INVALID_DATA)) {
                out += ':';
                if (t == CFG_TYPE_STRING)
                    AppendText(&out, reinterpret_cast<const char*>(buf), len);
                else
                    AppendHex(&out, buf, len);
            }
            if (t == CFG_TYPE_STRING) {
                char text[8192];
                u32 tlen = sizeof text;
                rc = QvCfgGetString(cfg, q, text, &tlen);
                out += " S";
                out += static_cast<char>('a' + lang);
                out += '=';
                AppendCode(&out, rc);
                if (rc == QV_OK && t == own) {
                    out += ':';
                    if (std::string(text, tlen - 1) == reinterpret_cast<const char*>(buf))
                        out += '=';
                    else
                        AppendText(&out, text, tlen - 1);
                }
            } else if (t != CFG_TYPE_RAW) {
                u32 v4 = 0;
                rc = QvCfgGetU4(cfg, q, &v4);
                out += " U4=";
                AppendCode(&out, rc);
                out += ':' + std::to_string(v4);
                u16 v2 = 0;
                rc = QvCfgGetU2(cfg, q, &v2);
                out += " U2=";
                AppendCode(&out, rc);
                out += ':' + std::to_string(v2);
                u8 v1 = 0;
                rc = QvCfgGetU1(cfg, q, &v1);
                out += " U1=";
                AppendCode(&out, rc);
                out += ':' + std::to_string(v1);
            }
        }
    }
    QvCfgSetLangId(cfg, 0);
    return out;
}

}  // namespace cfgtest
