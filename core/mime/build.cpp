/*
 * Turns an outgoing mail into the bytes of a MIME message. build_message first checks the values
 * that go into headers and loads all attachments within one shared size limit, then builds the
 * GMime tree from small part helpers and serialises it through a custom stream into a string
 * reserved beforehand. GMime objects are reference counted: a container takes its own reference to
 * what is added, and the Ref wrappers here drop theirs when they go out of scope.
 */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/text.h"
#include "mime/gmime_parts.h"
#include "mime/mime.h"

namespace {

// A write-only GMime stream appending to a std::string: the message is written straight into the
// buffer that is returned, so a large message is not held twice at its end.
struct VlStringStream {
  // Must stay the first member: GObject treats a pointer to this struct as a pointer to its
  // parent.
  GMimeStream parent;
  // Borrowed, not owned; null until write_into points it at its buffer, which must outlive every
  // write.
  std::string* out;
};
struct VlStringStreamClass {
  GMimeStreamClass parent_class;
};

// Defines vl_string_stream_get_type and expects the class_init and init functions below under
// exactly these names.
G_DEFINE_TYPE(VlStringStream, vl_string_stream, GMIME_TYPE_STREAM)

ssize_t string_stream_write(GMimeStream* stream, const char* buf, size_t len) {
  // The caller is GMime's C code, which an exception must not pass through; running out of memory
  // becomes a failed write.
  try {
    reinterpret_cast<VlStringStream*>(stream)->out->append(buf, len);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Kept up by hand, since tell and length both answer from it.
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}
ssize_t string_stream_read(GMimeStream*, char*, size_t) { return -1; }
int string_stream_ok(GMimeStream*) { return 0; }
int string_stream_refuse(GMimeStream*) { return -1; }
gboolean string_stream_eos(GMimeStream*) { return TRUE; }
gint64 string_stream_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 string_stream_tell(GMimeStream* stream) { return stream->position; }
GMimeStream* string_stream_substream(GMimeStream*, gint64, gint64) { return nullptr; }

// Fills every stream operation: writing and asking for the position work, flush and close have
// nothing to do and succeed, while reading, seeking, resetting and substreams are refused.
void vl_string_stream_class_init(VlStringStreamClass* klass) {
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  c->read = string_stream_read;
  c->write = string_stream_write;
  c->flush = string_stream_ok;
  c->close = string_stream_ok;
  c->eos = string_stream_eos;
  c->reset = string_stream_refuse;
  c->seek = string_stream_seek;
  c->tell = string_stream_tell;
  // Bytes are only ever appended, so the position is also the length.
  c->length = string_stream_tell;
  c->substream = string_stream_substream;
}
void vl_string_stream_init(VlStringStream* self) { self->out = nullptr; }

}  // namespace

namespace vorlane::mime {

Ref<GMimePart> leaf_part(std::string_view type, GMimeStream* content) {
  // A type without a slash keeps its word as the major type: "image" becomes image/octet-stream.
  const auto slash = type.find('/');
  const std::string major(type.substr(0, slash));
  const std::string minor(slash == std::string_view::npos ? "octet-stream" : type.substr(slash + 1));
  Ref<GMimePart> part(g_mime_part_new_with_type(major.c_str(), minor.c_str()));
  // DEFAULT marks the content as not yet encoded; the encoding set on the part below is applied
  // when it is written.
  Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(content, GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), wrapper.get());
  // Text is written with CR LF line ends; any other content is Base64 so its bytes survive unchanged.
  g_mime_part_set_content_encoding(
      part.get(), major == "text" ? g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT)
                                  : GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

Ref<GMimePart> leaf_part(std::string_view type, std::string_view data) {
  // The wrapper made in leaf_part keeps its own reference to this stream, so dropping ours on
  // return is fine.
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  return leaf_part(type, stream.get());
}

Ref<GMimeObject> text_part(const char* subtype, std::string_view text) {
  auto part = leaf_part(std::string("text/") + subtype, text);
  // This only labels the text and converts nothing, so the caller must pass UTF-8.
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  // The reference is handed over through release, so the cast to the base type neither adds nor
  // drops one.
  return Ref<GMimeObject>(GMIME_OBJECT(part.release()));
}

Ref<GMimeObject> attachment_part(std::string_view type, const std::string& filename, GMimeStream* content) {
  // Names and types come from mail and from the page: GMime writes them as given.
  auto part = leaf_part(clean_media_type(type), content);
  // The disposition is what makes readers list the part as a file instead of showing it, even when
  // it is text.
  g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
  g_mime_part_set_filename(part.get(), clean_attachment_name(filename).c_str());
  return Ref<GMimeObject>(GMIME_OBJECT(part.release()));
}

Ref<GMimeObject> attachment_part(std::string_view type, const std::string& filename, std::string_view data) {
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  return attachment_part(type, filename, stream.get());
}

Ref<GMimeObject> multipart(const char* subtype, std::vector<Ref<GMimeObject>> parts) {
  Ref<GMimeMultipart> mp(g_mime_multipart_new_with_subtype(subtype));
  // The multipart takes its own reference to each part; the vector's are dropped on return.
  for (auto& p : parts) g_mime_multipart_add(mp.get(), p.get());
  return Ref<GMimeObject>(GMIME_OBJECT(mp.release()));
}

Ref<GMimeObject> message_body(std::string_view text, const std::optional<std::string>& html,
                              std::vector<Ref<GMimeObject>> attachments) {
  // The plain part comes first and the HTML second, because multipart/alternative lists its
  // versions from plainest to richest and readers show the last one they can.
  Ref<GMimeObject> body = text_part("plain", text);
  if (html) {
    std::vector<Ref<GMimeObject>> alternative;
    alternative.push_back(std::move(body));
    alternative.push_back(text_part("html", *html));
    body = multipart("alternative", std::move(alternative));
  }
  if (attachments.empty()) return body;
  // The body must be the first child of the mixed part, ahead of the files, to be read as the
  // message.
  attachments.insert(attachments.begin(), std::move(body));
  return multipart("mixed", std::move(attachments));
}

namespace {

// `out` is taken by value so that the caller can move in a string with its space already reserved;
// the stream appends to this local copy, which is then returned.
Result<std::string> write_into(GMimeObject* object, std::string out) {
  Ref<GMimeStream> stream(GMIME_STREAM(g_object_new(vl_string_stream_get_type(), nullptr)));
  // Start 0 and end -1 give the stream no upper bound.
  g_mime_stream_construct(stream.get(), 0, -1);
  reinterpret_cast<VlStringStream*>(stream.get())->out = &out;
  GMimeFormatOptions* opts = g_mime_format_options_clone(nullptr);
  // Mail needs CR LF line ends, whatever the platform's own are.
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_DOS);
  const gssize written = g_mime_object_write_to_stream(object, opts, stream.get());
  g_mime_format_options_free(opts);
  if (written < 0 || g_mime_stream_flush(stream.get()) < 0) return fail(Error::io("cannot write the message"));
  return out;
}

// The explicit length 3 keeps the NUL in the set; without it the literal would end there. A CR or
// LF would end the header line early, and a NUL would cut the value short in the C calls.
bool breaks_header(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos; }

void add_mailbox(InternetAddressList* list, const std::optional<std::string>& name, const std::string& email) {
  InternetAddress* ia = internet_address_mailbox_new(name ? name->c_str() : nullptr, email.c_str());
  internet_address_list_add(list, ia);
  // The list holds its own reference, so the one from the constructor is given back.
  g_object_unref(ia);
}

// An attachment ready to be written: files are read, so a missing one fails before anything is built.
struct Source {
  // `size` below counts the content before transfer encoding, which is what the attachment limit
  // is measured in.
  Ref<GMimeObject> part;
  std::size_t size = 0;
};

Error file_error(const std::filesystem::path& path, int err) {
  // A path may hold any bytes, so it is made valid UTF-8 before it goes into the message. The
  // error number comes in as an argument, so later calls cannot change it.
  return Error::io(text::to_valid_utf8(path.string()) + ": " + std::strerror(err), err);
}

// At most `room` bytes may still join the message. The file is read by the size it reports, never to the
// end of what it streams, and only when it is a regular file (a FIFO or a device may never end).
Result<std::string> read_file(const std::filesystem::path& path, const std::string& name, std::int64_t room) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both are turned away by the file type checks
  // below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(file_error(path, errno));
  // Closes the descriptor on every return below, errors included.
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(file_error(path, errno));
  // A directory opens for reading without complaint, so it is caught here and given its usual
  // error text.
  if (S_ISDIR(st.st_mode)) return fail(file_error(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error::io(text::to_valid_utf8(path.string()) + ": not a regular file"));
  // A file too large on its own is named in the error; one that only exceeds what earlier
  // attachments left gets the general text.
  if (st.st_size > kAttachmentLimit) return fail(Error::invalid_input(too_large_text(name)));
  if (st.st_size > room) return fail(Error::invalid_input(std::string(kTooLargeTogether)));
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return less than asked, so it goes on until the size is reached. Bytes added to
  // the file after fstat are not read.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n == 0) break;  // shrunk since: what is there goes
    if (n < 0) {
      // Interrupted by a signal before anything was read: try again.
      if (errno == EINTR) continue;
      return fail(file_error(path, errno));
    }
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<Source> open_file(const std::filesystem::path& path, std::int64_t room) {
  const std::string last = path.filename().string();
  // A file name that is not valid UTF-8 is replaced whole instead of being repaired.
  const std::string name = text::is_utf8(last) ? last : "attachment";
  const std::string data = VL_TRY(read_file(path, name, room));
  // The part holds a copy of the data, so the local string may go.
  return Source{attachment_part(attachment_type(path), name, std::string_view(data)), data.size()};
}

// Applies the same two limits, in the same order, as read_file does to files.
Result<Source> in_memory(const AttachmentContent& a, std::int64_t room) {
  const auto size = static_cast<std::int64_t>(a.data.size());
  if (size > kAttachmentLimit) return fail(Error::invalid_input(too_large_text(clean_attachment_name(a.filename))));
  if (size > room) return fail(Error::invalid_input(std::string(kTooLargeTogether)));
  return Source{attachment_part(a.mime_type, a.filename, std::string_view(a.data)), a.data.size()};
}

std::string angle(std::string_view id) { return "<" + std::string(id) + ">"; }

}  // namespace

Result<std::string> write_bytes(GMimeObject* object) { return write_into(object, {}); }

std::string_view attachment_type(const std::filesystem::path& file) {
  // The views returned point at string literals, so they stay valid for the life of the program.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ics", "text/calendar"},
      {"zip", "application/zip"},
  }};
  // "Report.PDF" gives ".PDF", then "PDF", then "pdf". A file named just ".pdf" has no extension
  // and falls through to application/octet-stream.
  std::string ext = file.extension().string();
  if (ext.starts_with('.')) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(g_ascii_tolower(c));
  const auto it = std::find_if(kTypes.begin(), kTypes.end(), [&](const auto& t) { return t.first == ext; });
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

Result<std::string> build_message(const Outgoing& m) {
  // GMime must be initialised before any of its objects is made.
  init();
  for (const auto* list : {&m.to, &m.cc, &m.bcc}) {
    for (const auto& a : *list) {
      if (breaks_header(a.email)) return fail(Error::invalid_input("bad address " + text::quoted(a.email)));
    }
  }
  if (breaks_header(m.from)) return fail(Error::invalid_input("bad address " + text::quoted(m.from)));
  std::vector<std::string_view> ids{m.message_id};
  // References are written only in a reply, so they are checked only then.
  if (m.in_reply_to) {
    ids.push_back(*m.in_reply_to);
    ids.insert(ids.end(), m.references.begin(), m.references.end());
  }
  for (const auto id : ids) {
    if (breaks_header(id)) return fail(Error::invalid_input("bad message id " + text::quoted(id)));
  }

  std::vector<Source> attachments;
  attachments.reserve(m.attachments.size());
  // Room for the whole message up front: Base64 grows content by a third plus line ends, and pages
  // reserved but never written cost no memory.
  std::size_t room = 16 * 1024 + 3 * (m.text.size() + (m.html ? m.html->size() : 0));
  // One allowance for all attachments together: each is checked against what is left and then
  // takes its own size off.
  std::int64_t left = kAttachmentLimit;
  for (const auto& a : m.attachments) {
    if (const auto* path = std::get_if<std::filesystem::path>(&a)) attachments.push_back(VL_TRY(open_file(*path, left)));
    else attachments.push_back(VL_TRY(in_memory(std::get<AttachmentContent>(a), left)));
    left -= static_cast<std::int64_t>(attachments.back().size);
    // For 5,700 bytes: 1,900 groups of 3 become 7,600 characters, in 100 lines of 76 that each
    // gain CR LF, so 7,800, plus 1,024 to spare. Only an estimate; the string still grows if it
    // falls short.
    room += attachments.back().size / 3 * 4 * 78 / 76 + 1024;
  }

  // FALSE keeps GMime from laying out the standard headers in an order of its own, so they follow
  // the order of the calls below.
  Ref<GMimeMessage> msg(g_mime_message_new(FALSE));
  GMimeObject* obj = GMIME_OBJECT(msg.get());
  add_mailbox(g_mime_message_get_from(msg.get()), m.from_name, m.from);
  g_mime_message_set_subject(msg.get(), m.subject.c_str(), "utf-8");
  GDateTime* when = g_date_time_new_from_unix_utc(m.date_secs);
  g_mime_message_set_date(msg.get(), when);
  // The message keeps its own reference to the date.
  g_date_time_unref(when);
  // Ids are held without angle brackets in Outgoing; angle adds them here and for the reply
  // headers.
  g_mime_object_append_header(obj, "Message-ID", angle(m.message_id).c_str(), nullptr);
  for (const auto& a : m.to) add_mailbox(g_mime_message_get_to(msg.get()), a.name, a.email);
  for (const auto& a : m.cc) add_mailbox(g_mime_message_get_cc(msg.get()), a.name, a.email);
  // Bcc is written as a header like To and Cc, so the bytes returned show these addresses.
  for (const auto& a : m.bcc) add_mailbox(g_mime_message_get_bcc(msg.get()), a.name, a.email);
  if (m.in_reply_to) {
    g_mime_object_append_header(obj, "In-Reply-To", angle(*m.in_reply_to).c_str(), nullptr);
    std::string refs;
    // Ids are joined by single spaces in the order given: a and b become "<a> <b>".
    for (const auto& r : m.references) refs += (refs.empty() ? "" : " ") + angle(r);
    g_mime_object_append_header(obj, "References", refs.c_str(), nullptr);
  }

  std::vector<Ref<GMimeObject>> parts;
  // Only the parts are moved out; the sizes have already been counted into `room`.
  for (auto& a : attachments) parts.push_back(std::move(a.part));
  auto body = message_body(m.text, m.html, std::move(parts));
  // Last, so that GMime's MIME-Version follows every header above.
  g_mime_message_set_mime_part(msg.get(), body.get());

  std::string out;
  // Moving the string into write_into carries the reserved space along, so a large message is not
  // copied again and again as it grows.
  out.reserve(room);
  return write_into(obj, std::move(out));
}

}  // namespace vorlane::mime
