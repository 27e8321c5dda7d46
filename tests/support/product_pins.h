// The product's default PINs, as a freshly made token holds them, for tests
// that log in to one.
#pragma once
#include <cstring>
#include <string>

#include "slot/QvProductCfg.h"

namespace testpins {

// "" when the product configuration cannot be read.
inline std::string DefaultUserPin()
{
    const BlkProductCfgTag* cfg = nullptr;
    if (GetProductConfig(&cfg) != 0 || !cfg) return "";
    return std::string(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
}

inline std::string DefaultSoPin()
{
    const BlkProductCfgTag* cfg = nullptr;
    if (GetProductConfig(&cfg) != 0 || !cfg) return "";
    return std::string(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
}

// The name of the application a freshly made token holds; "" as above.
inline std::string DefaultAppName()
{
    const BlkProductCfgTag* cfg = nullptr;
    if (GetProductConfig(&cfg) != 0 || !cfg) return "";
    return std::string(cfg->defaultAppName, strnlen(cfg->defaultAppName, sizeof cfg->defaultAppName));
}

}  // namespace testpins
