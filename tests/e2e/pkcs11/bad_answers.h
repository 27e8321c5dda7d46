// A PKCS#11 session on a private vtoken whose card is made to answer one
// command badly: vtoken's faults aimed at one command of an instruction
// ("fail-command" answers a status instead, "cut-command" keeps that many
// bytes of a 9000 answer's data), a program that has read nothing of the
// token yet, and a search that gives its answer and the labels it found.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/p11_token_session.h"

namespace p11test {

struct Fault {
    const char* kind;
    const char* arg;
};

class BadAnswerSession : public TokenSession {
protected:
    // The library started again, with a session: a program that has read
    // nothing of the token yet (read-write and logged in where asked).
    void FreshProgram(bool login = false)
    {
        C_Finalize(nullptr);
        initialised = false;
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
        slot = TokenSlot();
        ASSERT_NE(slot, 0u);
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (login ? CKF_RW_SESSION : 0);
        ASSERT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
        if (login) {
            ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
        }
    }

    void Arm(const Fault& f)
    {
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, f.kind, f.arg}, &status);
        ASSERT_EQ(status, 0) << f.kind << " " << f.arg;
    }

    // What a search answered, and the labels of what it found, sorted.
    struct Found {
        CK_RV rv = CKR_OK;
        std::vector<std::string> labels;
    };
    Found Search(Tmpl t)
    {
        Found f;
        auto v = t.Get();
        for (CK_OBJECT_HANDLE h : FindAll(session, v.data(), v.size(), &f.rv))
            f.labels.push_back(Text(h, CKA_LABEL));
        std::sort(f.labels.begin(), f.labels.end());
        return f;
    }
};

}  // namespace p11test
