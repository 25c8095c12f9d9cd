#pragma once
// The settings table: one JSON value per dotted key. The keys the core reads are declared here, each once
// with its default; the page's own keys are stored without interpretation.
//
//   const std::int64_t days = store::setting(conn, store::settings::kBodyDays);   // 90 unless set otherwise
//   VL_CHECK(store::set_setting(conn, store::settings::kBodyDays.key, 30));
//   auto v = VL_TRY(store::get_setting(conn, "density"));                         // any key, no default
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "store/db.h"

namespace vorlane::store {

// A missing key is no value; a stored text that is not JSON is Error::Json.
Result<std::optional<nlohmann::json>> get_setting(Conn& conn, std::string_view key);
Status set_setting(Conn& conn, std::string_view key, const nlohmann::json& value);

// A setting the core reads, and the value that stands for it when none is stored.
template <class T>
struct Setting {
  std::string_view key;
  T fallback;
};

namespace settings {

// Days of mail kept listed, counted back from today; zero or less: the whole mailbox.
inline constexpr Setting<std::int64_t> kListDays{"sync.list_days", 365};
// Days of mail whose bodies are kept; zero or less: every body.
inline constexpr Setting<std::int64_t> kBodyDays{"sync.body_days", 90};
// New mail is stored from its headers first and its body fetched later.
inline constexpr Setting<bool> kHeadersFirst{"sync.headers_first", true};
// Size of the attachment file cache in MiB.
inline constexpr Setting<std::uint64_t> kAttachmentCacheMb{"storage.attachment_cache_mb", 500};
// The embedding model of the profile.
inline constexpr Setting<std::string_view> kEmbedModel{"embed.model", "bge-small-en-v1.5"};
// The embedding worker idles while this holds true.
inline constexpr Setting<bool> kEmbedPaused{"embed.paused", false};
// The model id whose vectors the embeddings table holds; written by the embedding worker only.
inline constexpr std::string_view kEmbedStoredModel = "embed.stored_model";
// Mail is sorted into splits; off, everything stays in people.
inline constexpr Setting<bool> kTriageEnabled{"triage.enabled", true};
// Triage uses what it learned (moved senders, descriptions, the model); off, only the rules decide.
inline constexpr Setting<bool> kTriageLearned{"triage.learned", true};

// Present once the bodies stored as text were packed and the file compacted.
inline constexpr std::string_view kHtmlPacked = "store.html_packed";
// Present once stored mail was indexed again for the visible text its body lacks.
inline constexpr std::string_view kSearchTextIndexed = "store.search_text_indexed";

// Present while merges of the full-text indexes that a bulk ingest put off are due (merge_indexes).
inline constexpr std::string_view kIndexMergesDue = "store.index_merges_due";

// Per-account keys: the prefix followed by the account id in decimal; they go with their account.
inline constexpr std::string_view kRecheck = "sync.recheck.";            // message ids to fetch again
inline constexpr std::string_view kListedWindow = "sync.listed_window."; // the list window last listed
inline constexpr std::string_view kFilesMarked = "sync.files_marked.";   // the window last marked for files
inline constexpr std::array<std::string_view, 3> kPerAccount{kRecheck, kListedWindow, kFilesMarked};
std::string of_account(std::string_view prefix, std::int64_t account_id);

}  // namespace settings

// The stored value when it has the setting's type (an integer in range, a boolean, a non-negative integer,
// a text), else the setting's fallback; a value that cannot be read counts as none, so that a damaged
// setting never stops the work that reads it.
std::int64_t setting(Conn& conn, const Setting<std::int64_t>& s);
std::uint64_t setting(Conn& conn, const Setting<std::uint64_t>& s);
bool setting(Conn& conn, const Setting<bool>& s);
std::string setting(Conn& conn, const Setting<std::string_view>& s);

// The same for callers that hand a failed read back to their own caller instead of working on with the
// fallback: a value of another type still reads as the fallback.
// Errors: Db; Json for a stored text that is not JSON.
Result<std::int64_t> read_setting(Conn& conn, const Setting<std::int64_t>& s);
Result<std::uint64_t> read_setting(Conn& conn, const Setting<std::uint64_t>& s);
Result<bool> read_setting(Conn& conn, const Setting<bool>& s);
Result<std::string> read_setting(Conn& conn, const Setting<std::string_view>& s);

}  // namespace vorlane::store
