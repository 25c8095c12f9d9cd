/*
 * Feeds measurements through latency::record and reads them back through latency::report, each
 * test on its own MailStore so that counts start from zero. Both functions work on the latency
 * table, which the tests also count directly to see what was stored. The cases cover bucket
 * limits, refused input, ranks and the cap of kKept rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "latency/latency.h"
#include "support/mail_store.h"

using namespace vorlane;

TEST(Latency, ClassifiesAndRefusesBadSamples) {
  support::MailStore s;
  const std::pair<double, LatencyBucket> table[] = {{0, LatencyBucket::Fast},     {-0.0, LatencyBucket::Fast},
                                                    {49.99, LatencyBucket::Fast}, {50, LatencyBucket::Ok},
                                                    {100, LatencyBucket::Slow},   {300, LatencyBucket::Terrible}};
  // A limit belongs to the bucket above it: 49.99 is still Fast and 50 is Ok. Negative zero passes
  // the ms >= 0 rule.
  for (auto [ms, want] : table) EXPECT_EQ(latency::record(s.conn, "j", ms).value(), want) << ms;
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = latency::record(s.conn, "j", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid input: latency needs an interaction and ms >= 0");
  }
  EXPECT_FALSE(latency::record(s.conn, "", 5));
  // Six rows come from the table above; the refused samples left none.
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM latency").value(), 6);
}

TEST(Latency, ReportUsesNearestRankPerInteraction) {
  support::MailStore s;
  auto empty = latency::report(s.conn).value();
  EXPECT_EQ(empty.total, 0);
  ASSERT_EQ(empty.buckets.size(), 4u);
  EXPECT_EQ(empty.buckets[3].share, 0);
  EXPECT_TRUE(empty.interactions.empty());

  // Sorted, these are 10, 20, 30, 40, 50: the middle rank is the third value, 30, and the high one
  // the fifth, 50.
  for (double ms : {50.0, 10.0, 40.0, 30.0, 20.0}) ASSERT_TRUE(latency::record(s.conn, "open", ms));
  ASSERT_TRUE(latency::record(s.conn, "Archive", 12));
  ASSERT_TRUE(latency::record(s.conn, "archive", 400));
  auto r = latency::report(s.conn).value();
  EXPECT_EQ(r.total, 7);
  ASSERT_EQ(r.interactions.size(), 3u);
  // Names keep their case, and upper case sorts first.
  EXPECT_EQ(r.interactions[0], (InteractionLatency{"Archive", 1, 12, 12}));
  EXPECT_EQ(r.interactions[1], (InteractionLatency{"archive", 1, 400, 400}));
  EXPECT_EQ(r.interactions[2], (InteractionLatency{"open", 5, 30, 50}));
  double sum = 0;
  for (const auto& b : r.buckets) sum += b.share;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_EQ(r.buckets[0].count, 5);  // 10, 12, 20, 30, 40
  EXPECT_EQ(r.buckets[1].count, 1);
}

TEST(Latency, KeepsOnlyTheNewestMeasurementsOfItsWindow) {
  support::MailStore s;
  ASSERT_TRUE(s.conn.exec("BEGIN"));
  ASSERT_TRUE(latency::record(s.conn, "first", 400));
  // With "first" this makes kKept + 3 rows, so three must go, "first" among them.
  for (std::size_t i = 0; i < latency::kKept + 2; ++i) ASSERT_TRUE(latency::record(s.conn, "open", 10));
  ASSERT_TRUE(s.conn.exec("COMMIT"));
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM latency").value(),
            static_cast<std::int64_t>(latency::kKept));
  auto r = latency::report(s.conn).value();
  EXPECT_EQ(r.total, static_cast<std::int64_t>(latency::kKept));
  ASSERT_EQ(r.interactions.size(), 1u);  // the oldest one has left the window
  EXPECT_EQ(r.interactions[0].interaction, "open");
}
