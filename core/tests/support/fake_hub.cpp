/*
 * Runs an HTTP server on its own thread that answers model downloads from files held in memory,
 * and reads or lays out such files on disk. The resolve route picks an answer from per-file
 * settings; for an .onnx file it can also store what the /cdn/ route then serves, so a resolve
 * request has to come first. Handlers and the test's calls share the settings under mu_, while
 * streamed bodies run after the handler has let go of it and touch only captured values and
 * atomics.
 */
#include "support/fake_hub.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorlane::support {
namespace fs = std::filesystem;
namespace {

std::string hex(const unsigned char* d, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(d, sizeof d);
}

// Git hashes a header together with the content: "hi" is hashed as "blob 2", a zero byte and "hi",
// 9 bytes in all. The zero is a one-character string because appending the literal "\0" would add
// nothing.
std::string git_blob_hex(const std::string& s) {
  const std::string object = "blob " + std::to_string(s.size()) + std::string(1, '\0') + s;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(object.data()), object.size(), d);
  return hex(d, sizeof d);
}

bool large(const std::string& file) { return file.ends_with(".onnx"); }

// Zeros, `size` bytes in all, in pieces of 64 KiB; with `announced` under a Content-Length, else chunked.
void stream_zeros(httplib::Response& r, std::uint64_t size, bool announced, std::atomic<std::uint64_t>& streamed,
                  std::atomic<bool>& stopping) {
  // httplib calls this repeatedly with the offset reached so far, after stream_zeros has returned,
  // so the atomics must outlive the answer. Returning false aborts it. A size of 100000 goes out
  // as 65536 and 34464 bytes; at offset 100000 done() ends a chunked body.
  auto provide = [size, &streamed, &stopping](std::size_t offset, httplib::DataSink& sink) {
    static const std::string zeros(1 << 16, '\0');
    if (stopping || offset >= size) {
      if (!stopping) sink.done();
      return !stopping.load();
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - offset));
    if (!sink.write(zeros.data(), n)) return false;
    streamed += n;
    return true;
  };
  if (announced) {
    r.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                           [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             return provide(offset, sink);
                           });
  } else {
    r.set_chunked_content_provider("application/octet-stream", provide);
  }
}

}  // namespace

std::map<std::string, std::string> tiny_model_files(const std::string& onnx, int width) {
  // The file read and the key it is stored under can differ: width 768 reads onnx/model_768.onnx,
  // whatever path `onnx` names.
  const std::string graph =
      width == 384 ? "onnx/model_quantized.onnx" : "onnx/model_" + std::to_string(width) + ".onnx";
  std::map<std::string, std::string> files;
  for (const std::string name : {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"})
    files[name] = "";
  files[onnx] = "";
  for (auto& [name, content] : files) {
    const std::string made = name == onnx ? graph : name;
    std::ifstream in(fs::path(VL_TINY_MODEL_DIR) / made, std::ios::binary);
    std::ostringstream s;
    // Inserting an empty buffer sets the fail bit, so an empty file throws just like a missing
    // one.
    if (!(in && (s << in.rdbuf()))) throw std::runtime_error("tiny model: cannot read " + made);
    content = s.str();
  }
  return files;
}

void write_hub_cache(const fs::path& models, const std::string& repo, const std::map<std::string, std::string>& files,
                     const std::string& commit) {
  std::string folder = "models--";
  for (char c : repo) folder += c == '/' ? std::string("--") : std::string(1, c);
  const fs::path root = models / folder;
  fs::create_directories(root / "refs");
  // refs/main holds the commit that names the snapshot folder below, so both must use the same
  // value.
  std::ofstream(root / "refs" / "main") << commit;
  for (const auto& [name, content] : files) {
    const fs::path path = root / "snapshots" / commit / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
}

FakeHub::FakeHub() : server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.Get(R"(/cdn/([0-9a-f]+))", [this](const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(q.path);
    if (auto big = oversize_.find(q.matches[1]); big != oversize_.end()) {
      stream_zeros(r, big->second.size, big->second.announced, streamed_, stopping_);
      return;
    }
    auto it = blobs_.find(q.matches[1]);
    if (it == blobs_.end()) {
      r.status = 404;
      return;
    }
    r.set_content(it->second, "application/octet-stream");
  });
  s.Get(R"(/(.+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
    // The wait below has to let go of mu_ so that release() can clear held_, hence a unique_lock.
    // The request is logged first, so a test can see it in requests() while its answer is held.
    std::unique_lock lock(mu_);
    requests_.push_back(q.path);
    const std::string repo = q.matches[1], rev = q.matches[2], file = q.matches[3];
    if (held_.contains(file))
      released_.wait_for(lock, std::chrono::minutes(1), [&] { return !held_.contains(file); });
    auto repo_it = repos_.find(repo);
    if (repo_it == repos_.end() || (rev != "main" && rev != repo_it->second.commit)) {
      r.status = 404;
      return;
    }
    r.set_header("X-Repo-Commit", repo_it->second.commit);
    // A file must be in the repository before a setting for it counts. The checks that follow rank
    // the settings: refuse, oversize, drip, redirect, then corrupt.
    auto file_it = repo_it->second.files.find(file);
    if (file_it == repo_it->second.files.end()) {
      r.status = 404;
      return;
    }
    if (auto refused = refused_.find(file); refused != refused_.end()) {
      r.status = refused->second;
      return;
    }
    if (auto big = oversize_.find(file); big != oversize_.end()) {
      const auto [size, announced] = big->second;
      if (large(file)) {
        // A made-up hash that the /cdn/ pattern accepts. Oversized .onnx files share it, so the
        // last one asked for decides what is streamed there.
        const std::string sum(64, 'f');
        oversize_[sum] = big->second;
        r.set_header("X-Linked-Etag", "\"" + sum + "\"");
        if (announced) r.set_header("X-Linked-Size", std::to_string(size));
        r.set_redirect("/cdn/" + sum, 302);
        return;
      }
      r.set_header("ETag", "\"" + std::string(40, 'f') + "\"");
      stream_zeros(r, size, announced, streamed_, stopping_);
      return;
    }
    if (dripping_.contains(file)) {
      r.set_header("ETag", "\"" + git_blob_hex(file_it->second) + "\"");
      r.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // done() is never called, so the body ends only when a write fails or stopping_ is set.
        if (stopping_ || !sink.write("x", 1)) return false;
        ++streamed_;
        return true;
      });
      return;
    }
    std::string content = file_it->second;
    // Hashed before the content is changed below, so the headers keep naming the real bytes and a
    // client that checks them sees the mismatch.
    const std::string sum = large(file) ? sha256_hex(content) : git_blob_hex(content);
    if (auto to = redirects_.find(file); to != redirects_.end()) {
      r.set_header(large(file) ? "X-Linked-Etag" : "ETag", "\"" + sum + "\"");
      r.set_header("X-Linked-Size", std::to_string(content.size()));
      r.set_redirect(to->second, 302);
      return;
    }
    // Flips one bit and keeps the length: "hello" becomes "hemlo".
    if (corrupt_.contains(file)) content[content.size() / 2] ^= 1;
    if (large(file)) {
      blobs_[sum] = content;
      r.set_header("X-Linked-Etag", "\"" + sum + "\"");
      r.set_header("X-Linked-Size", std::to_string(content.size()));
      r.set_redirect("/cdn/" + sum, 302);
      return;
    }
    r.set_header("ETag", "\"" + sum + "\"");
    r.set_content(content, "application/octet-stream");
  });
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake hub: cannot bind 127.0.0.1");
  // The constructor waits until the server runs, because stop() does nothing to a server that is
  // not running yet, and the destructor's join() would then never return.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ ends the streams and release() wakes held requests before join(), which waits for
// running handlers and would otherwise hang on an endless body.
FakeHub::~FakeHub() {
  stopping_ = true;
  release();
  server_->stop();
  thread_.join();
}

std::string FakeHub::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces an earlier repository of the same name whole. The settings below are keyed by file path
// alone, so they apply to that path in every repository.
void FakeHub::add_repo(const std::string& repo, std::map<std::string, std::string> files, const std::string& commit) {
  std::lock_guard lock(mu_);
  repos_[repo] = Repo{commit, std::move(files)};
}

void FakeHub::corrupt(const std::string& file) {
  std::lock_guard lock(mu_);
  corrupt_.insert(file);
}

void FakeHub::refuse(const std::string& file, int status) {
  std::lock_guard lock(mu_);
  refused_[file] = status;
}

void FakeHub::oversize(const std::string& file, std::uint64_t size, bool announced) {
  std::lock_guard lock(mu_);
  oversize_[file] = Stream{size, announced};
}

void FakeHub::drip(const std::string& file) {
  std::lock_guard lock(mu_);
  dripping_.insert(file);
}

void FakeHub::redirect(const std::string& file, const std::string& url) {
  std::lock_guard lock(mu_);
  redirects_[file] = url;
}

void FakeHub::hold(const std::string& file) {
  std::lock_guard lock(mu_);
  held_.insert(file);
}

// Lets all held files go at once. held_ is cleared before the notify, or a woken handler would
// find its file still held and sleep on.
void FakeHub::release() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  released_.notify_all();
}

std::vector<std::string> FakeHub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace vorlane::support
