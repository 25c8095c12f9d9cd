#include "gmail/oauth.h"

#include "mime/text.h"

namespace vorlane::gmail::oauth {

std::string refresh_key(std::string_view address) { return "google-refresh-token:" + mime::lower(address); }

}  // namespace vorlane::gmail::oauth
