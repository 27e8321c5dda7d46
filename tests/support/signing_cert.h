// A signing certificate on a token, as the manager's tests find it: a
// self-signed SM2 certificate for "Zhang Wei" made by openssl, written to
// the token by tmcert, a process of its own.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "openssl_peer.h"
#include "spawn.h"

namespace testcert {

// The certificate's key and DER go to dir; *der gets the DER's path.  Call
// under ASSERT_NO_FATAL_FAILURE.
inline void WriteSigningCertificate(const std::string& dir, const std::string& tmcert, std::string* der)
{
    const std::string key = dir + "/user.key";
    *der = dir + "/user.der";
    ASSERT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", key}),
              0);
    ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-key", key, "-sm3", "-utf8", "-subj",
                                    "/C=CN/O=Quorv Test Bank/CN=Zhang Wei", "-days", "40", "-outform", "DER", "-out",
                                    *der}),
              0);
    std::string out;
    ASSERT_EQ(testspawn::Run({tmcert, "signing", *der}, &out), 0) << out;
}

}  // namespace testcert
