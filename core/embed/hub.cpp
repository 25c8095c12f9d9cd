#include "embed/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "base/text.h"
#include "gmail/http.h"

namespace vorlane::embed {
namespace fs = std::filesystem;
namespace {

bool is_hex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_commit(std::string_view s) { return is_hex(s, 40); }

Error hub_error(std::string_view file, std::string_view what) {
  return Error::io("model hub: " + std::string(file) + ": " + std::string(what));
}

// The headers of each response of a transfer (a redirect is a response of its own), lower-cased names.
struct Responses {
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;

  // The value from the first response that carries the header.
  std::optional<std::string> first(std::string_view name) const {
    for (const auto& r : headers)
      for (const auto& [k, v] : r)
        if (k == name) return v;
    return std::nullopt;
  }
};

size_t on_header(char* ptr, size_t size, size_t n, void* user) {
  auto* out = static_cast<Responses*>(user);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    out->headers.emplace_back();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !out->headers.empty()) {
    out->headers.back().emplace_back(text::lower(line.substr(0, colon)),
                                     std::string(text::trim_white_space(line.substr(colon + 1))));
  }
  return size * n;
}

size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* file = static_cast<std::ofstream*>(user);
  file->write(ptr, static_cast<std::streamsize>(size * n));
  return *file ? size * n : 0;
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
    const std::string head = "blob " + std::to_string(size) + std::string(1, '\0');
    ok = EVP_DigestUpdate(ctx, head.data(), head.size()) == 1;
  }
  std::vector<char> buf(1 << 16);
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount())) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && in.eof() && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string temp_name(std::string_view stem) {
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
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> allowed_origin(std::string_view base) {
  std::string origin(base);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty() || !gmail::allowed_url(origin + "/")) return std::nullopt;
  return origin;
}

std::string hub_origin() {
  const char* v = std::getenv("VORLANE_MODEL_HUB_BASE");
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
  if (!(in >> commit) || !is_commit(commit)) return std::nullopt;
  return commit;
}

std::optional<fs::path> HubCache::cached(std::string_view repo, std::string_view file) const {
  auto commit = main_commit(repo);
  if (!commit) return std::nullopt;
  fs::path path = repo_folder(repo) / "snapshots" / *commit / file;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

Result<fs::path> HubCache::fetch(const std::string& origin, std::string_view repo, std::string_view revision,
                                 std::string_view file) const {
  curl_init();
  const fs::path folder = repo_folder(repo);
  const fs::path blobs = folder / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return fail(Error::io("cannot create " + blobs.string() + ": " + ec.message()));

  const std::string url = origin + "/" + std::string(repo) + "/resolve/" + std::string(revision) + "/" + std::string(file);
  const fs::path part = blobs / temp_name("download");
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::io("cannot write " + part.string()));
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{part};

  Responses responses;
  CURL* h = curl_easy_init();
  if (!h) return fail(hub_error(file, "cannot create an HTTP handle"));
  // Redirects (the large files live on a content server) stay on https; a loopback test origin may
  // redirect within plain http.
  const bool plain = origin.starts_with("http://");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
  // A stalled transfer ends; a slow but moving one may take as long as it needs.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 512L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vorlane");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &responses);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  out.close();
  if (rc != CURLE_OK) return fail(hub_error(file, curl_easy_strerror(rc)));
  if (status != 200) return fail(hub_error(file, "HTTP " + std::to_string(status)));
  if (out.fail()) return fail(Error::io("cannot write " + part.string()));

  const auto commit = responses.first("x-repo-commit");
  if (!commit || !is_commit(*commit)) return fail(hub_error(file, "the answer names no commit"));
  if (revision != "main" && *commit != revision) return fail(hub_error(file, "the answer is of another commit"));
  const std::string etag = etag_value(responses.first("x-linked-etag").or_else([&] { return responses.first("etag"); })
                                          .value_or(""));
  if (!is_hex(etag, 64) && !is_hex(etag, 40)) return fail(hub_error(file, "the answer has no checksum"));
  if (auto size = responses.first("x-linked-size")) {
    if (std::to_string(fs::file_size(part, ec)) != *size) return fail(hub_error(file, "incomplete download"));
  }
  if (file_checksum(part, etag.size()) != etag) return fail(hub_error(file, "the content does not match its checksum"));

  const fs::path blob = blobs / etag;
  if (!sync_file(part)) return fail(Error::io("cannot write " + part.string()));
  fs::rename(part, blob, ec);
  if (ec) return fail(Error::io("cannot write " + blob.string() + ": " + ec.message()));
  const fs::path link = folder / "snapshots" / *commit / file;
  // The link is relative, so the cache folder may move.
  VL_CHECK(replace_with_symlink(blob.lexically_relative(link.parent_path()), link));
  if (revision == "main") VL_CHECK(replace_with_text(folder / "refs" / "main", *commit));
  return link;
}

}  // namespace vorlane::embed
