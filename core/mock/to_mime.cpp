#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <vector>

#include "mime/gmime_parts.h"
#include "mime/mime.h"
#include "mock/sample_gen.h"

namespace vorlane::mock {
namespace {

using mime::Ref;

void add_party(InternetAddressList* list, const Party& p) {
  InternetAddress* ia = internet_address_mailbox_new(p.name.c_str(), p.address.c_str());
  internet_address_list_add(list, ia);
  g_object_unref(ia);
}

// A leaf part holding `data`.
Ref<GMimePart> leaf(std::string_view type, std::string_view data) {
  const auto slash = type.find('/');
  const std::string major(type.substr(0, slash));
  const std::string minor(slash == std::string_view::npos ? "octet-stream" : type.substr(slash + 1));
  Ref<GMimePart> part(g_mime_part_new_with_type(major.c_str(), minor.c_str()));
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), wrapper.get());
  // Text is written with CR LF line ends; any other content is Base64 so its bytes survive unchanged.
  g_mime_part_set_content_encoding(
      part.get(), major == "text" ? g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT)
                                  : GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

Ref<GMimeObject> text_part(const char* subtype, const std::string& text) {
  const std::string type = std::string("text/") + subtype;
  auto part = leaf(type, text);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  return Ref<GMimeObject>(GMIME_OBJECT(part.release()));
}

Ref<GMimeObject> attachment(std::string_view type, const std::string& filename, std::string_view data) {
  auto part = leaf(type, data);
  g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
  g_mime_part_set_filename(part.get(), filename.c_str());
  return Ref<GMimeObject>(GMIME_OBJECT(part.release()));
}

Ref<GMimeObject> multipart(const char* subtype, std::vector<Ref<GMimeObject>> parts) {
  Ref<GMimeMultipart> mp(g_mime_multipart_new_with_subtype(subtype));
  for (auto& p : parts) g_mime_multipart_add(mp.get(), p.get());
  return Ref<GMimeObject>(GMIME_OBJECT(mp.release()));
}

Ref<GMimeObject> body_of(const SampleMessage& m) {
  Ref<GMimeObject> body = text_part("plain", m.text);
  if (m.html) {
    std::vector<Ref<GMimeObject>> alt;
    alt.push_back(std::move(body));
    alt.push_back(text_part("html", *m.html));
    body = multipart("alternative", std::move(alt));
  }
  if (!m.invitation && m.attachments.empty()) return body;
  std::vector<Ref<GMimeObject>> mixed;
  mixed.push_back(std::move(body));
  if (m.invitation) {
    auto cal = attachment("text/calendar", "invite.ics", *m.invitation);
    g_mime_object_set_content_type_parameter(cal.get(), "method", "REQUEST");
    g_mime_object_set_content_type_parameter(cal.get(), "charset", "utf-8");
    mixed.push_back(std::move(cal));
  }
  for (const auto& a : m.attachments) mixed.push_back(attachment(a.mime_type, a.filename, a.data));
  return multipart("mixed", std::move(mixed));
}

}  // namespace

std::string to_mime(const SampleMessage& m) {
  mime::init();
  Ref<GMimeMessage> msg(g_mime_message_new(FALSE));
  GMimeObject* obj = GMIME_OBJECT(msg.get());
  add_party(g_mime_message_get_from(msg.get()), m.from);
  for (const auto& p : m.to) add_party(g_mime_message_get_to(msg.get()), p);
  g_mime_message_set_subject(msg.get(), m.subject.c_str(), "utf-8");
  // Floor division: a date before the epoch still truncates to the whole second at or before it.
  const std::int64_t secs = m.date / 1000 - (m.date % 1000 < 0 ? 1 : 0);
  GDateTime* when = g_date_time_new_from_unix_utc(secs);
  g_mime_message_set_date(msg.get(), when);
  g_date_time_unref(when);
  g_mime_message_set_message_id(msg.get(), m.rfc_message_id.c_str());
  auto body = body_of(m);
  g_mime_message_set_mime_part(msg.get(), body.get());

  const auto at = m.from.address.rfind('@');
  if (at != std::string::npos) {
    const std::string domain = m.from.address.substr(at + 1);
    // Written under the host ingest trusts, so the sample senders count as verified.
    const std::string results = std::string(mime::kReceivingHost) + "; dkim=pass header.d=" + domain +
                                "; dmarc=pass header.from=" + domain;
    g_mime_object_append_header(obj, "Authentication-Results", results.c_str(), nullptr);
  }
  if (m.in_reply_to) {
    const std::string ref = "<" + *m.in_reply_to + ">";
    g_mime_object_append_header(obj, "In-Reply-To", ref.c_str(), nullptr);
    g_mime_object_append_header(obj, "References", ref.c_str(), nullptr);
  }
  if (m.list_unsubscribe) {
    g_mime_object_append_header(obj, "List-Unsubscribe", m.list_unsubscribe->c_str(), nullptr);
    g_mime_object_append_header(obj, "List-Unsubscribe-Post", "List-Unsubscribe=One-Click", nullptr);
  }

  GMimeFormatOptions* opts = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_DOS);
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, opts, out.get());
  g_mime_format_options_free(opts);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace vorlane::mock
