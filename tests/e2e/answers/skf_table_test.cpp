// The common calls of the SKF interface, each command they send to the card
// answered badly once (see answer_table.h): the call answers SAR_FAIL or
// exactly what the token holds, and the same program's next call answers
// what the token holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer_base.h"

namespace answers {
namespace {

std::vector<Row<Skf>> Rows()
{
    std::vector<Row<Skf>> rows;
    rows.push_back({"SKF_EnumDev", Kind::kListing, [](Skf&) { return std::string(); },
                    [](Skf& s) {
                        return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumDev(1, b, n); },
                                      Skf::kNothingListed);
                    },
                    nullptr, nullptr});
    rows.push_back({"SKF_EnumApplication", Kind::kRead, Connect,
                    [](Skf& s) { return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumApplication(s.dev, b, n); }); },
                    nullptr, nullptr});
    rows.push_back({"SKF_EnumContainer", Kind::kRead, OpenApp,
                    [](Skf& s) { return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumContainer(s.app, b, n); }); },
                    nullptr, nullptr});
    rows.push_back({"SKF_EnumFiles", Kind::kRead, OpenApp,
                    [](Skf& s) { return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumFiles(s.app, b, n); }); },
                    nullptr, nullptr});
    for (const char* cnt : {kRsaLabel, kSm2Label}) {
        const std::string c = cnt;
        rows.push_back({"SKF_GetContainerType of " + c, Kind::kRead, [](Skf& s) { return OpenApp(s); },
                        [c](Skf& s) {
                            // What a client does: the container opened, its type asked.
                            Answer a;
                            std::string name = c;
                            HCONTAINER h = nullptr;
                            a.rv = s.c.SKF_OpenContainer(s.app, &name[0], &h);
                            if (a.rv != SAR_OK) return a;
                            ULONG type = 0;
                            a.rv = s.c.SKF_GetContainerType(h, &type);
                            a.value = "type " + std::to_string(type);
                            s.c.SKF_CloseContainer(h);
                            return a;
                        },
                        nullptr, nullptr});
        rows.push_back({"SKF_ExportPublicKey of " + c, Kind::kRead, [c](Skf& s) { return OpenCnt(s, c); },
                        [](Skf& s) {
                            return BytesOf([&](BYTE* b, ULONG* n) { return s.c.SKF_ExportPublicKey(s.cnt, 1, b, n); });
                        },
                        nullptr, nullptr});
    }
    rows.push_back({"SKF_ExportCertificate", Kind::kRead, [](Skf& s) { return OpenCnt(s, kRsaLabel); },
                    [](Skf& s) {
                        return BytesOf([&](BYTE* b, ULONG* n) { return s.c.SKF_ExportCertificate(s.cnt, 1, b, n); });
                    },
                    nullptr, nullptr});
    rows.push_back({"SKF_ReadFile", Kind::kRead, OpenApp,
                    [](Skf& s) {
                        Answer a;
                        std::string name = Base().fileName;
                        BYTE buf[256];
                        ULONG n = sizeof buf;
                        a.rv = s.c.SKF_ReadFile(s.app, &name[0], 0, 64, buf, &n);
                        if (a.rv == SAR_OK) a.value = testhex::ToHex(buf, std::min<ULONG>(n, sizeof buf));
                        return a;
                    },
                    nullptr, nullptr});
    return rows;
}

class SkfAnswerTable : public testing::TestWithParam<std::string> {};

TEST_P(SkfAnswerTable, EachCommandAnsweredBadlyOnce) { WalkCase(Rows(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, SkfAnswerTable, testing::ValuesIn(CaseNames(Rows())), ParamName);

}  // namespace
}  // namespace answers
