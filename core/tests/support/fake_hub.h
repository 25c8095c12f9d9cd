#pragma once
// A fake model hub on 127.0.0.1 for the embedding model's tests, and the tiny test model's files.
//
//   support::FakeHub hub;                                     // listens on an ephemeral port
//   hub.add_repo("Xenova/bge-small-en-v1.5", support::tiny_model_files());
//   auto e = embed::fast::FastEmbedder::load("bge-small-en-v1.5", dir, {.origin = hub.origin()});
//   hub.requests();                                           // the paths asked for, in order
//
// Files are served at /<repo>/resolve/<main or the commit>/<file> as the hub serves them: every answer
// carries X-Repo-Commit; a small file answers 200 with its git blob hash as ETag; an .onnx file answers a
// redirect to /cdn/<sha256> with X-Linked-Etag (its sha256) and X-Linked-Size, and the content there.
// A file can also be spoiled as a hostile hub would: endless or huge content, a drip, a redirect elsewhere.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vorlane::support {

inline constexpr const char* kFakeCommit = "0123456789abcdef0123456789abcdef01234567";

// The tiny BERT-shaped model the build makes (tokenizer.json, config.json, special_tokens_map.json,
// tokenizer_config.json and the ONNX graph `width` wide (384 or 768) at `onnx`), by path within its
// repository.
std::map<std::string, std::string> tiny_model_files(const std::string& onnx = "onnx/model_quantized.onnx",
                                                    int width = 384);
// Writes the files into a hub cache folder as a finished download leaves them (refs/main, snapshots).
void write_hub_cache(const std::filesystem::path& models, const std::string& repo,
                     const std::map<std::string, std::string>& files, const std::string& commit = kFakeCommit);

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string origin() const;  // http://127.0.0.1:PORT

  void add_repo(const std::string& repo, std::map<std::string, std::string> files,
                const std::string& commit = kFakeCommit);
  // The file's checksum headers stay, its content changes (a corrupted transfer).
  void corrupt(const std::string& file);
  // The file answers `status` with no content.
  void refuse(const std::string& file, int status);
  // The file answers `size` bytes of zeros, with its size announced (Content-Length, and X-Linked-Size for
  // an .onnx file) or sent without a length; nothing is held in memory.
  void oversize(const std::string& file, std::uint64_t size, bool announced);
  // The file's content comes one byte every 20 ms, without end.
  void drip(const std::string& file);
  // The file answers a redirect to `url`, with the checksum headers of its real content.
  void redirect(const std::string& file, const std::string& url);
  // Bytes sent by oversize() and drip() answers so far.
  std::uint64_t streamed() const { return streamed_; }
  // Answers for the file wait until release() (at most a minute).
  void hold(const std::string& file);
  void release();
  std::vector<std::string> requests() const;

 private:
  struct Repo {
    std::string commit;
    std::map<std::string, std::string> files;
  };
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::string> blobs_;  // sha256 -> content served at /cdn/
  std::set<std::string> corrupt_, held_;
  std::map<std::string, int> refused_;
  struct Stream {
    std::uint64_t size;
    bool announced;
  };
  std::map<std::string, Stream> oversize_;  // by file, and by the made-up sha256 its redirect names
  std::set<std::string> dripping_;
  std::map<std::string, std::string> redirects_;
  std::atomic<std::uint64_t> streamed_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::string> requests_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vorlane::support
