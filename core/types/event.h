#pragma once
// The one notification type the core publishes to its subscribers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json.h"

namespace vorlane {

// The state of a draft on its way out.
enum class SendState { Scheduled, Sending, Sent, Cancelled, Failed, Uncertain };

constexpr std::array<std::string_view, 6> enum_texts(SendState) {
  return {"scheduled", "sending", "sent", "cancelled", "failed", "uncertain"};
}

struct CoreEvent {
  // An empty list means that anything may have changed.
  struct ThreadsChanged {
    static constexpr std::string_view tag = "threadsChanged";
    std::vector<std::int64_t> thread_ids;
    static constexpr auto fields() { return std::tuple{field("threadIds", &ThreadsChanged::thread_ids)}; }
    bool operator==(const ThreadsChanged&) const = default;
  };
  struct LabelsChanged {
    static constexpr std::string_view tag = "labelsChanged";
    std::int64_t account_id = 0;
    static constexpr auto fields() { return std::tuple{field("accountId", &LabelsChanged::account_id)}; }
    bool operator==(const LabelsChanged&) const = default;
  };
  struct SyncProgress {
    static constexpr std::string_view tag = "syncProgress";
    std::int64_t account_id = 0;
    std::string phase;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    static constexpr auto fields() {
      using T = SyncProgress;
      return std::tuple{field("accountId", &T::account_id), field("phase", &T::phase), field("done", &T::done),
                        field("total", &T::total)};
    }
    bool operator==(const SyncProgress&) const = default;
  };
  struct SendStateChanged {
    static constexpr std::string_view tag = "sendState";
    std::int64_t draft_id = 0;
    SendState state = SendState::Scheduled;
    std::optional<std::string> error;
    static constexpr auto fields() {
      using T = SendStateChanged;
      return std::tuple{field("draftId", &T::draft_id), field("state", &T::state), field("error", &T::error)};
    }
    bool operator==(const SendStateChanged&) const = default;
  };
  struct ErrorMessage {
    static constexpr std::string_view tag = "error";
    std::string message;
    static constexpr auto fields() { return std::tuple{field("message", &ErrorMessage::message)}; }
    bool operator==(const ErrorMessage&) const = default;
  };
  // Something the sync status reports changed that no other event tells of (the changes waiting to go out,
  // the embedder): the page reads the status again.
  struct StatusChanged {
    static constexpr std::string_view tag = "statusChanged";
    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const StatusChanged&) const = default;
  };
  using Payload =
      std::variant<ThreadsChanged, LabelsChanged, SyncProgress, SendStateChanged, ErrorMessage, StatusChanged>;
  static constexpr std::string_view tag_key = "type";

  Payload payload;

  static CoreEvent threads_changed(std::vector<std::int64_t> thread_ids) {
    return {ThreadsChanged{std::move(thread_ids)}};
  }
  static CoreEvent labels_changed(std::int64_t account_id) { return {LabelsChanged{account_id}}; }
  static CoreEvent sync_progress(std::int64_t account_id, std::string phase, std::uint64_t done,
                                 std::optional<std::uint64_t> total = std::nullopt) {
    return {SyncProgress{account_id, std::move(phase), done, total}};
  }
  static CoreEvent send_state(std::int64_t draft_id, SendState state,
                              std::optional<std::string> error = std::nullopt) {
    return {SendStateChanged{draft_id, state, std::move(error)}};
  }
  static CoreEvent error(std::string message) { return {ErrorMessage{std::move(message)}}; }
  static CoreEvent status_changed() { return {StatusChanged{}}; }

  // The JSON tag under "type": "threadsChanged", "labelsChanged", "syncProgress", "sendState", "error",
  // "statusChanged".
  std::string_view type() const;
  template <class T>
  const T* get() const { return std::get_if<T>(&payload); }

  // One compact JSON object, "type" first, then every field in a fixed order; never fails
  // (invalid UTF-8 in a text is replaced rather than refused).
  std::string to_json() const;

  bool operator==(const CoreEvent&) const = default;
};

}  // namespace vorlane
