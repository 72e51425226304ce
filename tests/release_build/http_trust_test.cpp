#include <cstdlib>

#include <gtest/gtest.h>

#include "api/http.hpp"

namespace kalmora::api {
namespace {

// This program holds the HTTP client as a build for users compiles it: the environment must not
// add a certificate authority to it.
TEST(ReleaseHttpTrustTest, TheEnvironmentAddsNoCertificate) {
    for (const char* value : {"/tmp/planted.pem", "relative.pem"}) {
        ::setenv("KALMORA_EXTRA_CA_FILE", value, 1);
        const auto options = HttpOptions::from_environment();
        ::unsetenv("KALMORA_EXTRA_CA_FILE");
        EXPECT_FALSE(options.extra_ca_file) << value;
        EXPECT_EQ(options.public_roots, "/etc/ssl/certs/ca-certificates.crt");
    }
}

}  // namespace
}  // namespace kalmora::api
