// The error contract of provider/provider.h, run against each implementation: every row is one operation in
// one situation and the error kind the callers branch on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gmail/fixture.h"
#include "mock/mock_provider.h"

namespace vorlane {
namespace {

// What the provider meets when a row runs: a server that answers, an API address where nothing
// listens, or tokens that have been withdrawn.
enum class Situation { Reachable, Unreachable, Revoked };

// One provider with one message ("known") in its mailbox.
class Harness {
 public:
  // The test deletes harnesses through a pointer to this base, so the destructor must be virtual.
  virtual ~Harness() = default;
  // The provider in the situation; none when it can never be in it (it has no server, or no token).
  virtual std::shared_ptr<Provider> in(Situation s) = 0;
  // A history id older than the provider keeps changes for.
  virtual std::string expired_history_id() = 0;
  // Set by the derived constructors; rows that need an existing message read it when they run.
  std::string known;
};

class MockHarness final : public Harness {
 public:
  MockHarness() {
    // The sample mailbox starts at history id 1000 with nothing logged before it.
    mock_ = mock::MockProvider::with_sample_mail(2, 7);
    known = mock_->list_message_ids(std::nullopt, std::nullopt, 1).value().refs.at(0).id;
  }
  std::shared_ptr<Provider> in(Situation s) override { return s == Situation::Reachable ? mock_ : nullptr; }
  // One below the starting id of 1000, so it is older than anything logged.
  std::string expired_history_id() override { return "999"; }

 private:
  std::shared_ptr<mock::MockProvider> mock_;
};

class GmailHarness final : public Harness {
 public:
  GmailHarness() {
    known = "m1";
    f_.google.add_message({.id = known, .thread_id = "t1", .raw = "Subject: x\r\nMessage-ID: <a@x>\r\n\r\nhi"});
  }
  std::shared_ptr<Provider> in(Situation s) override {
    switch (s) {
      case Situation::Reachable: return f_.client;
      // The token endpoint answers; the API's port has nobody listening.
      case Situation::Unreachable:
        // A token can still be had, so the failure comes from the connection and must show as
        // Offline, not as Auth.
        return std::make_shared<gmail::GmailClient>(f_.config("http://127.0.0.1:9/gmail/v1/users/me"), f_.secrets,
                                                    "me@example.com", f_.clock);
      case Situation::Revoked:
        // This changes the fixture for good, so a harness must serve one case only.
        f_.google.revoke_tokens();
        return f_.client;
    }
    return nullptr;
  }
  std::string expired_history_id() override {
    const auto now = f_.google.history_id();
    // Makes the server drop the changes before now, then returns the id just under that limit:
    // with a current id of 1000 the result is "999". It alters the fixture, so it is called only
    // by the row that needs it.
    f_.google.forget_history_before(now);
    return std::to_string(now - 1);
  }

 private:
  gmail::testing::Fixture f_;
};

struct Row {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  Situation situation;
  std::function<Status(Provider&, Harness&)> call;
  std::optional<Error::Kind> want;  // none: succeeds
  bool unsent = false;              // the error also proves the request never left
};

// Drops the value and keeps the error, so operations with different result types fit the one
// signature in Row.
template <class T>
Status status(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

const std::string kRaw = "From: me@example.com\r\nTo: a@example.com\r\nSubject: s\r\nMessage-ID: <s@x>\r\n\r\nhi\r\n";

// The table is built on the first call and does not change after that. Cases carry an index into
// it, so a row's position identifies it for the whole run.
const std::vector<Row>& rows() {
  using K = Error::Kind;
  using S = Situation;
  static const std::vector<Row> table = {
      {"get_message_unknown", S::Reachable, [](Provider& p, Harness&) { return status(p.get_message("nope")); }, K::NotFound},
      {"get_labels_unknown", S::Reachable, [](Provider& p, Harness&) { return status(p.get_labels("nope")); }, K::NotFound},
      // A provider without header fetching answers none for any id, which sends the caller to get_message.
      {"get_headers_unknown", S::Reachable,
       [](Provider& p, Harness&) -> Status {
         // A success that holds nothing counts as NotFound here. A real error passes through
         // unchanged, and headers returned for this id become a success, which fails the row.
         auto r = p.get_headers("nope");
         if (r && !*r) return fail(Error::not_found("none: fetch the message"));
         return status(std::move(r));
       },
       K::NotFound},
      {"fetch_attachment_of_unknown_message", S::Reachable,
       [](Provider& p, Harness&) { return status(p.fetch_attachment("nope", "att0")); }, K::NotFound},
      {"fetch_attachment_unknown", S::Reachable,
       [](Provider& p, Harness& h) { return status(p.fetch_attachment(h.known, "att9")); }, K::NotFound},
      {"trash_unknown", S::Reachable, [](Provider& p, Harness&) { return p.trash({"nope"}); }, K::NotFound},
      {"untrash_unknown", S::Reachable, [](Provider& p, Harness&) { return p.untrash({"nope"}); }, K::NotFound},
      // Unknown ids are skipped, or refused with NotFound.
      {"modify_labels_with_an_unknown_id", S::Reachable,
       [](Provider& p, Harness& h) -> Status {
         // Both permitted answers, success and NotFound, become success; another error, such as
         // Auth, still reaches the test and fails it.
         auto s = p.modify_labels({h.known, "nope"}, {"Label_9"}, {});
         if (!s && s.error().kind() == Error::Kind::NotFound) return {};
         return s;
       },
       std::nullopt},
      {"update_draft_unknown", S::Reachable, [](Provider& p, Harness&) { return status(p.update_draft("nope", kRaw, std::nullopt)); },
       K::NotFound},
      {"delete_draft_unknown", S::Reachable, [](Provider& p, Harness&) { return p.delete_draft("nope"); }, K::NotFound},
      {"find_draft_unknown_is_none", S::Reachable,
       [](Provider& p, Harness&) -> Status {
         // The row wants success with no draft, so a draft that is found has to be turned into an
         // error.
         if (VL_TRY(p.find_draft("never@x"))) return fail(Error::invalid_input("found a draft"));
         return {};
       },
       std::nullopt},
      {"history_since_expired", S::Reachable,
       [](Provider& p, Harness& h) { return status(p.history_since(h.expired_history_id(), std::nullopt)); },
       K::HistoryExpired},

      {"profile_unreachable", S::Unreachable, [](Provider& p, Harness&) { return status(p.profile()); }, K::Offline},
      {"get_message_unreachable", S::Unreachable, [](Provider& p, Harness& h) { return status(p.get_message(h.known)); },
       K::Offline},
      {"history_since_unreachable", S::Unreachable,
       [](Provider& p, Harness&) { return status(p.history_since("1000", std::nullopt)); }, K::Offline},
      {"modify_labels_unreachable", S::Unreachable,
       [](Provider& p, Harness& h) { return p.modify_labels({h.known}, {"Label_9"}, {}); }, K::Offline},
      {"send_raw_unreachable", S::Unreachable, [](Provider& p, Harness&) { return status(p.send_raw(kRaw, std::nullopt)); },
       K::Offline, true},
      {"create_draft_unreachable", S::Unreachable,
       [](Provider& p, Harness&) { return status(p.create_draft(kRaw, std::nullopt)); }, K::Offline, true},

      {"profile_revoked", S::Revoked, [](Provider& p, Harness&) { return status(p.profile()); }, K::Auth},
      {"history_since_revoked", S::Revoked, [](Provider& p, Harness&) { return status(p.history_since("1000", std::nullopt)); },
       K::Auth},
      {"modify_labels_revoked", S::Revoked, [](Provider& p, Harness& h) { return p.modify_labels({h.known}, {"Label_9"}, {}); },
       K::Auth},
      {"trash_revoked", S::Revoked, [](Provider& p, Harness& h) { return p.trash({h.known}); }, K::Auth},
      {"send_raw_revoked", S::Revoked, [](Provider& p, Harness&) { return status(p.send_raw(kRaw, std::nullopt)); }, K::Auth,
       true},
  };
  return table;
}

enum class Impl { Mock, Gmail };

class Conformance : public ::testing::TestWithParam<std::tuple<Impl, std::size_t>> {};

TEST_P(Conformance, AnswersTheContractsError) {
  const auto [impl, index] = GetParam();
  const Row& row = rows()[index];
  std::unique_ptr<Harness> h;
  if (impl == Impl::Mock) h = std::make_unique<MockHarness>();
  else h = std::make_unique<GmailHarness>();
  // The provider may use objects that the harness owns. Declared after h, it is destroyed first.
  auto provider = h->in(row.situation);
  // Null means the harness cannot bring about this situation; cases() must not pair the two.
  ASSERT_TRUE(provider);
  const Status got = row.call(*provider, *h);
  if (!row.want) {
    EXPECT_TRUE(got) << got.error().display();
    return;
  }
  // An assertion that ends the test, because the error is read below and a success has none.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), *row.want) << got.error().display();
  // A row that leaves unsent false claims nothing, so an unsent error is accepted there as well.
  if (row.unsent) {
    EXPECT_TRUE(got.error().is_unsent()) << got.error().display();
  }
}

// The mock has no server and no token, so only the situations of a reachable server are its.
std::vector<std::tuple<Impl, std::size_t>> cases() {
  // The table has 23 rows, 12 of them Reachable. Those run for both implementations and the other
  // 11 for Gmail alone, 35 cases in all.
  std::vector<std::tuple<Impl, std::size_t>> out;
  for (std::size_t i = 0; i < rows().size(); ++i) {
    if (rows()[i].situation == Situation::Reachable) out.emplace_back(Impl::Mock, i);
    out.emplace_back(Impl::Gmail, i);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Providers, Conformance, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           // The prefix keeps the names apart where one row runs twice, as in
                           // mock_trash_unknown and gmail_trash_unknown.
                           return std::string(std::get<0>(info.param) == Impl::Mock ? "mock_" : "gmail_") +
                                  rows()[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace vorlane
