/*
 * Builds the raw bytes of an email from a SampleMessage with GMime. to_mime sets the addresses,
 * subject, date and message id, hangs in the MIME tree that body_of assembles, then appends the
 * headers that depend on the sample and serialises the result. Ref holders keep the message and
 * its body alive until the bytes are written; mailbox and date objects are released by hand.
 */
#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <vector>

#include "mime/gmime_parts.h"
#include "mime/mime.h"
#include "mock/sample_gen.h"

namespace vorlane::mock {
namespace {

using mime::attachment_part;
using mime::Ref;

void add_party(InternetAddressList* list, const Party& p) {
  InternetAddress* ia = internet_address_mailbox_new(p.name.c_str(), p.address.c_str());
  internet_address_list_add(list, ia);
  // The list took its own reference when the mailbox was added, so ours is dropped here or the
  // object would leak.
  g_object_unref(ia);
}

Ref<GMimeObject> body_of(const SampleMessage& m) {
  std::vector<Ref<GMimeObject>> attachments;
  if (m.invitation) {
    auto cal = attachment_part("text/calendar", "invite.ics", std::string_view(*m.invitation));
    g_mime_object_set_content_type_parameter(cal.get(), "method", "REQUEST");
    g_mime_object_set_content_type_parameter(cal.get(), "charset", "utf-8");
    // The invitation goes in first, so when there is one, m.attachments starts at the second
    // position.
    attachments.push_back(std::move(cal));
  }
  for (const auto& a : m.attachments) {
    attachments.push_back(attachment_part(a.mime_type, a.filename, std::string_view(a.data)));
  }
  return mime::message_body(m.text, m.html, std::move(attachments));
}

}  // namespace

std::string to_mime(const SampleMessage& m) {
  mime::init();
  Ref<GMimeMessage> msg(g_mime_message_new(FALSE));
  // A cast, not a new reference: obj is valid only as long as msg.
  GMimeObject* obj = GMIME_OBJECT(msg.get());
  add_party(g_mime_message_get_from(msg.get()), m.from);
  for (const auto& p : m.to) add_party(g_mime_message_get_to(msg.get()), p);
  g_mime_message_set_subject(msg.get(), m.subject.c_str(), "utf-8");
  // Floor division: a date before the epoch still truncates to the whole second at or before it.
  const std::int64_t secs = m.date / 1000 - (m.date % 1000 < 0 ? 1 : 0);
  // For example, -1500 ms gives -1 - 1 = -2 s, where plain division would stop at -1.
  GDateTime* when = g_date_time_new_from_unix_utc(secs);
  g_mime_message_set_date(msg.get(), when);
  g_date_time_unref(when);
  g_mime_message_set_message_id(msg.get(), m.rfc_message_id.c_str());
  auto body = body_of(m);
  g_mime_message_set_mime_part(msg.get(), body.get());

  // The last '@' is taken because a quoted local part may contain one itself; an address without
  // any gets no results header.
  const auto at = m.from.address.rfind('@');
  if (at != std::string::npos) {
    const std::string domain = m.from.address.substr(at + 1);
    // Written under the host ingest trusts, so the sample senders count as verified.
    const std::string results = std::string(mime::kReceivingHost) + "; dkim=pass header.d=" + domain +
                                "; dmarc=pass header.from=" + domain;
    g_mime_object_append_header(obj, "Authentication-Results", results.c_str(), nullptr);
  }
  if (m.in_reply_to) {
    // The angle brackets are added here, so in_reply_to must come without them. References names
    // just this one parent, not a whole thread.
    const std::string ref = "<" + *m.in_reply_to + ">";
    g_mime_object_append_header(obj, "In-Reply-To", ref.c_str(), nullptr);
    g_mime_object_append_header(obj, "References", ref.c_str(), nullptr);
  }
  if (m.list_unsubscribe) {
    g_mime_object_append_header(obj, "List-Unsubscribe", m.list_unsubscribe->c_str(), nullptr);
    g_mime_object_append_header(obj, "List-Unsubscribe-Post", "List-Unsubscribe=One-Click", nullptr);
  }

  // Writing into memory cannot fail.
  return mime::write_bytes(obj).value();
}

}  // namespace vorlane::mock
