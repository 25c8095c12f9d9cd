/*
 * Fetches files of a model repository with libcurl and keeps them in a cache on disk. fetch()
 * streams the answer into a temporary file while the curl callbacks note headers and enforce the
 * size and time limits through one shared Transfer. It follows redirects itself, then checks
 * commit, size and checksum before it renames the file to its blob name. The snapshot link comes
 * after the blob and refs/main last, because cached() starts from refs/main and follows it to the
 * link.
 */
#include "embed/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "base/text.h"
#include "http/http.h"

namespace vorlane::embed {
namespace fs = std::filesystem;
namespace {

bool is_hex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The commit becomes a folder name in the cache; forty hex digits leave no room for a slash or a
// dot.
bool is_commit(std::string_view s) { return is_hex(s, 40); }

Error hub_error(std::string_view file, std::string_view what) {
  return Error::io("model hub: " + std::string(file) + ": " + std::string(what));
}

// One file's transfer: the headers of each response (a redirect is a response of its own, names lower-cased),
// the final answer's content in `out`, and why the transfer was cut short, when it was.
struct Transfer {
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;
  long status = 0;  // of the response being received
  std::ofstream* out = nullptr;
  std::uint64_t received = 0;
  FetchLimits limits;
  bool too_large = false;
  bool too_late = false;

  // The value from the first response that carries the header.
  std::optional<std::string> first(std::string_view name) const {
    for (const auto& r : headers)
      for (const auto& [k, v] : r)
        if (k == name) return v;
    return std::nullopt;
  }
};

// A size header larger than the limit ends the transfer before any content is read.
bool announces_too_much(std::string_view name, std::string_view value, std::uint64_t max_bytes) {
  // x-linked-size gives the size of the file itself, so a redirect that carries it can end the
  // download before the content server is asked.
  if (name != "content-length" && name != "x-linked-size") return false;
  std::uint64_t n = 0;
  for (char c : value) {
    // A value that is not a number decides nothing here; on_body() still counts the bytes.
    if (c < '0' || c > '9') return false;
    // (UINT64_MAX - 9) / 10 is the largest n for which n * 10 + 9 fits in 64 bits. A longer number
    // counts as too much instead of wrapping round to a small one.
    if (n > (UINT64_MAX - 9) / 10) return true;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > max_bytes;
}

size_t on_header(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new response, so headers of a redirect and of the final answer stay in
    // separate lists. "HTTP/1.1 302 Found" gives 302, the three characters after the first space.
    t->headers.emplace_back();
    const auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !t->headers.empty()) {
    auto& [name, value] = t->headers.back().emplace_back(text::lower(line.substr(0, colon)),
                                                         std::string(text::trim_white_space(line.substr(colon + 1))));
    if (announces_too_much(name, value, t->limits.max_bytes)) {
      // Returning 0 makes curl stop with a write error; the flag lets fetch() report the real
      // cause.
      t->too_large = true;
      return 0;
    }
  }
  return size * n;
}

// Only the final answer's content is kept; every byte received counts against the limit.
size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The count is not reset between redirects, so their bodies and the file share one limit.
  t->received += size * n;
  if (t->received > t->limits.max_bytes) {
    t->too_large = true;
    return 0;
  }
  // Claiming the bytes as handled drops them and lets the transfer go on. The status is known by
  // now because on_header() sees the status line before any body arrives.
  if (t->status != 200) return size * n;
  t->out->write(ptr, static_cast<std::streamsize>(size * n));
  // A failed write, such as on a full disk, ends the transfer through the same short count.
  return *t->out ? size * n : 0;
}

// Called about once a second and at every progress, also while connecting or waiting for an answer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() < t->limits.deadline) return 0;
  // A return other than 0 makes curl abort, and the flag tells this abort from other errors.
  t->too_late = true;
  return 1;
}

std::string megabytes(std::uint64_t bytes) {
  // Whole megabytes are shortened and anything else stays exact: 4194304 gives "4 MB", 5000000
  // gives "5000000 bytes".
  constexpr std::uint64_t mb = 1 << 20;
  return bytes % mb == 0 ? std::to_string(bytes / mb) + " MB" : std::to_string(bytes) + " bytes";
}

// Where a redirect may lead: from https only to https; from a loopback origin only to loopback (allowed_url
// admits plain http to a loopback host alone, so the target is checked as http).
bool redirect_allowed(bool loopback_origin, const std::string& url) {
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* as_http = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  // scheme is still null when parsing failed, so it is read only after ok.
  const std::string s = ok ? text::lower(scheme) : "";
  if (!loopback_origin) {
    ok = ok && s == "https";
  } else {
    ok = ok && (s == "http" || s == "https") && curl_url_set(u, CURLUPART_SCHEME, "http", 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_URL, &as_http, 0) == CURLUE_OK && http::allowed_url(as_http);
  }
  // Pointers that a failed step left null are accepted by curl_free.
  curl_free(scheme);
  curl_free(as_http);
  curl_url_cleanup(u);
  return ok;
}

bool is_redirect(long status) {
  // Other 3xx codes, such as 304, count as final answers, which fetch() refuses because they are
  // not 200.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A checksum as the hub gives it: the ETag without a weak mark and quotes.
std::string etag_value(std::string v) {
  if (v.starts_with("W/")) v.erase(0, 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// sha256 of the content for a 64-digit checksum; for a 40-digit one, git's blob hash: sha1 of
// "blob <size>\0" and the content.
std::optional<std::string> file_checksum(const fs::path& path, std::size_t digits) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestInit_ex(ctx, digits == 64 ? EVP_sha256() : EVP_sha1(), nullptr) == 1;
  if (ok && digits == 40) {
    // Git hashes this header before the content: a file of 5 bytes starts with "blob 5" and a zero
    // byte. The zero is added as a string of length one because a literal would end at it.
    const std::string head = "blob " + std::to_string(size) + std::string(1, '\0');
    ok = EVP_DigestUpdate(ctx, head.data(), head.size()) == 1;
  }
  std::vector<char> buf(1 << 16);
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block is usually short, so gcount() and not the buffer size says how much to hash.
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount())) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only a loop that ended at the end of the file counts; a read error stops it without eof and
  // gives no checksum.
  ok = ok && in.eof() && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first and in lower case, the form is_hex() accepts, so the result can be compared
    // with the etag as text.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string temp_name(std::string_view stem) {
  // The process id keeps processes apart and the random number keeps downloads within one apart.
  // The generator is shared, so drawing from it needs the lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::string(stem) + "." + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1'000'000'000) +
         ".incomplete";
}

// Data and directory entries reach the disk before the rename that publishes them.
bool sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

Status replace_with_symlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return fail(Error::io("cannot create " + link.parent_path().string() + ": " + ec.message()));
  // A symlink cannot be created over an existing name. Making it under a temporary name and
  // renaming it replaces the old link in one step, so a reader finds either the old or the new
  // one.
  const fs::path tmp = link.parent_path() / temp_name(link.filename().string());
  fs::create_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) {
    fs::remove(tmp);
    return fail(Error::io("cannot link " + link.string() + ": " + ec.message()));
  }
  return {};
}

Status replace_with_text(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.parent_path() / temp_name(path.filename().string());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open or write shows here at the latest. With ec set the rename is skipped, and the
    // previous file keeps its content.
    if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec && !sync_file(tmp)) ec = std::make_error_code(std::errc::io_error);
  if (!ec) fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp);
    return fail(Error::io("cannot write " + path.string() + ": " + ec.message()));
  }
  return {};
}

void curl_init() {
  // Concurrent first fetches wait here until the one global initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> allowed_origin(std::string_view base) {
  std::string origin(base);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // The slash is added for the check alone. The result has none, since fetch() puts its own
  // between origin and repository.
  if (origin.empty() || !http::allowed_url(origin + "/")) return std::nullopt;
  return origin;
}

std::string hub_origin() {
  const char* v = std::getenv("VORLANE_MODEL_HUB_BASE");
  // An empty variable counts as unset, and neither case is logged.
  if (!v || !*v) return std::string(kHubOrigin);
  if (auto origin = allowed_origin(v)) {
    std::fprintf(stderr, "vorlane: model hub replaced by VORLANE_MODEL_HUB_BASE=%s\n", v);
    return *origin;
  }
  std::fprintf(stderr, "vorlane: VORLANE_MODEL_HUB_BASE ignored: only https or a loopback http origin\n");
  return std::string(kHubOrigin);
}

fs::path HubCache::repo_folder(std::string_view repo) const {
  std::string name = "models--";
  for (char c : repo) {
    if (c == '/') name += "--";
    else name += c;
  }
  return folder_ / name;
}

std::optional<std::string> HubCache::main_commit(std::string_view repo) const {
  std::ifstream in(repo_folder(repo) / "refs" / "main");
  std::string commit;
  // Reading a word skips the line end. Anything that is not a commit counts as no commit, so it
  // cannot get into a path.
  if (!(in >> commit) || !is_commit(commit)) return std::nullopt;
  return commit;
}

std::optional<fs::path> HubCache::cached(std::string_view repo, std::string_view file) const {
  auto commit = main_commit(repo);
  if (!commit) return std::nullopt;
  fs::path path = repo_folder(repo) / "snapshots" / *commit / file;
  std::error_code ec;
  // The test follows the snapshot link, so a link whose blob is gone counts as not cached.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

Result<fs::path> HubCache::fetch(const std::string& origin, std::string_view repo, std::string_view revision,
                                 std::string_view file, const FetchLimits& limits) const {
  curl_init();
  if (!http::allowed_url(origin + "/")) return fail(hub_error(file, "only https or a loopback http origin"));
  // Applying the loopback rule to the origin itself tells whether it is a loopback host, whether
  // it uses http or https.
  const bool loopback = redirect_allowed(true, origin + "/");
  const fs::path folder = repo_folder(repo);
  const fs::path blobs = folder / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return fail(Error::io("cannot create " + blobs.string() + ": " + ec.message()));

  std::string url = origin + "/" + std::string(repo) + "/resolve/" + std::string(revision) + "/" + std::string(file);
  // The temporary file lies in the blobs folder, so the later rename stays within one file system.
  const fs::path part = blobs / temp_name("download");
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::io("cannot write " + part.string()));
  // Removes the partial file on every return. After the rename to the blob the name no longer
  // exists and the removal does nothing.
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{part};

  Transfer t{.out = &out, .limits = limits};
  CURL* h = curl_easy_init();
  if (!h) return fail(hub_error(file, "cannot create an HTTP handle"));
  // Declared after t, so the handle is closed before the Transfer that its callbacks point to goes
  // away.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(h, curl_easy_cleanup);
  // Redirects (the large files live on a content server) are followed here, one at a time, so that each
  // target is checked before it is asked.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this curl may use signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
  // A stalled transfer ends early; a slow but moving one runs until the deadline.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 512L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // curl calls on_progress() only when progress reporting is switched on, and the deadline depends
  // on that call.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vorlane");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  for (int redirects = 0;; ++redirects) {
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    // The deadline is also checked between requests, so a redirect that arrives too late starts no
    // new one.
    if (std::chrono::steady_clock::now() < limits.deadline) {
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      rc = curl_easy_perform(h);
    } else {
      t.too_late = true;
    }
    // The flags are looked at before rc, because curl reports a stop by a callback only as a
    // general error.
    if (t.too_large) return fail(hub_error(file, "larger than " + megabytes(limits.max_bytes)));
    if (t.too_late) return fail(hub_error(file, "the download did not finish in time"));
    if (rc != CURLE_OK) return fail(hub_error(file, curl_easy_strerror(rc)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    if (!is_redirect(t.status)) break;
    // curl resolves a relative Location against the current URL, so redirect_allowed() gets a full
    // one.
    const char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (!next) return fail(hub_error(file, "a redirect without a target"));
    if (!redirect_allowed(loopback, next))
      return fail(hub_error(file, std::string("refused a redirect off ") + (loopback ? "loopback" : "https") + " to " + next));
    // Five redirects are followed; the sixth request may only bring a final answer.
    if (redirects == 5) return fail(hub_error(file, "too many redirects"));
    url = next;
  }
  // Closing flushes the stream, so the size and checksum below see the whole file, and a failed
  // flush shows in out.fail().
  out.close();
  if (t.status != 200) return fail(hub_error(file, "HTTP " + std::to_string(t.status)));
  if (out.fail()) return fail(Error::io("cannot write " + part.string()));

  // first() searches the responses from the oldest, so what the hub says in its redirect outranks
  // the content server's headers.
  const auto commit = t.first("x-repo-commit");
  if (!commit || !is_commit(*commit)) return fail(hub_error(file, "the answer names no commit"));
  // A revision other than "main" has to be the full commit, since it is compared with the forty
  // digits of the answer.
  if (revision != "main" && *commit != revision) return fail(hub_error(file, "the answer is of another commit"));
  const std::string etag = etag_value(t.first("x-linked-etag").or_else([&] { return t.first("etag"); })
                                          .value_or(""));
  // The length also picks the hash in file_checksum(), and the hex form makes the value usable as
  // a file name.
  if (!is_hex(etag, 64) && !is_hex(etag, 40)) return fail(hub_error(file, "the answer has no checksum"));
  if (auto size = t.first("x-linked-size")) {
    if (std::to_string(fs::file_size(part, ec)) != *size) return fail(hub_error(file, "incomplete download"));
  }
  // A file that cannot be read gives no checksum, which differs from every etag and is refused
  // here too.
  if (file_checksum(part, etag.size()) != etag) return fail(hub_error(file, "the content does not match its checksum"));

  const fs::path blob = blobs / etag;
  if (!sync_file(part)) return fail(Error::io("cannot write " + part.string()));
  // A blob already under this name was named by the same checksum, so replacing it leaves existing
  // links valid.
  fs::rename(part, blob, ec);
  if (ec) return fail(Error::io("cannot write " + blob.string() + ": " + ec.message()));
  // For a file at the top of the repository the link reads "../../blobs/" and the etag; each
  // subfolder in its name adds one more "..".
  const fs::path link = folder / "snapshots" / *commit / file;
  // The link is relative, so the cache folder may move.
  VL_CHECK(replace_with_symlink(blob.lexically_relative(link.parent_path()), link));
  // A fetch by commit leaves refs/main alone, so cached() keeps answering from the commit it
  // names.
  if (revision == "main") VL_CHECK(replace_with_text(folder / "refs" / "main", *commit));
  return link;
}

}  // namespace vorlane::embed
