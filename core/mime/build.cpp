#include <gmime/gmime.h>

#include <string>

#include "mime/gmime_parts.h"
#include "mime/mime.h"

namespace vorlane::mime {

Result<std::string> simple_message(const SimpleMessage& m) {
  init();
  Ref<GMimeMessage> msg(g_mime_message_new(FALSE));
  {
    InternetAddress* from = internet_address_mailbox_new(m.from_name ? m.from_name->c_str() : nullptr, m.from.c_str());
    internet_address_list_add(g_mime_message_get_from(msg.get()), from);
    g_object_unref(from);
    InternetAddress* to = internet_address_mailbox_new(nullptr, m.to.c_str());
    internet_address_list_add(g_mime_message_get_to(msg.get()), to);
    g_object_unref(to);
  }
  std::string subject = m.subject;
  for (char& c : subject) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  g_mime_message_set_subject(msg.get(), subject.c_str(), "utf-8");
  GDateTime* when = g_date_time_new_from_unix_utc(m.date_secs);
  g_mime_message_set_date(msg.get(), when);
  g_date_time_unref(when);
  g_mime_message_set_message_id(msg.get(), m.message_id.c_str());

  Ref<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(body.get(), m.body.c_str());  // charset and transfer encoding chosen for the text
  g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(body.get()));

  GMimeFormatOptions* opts = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_DOS);
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  const gssize written = g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), opts, out.get());
  g_mime_format_options_free(opts);
  if (written < 0) return fail(Error::io("cannot write the message"));
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace vorlane::mime
