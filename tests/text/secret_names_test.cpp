// SPDX-License-Identifier: Apache-2.0
// The names whose values no log shows, in every case style.
#include "quonserver/text/secret_names.h"

#include <gtest/gtest.h>

namespace quonserver::text {
namespace {

TEST(SecretNames, AnyCaseStyleOfASecretNameIsOneName) {
  for (const char* name : {"token",         "refresh_token",   "refreshToken",
                           "REFRESH-TOKEN", "access-token",    "accessToken",
                           "Authorization", "password",        "Password",
                           "secret",        "client_secret",   "clientSecret",
                           "sig",           "X-Amz-Signature", "api_key",
                           "apiKey",        "ticket",          "X-Amz-Security-Token",
                           "passwd",        "Cookie",          "credentials"})
    EXPECT_TRUE(isSecretName(name)) << name;
}

TEST(SecretNames, NamesThatOnlyMentionASecretAreShown) {
  for (const char* name : {"tokens", "token_type", "tokenType", "expires_in", "id", "href",
                           "websocketUrl", "websocketTopicPrefix", "status", "output", ""})
    EXPECT_FALSE(isSecretName(name)) << name;
}

}  // namespace
}  // namespace quonserver::text
