// The exposition writer, the sharded counters and the gate's families.
#include "quorvanta/service/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace quorvanta {
namespace {

// Each case gives one input with its expected label escape and help escape; help text keeps double
// quotes as they are, while both escape backslash and line feed, and UTF-8 beyond ASCII passes
// through both unchanged.
TEST(Exposition, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  // The fifth case, backslash then quote then line feed, gets three escapes as a label value but
  // only two as help, since the quote stays bare there.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"C:\\dir\\", "C:\\\\dir\\\\", "C:\\\\dir\\\\"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"tür ✓", "tür ✓", "tür ✓"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_label_value(c.in), c.label) << c.in;
    EXPECT_EQ(escape_help(c.in), c.help) << c.in;
  }
}

// 1e15 must come out as plain digits because it is an integer, while 1e-9 shows that the shortest
// form may use an exponent, written with two digits.
TEST(Exposition, SampleValues) {
  const std::vector<std::pair<double, std::string>> cases = {{0, "0"},
                                                             {3, "3"},
                                                             {-2, "-2"},
                                                             {1e15, "1000000000000000"},
                                                             {0.0005, "0.0005"},
                                                             {1e-9, "1e-09"},
                                                             {12.001101, "12.001101"},
                                                             {2.5, "2.5"},
                                                             {0.1, "0.1"},
                                                             {1.0 / 0.0, "+Inf"},
                                                             {-1.0 / 0.0, "-Inf"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(format_sample_value(v), text) << text;
  // NaN is checked by the text it formats to.
  EXPECT_EQ(format_sample_value(std::nan("")), "NaN");
}

// Families are written in the order given, labels in their vector order joined by commas, and a
// histogram with no samples still gets its HELP and TYPE lines.
TEST(Exposition, WritesHelpTypeAndSamples) {
  std::vector<MetricFamily> families = {
      {.name = "x_total",
       .help = "Things.\nCounted",
       .type = MetricType::Counter,
       .samples = {{.suffix = "", .labels = {{"a", "q\"b\\c\nd"}, {"b", "2"}}, .value = 7}}},
      {.name = "y", .help = "Level.", .type = MetricType::Gauge, .samples = {{.value = 1.5}}},
      {.name = "z_seconds", .help = "Time.", .type = MetricType::Histogram, .samples = {}},
  };
  EXPECT_EQ(write_exposition(families),
            "# HELP x_total Things.\\nCounted\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"b\\\\c\\nd\",b=\"2\"} 7\n"
            "# HELP y Level.\n"
            "# TYPE y gauge\n"
            "y 1.5\n"
            "# HELP z_seconds Time.\n"
            "# TYPE z_seconds histogram\n");
}

// Twenty cells reach past the first eight-counter line of a shard's row, so cell 19 is stored in a
// later 64-byte line than cells 0 and 3.
TEST(ShardedCounters, ThreadsAddUpExactly) {
  ShardedCounters c(20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      // Threads 0, 3 and 6 add to cell 19, giving 3 × 10000 = 30000; the other five add to cell 3,
      // giving 50000.
      for (int i = 0; i < 10000; ++i) c.add(static_cast<std::size_t>(t % 3 == 0 ? 19 : 3));
      c.add(0, 5);
    });
  }
  // The reads come after every join, so the relaxed sums are exact.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(19), 30000u);
  EXPECT_EQ(c.value(3), 50000u);
  // Each of the 8 threads adds 5 once, giving 40.
  EXPECT_EQ(c.value(0), 40u);
  EXPECT_EQ(c.value(1), 0u);
}

// A missing family throws, so a wrong name fails the test instead of reading a bad reference.
const MetricFamily& family(const std::vector<MetricFamily>& fs, std::string_view name) {
  for (const MetricFamily& f : fs) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no family " + std::string(name));
}

// Labels must match in content and order, together with the suffix; -1 means no such sample, which
// no counter can produce.
double value_of(const MetricFamily& f,
                const std::vector<std::pair<std::string, std::string>>& labels,
                std::string_view suffix = "") {
  for (const MetricSample& s : f.samples) {
    if (s.labels == labels && s.suffix == suffix) return s.value;
  }
  return -1;
}

TEST(GateMetrics, BoundedLabelsFallBackToOther) {
  GateMetrics m;
  m.count_gate_refusal("capability replay detected");
  m.count_gate_refusal("capability replay detected");
  m.count_gate_refusal("capability for urn:robot:x refused");  // not a known reason
  m.count_decision(true, "explicit_allow");
  m.count_decision(false, "some new reason");
  m.count_request("/run", 200, std::chrono::milliseconds(1));
  // A path that is not among kMetricRoutes is counted under the route "other".
  m.count_request("/agents/urn:robot:x", 404, std::chrono::milliseconds(1));
  // 299 is not among the named statuses, so it is counted under the status "other".
  m.count_request("/verify", 299, std::chrono::milliseconds(1));
  const auto fs = m.families();
  const MetricFamily& refusals = family(fs, "quorvanta_gate_refusals_total");
  EXPECT_EQ(value_of(refusals, {{"reason", "capability replay detected"}}), 2);
  EXPECT_EQ(value_of(refusals, {{"reason", "other"}}), 1);
  // A known reason that never happened is still written, with 0.
  EXPECT_EQ(value_of(refusals, {{"reason", "capability has expired"}}), 0);
  // Every known reason is written, so a rate over it exists before it happens.
  EXPECT_EQ(refusals.samples.size(), GateMetrics::gate_refusal_reasons().size());
  const MetricFamily& decisions = family(fs, "quorvanta_decisions_total");
  EXPECT_EQ(value_of(decisions, {{"allowed", "true"}, {"reason", "explicit_allow"}}), 1);
  EXPECT_EQ(value_of(decisions, {{"allowed", "false"}, {"reason", "other"}}), 1);
  const MetricFamily& requests = family(fs, "quorvanta_http_requests_total");
  EXPECT_EQ(value_of(requests, {{"route", "/run"}, {"status", "200"}}), 1);
  EXPECT_EQ(value_of(requests, {{"route", "other"}, {"status", "404"}}), 1);
  EXPECT_EQ(value_of(requests, {{"route", "/verify"}, {"status", "other"}}), 1);
  const std::string text = write_exposition(fs);
  // Neither the unknown refusal text nor the unknown path may appear anywhere in the exposition.
  EXPECT_EQ(text.find("urn:robot:x"), std::string::npos) << text;
}

// The durations 100 µs, 500 µs, 501 µs, 3 s and 9 s sum to 0.0001 + 0.0005 + 0.000501 + 3 + 9 =
// 12.001101 seconds.
TEST(GateMetrics, HistogramBucketsAreCumulativeAndEndInInf) {
  GateMetrics m;
  using std::chrono::microseconds;
  // On a bound counts in that bound's bucket; beyond the last only in +Inf.
  for (auto d : {microseconds(100), microseconds(500), microseconds(501), microseconds(3'000'000),
                 microseconds(9'000'000)})
    m.count_request("/authorize", 200, d);
  const auto fs = m.families();
  const MetricFamily& h = family(fs, "quorvanta_http_request_duration_seconds");
  EXPECT_EQ(h.type, MetricType::Histogram);
  std::vector<std::pair<std::string, double>> buckets;
  for (const MetricSample& s : h.samples) {
    // Every sample of the histogram carries the route as its first label; a bucket's second label
    // is its upper bound.
    ASSERT_EQ(s.labels.front(), (std::pair<std::string, std::string>{"route", "/authorize"}));
    if (s.suffix == "_bucket") buckets.emplace_back(s.labels.at(1).second, s.value);
  }
  // 13 bounds plus the +Inf bucket gives 14 buckets.
  ASSERT_EQ(buckets.size(), std::size(kDurationBuckets) + 1);
  // The 0.0005 bucket holds 100 µs and 500 µs, the 0.001 bucket adds 501 µs, the 5 bucket adds 3
  // s, and +Inf adds 9 s.
  EXPECT_EQ(buckets.front(), (std::pair<std::string, double>{"0.0005", 2}));
  EXPECT_EQ(buckets.at(1), (std::pair<std::string, double>{"0.001", 3}));
  EXPECT_EQ(buckets.at(buckets.size() - 2), (std::pair<std::string, double>{"5", 4}));
  EXPECT_EQ(buckets.back(), (std::pair<std::string, double>{"+Inf", 5}));
  for (std::size_t i = 1; i < buckets.size(); ++i)
    EXPECT_GE(buckets[i].second, buckets[i - 1].second);
  EXPECT_EQ(value_of(h, {{"route", "/authorize"}}, "_count"), 5);
  EXPECT_NEAR(value_of(h, {{"route", "/authorize"}}, "_sum"), 12.001101, 1e-9);
  // Routes never asked are not written.
  EXPECT_EQ(value_of(h, {{"route", "/run"}}, "_count"), -1);
}

TEST(GateMetrics, EveryFamilyOnceWithHelpAndType) {
  GateMetrics m;
  // A non-empty digest makes quorvanta_policy_info appear, with the digest as a label and the
  // value 1.
  const auto fs = m.families({.policy_digest = "sha256:ab"});
  const std::vector<std::string> names = {"quorvanta_http_requests_total",
                                          "quorvanta_http_request_duration_seconds",
                                          "quorvanta_decisions_total",
                                          "quorvanta_gate_refusals_total",
                                          "quorvanta_receipts_total",
                                          "quorvanta_receipt_persist_failures_total",
                                          "quorvanta_replay_store_errors_total",
                                          "quorvanta_policy_reloads_total",
                                          "quorvanta_policy_info",
                                          "quorvanta_connections_open",
                                          "quorvanta_connections_shed_total",
                                          "quorvanta_build_info"};
  // All 12 families are checked in the exact order they are written, each with a non-empty HELP.
  ASSERT_EQ(fs.size(), names.size());
  for (std::size_t i = 0; i < fs.size(); ++i) {
    EXPECT_EQ(fs[i].name, names[i]);
    EXPECT_FALSE(fs[i].help.empty()) << fs[i].name;
  }
  EXPECT_EQ(value_of(family(fs, "quorvanta_policy_info"), {{"policy_digest", "sha256:ab"}}), 1);
  EXPECT_EQ(family(fs, "quorvanta_policy_info").type, MetricType::Gauge);
  EXPECT_EQ(family(fs, "quorvanta_build_info").samples.size(), 1u);
}

}  // namespace
}  // namespace quorvanta
