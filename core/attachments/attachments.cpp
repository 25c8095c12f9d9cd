#include "attachments/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "context/ctx.h"
#include "store/mail.h"
#include "store/settings.h"

namespace vorlane::attachments {
namespace {

std::atomic<std::uint64_t> temp_counter{0};

Status write_private(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::errno_io(errno));
  // A file left behind under the same name keeps its mode through O_CREAT: set it.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int err = errno;
  if (::close(fd) != 0 && ok) return fail(Error::errno_io(errno));
  if (!ok) return fail(Error::io("could not write " + path.string(), err));
  return {};
}

std::uint64_t cap_bytes(Ctx& ctx) {
  // An unreadable or malformed cap must not fail a download that already succeeded: use the default.
  auto db = ctx.read_bg();
  const auto mb = store::setting(*db, store::settings::kAttachmentCacheMb);
  if (mb > (UINT64_MAX >> 20)) return UINT64_MAX;
  return mb * 1024 * 1024;
}

}  // namespace

std::string safe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == ':' || c == '\\') {
      out += '_';
      ++i;
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      out += '_';  // C1 controls U+0080..U+009F
      i += 2;
    } else {
      out += name[i];
      ++i;
    }
  }
  std::string_view s = text::trim_white_space(out);
  while (s.starts_with('.')) s.remove_prefix(1);
  if (s.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  if (s.empty()) return "attachment";
  return std::string(s);
}

std::optional<fs::path> dir_of(store::Conn& conn) {
  const auto name = conn.filename();
  if (!name || !text::is_utf8(*name)) return std::nullopt;
  return fs::path(*name + ".attachments");
}

std::uint64_t cache_bytes(store::Conn& conn) {
  std::uint64_t sum = 0;
  if (auto d = dir_of(conn)) {
    for (const auto& f : files(*d)) sum += f.size;
  }
  return sum;
}

Result<fs::path> dir(Ctx& ctx) {
  auto db = ctx.read_bg();
  auto d = dir_of(*db);
  if (!d) return fail(Error::invalid_input("no folder for attachments"));
  return *d;
}

std::vector<CachedFile> files(const fs::path& cache_dir) {
  std::vector<CachedFile> out;
  std::error_code ec;
  auto children = [&](const fs::path& p) {
    std::vector<fs::path> v;
    fs::directory_iterator it(p, ec), end;
    if (ec) return v;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      v.push_back(it->path());
    }
    return v;
  };
  for (const auto& account : children(cache_dir)) {
    for (const auto& item : children(account)) {
      for (const auto& f : children(item)) {
        if (text::to_valid_utf8(f.filename().string()).starts_with(".part")) continue;
        auto st = fs::symlink_status(f, ec);
        if (ec || !fs::is_regular_file(st)) continue;
        auto mtime = fs::last_write_time(f, ec);
        if (ec) continue;
        auto size = fs::file_size(f, ec);
        if (ec) continue;
        out.push_back({mtime, size, f});
      }
    }
  }
  return out;
}

Status quarantine(const fs::path& path) {
  const auto secs = std::max<std::int64_t>(0, now_ms() / 1000);
  char value[64];
  std::snprintf(value, sizeof value, "0083;%llx;Vorlane;", static_cast<unsigned long long>(secs));
  if (::setxattr(path.c_str(), "user.com.apple.quarantine", value, std::strlen(value), 0) != 0) {
    // A file system without user attributes cannot carry the mark; that is not a failure of the download.
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    return fail(Error::io("could not mark the attachment as downloaded", errno));
  }
  return {};
}

void enforce_cap(const fs::path& cache_dir, std::uint64_t cap, const fs::path& keep) {
  auto list = files(cache_dir);
  std::stable_sort(list.begin(), list.end(), [](const CachedFile& a, const CachedFile& b) {
    return std::tie(a.mtime, a.size, a.path) < std::tie(b.mtime, b.size, b.path);
  });
  std::uint64_t sum = 0;
  for (const auto& f : list) sum += f.size;
  std::error_code ec;
  for (const auto& f : list) {
    if (sum <= cap) break;
    if (f.path == keep) continue;
    if (!fs::remove(f.path, ec) || ec) continue;
    ::rmdir(f.path.parent_path().c_str());  // only succeeds once the folder is empty
    sum -= f.size;
  }
}

Result<fs::path> file(Ctx& ctx, std::int64_t message_id, std::int64_t attachment_id) {
  std::optional<store::AttachmentSource> source;
  {
    auto db = ctx.read_bg();
    source = VL_TRY(store::attachment_source(*db, message_id, attachment_id));
  }
  if (!source) return fail(Error::not_found("attachment " + std::to_string(attachment_id)));
  const auto& [account_id, provider_message_id, provider_attachment_id, filename] = *source;
  const fs::path cache = VL_TRY(dir(ctx));
  const fs::path folder =
      cache / std::to_string(account_id) / safe_name(provider_message_id + "-" + provider_attachment_id);
  const fs::path path = folder / safe_name(filename);

  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    // A hit: a fresh modification time makes it the last candidate for eviction. No O_CREAT: should an
    // eviction remove the file meanwhile, an empty file must not appear in its place.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); fd >= 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      ::futimens(fd, times);
      // A file that was made executable since (by hand, or a copying tool) must not run when opened.
      struct stat st;
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0111)) ::fchmod(fd, st.st_mode & 07666);
      ::close(fd);
    }
    return path;
  }

  std::vector<std::uint8_t> bytes;
  {
    auto provider = VL_TRY(ctx.provider(account_id));
    bytes = VL_TRY(provider->fetch_attachment(provider_message_id, provider_attachment_id));
  }
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::io(ec.message(), ec.value()));
  const fs::path temp = folder / (".part" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++));
  // From here on the temporary file must not outlive a failure: nothing would ever count or evict it.
  auto discard = [&](Error e) -> Result<fs::path> {
    std::error_code ignore;
    fs::remove(temp, ignore);
    return fail(std::move(e));
  };
  // Readable and writable by the user alone, and never executable: opening the file must not run it.
  if (auto written = write_private(temp, bytes); !written) return discard(written.error());
  if (auto q = quarantine(temp); !q) return discard(q.error());
  fs::rename(temp, path, ec);
  if (ec) return discard(Error::io(ec.message(), ec.value()));
  enforce_cap(cache, cap_bytes(ctx), path);
  return path;
}

Status clear(Ctx& ctx, std::optional<std::int64_t> account_id) {
  fs::path target = VL_TRY(dir(ctx));
  if (account_id) target /= std::to_string(*account_id);
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::io(ec.message(), ec.value()));
  return {};
}

}  // namespace vorlane::attachments
