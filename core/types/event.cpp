#include "types/event.h"

#include <nlohmann/json.hpp>

namespace vorlane {

std::string_view to_text(SendState s) {
  switch (s) {
    case SendState::Scheduled: return "scheduled";
    case SendState::Sending: return "sending";
    case SendState::Sent: return "sent";
    case SendState::Cancelled: return "cancelled";
    case SendState::Failed: return "failed";
    case SendState::Uncertain: return "uncertain";
  }
  return "failed";
}

namespace {

using OJ = nlohmann::ordered_json;

template <class T>
OJ or_null(const std::optional<T>& v) {
  return v ? OJ(*v) : OJ(nullptr);
}

struct Writer {
  OJ& o;
  void operator()(const CoreEvent::ThreadsChanged& e) { o["threadIds"] = e.thread_ids; }
  void operator()(const CoreEvent::LabelsChanged& e) { o["accountId"] = e.account_id; }
  void operator()(const CoreEvent::SyncProgress& e) {
    o["accountId"] = e.account_id;
    o["phase"] = e.phase;
    o["done"] = e.done;
    o["total"] = or_null(e.total);
  }
  void operator()(const CoreEvent::SendStateChanged& e) {
    o["draftId"] = e.draft_id;
    o["state"] = std::string(to_text(e.state));
    o["error"] = or_null(e.error);
  }
  void operator()(const CoreEvent::ErrorMessage& e) { o["message"] = e.message; }
};

}  // namespace

std::string_view CoreEvent::type() const {
  static constexpr std::string_view tags[] = {"threadsChanged", "labelsChanged", "syncProgress", "sendState",
                                              "error"};
  return tags[payload.index()];
}

std::string CoreEvent::to_json() const {
  OJ o = OJ::object();
  o["type"] = std::string(type());
  std::visit(Writer{o}, payload);
  return o.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

}  // namespace vorlane
