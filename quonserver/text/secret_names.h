// SPDX-License-Identifier: Apache-2.0
// Which member and parameter names mark a value no log may show (a token, a secret, a
// password, a signature, a key), in whatever case style the name is written.
#pragma once

#include <string_view>

namespace quonserver::text {

// True when the name, folded (only ASCII letters and digits kept, lower-cased, so that
// "refreshToken", "REFRESH-TOKEN" and "refresh_token" are one name), is or ends with one of the
// words that name secrets: token, secret, password, passwd, pwd, pass, passphrase, sig, signature,
// key, auth, authorization, credential(s), ticket, cookie. "access_token", "clientSecret",
// "api-key", "X-Amz-Signature" and "Authorization" are secret; "tokens", "token_type" and
// "expires_in" are not.
bool isSecretName(std::string_view name);

}  // namespace quonserver::text
