#include "gmail/oauth.h"

#include "base/text.h"

namespace vorlane::gmail::oauth {

std::string refresh_key(std::string_view address) { return "google-refresh-token:" + text::lower(address); }

}  // namespace vorlane::gmail::oauth
