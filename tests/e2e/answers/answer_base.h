// The bench of a test program of the table: a private vtoken whose token
// is made once, by fresh programs of the module and of the SKF interface,
// into the base every run starts from.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "slot/QvProductCfg.h"
#include "tests/support/openssl_peer.h"
#include "answer_p11.h"
#include "answer_skf.h"
#include "answer_table.h"

namespace answers {

struct Bed {
    Bench bench;
    std::string why;  // "" once the base token is made

    Bed()
    {
        const BlkProductCfgTag* cfg = nullptr;
        if (GetProductConfig(&cfg) != 0) {
            why = "no product configuration";
            return;
        }
        Base().pin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        bench.dialogPin = Base().pin;
        if (bench.serial.empty()) {
            why = "vtoken took no token";
            return;
        }
        why = Make();
    }

    static Bed& Get()
    {
        static Bed bed;
        return bed;
    }

private:
    std::string Make()
    {
        const std::string place = bench.NewPlace();
        // The file first: the card lists files as they were made, and the
        // objects' files, last in the list, are those a list cut inside its
        // last name cuts.
        const Heard file = InChild([&](Notes& notes) {
            Bench::EnterPlace(place);
            Skf s;
            std::string err = s.Start();
            if (err.empty()) err = MakeBaseFile(s, notes);
            notes.Put("error", err);
            s.Finish();
        });
        const Heard objects = InChild([&](Notes& notes) {
            Bench::EnterPlace(place);
            P11 p;
            std::string err = p.Start();
            if (err.empty()) err = MakeBaseObjects(p, notes);
            notes.Put("error", err);
            p.Finish();
        });
        bench.DropPlace(place);
        if (objects.status != 0 || !objects.One("error").empty())
            return "the base objects: " + objects.One("error") + " (status " + std::to_string(objects.status) + ")";
        if (file.status != 0 || !file.One("error").empty())
            return "the base file: " + file.One("error") + " (status " + std::to_string(file.status) + ")";
        BaseToken& b = Base();
        auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
        b.rsaN = bytes(objects.One("rsaN"));
        b.rsaE = bytes(objects.One("rsaE"));
        b.sm2X = bytes(objects.One("sm2X"));
        b.sm2Y = bytes(objects.One("sm2Y"));
        b.cert = bytes(objects.One("cert"));
        b.appName = file.One("app");
        b.fileData = bytes(file.One("file"));
        b.containers = objects.One("containers");
        for (int i = 0; i < 2; ++i) {
            EVP_PKEY* r = EVP_RSA_gen(1024);
            EVP_PKEY* s = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
            b.rsaImports[i] = PrivateParts(r);
            b.sm2Imports[i] = PrivateParts(s);
            EVP_PKEY_free(r);
            EVP_PKEY_free(s);
            if (b.rsaImports[i].size() != 8 || b.sm2Imports[i].size() != 3) return "no key to import";
        }
        EVP_PKEY* rsa = RsaPublicKey(b.rsaN, b.rsaE);
        EVP_PKEY* sm2 = Sm2PublicKey(b.sm2X, b.sm2Y);
        b.rsaCipher = Encrypt(rsa, Secret());
        const Bytes der = Encrypt(sm2, Secret());
        b.sm2Cipher = der.empty() ? Bytes() : openssltest::Sm2DerToRaw(der);
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(sm2);
        if (b.rsaCipher.empty() || b.sm2Cipher.empty()) return "the public keys the token gave make no key";
        return bench.KeepAsBase() ? "" : "the base token could not be kept";
    }
};

// A test name of a row's name: its letters and digits.
inline std::string CaseName(const std::string& row)
{
    std::string out;
    bool upper = true;
    for (char c : row) {
        if (isalnum(static_cast<unsigned char>(c))) {
            out += upper ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

// The test cases of a table's rows, one a part of a row (a row of one
// part is one case named after it; of more, "...Part2of3"), and the walk of
// the part a case names.
template <class Program>
std::string PartName(const Row<Program>& row, unsigned k)
{
    if (row.parts <= 1) return CaseName(row.name);
    return CaseName(row.name) + "Part" + std::to_string(k + 1) + "of" + std::to_string(row.parts);
}

template <class Program>
std::vector<std::string> CaseNames(const std::vector<Row<Program>>& rows)
{
    std::vector<std::string> out;
    for (const Row<Program>& row : rows)
        for (unsigned k = 0; k < std::max(row.parts, 1u); ++k) out.push_back(PartName(row, k));
    return out;
}

template <class Program>
void WalkCase(const std::vector<Row<Program>>& rows, const std::string& name)
{
    Bed& bed = Bed::Get();
    ASSERT_EQ(bed.why, "");
    for (const Row<Program>& row : rows)
        for (unsigned k = 0; k < std::max(row.parts, 1u); ++k)
            if (PartName(row, k) == name) return Table<Program>(bed.bench).Walk(row, k);
    FAIL() << "no row " << name;
}

inline std::string ParamName(const testing::TestParamInfo<std::string>& info) { return info.param; }

// A table's test: a case for each part of each of the rows that Rows()
// gives, each walking its part's commands.
#define ANSWER_TABLE(Suite)                                                            \
    class Suite : public testing::TestWithParam<std::string> {};                       \
    TEST_P(Suite, EachCommandAnsweredBadlyOnce) { WalkCase(Rows(), GetParam()); }      \
    INSTANTIATE_TEST_SUITE_P(Table, Suite, testing::ValuesIn(CaseNames(Rows())), ParamName)

}  // namespace answers
