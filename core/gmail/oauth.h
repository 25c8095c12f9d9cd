#pragma once
// Google sign-in pieces shared by the browser sign-in, the Gmail client and account removal.
#include <string>
#include <string_view>

namespace vorlane::gmail::oauth {

// The secret-store key of an account's refresh token: "google-refresh-token:" and the lower-cased address.
std::string refresh_key(std::string_view address);

}  // namespace vorlane::gmail::oauth
