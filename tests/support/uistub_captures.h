// The request records the tokenui stand-in stored (uistub.capture), read
// back as tokenui reads them: of one request type, in arrival order, with
// the payload deciphered.
#pragma once
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/QvSafeCommunication.h"
#include "slot/ui/QvUiRecords.h"

namespace uistubtest {

// The start of the name of every record of a request type the stand-in stores.
inline std::string CapturePrefix(u32 type)
{
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%05X-", type);
    return prefix;
}

// How many requests of a type the stand-in has stored so far (each as it
// arrives, before it answers), without reading them.
inline size_t CapturedCount(const std::string& captureDir, u32 type)
{
    const std::string prefix = CapturePrefix(type);
    size_t n = 0;
    if (DIR* d = opendir(captureDir.c_str())) {
        while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind(prefix, 0) == 0;
        closedir(d);
    }
    return n;
}

inline std::vector<tagBlkUiParam> Captured(const std::string& captureDir, u32 type)
{
    const std::string prefix = CapturePrefix(type);
    std::vector<std::pair<long, std::string>> files;
    if (DIR* d = opendir(captureDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0) files.emplace_back(atol(name.c_str() + prefix.size()), name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<tagBlkUiParam> out;
    for (const auto& f : files) {
        tagBlkUiParam r;
        std::ifstream in(captureDir + "/" + f.second, std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(&r), sizeof r)) continue;
        if (r.encrypted == 1 &&
            !SafeCommunication::CipherPayload(r.keySeed, sizeof r.keySeed, r.payload, kUiPayloadSize, false))
            continue;
        out.push_back(r);
    }
    return out;
}

}  // namespace uistubtest
