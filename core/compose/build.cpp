/*
 * Turns a draft's loaded data into message bytes: headers and bodies are copied into an outgoing
 * message, each attachment is added from its source, and the mime builder renders the whole.
 * Loading comes first and lets the connection go, so provider fetches run without it.
 */
#include "compose/build.h"

#include <utility>
#include <variant>

#include "base/clock.h"
#include "mime/mime.h"

namespace vorlane::compose {

Result<std::string> build_mime(Ctx& ctx, const DraftData& data, std::string_view message_id) {
  mime::Outgoing m;
  m.from_name = data.account_name;
  m.from = data.account_email;
  m.to = data.to;
  m.cc = data.cc;
  m.bcc = data.bcc;
  m.subject = data.subject;
  m.date_secs = now_ms() / 1000;
  m.message_id = std::string(message_id);
  m.text = data.body_text;
  m.html = data.body_html;
  // load_data can fill references while the answered message has no id of its own; both headers
  // are then left out together.
  if (data.in_reply_to) {
    m.in_reply_to = data.in_reply_to;
    m.references = data.references;
  }
  for (const auto& att : data.attachments) {
    if (const auto* f = std::get_if<Att::File>(&att.source)) {
      // Only the path is handed over here; the other two kinds carry their bytes along.
      m.attachments.emplace_back(std::filesystem::path(f->path));
    } else if (const auto* in = std::get_if<Att::Inline>(&att.source)) {
      m.attachments.emplace_back(
          mime::AttachmentContent{in->filename, in->mime_type, std::string(in->bytes.begin(), in->bytes.end())});
    } else {
      const auto& fw = std::get<Att::Forwarded>(att.source);
      auto provider = VL_TRY(ctx.provider(data.account_id));
      auto bytes = VL_TRY(provider->fetch_attachment(fw.provider_message_id, fw.provider_attachment_id));
      m.attachments.emplace_back(
          mime::AttachmentContent{fw.filename, fw.mime_type, std::string(bytes.begin(), bytes.end())});
    }
  }
  return mime::build_message(m);
}

Result<std::string> build_draft_mime(Ctx& ctx, std::int64_t draft_id, std::string_view message_id) {
  auto data = VL_TRY(load_data(*ctx.read(), draft_id));
  return build_mime(ctx, data, message_id);
}

}  // namespace vorlane::compose
