#pragma once
// The mail mirror outside the thread-list machinery: a thread's messages, stored content, attachment
// rows, labels, splits, accounts, settings and remote-image grants. None opens a transaction of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "provider/provider.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::store {

struct MessageContent {
  std::string from_email;
  std::string body_text;
  std::optional<std::string> body_html;
};

Result<std::vector<MessageDetail>> thread_messages(Conn& conn, std::int64_t thread_id);
Result<MessageContent> message_content(Conn& conn, std::int64_t message_id);
Result<std::vector<AttachmentMeta>> attachments(Conn& conn, std::int64_t message_id);
Result<std::vector<Label>> list_labels(Conn& conn);
Status replace_labels(Conn& conn, std::int64_t account_id, const std::vector<ProviderLabel>& labels);
Result<std::vector<Split>> list_splits(Conn& conn);
Result<std::vector<Account>> list_accounts(Conn& conn);
Result<std::int64_t> upsert_account(Conn& conn, std::string_view provider, std::string_view email,
                                    std::optional<std::string> display_name);

// A missing key is no value; a stored text that is not JSON is Error::Json.
Result<std::optional<nlohmann::json>> get_setting(Conn& conn, std::string_view key);
Status set_setting(Conn& conn, std::string_view key, const nlohmann::json& value);

Result<bool> is_image_allowed(Conn& conn, std::int64_t message_id);
Status allow_remote_images(Conn& conn, std::int64_t message_id);

// Reads a JSON array of {name, email} objects; anything else reads as an empty list.
std::vector<EmailAddress> parse_address_list(std::string_view json_text);

}  // namespace vorlane::store
