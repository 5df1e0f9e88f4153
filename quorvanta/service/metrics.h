// The gate's metrics: counters kept on the hot path with relaxed atomics in
// per-thread shards (summed only when scraped), and a small writer of the
// Prometheus text exposition format 0.0.4.
//
//   GateMetrics m;
//   m.count_request("/run", 200, elapsed);
//   std::string text = write_exposition(m.families({.policy_digest = digest}));
//
// Thread-safety: every count_* member and families() may be called from any
// number of threads at once; the writer functions are pure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta {

// ---- The exposition format -------------------------------------------------

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Histogram };

struct MetricSample {
  // Appended to the family's name: "", "_bucket", "_sum" or "_count".
  std::string suffix;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<MetricSample> samples;
};

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// A HELP text with backslash and line feed escaped.
std::string escape_help(std::string_view help);
// A sample value: integers in plain decimal, +Inf, -Inf and NaN by name,
// other numbers in the shortest form that reads back the same.
std::string format_sample_value(double value);
// Every family with its HELP and TYPE lines, then its samples; one line
// feed after each line.
std::string write_exposition(const std::vector<MetricFamily>& families);

// ---- Sharded counters --------------------------------------------------------

// `size` counters, each kept once per shard; a thread adds to the shard it
// was given on its first use, so threads seldom share a cache line.
class ShardedCounters {
 public:
  static constexpr std::size_t kShards = 16;
  explicit ShardedCounters(std::size_t size);
  void add(std::size_t cell, std::uint64_t amount = 1) noexcept {
    row(shard_of_this_thread())[cell].fetch_add(amount, std::memory_order_relaxed);
  }
  // The sum over the shards (a relaxed read: exact once the adders are
  // done, never torn).
  std::uint64_t value(std::size_t cell) const noexcept;
  std::size_t size() const noexcept { return size_; }

 private:
  struct alignas(64) Line {
    std::atomic<std::uint64_t> v[8];
  };
  static std::size_t shard_of_this_thread() noexcept;
  std::atomic<std::uint64_t>* row(std::size_t shard) const noexcept {
    return lines_[shard * lines_per_row_].v;
  }
  std::size_t size_;
  std::size_t lines_per_row_;
  std::unique_ptr<Line[]> lines_;
};

// ---- The gate's families -----------------------------------------------------

// The routes counted by name; every other path counts as "other".
inline constexpr std::string_view kMetricRoutes[] = {
    "/", "/health", "/receipts", "/run", "/authorize", "/verify", "/receipt", "/metrics", "other"};
// The upper bounds of the request-duration histogram, in seconds (and
// +Inf after them).
inline constexpr double kDurationBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,    0.25,  0.5,    1,     2.5,  5};

// Counts the HTTP server keeps for its owner. Thread-safety: atomics.
struct ConnectionCounters {
  std::atomic<std::int64_t> open{0};
  std::atomic<std::uint64_t> shed{0};
};

struct MetricsSnapshotOptions {
  // The digest of the policy in force (empty: no quorvanta_policy_info).
  std::string policy_digest = {};
};

class GateMetrics {
 public:
  GateMetrics();
  GateMetrics(const GateMetrics&) = delete;
  GateMetrics& operator=(const GateMetrics&) = delete;

  // One answered request: its route (see kMetricRoutes), status and time.
  void count_request(std::string_view path, int status, std::chrono::nanoseconds elapsed) noexcept;
  // One decision of the policy engine; a reason outside the engine's known
  // ones counts as "other".
  void count_decision(bool allowed, std::string_view reason) noexcept;
  // One refusal of the gate; a reason outside the gate's known ones counts
  // as "other".
  void count_gate_refusal(std::string_view reason) noexcept;
  void count_receipt() noexcept { counters_.add(kReceipts); }
  void count_receipt_persist_failure() noexcept { counters_.add(kPersistFailures); }
  void count_replay_store_error() noexcept { counters_.add(kReplayErrors); }
  // One attempt to install a changed policy file.
  void count_policy_reload(bool applied) noexcept {
    counters_.add(applied ? kReloadsApplied : kReloadsRefused);
  }
  // The connection counts the HTTP server updates (HttpServerOptions::connections).
  const std::shared_ptr<ConnectionCounters>& connections() const { return connections_; }

  // Every family, in a fixed order.
  std::vector<MetricFamily> families(const MetricsSnapshotOptions& options = {}) const;

  // The known label values, in the order they are written.
  static const std::vector<std::string_view>& decision_reasons();
  static const std::vector<std::string_view>& gate_refusal_reasons();

 private:
  static constexpr std::size_t kReceipts = 0, kPersistFailures = 1, kReplayErrors = 2,
                               kReloadsApplied = 3, kReloadsRefused = 4, kFixed = 5;
  std::size_t requests_base_, buckets_base_, sums_base_, decisions_base_, refusals_base_;
  ShardedCounters counters_;
  std::shared_ptr<ConnectionCounters> connections_;
};

}  // namespace quorvanta
