// Reply and forward: the original message, recipients, subject and body text of the new draft.
#include "compose/reply.h"

#include <cstdio>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "compose/draft_attachments.h"
#include "compose/drafts.h"

namespace vorlane::compose {

namespace {

using text::ascii_iequal;
using text::ascii_istarts_with;

// Drops from `list` the addresses already in `seen` (fully lower-cased) and adds the others to it.
void drop_seen(std::vector<EmailAddress>& list, std::set<std::string>& seen) {
  // insert reports false for an address already in the set, so one pass both filters against the
  // lists handled earlier and removes repeats within this one.
  std::erase_if(list, [&](const EmailAddress& a) { return !seen.insert(text::lower(a.email)).second; });
}

// Prefixes each line with "> " and ends it with a newline, so the result is either empty or closed
// by a line break. "a\r\nb" becomes "> a\n> b\n". A body that ends in a newline has an empty last
// piece, which gives one more "> " line.
std::string quoted_body(std::string_view body) {
  std::string out;
  if (body.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return is dropped only when a newline followed it; one at the very end of the
    // text belongs to the text and stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.append("> ").append(line).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The original and the ids of its attachments to forward, read from one snapshot.
Result<std::pair<Original, std::vector<std::int64_t>>> read_forwarded(Ctx& ctx, std::int64_t message_id) {
  auto db = ctx.read();
  // Held until both queries have run, so the attachment ids belong to the same state of the
  // message as the text read before them.
  auto snap = VL_TRY(db->read_transaction());
  auto original = VL_TRY(load_original(*db, message_id));
  auto ids = VL_TRY(db->query<std::int64_t>(
      "SELECT id FROM attachments WHERE message_id = ?1 AND inline = 0 ORDER BY id", message_id));
  return std::pair{std::move(original), std::move(ids)};
}

// Account and thread both come from the message's own row, because saving refuses a draft whose
// account differs from that of the mail it answers. Recipients, subject and body are left for the
// caller to fill.
DraftInput answering(const Original& o, std::int64_t message_id) {
  DraftInput in;
  in.account_id = o.account_id;
  in.thread_id = o.thread_id;
  in.in_reply_to = message_id;
  return in;
}

}  // namespace

Result<Original> load_original(store::Conn& conn, std::int64_t message_id) {
  // Checked first, since a body not fetched yet would put an incomplete quote into the draft. A
  // missing message gives no value here, passes this test and ends as NotFound below.
  const auto pending = VL_TRY(conn.query_opt<bool>("SELECT body_pending > 0 FROM messages WHERE id = ?1", message_id));
  if (pending && *pending)
    return fail(Error::invalid_input("the text of this message is still being copied; try again in a moment"));
  std::optional<Original> found;
  VL_CHECK(conn.each(
      "SELECT m.account_id, a.email, m.thread_id, m.from_name, m.from_email, m.to_json, m.cc_json, m.reply_to, "
      "m.subject, m.body_text, coalesce(m.date, m.internal_date) FROM messages m JOIN accounts a ON a.id = "
      "m.account_id WHERE m.id = ?1",
      [&](const store::Row& r) -> Status {
        Original o;
        o.account_id = r.i64(0);
        // Lower-cased here because reply puts it straight into the set that drop_seen compares
        // with lower-cased addresses.
        o.own_address = text::lower(r.text_view(1));
        o.thread_id = r.i64(2);
        if (auto name = r.text(3); !name.empty()) o.sender.name = std::move(name);
        o.sender.email = r.text(4);
        o.to = VL_TRY(addrs_json(r, 5));
        o.cc = VL_TRY(addrs_json(r, 6));
        o.reply_to = r.opt_text(7);
        o.subject = r.text(8);
        o.body_text = r.text(9);
        o.date = r.i64(10);
        found = std::move(o);
        return {};
      },
      message_id));
  if (!found) return fail(Error::not_found("message " + std::to_string(message_id)));
  return std::move(*found);
}

std::string prefixed_subject(std::string_view prefix, std::string_view subject) {
  const std::string_view trimmed = text::trim_white_space(subject);
  // Keeps prefixes from piling up: "  RE: Lunch" with "Re" comes back as "RE: Lunch". Only the
  // same kind of prefix counts, so "Fwd: Lunch" answered with "Re" becomes "Re: Fwd: Lunch".
  const bool kept = ascii_iequal(prefix, "re")
                        ? ascii_istarts_with(trimmed, "re:")
                        : ascii_istarts_with(trimmed, "fwd:") || ascii_istarts_with(trimmed, "fw:");
  if (kept) return std::string(trimmed);
  return std::string(prefix) + ": " + std::string(trimmed);
}

std::string display(const EmailAddress& address) {
  if (!address.name) return address.email;
  return *address.name + " <" + address.email + ">";
}

std::string date_text(std::int64_t ms) {
  constexpr std::int64_t kDay = 86'400;
  std::int64_t seconds = ms / 1000;
  // Division truncates toward zero, so times before the epoch need a step down here and again for
  // the day. For -1 ms, seconds goes from 0 to -1, then rest from -1 to 86399 and days to -1:
  // 1969-12-31 23:59 UTC.
  if (ms % 1000 < 0) --seconds;
  std::int64_t days = seconds / kDay, rest = seconds % kDay;
  if (rest < 0) rest += kDay, --days;
  const CivilDate d = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld UTC", static_cast<long long>(d.year), d.month, d.day,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest % 3600 / 60));
  return buf;
}

Result<Draft> reply(Ctx& ctx, std::int64_t message_id, bool all) {
  // The lambda bounds the life of the reader handle: it is gone before save_with starts its write.
  Original o = VL_TRY([&]() -> Result<Original> {
    auto db = ctx.read();
    return load_original(*db, message_id);
  }());
  DraftInput in = answering(o, message_id);
  // Answering one's own message continues the conversation with the people it went to, not with
  // oneself. In that case the insert for `all` adds the To list a second time, and drop_seen
  // removes the repeats.
  if (ascii_iequal(o.sender.email, o.own_address)) in.to = o.to;
  else if (o.reply_to) in.to = {{std::nullopt, *o.reply_to}};
  else in.to = {o.sender};
  if (all) {
    in.to.insert(in.to.end(), o.to.begin(), o.to.end());
    in.cc = o.cc;
  }
  // Starting with the own address removes it from both lists, and taking To before Cc keeps a
  // shared address in To. With own address me@x, sender a@x, To me@x and B@x, Cc b@x and c@x,
  // reply-all gives To a@x, B@x and Cc c@x. A mail sent only to oneself leaves no recipients, and
  // send refuses the draft until one is added.
  std::set<std::string> seen{o.own_address};
  drop_seen(in.to, seen);
  drop_seen(in.cc, seen);
  in.subject = prefixed_subject("Re", o.subject);
  in.body_text = "\n\nOn " + date_text(o.date) + ", " + display(o.sender) + " wrote:\n" + quoted_body(o.body_text);
  return save_with(ctx, in, std::nullopt);
}

Result<Draft> forward(Ctx& ctx, std::int64_t message_id) {
  auto [o, ids] = VL_TRY(read_forwarded(ctx, message_id));
  std::vector<DraftAttachment> initial(ids.size());
  // Attachments are passed on as ids of the original's rows; no file content is read here.
  for (std::size_t i = 0; i < ids.size(); ++i) initial[i].payload = DraftAttachment::Forwarded{ids[i]};
  std::string to;
  for (const auto& a : o.to) to += (to.empty() ? "" : ", ") + display(a);
  DraftInput in = answering(o, message_id);
  in.subject = prefixed_subject("Fwd", o.subject);
  in.body_text = "\n\n---------- Forwarded message ---------\nFrom: " + display(o.sender) + "\nDate: " +
                 date_text(o.date) + "\nSubject: " + o.subject + "\nTo: " + to + "\n\n" + o.body_text;
  return save_with(ctx, in, std::move(initial));
}

}  // namespace vorlane::compose
