#pragma once
// The per-view counters must always equal what the per-view index holds.
#include <gtest/gtest.h>

#include <string>

#include "store/db.h"

namespace vorlane::support {

// Fails the running test when a view_counts row disagrees with thread_views, or a key is indexed without one.
inline void expect_counts_consistent(store::Conn& conn) {
  auto bad = conn.query<std::string>(
      "SELECT c.view FROM view_counts c WHERE c.total != (SELECT count(*) FROM thread_views v WHERE v.view = c.view) "
      "OR c.unread != (SELECT count(*) FROM thread_views v JOIN threads t ON t.id = v.thread_id "
      "WHERE v.view = c.view AND t.unread_count > 0) "
      "UNION SELECT v.view FROM thread_views v WHERE v.view NOT IN (SELECT view FROM view_counts)");
  ASSERT_TRUE(bad) << bad.error().display();
  EXPECT_TRUE(bad->empty()) << "inconsistent view: " << bad->front();
}

}  // namespace vorlane::support
