#pragma once
// The core's browser sign-in: the URL is answered at once; a thread of its own waits for the browser,
// stores the refresh token, records the account with its Gmail client, makes the account's queued changes
// that waited for a sign-in due, and announces it.
//
//   auto url = VL_TRY(gmail::oauth::begin_sign_in_with(ctx, config, api_base, secrets, std::chrono::seconds(300)));
//   // later, on ctx's events: syncProgress {phase "signed_in"} or error "Sign-in failed: ..."
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "gmail/oauth.h"
#include "provider/secret_store.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::gmail::oauth {

// Binds the loopback listener and answers the authorisation URL; the sign-in thread then waits up to
// `wait` for the browser. One sign-in waits at a time: a new one stops the one waiting, whose port then
// refuses and whose thread ends without an event. The tab is answered only once the token is stored and the account recorded; a
// token stored for an account that could not be recorded is taken back. Failures after the URL become
// the event "Sign-in failed: {}".
Result<std::string> begin_sign_in_with(std::shared_ptr<Ctx> ctx, const OAuthConfig& config, std::string api_base,
                                       std::shared_ptr<SecretStore> secrets, std::chrono::milliseconds wait);

}  // namespace vorlane::gmail::oauth
