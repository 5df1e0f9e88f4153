/*
 * Counts the gate's traffic in one array of sharded atomic counters and renders it as Prometheus
 * text exposition. GateMetrics lays the array out in regions. First come the slots below kFixed.
 * Then come request counts per route and status, duration histogram buckets per route, and
 * duration sums in nanoseconds per route. After those, decisions are split into an allowed half
 * and a denied half by reason, followed by refusals by reason. The count_ methods map a route,
 * status, reason or duration to a slot and add to it on the calling thread's shard. families sums
 * each slot over all shards and builds MetricFamily values, which write_exposition turns into
 * text.
 */
#include "quorvanta/service/metrics.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "quorvanta/core/version.h"

namespace quorvanta {

namespace {

// route_index never matches the last route by its text; that slot takes every path not otherwise
// listed.
constexpr std::size_t kRouteCount = std::size(kMetricRoutes);
// Statuses outside this list, such as 405 or 408 which http_reason knows, are all counted under
// "other".
constexpr int kStatuses[] = {200, 204, 400, 403, 404, 413, 415, 431, 500, 501, 503};
// The last status slot: a status outside kStatuses.
constexpr std::size_t kStatusCount = std::size(kStatuses) + 1;
// One slot per bound, then +Inf.
constexpr std::size_t kBucketCount = std::size(kDurationBuckets) + 1;

// The histogram bounds in nanoseconds, for counting without floating point.
constexpr std::int64_t bound_ns(double seconds) {
  // Rounds to the nearest nanosecond, so a bound like 0.005 s becomes 5000000 even if the product
  // lands just below that in floating point.
  return static_cast<std::int64_t>(seconds * 1e9 + 0.5);
}
constexpr std::int64_t kBoundsNs[] = {
    bound_ns(kDurationBuckets[0]), bound_ns(kDurationBuckets[1]),  bound_ns(kDurationBuckets[2]),
    bound_ns(kDurationBuckets[3]), bound_ns(kDurationBuckets[4]),  bound_ns(kDurationBuckets[5]),
    bound_ns(kDurationBuckets[6]), bound_ns(kDurationBuckets[7]),  bound_ns(kDurationBuckets[8]),
    bound_ns(kDurationBuckets[9]), bound_ns(kDurationBuckets[10]), bound_ns(kDurationBuckets[11]),
    bound_ns(kDurationBuckets[12])};
// The list above names 13 bounds by hand. If kDurationBuckets changes length, this stops the build
// until the list matches.
static_assert(std::size(kBoundsNs) == std::size(kDurationBuckets));

// Compares every entry but the last; a path that matches none goes to the last slot.
std::size_t route_index(std::string_view path) noexcept {
  for (std::size_t i = 0; i + 1 < kRouteCount; ++i) {
    if (kMetricRoutes[i] == path) return i;
  }
  return kRouteCount - 1;
}

std::size_t status_index(int status) noexcept {
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kStatusCount - 1;
}

// Slots past the known statuses are labelled "other".
std::string status_label(std::size_t i) {
  return i < std::size(kStatuses) ? std::to_string(kStatuses[i]) : "other";
}

// The engine's decision reasons, then "other".
const std::vector<std::string_view> kDecisionReasons = {
    "explicit_allow", "explicit_deny",  "default_deny", "stale_request",
    "future_request", "unknown_action", "other"};

// The gate's refusal reasons (the capability checks in their order), then
// "other".
const std::vector<std::string_view> kRefusalReasons = {
    "unsupported capability version",
    "capability fields do not match the v0.1 schema",
    "capability fields do not match the v0.2 schema",
    "v0.2 capability parent id must be a string or null",
    "v0.2 capability constraints must be an object",
    "capability allowed_zones must be a non-empty list",
    "capability approval_tier must be an integer between 0 and 2",
    "capability delegation_allowed must be a boolean",
    "capability max_delegation_depth must be an integer between 0 and 3",
    "capability delegation_depth must be an integer between 0 and 3",
    "capability delegation depth exceeds its limit",
    "capability delegate_agent must be a non-empty string or null",
    "capability root_capability_id must be a non-empty string",
    "capability delegate_allowlist must be a list or null",
    "v0.2 capability actions must be a non-empty list",
    "v0.2 capability purposes must be a non-empty list",
    "wrong capability type",
    "capability issuer does not match signing key",
    "untrusted capability issuer",
    "capability does not authorize this request",
    "capability agent mismatch",
    "capability target mismatch",
    "capability action mismatch",
    "capability purpose mismatch",
    "capability delegate agent mismatch",
    "capability target scope mismatch",
    "capability action scope mismatch",
    "capability purpose scope mismatch",
    "only v0.2 capabilities can present a parent",
    "parent capability is not a valid signed envelope",
    "capability is not a valid attenuation of its parent",
    "invalid capability time window",
    "capability lifetime exceeds protocol maximum",
    "capability is not active yet",
    "capability has expired",
    "capability nonce is invalid",
    "capability has no matching policy",
    "capability matching policies are invalid",
    "capability obligations are invalid",
    "capability policy digest is invalid",
    "capability has no identifier",
    "capability revoked",
    "capability identifier is inconsistent",
    "capability replay detected",
    "other"};

// Builds the reason-to-slot map once, on first call, inside a static initialiser, which the
// language makes thread-safe. The map is allocated and never deleted, so it stays usable during
// static destruction. "other" is left out of it, so a lookup of "other" and of any unknown reason
// both miss and fall to the last slot.
const std::unordered_map<std::string_view, std::size_t>& refusal_index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::size_t>();
    for (std::size_t i = 0; i + 1 < kRefusalReasons.size(); ++i) m->emplace(kRefusalReasons[i], i);
    return m;
  }();
  return *index;
}

// Labels are written in the order given, and the suffix ("_bucket", "_sum", "_count") is appended
// to the family name.
MetricSample sample(double value, std::vector<std::pair<std::string, std::string>> labels = {},
                    std::string suffix = {}) {
  return MetricSample{.suffix = std::move(suffix), .labels = std::move(labels), .value = value};
}

double as_double(std::uint64_t v) { return static_cast<double>(v); }

}  // namespace

// Label values escape backslash, double quote and line feed, as the text format requires. Other
// bytes, carriage return included, pass unchanged.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Help text escapes only backslash and line feed; a double quote is left as is here.
std::string escape_help(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Whole numbers below 2^53 in magnitude print as integers ("42", not "42.000000"), and -0.0 prints
// "0". NaN and the infinities use the format's own spellings.
std::string format_sample_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
    return std::to_string(static_cast<std::int64_t>(value));
  char buf[400];
  // Plain decimals where they are short ("0.0005", not "5e-04").
  const double magnitude = std::fabs(value);
  // to_chars without a precision gives the shortest text that reads back as the same double. The
  // fixed form is forced for magnitudes from 1e-6 up to 1e15. Outside that range to_chars picks
  // the shorter form, so 2.5e-7 prints as "2.5e-07".
  const auto [end, ec] = magnitude >= 1e-6 && magnitude < 1e15
                             ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                             : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// Each family gives its HELP and TYPE lines, then its samples in order; a family with no samples
// still gets both lines. Label names are written unescaped, and a sample without labels gets no
// braces, e.g. "quorvanta_receipts_total 3".
std::string write_exposition(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    out += "# HELP " + f.name + " " + escape_help(f.help) + "\n";
    out += "# TYPE " + f.name + " ";
    out += f.type == MetricType::Counter ? "counter"
           : f.type == MetricType::Gauge ? "gauge"
                                         : "histogram";
    out += "\n";
    for (const MetricSample& s : f.samples) {
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [name, value] : s.labels) {
          if (!first) out += ',';
          first = false;
          out += name;
          out += "=\"";
          out += escape_label_value(value);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += format_sample_value(s.value);
      out += '\n';
    }
  }
  return out;
}

// Each of the kShards rows holds lines_per_row_ lines. Size 20 gives (20+7)/8 = 3, and size 0
// still gets 1, so every row has storage. All cells start at zero.
ShardedCounters::ShardedCounters(std::size_t size)
    : size_(size),
      lines_per_row_((size + 7) / 8 == 0 ? 1 : (size + 7) / 8),
      lines_(new Line[kShards * lines_per_row_]) {
  for (std::size_t i = 0; i < kShards * lines_per_row_; ++i) {
    for (auto& v : lines_[i].v) v.store(0, std::memory_order_relaxed);
  }
}

// Threads get shards round-robin the first time they count: the first caller gets shard 0, the
// next shard 1, wrapping at kShards. The thread_local keeps that choice for the thread's whole
// life.
std::size_t ShardedCounters::shard_of_this_thread() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Sums the cell over every shard with relaxed loads. Adds made during the loop may or may not be
// included, and separate cells are not read at one instant.
std::uint64_t ShardedCounters::value(std::size_t cell) const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s < kShards; ++s) sum += row(s)[cell].load(std::memory_order_relaxed);
  return sum;
}

// Each region's base is the previous base plus that region's size, so these members must be
// initialised in this order. The last base plus the refusal slots gives the counter array's size.
GateMetrics::GateMetrics()
    : requests_base_(kFixed),
      buckets_base_(requests_base_ + kRouteCount * kStatusCount),
      sums_base_(buckets_base_ + kRouteCount * kBucketCount),
      decisions_base_(sums_base_ + kRouteCount),
      refusals_base_(decisions_base_ + 2 * kDecisionReasons.size()),
      counters_(refusals_base_ + kRefusalReasons.size()),
      connections_(std::make_shared<ConnectionCounters>()) {}

const std::vector<std::string_view>& GateMetrics::decision_reasons() { return kDecisionReasons; }
const std::vector<std::string_view>& GateMetrics::gate_refusal_reasons() { return kRefusalReasons; }

// A negative elapsed time counts as 0. The bucket is the first whose bound is at least the
// duration, as the "le" label says: with a 0.005 s bound, 5000000 ns lands in it and 5000001 ns in
// the next. A duration above every bound lands in the +Inf slot. The sum keeps whole nanoseconds.
void GateMetrics::count_request(std::string_view path, int status,
                                std::chrono::nanoseconds elapsed) noexcept {
  const std::size_t route = route_index(path);
  counters_.add(requests_base_ + route * kStatusCount + status_index(status));
  const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  std::size_t bucket = 0;
  while (bucket < std::size(kBoundsNs) && ns > kBoundsNs[bucket]) ++bucket;
  counters_.add(buckets_base_ + route * kBucketCount + bucket);
  counters_.add(sums_base_ + route, static_cast<std::uint64_t>(ns));
}

// The linear search stops at the last entry, so an unknown reason counts as "other". Denied
// decisions are offset by the number of reasons.
void GateMetrics::count_decision(bool allowed, std::string_view reason) noexcept {
  std::size_t i = 0;
  while (i + 1 < kDecisionReasons.size() && kDecisionReasons[i] != reason) ++i;
  counters_.add(decisions_base_ + (allowed ? 0 : kDecisionReasons.size()) + i);
}

// Unknown reasons go to the last slot, "other".
void GateMetrics::count_gate_refusal(std::string_view reason) noexcept {
  const auto& index = refusal_index();
  auto it = index.find(reason);
  counters_.add(refusals_base_ + (it == index.end() ? kRefusalReasons.size() - 1 : it->second));
}

// Builds the families in a fixed order: requests, duration, decisions, refusals, then the single
// counters, reloads, policy info, connections and build info.
std::vector<MetricFamily> GateMetrics::families(const MetricsSnapshotOptions& options) const {
  std::vector<MetricFamily> out;
  using Labels = std::vector<std::pair<std::string, std::string>>;

  MetricFamily requests{.name = "quorvanta_http_requests_total",
                        .help = "HTTP requests answered by the gate, by route and status.",
                        .type = MetricType::Counter,
                        .samples = {}};
  MetricFamily duration{.name = "quorvanta_http_request_duration_seconds",
                        .help = "Time from a complete request to its answer being ready, by route.",
                        .type = MetricType::Histogram,
                        .samples = {}};
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    const std::string route(kMetricRoutes[r]);
    for (std::size_t s = 0; s < kStatusCount; ++s) {
      const std::uint64_t n = counters_.value(requests_base_ + r * kStatusCount + s);
      // Request series with a zero count are left out.
      if (n != 0)
        requests.samples.push_back(
            sample(as_double(n), {{"route", route}, {"status", status_label(s)}}));
    }
    // Buckets are cumulative: each bucket sample is the running total up to its bound. So the +Inf
    // bucket equals the route's timed requests, which is also its _count.
    std::uint64_t cumulative = 0;
    std::vector<MetricSample> buckets;
    for (std::size_t b = 0; b < kBucketCount; ++b) {
      cumulative += counters_.value(buckets_base_ + r * kBucketCount + b);
      buckets.push_back(
          sample(as_double(cumulative),
                 {{"route", route},
                  {"le", b < std::size(kDurationBuckets) ? format_sample_value(kDurationBuckets[b])
                                                         : "+Inf"}},
                 "_bucket"));
    }
    // A route with no timed request gets no histogram series at all, not even zero buckets.
    if (cumulative == 0) continue;
    for (MetricSample& b : buckets) duration.samples.push_back(std::move(b));
    // The nanosecond sum is divided by 1e9 to report seconds.
    duration.samples.push_back(sample(static_cast<double>(counters_.value(sums_base_ + r)) / 1e9,
                                      {{"route", route}}, "_sum"));
    duration.samples.push_back(sample(as_double(cumulative), {{"route", route}}, "_count"));
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(duration));

  MetricFamily decisions{.name = "quorvanta_decisions_total",
                         .help = "Policy decisions, by outcome and the engine's reason.",
                         .type = MetricType::Counter,
                         .samples = {}};
  // Allowed outcomes are listed before denied ones, and reasons with a zero count are skipped.
  for (int allowed = 1; allowed >= 0; --allowed) {
    for (std::size_t i = 0; i < kDecisionReasons.size(); ++i) {
      const std::uint64_t n =
          counters_.value(decisions_base_ + (allowed ? 0 : kDecisionReasons.size()) + i);
      if (n != 0) {
        decisions.samples.push_back(
            sample(as_double(n), {{"allowed", allowed ? "true" : "false"},
                                  {"reason", std::string(kDecisionReasons[i])}}));
      }
    }
  }
  out.push_back(std::move(decisions));

  MetricFamily refusals{.name = "quorvanta_gate_refusals_total",
                        .help = "Capabilities refused by the gate, by refusal reason.",
                        .type = MetricType::Counter,
                        .samples = {}};
  // Every refusal reason is emitted even at zero, unlike requests and decisions.
  for (std::size_t i = 0; i < kRefusalReasons.size(); ++i) {
    refusals.samples.push_back(sample(as_double(counters_.value(refusals_base_ + i)),
                                      {{"reason", std::string(kRefusalReasons[i])}}));
  }
  out.push_back(std::move(refusals));

  // Builds a family with exactly one sample.
  const auto plain = [&](std::string name, std::string help, MetricType type, double value,
                         Labels labels = {}) {
    MetricFamily f{.name = std::move(name), .help = std::move(help), .type = type, .samples = {}};
    f.samples.push_back(sample(value, std::move(labels)));
    return f;
  };
  out.push_back(plain("quorvanta_receipts_total", "Receipts appended to the receipt log.",
                      MetricType::Counter, as_double(counters_.value(kReceipts))));
  out.push_back(plain("quorvanta_receipt_persist_failures_total",
                      "Receipt-log writes to disk that failed.", MetricType::Counter,
                      as_double(counters_.value(kPersistFailures))));
  out.push_back(plain("quorvanta_replay_store_errors_total",
                      "Replay-store failures (the capability was refused).", MetricType::Counter,
                      as_double(counters_.value(kReplayErrors))));

  MetricFamily reloads{.name = "quorvanta_policy_reloads_total",
                       .help = "Attempts to install a changed policy file, by result.",
                       .type = MetricType::Counter,
                       .samples = {}};
  reloads.samples.push_back(
      sample(as_double(counters_.value(kReloadsApplied)), {{"result", "applied"}}));
  reloads.samples.push_back(
      sample(as_double(counters_.value(kReloadsRefused)), {{"result", "refused"}}));
  out.push_back(std::move(reloads));

  MetricFamily info{.name = "quorvanta_policy_info",
                    .help = "The policy in force: 1, labelled with its digest.",
                    .type = MetricType::Gauge,
                    .samples = {}};
  // With an empty digest the family is still written, with its HELP and TYPE lines but no sample.
  if (!options.policy_digest.empty())
    info.samples.push_back(sample(1, {{"policy_digest", options.policy_digest}}));
  out.push_back(std::move(info));

  // Read from the shared connection counters with relaxed loads, not from the sharded array.
  out.push_back(plain("quorvanta_connections_open", "Connections open at the HTTP server.",
                      MetricType::Gauge,
                      static_cast<double>(connections_->open.load(std::memory_order_relaxed))));
  out.push_back(plain("quorvanta_connections_shed_total",
                      "Connections closed or refused at the connection limit.", MetricType::Counter,
                      as_double(connections_->shed.load(std::memory_order_relaxed))));
  // The value is always 1; the version travels in the label.
  out.push_back(plain("quorvanta_build_info", "The gate's build: 1, labelled with its version.",
                      MetricType::Gauge, 1, {{"version", std::string(kVersion)}}));
  return out;
}

}  // namespace quorvanta
