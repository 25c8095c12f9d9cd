#pragma once
// A golden file checked into the repository: what the program writes now must equal what the file holds,
// so the other side of a contract (the page's tests read the same file) sees every change.
//   VL_EXPECT_GOLDEN(support::source_file("core/tests/data/records.json"), text, "then ...");
// With VL_UPDATE_GOLDEN set, the file is written instead and the test skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vorlane::support {

// `relative` under the source tree.
inline std::filesystem::path source_file(std::string_view relative) {
  return std::filesystem::path(VL_SOURCE_DIR) / relative;
}

// The whole of a file's bytes; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fails unless `golden` holds `written`; `then` says what to update once the file is rewritten.
#define VL_EXPECT_GOLDEN(golden, written, then)                                                              \
  do {                                                                                                        \
    const std::filesystem::path vl_golden_ = (golden);                                                        \
    const std::string vl_written_ = (written);                                                                \
    if (std::getenv("VL_UPDATE_GOLDEN")) {                                                                    \
      std::ofstream(vl_golden_, std::ios::binary) << vl_written_;                                             \
      GTEST_SKIP() << "wrote " << vl_golden_;                                                                 \
    }                                                                                                         \
    ASSERT_TRUE(std::filesystem::exists(vl_golden_)) << vl_golden_;                                           \
    EXPECT_EQ(vl_written_, ::vorlane::support::file_text(vl_golden_))                                         \
        << "run with VL_UPDATE_GOLDEN=1 to write " << vl_golden_ << ", " << (then);                          \
  } while (0)

}  // namespace vorlane::support
