#pragma once
// Deterministic sample mail: a pure function of a 64-bit seed, the same on every machine and at any
// real time. It fills the demo mailbox and the triage cold-start set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::mock {

// A (display name, address) pair.
struct Party {
  std::string name;
  std::string address;
  bool operator==(const Party&) const = default;
};

struct SampleAttachment {
  std::string filename;
  std::string mime_type;
  std::string data;
  bool operator==(const SampleAttachment&) const = default;
};

// The thread kinds; each stands for the built-in split of the same position in kSplitIds.
enum : std::uint8_t { kPeople = 0, kNewsletters = 1, kReceipts = 2, kNotifications = 3, kCalendar = 4 };
inline constexpr std::string_view kSplitIds[] = {"people", "newsletters", "receipts", "notifications",
                                                 "calendar"};

struct SampleMessage {
  std::string id;
  std::string thread_id;
  std::string rfc_message_id;  // without angle brackets
  Party from;
  std::vector<Party> to;
  std::string subject;
  std::string text;
  std::vector<std::string> labels;
  std::vector<SampleAttachment> attachments;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> html;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> invitation;
  std::int64_t date = 0;
  std::uint8_t kind = 0;
  bool operator==(const SampleMessage&) const = default;
};

// The demo user's address; its domain ends every generated Message-ID.
inline constexpr std::string_view kSampleAddress = "me@sample.example";
inline constexpr std::string_view kSampleDomain = "sample.example";

// Midnight UTC, 2026-11-25: where the generator's clock starts and what "age" is measured from.
inline constexpr std::int64_t kClockBase = 1'795'564'800'000;

class SampleGen {
 public:
  explicit SampleGen(std::uint64_t seed);

  // The messages of the next thread, oldest first.
  std::vector<SampleMessage> thread();

  std::uint64_t state() const { return state_; }
  std::int64_t clock() const { return clock_; }
  std::uint64_t next_message() const { return next_message_; }
  std::uint64_t next_thread() const { return next_thread_; }

 private:
  std::uint64_t next();
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() <= p; }

  std::uint64_t state_;
  std::int64_t clock_ = kClockBase;
  std::uint64_t next_message_ = 1;
  std::uint64_t next_thread_ = 1;
};

// The demo user: "Sample mail" and the fixed sample address.
Party me();
Party own(std::string_view name, std::string_view address);

// The RFC 5322 form of a generated message; only the multipart boundaries vary between calls.
std::string to_mime(const SampleMessage& m);

}  // namespace vorlane::mock
