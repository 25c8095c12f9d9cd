// The IPC surface as the shell serves it, held in apps/desktop/native/tests/data/commands.json: each
// command's name and its argument keys in parameter order. The page's own test holds its client and its
// demo core to the same file, so a command or key renamed, added or dropped on one side fails on the other.
//
// After a deliberate change of the table: VL_UPDATE_GOLDEN=1 ctest -R CommandsGolden, then update the
// page's client and demo core until its commands contract test passes.
#include <gtest/gtest.h>

#include "commands.h"
#include "support/golden.h"
#include "types/json.h"

namespace vorlane::desktop {
namespace {

OrderedJson surface() {
  OrderedJson all = OrderedJson::object();
  all[std::string(kAppReady)] = OrderedJson::array();
  for (const auto& c : commands()) {
    EXPECT_FALSE(all.contains(c.name)) << "two commands named " << c.name;
    OrderedJson keys = OrderedJson::array();
    for (auto key : c.keys) keys.push_back(key);
    all[std::string(c.name)] = std::move(keys);
  }
  return all;
}

TEST(CommandsGolden, TheTableServesWhatTheFileHolds) {
  VL_EXPECT_GOLDEN(support::source_file("apps/desktop/native/tests/data/commands.json"), surface().dump(2) + "\n",
                   "then make the page's client and demo core match it (its commands contract test).");
}

}  // namespace
}  // namespace vorlane::desktop
