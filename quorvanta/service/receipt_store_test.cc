/*
 * Tests the receipt stores and how GateService relies on them. They check that a failed append
 * leaves memory and store in agreement and that a retry files the refused receipt. They also cover
 * the journal's line format, its start-up checks, torn-line repair, its one-time import of the
 * receipt-log file and group syncs, plus config parsing, export, killed gate processes and two
 * gates sharing one PostgreSQL table. Helpers build services over a chosen store, issue
 * capabilities whose receipts are filed later, and cause outages with a file-size limit, a
 * read-only directory or a stopped database.
 */
#include "quorvanta/service/receipt_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/process.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/testkit/postgres.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/postgres_receipt_store.h"
#include "quorvanta/service/receipt_export.h"
#include "quorvanta/service/receipt_store_config.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace qvtest::service;
using std::chrono::milliseconds;

// Ends a PostgreSQL test early through QV_SKIP_OR_FAIL with the shared server's reason when it
// cannot be started; the do/while(0) keeps the macro a single statement.
#define REQUIRE_SERVER()                                       \
  do {                                                         \
    if (!qvtest::PostgresServer::shared().ensure_running())    \
      QV_SKIP_OR_FAIL(qvtest::PostgresServer::shared().why()); \
  } while (0)

qvtest::PostgresServer& db() { return qvtest::PostgresServer::shared(); }

// Receipts are compared by their payload's receipt_id, which the tests use as identity across
// stores, restarts and HTTP answers.
std::string receipt_id(const Value& envelope) {
  return std::string(envelope.as_object().at("payload").as_object().at("receipt_id").as_string());
}

std::set<std::string> receipt_ids(const Array& entries) {
  std::set<std::string> out;
  for (const Value& e : entries) out.insert(receipt_id(e));
  return out;
}

// A final line without its line feed is still returned, and a trailing line feed adds no empty
// line: "a\nb\n" and "a\nb" both give {"a","b"}, while "a\n\nb" keeps the blank middle line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// Every line gets its line feed, the last included, so joined_lines(lines_of(t)) equals t for a
// text of complete lines.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Fresh keys per test, so chains of different tests, and their executor kids in the shared
// database, never mix.
struct Keys {
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  Ed25519KeyPair executor = Ed25519KeyPair::generate();
};

// A null store (as in the first test) leaves the service without one. Tests that restart a service
// pass the same Keys, so the reloaded chain verifies against the same executor.
std::unique_ptr<GateService> service_over(const Keys& keys, std::shared_ptr<ReceiptStore> store) {
  return std::make_unique<GateService>(GateServiceOptions{
      .issuer_key = keys.issuer,
      .executor_key = keys.executor,
      .trusted_policy_issuers = {"urn:person:space-owner"},
      .receipt_store = std::move(store),
  });
}

// Only this executor's kid is trusted, so a chain signed by other keys fails here.
bool chain_verifies(const Array& entries, const std::string& executor_kid) {
  return verify_receipt_chain(entries, {.trusted_executors = TrustedSet{executor_kid}});
}

// The filing of one receipt after its capability was issued: what a client
// retries after an error.
struct PendingReceipt {
  Value request;
  Value capability;
};

// Authorizes without filing a receipt, so the test decides when, and how often, the receipt for
// this capability is filed.
PendingReceipt authorized(GateService& svc) {
  Object a = svc.authorize(demo_request());
  return {a["request"], a["capability"]};
}

// A full disk for every file that would grow past `bytes` (writes beyond
// fail with EFBIG, a write across the limit is cut short), for the life of
// the object.
class FullDisk {
 public:
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with EFBIG instead of killing the test
  // process. The limit is process-wide: it binds every thread and every file the process writes
  // while the object lives.
  explicit FullDisk(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // `bytes` is an absolute file size, so callers pass the current size plus a margin. Only the
    // soft limit changes; the hard one is kept so the destructor can restore the old soft limit.
    rlimit r{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FullDisk() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

// A directory in which nothing can be created, for the life of the object:
// its write permission taken away, or, for root (whom permissions do not
// stop), the immutable attribute set.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      // Without root, chmod 0555 removes write permission; ok_ records whether the outage took
      // effect so the caller can fall back to another one.
      ok_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    chattr_ = find_executable("chattr", "/usr/bin:/bin:/usr/sbin:/sbin");
    // ok_ stays false when chattr is not found on this search path or fails, for example on a file
    // system without the immutable attribute.
    ok_ = chattr_ && run_process(*chattr_, {"+i", dir_.string()}).status == 0;
  }
  ~ReadOnlyDirectory() {
    // The directory gets 0755 back whatever mode it had before.
    if (::geteuid() != 0)
      ::chmod(dir_.c_str(), 0755);
    else if (chattr_)
      run_process(*chattr_, {"-i", dir_.string()});
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  std::optional<fs::path> chattr_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// The receipt log gives back what could not be stored

TEST(ReceiptLogTruncate, DropsTheTailAndLetsItsCapabilitiesBeFiledAgain) {
  Keys keys;
  // Without a store the service keeps its chain only in memory; here it only makes three receipts
  // and issues a capability.
  auto svc = service_over(keys, nullptr);
  for (int i = 0; i < 3; ++i) svc->run(demo_request());
  Array kept = svc->receipt_entries();
  ReceiptLog log(keys.executor);
  // Restored from the service's three receipts, the log's next receipt links to the third of them.
  log.restore(kept);
  PendingReceipt p = authorized(*svc);
  ActionGate gate(ActionGateOptions{.trusted_issuers = {svc->issuer_kid()}});
  ActionRequest request = request_from_object(p.request);
  VerifiedCapability claims = gate.authorize(p.capability, request);
  log.append(claims, "succeeded", {.request = request});
  // truncate(3) keeps the first three entries; the check below shows it also forgets the removed
  // receipt's capability, so that capability can be filed again.
  log.truncate(3);
  EXPECT_EQ(log.entries(), kept);
  EXPECT_FALSE(log.has_receipt(std::string(claims["capability_id"].as_string())));
  // Filed again, it chains to the last kept receipt.
  log.append(claims, "failed", {.request = request});
  EXPECT_TRUE(chain_verifies(log.entries(), keys.executor.kid()));
  EXPECT_EQ(log.size(), 4u);
}

// A store that cannot take receipts for a while, then can again: nothing
// that was refused is kept in memory or stored, the client's retry files
// it, and a restart finds exactly the receipts that were answered.
TEST(ReceiptPersistence, FailedStoreKeepsMemoryAndStoreInAgreement) {
  // Each case gives how to open the store over a directory, an outage that lasts as long as the
  // returned object, and the file that must stay byte-identical during it.
  struct Case {
    std::string name;
    std::function<std::shared_ptr<ReceiptStore>(const fs::path& dir)> open;
    // The outage, for as long as the returned object lives.
    std::function<std::shared_ptr<void>(const fs::path& dir)> outage;
    // The bytes that must not change while the store is down (empty: none).
    std::string stored_file;
  };
  const std::string executor_tag = to_hex(secure_random_bytes(4));
  std::vector<Case> cases = {
      {"file, disk full",
       [](const fs::path& dir) { return std::make_shared<FileReceiptStore>(dir / "log.json"); },
       [](const fs::path& dir) {
         // The file store rewrites the whole chain through a temporary file, so any new receipt
         // pushes the rewrite past the 10-byte margin.
         return std::make_shared<FullDisk>(fs::file_size(dir / "log.json") + 10);
       },
       "log.json"},
      {"journal, disk full",
       [](const fs::path& dir) {
         return std::make_shared<JournalReceiptStore>(dir / "journal.jsonl");
       },
       // Room for part of one line: the write is cut short and cut back.
       [](const fs::path& dir) {
         return std::make_shared<FullDisk>(fs::file_size(dir / "journal.jsonl") + 100);
       },
       "journal.jsonl"},
  };
  // pg_keys outlives the loop because the PostgreSQL open lambda captures it by reference, and
  // that case's service must use these same keys so its executor_kid matches.
  Keys pg_keys;
  if (db().ensure_running()) {
    cases.push_back({"postgres, database down",
                     [&pg_keys](const fs::path&) {
                       return std::make_shared<PostgresReceiptStore>(
                           PostgresReceiptStoreOptions{.url = db().url(),
                                                       .password = db().password(),
                                                       .timeout = milliseconds(2000),
                                                       .executor_kid = pg_keys.executor.kid()});
                     },
                     [](const fs::path&) {
                       // The returned pointer holds no object, only a deleter, so ending the
                       // outage restarts the server.
                       db().stop();
                       return std::shared_ptr<void>(nullptr, [](void*) { db().ensure_running(); });
                     },
                     ""});
  } else if (qvtest::in_ci()) {
    ADD_FAILURE() << "required under CI: " << db().why();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // An empty stored_file marks the database case, which must sign with pg_keys to match the kid
    // its store was opened for.
    Keys keys = c.stored_file.empty() ? pg_keys : Keys{};
    auto svc = service_over(keys, c.open(tmp.path()));
    std::set<std::string> answered;
    // The three stored receipts give the file the size that the FullDisk limits are computed from.
    for (int i = 0; i < 3; ++i) answered.insert(receipt_id(svc->run(demo_request())["receipt"]));
    const std::string before =
        c.stored_file.empty() ? std::string() : slurp(tmp.path() / c.stored_file);
    std::vector<PendingReceipt> refused;
    {
      // The outage lasts only for this scope; destroying `down` ends it before the retries below.
      auto down = c.outage(tmp.path());
      for (int i = 0; i < 4; ++i) {
        PendingReceipt p = authorized(*svc);
        // The refused capability is kept: it was issued, but no receipt for it is held, so it can
        // be filed once the store works again.
        EXPECT_ANY_THROW(svc->receipt(p.request, p.capability, "succeeded"));
        refused.push_back(std::move(p));
        // /run consumes its capability first, then fails the same way.
        EXPECT_ANY_THROW(svc->run(demo_request()));
      }
      // Eight filings failed (four receipts, four runs), yet memory still holds only the three
      // stored receipts, and health agrees: each failed append was taken back out of the chain.
      EXPECT_EQ(svc->receipt_entries().size(), 3u);
      EXPECT_EQ(svc->health()["receipt_count"].as_int64(), 3);
      if (!c.stored_file.empty()) {
        // Byte-identical means the failed write left neither part of a journal line nor a changed
        // receipt log.
        EXPECT_EQ(slurp(tmp.path() / c.stored_file), before);
      }
    }
    for (const auto& p : refused) {
      // The retry succeeds with the same capability, which shows the refused filing left no
      // terminal receipt for it.
      Object r = svc->receipt(p.request, p.capability, "succeeded");
      EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
      answered.insert(receipt_id(r["receipt"]));
    }
    Array entries = svc->receipt_entries();
    // Capabilities consumed by the failed /run calls have no receipts, so the chain is exactly the
    // 3 + 4 answered receipts.
    EXPECT_EQ(receipt_ids(entries), answered);
    svc.reset();
    // Reopening the same store (the same directory, or the same database and kid) must give
    // exactly the chain held in memory.
    auto restarted = service_over(keys, c.open(tmp.path()));
    EXPECT_EQ(restarted->receipt_entries(), entries);
    EXPECT_TRUE(restarted->list_receipts()["chain_valid"].as_bool());
  }
}

// Four clients run actions while the receipts cannot be stored for a
// while: every receipt stored was answered 200, every 500 left none, and a
// receipt refused with 500 is filed by its retry.
TEST(ReceiptPersistence, StreamsOfRunsAcrossAnOutageOverHttp) {
  struct Case {
    std::string format;
    std::string stored;
  };
  for (const Case& c :
       {Case{"file", "receipt-log.json"}, Case{"journal", "receipt-journal.jsonl"}}) {
    SCOPED_TRACE(c.format);
    TempDir tmp;
    TempDir elsewhere;
    fs::path dir = tmp.path() / "gate";
    init_deployment(dir);
    Object config = kDefaultConfig;
    // The replay database outside the directory that goes read-only.
    config["replay_db"] = (elsewhere.path() / "replay.sqlite3").string();
    config["receipt_log_format"] = c.format;
    put_file(dir / "config.json", to_config_json(config));
    auto built = build_service_from_dir(dir);
    TestServer server(built.service);
    // One receipt first, so the store exists.
    ASSERT_EQ(post_json(server.port(), "/run", demo_request()).status, 200);

    std::atomic<bool> stop{false};
    std::mutex m;
    std::set<std::string> ok;
    // Guarded by `m`, like `ok`.
    int failed = 0;
    std::vector<std::thread> streams;
    for (int t = 0; t < 4; ++t) {
      // Each stream records 200 answers by receipt id and counts 500s; any other status fails the
      // test, since an outage may show only as 500.
      streams.emplace_back([&] {
        while (!stop) {
          RawResponse r = post_json(server.port(), "/run", demo_request());
          std::lock_guard lock(m);
          if (r.status == 200)
            ok.insert(receipt_id(r.json().as_object()["receipt"]));
          else if (r.status == 500)
            ++failed;
          else
            ADD_FAILURE() << r.raw;
        }
      });
    }
    // Lets the streams store receipts before the outage starts.
    std::this_thread::sleep_for(milliseconds(200));
    PendingReceipt retried;
    {
      std::shared_ptr<void> outage;
      if (c.format == "file") {
        // For the receipt-log file, a read-only directory stops the temporary-file-and-rename
        // rewrite; if it cannot be set up, the FullDisk below is used instead.
        auto ro = std::make_shared<ReadOnlyDirectory>(dir);
        if (ro->ok()) outage = ro;
      }
      // An open journal does not mind a read-only directory (nor does a
      // file system without the immutable attribute let root make one): a
      // full disk stops either.
      if (!outage) outage = std::make_shared<FullDisk>(fs::file_size(dir / c.stored) + 100);
      Value a = post_json(server.port(), "/authorize", demo_request()).json();
      retried = {a.as_object()["request"], a.as_object()["capability"]};
      Object body;
      body["request"] = retried.request;
      body["capability"] = retried.capability;
      body["result"] = "succeeded";
      // A receipt filed during the outage is refused; its capability is kept in `retried` for the
      // filing after it.
      EXPECT_EQ(post_json(server.port(), "/receipt", body).status, 500);
      // The outage lasts 400 ms while the streams keep posting, so some of their runs fail.
      std::this_thread::sleep_for(milliseconds(400));
    }
    // The streams run 200 ms past the outage, so receipts stored after recovery are checked as
    // well.
    std::this_thread::sleep_for(milliseconds(200));
    stop = true;
    for (auto& t : streams) t.join();
    Object body;
    body["request"] = retried.request;
    body["capability"] = retried.capability;
    body["result"] = "succeeded";
    // A 200 here shows the refused filing left nothing behind that would block its capability.
    RawResponse again = post_json(server.port(), "/receipt", body);
    ASSERT_EQ(again.status, 200) << again.raw;
    ok.insert(receipt_id(again.json().as_object()["receipt"]));

    EXPECT_GT(failed, 0) << "the outage refused nothing";
    // The export reads the chain from the deployment directory in the format's own way, apart from
    // the running service's memory.
    Array stored = parse_json(export_receipts_from_dir(dir)).as_array();
    std::set<std::string> stored_ids = receipt_ids(stored);
    // Set equality shows every 200 answer was stored and no 500 left a receipt behind.
    stored_ids.erase(receipt_id(stored[0]));  // the first, filed before the streams
    EXPECT_EQ(stored_ids, ok);
    EXPECT_TRUE(chain_verifies(stored, built.service->executor_kid()));
  }
}

// ---------------------------------------------------------------------------
// The journal

// A journal of `n` receipts written by a service; its lines.
std::vector<std::string> journal_of(const Keys& keys, const fs::path& path, int n) {
  // Written through a real service, so each line is a valid envelope; the service is destroyed on
  // return, before the file is read.
  auto svc = service_over(keys, std::make_shared<JournalReceiptStore>(path));
  for (int i = 0; i < n; ++i) svc->run(demo_request());
  return lines_of(slurp(path));
}

// The notice callback is always set, so notices never go to the log; they are collected only when
// a vector is given.
std::unique_ptr<GateService> start_on_journal(const Keys& keys, const fs::path& path,
                                              std::vector<std::string>* notices = nullptr) {
  return service_over(
      keys, std::make_shared<JournalReceiptStore>(
                path, JournalReceiptStoreOptions{.notice = [notices](std::string_view text) {
                  if (notices) notices->emplace_back(text);
                }}));
}

TEST(ReceiptJournal, OneCompactLinePerReceipt) {
  TempDir tmp;
  Keys keys;
  auto svc = start_on_journal(keys, tmp / "j.jsonl");
  for (int i = 0; i < 3; ++i) svc->run(demo_request());
  Array entries = svc->receipt_entries();
  std::string expected;
  // The expected file is each envelope in compact JSON followed by one line feed, nothing else.
  for (const Value& e : entries) expected += to_compact_json(e) + "\n";
  EXPECT_EQ(slurp(tmp / "j.jsonl"), expected);
  svc.reset();
  // A restart continues the chain.
  auto again = start_on_journal(keys, tmp / "j.jsonl");
  Object r = again->run(demo_request());
  EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
  // The new receipt links to the digest of the last stored envelope, so the restart read the
  // chain's tail from the journal.
  EXPECT_EQ(r["receipt"].as_object()["payload"].as_object()["previous_receipt_hash"],
            Value(digest(entries.back())));
}

// A gate over a store that reads receipts back holds only the last one:
// what it answers must still be the stored chain, across a restart and
// the receipts filed after it, and a capability receipted before the
// restart still has its terminal receipt.
TEST(ReceiptReadBack, AnswersFromTheStoredChainAcrossARestart) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<ReceiptStore>(const fs::path& dir, const Keys& keys)> open;
  };
  std::vector<Case> cases = {
      {"journal",
       [](const fs::path& dir, const Keys&) {
         return std::make_shared<JournalReceiptStore>(dir / "j.jsonl");
       }},
  };
  if (db().ensure_running()) {
    cases.push_back({"postgres", [](const fs::path&, const Keys& keys) {
                       return std::make_shared<PostgresReceiptStore>(
                           PostgresReceiptStoreOptions{.url = db().url(),
                                                       .password = db().password(),
                                                       .executor_kid = keys.executor.kid()});
                     }});
  } else if (qvtest::in_ci()) {
    ADD_FAILURE() << "required under CI: " << db().why();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Keys keys;
    Array chain;
    PendingReceipt receipted_before;
    {
      auto svc = service_over(keys, c.open(tmp.path(), keys));
      // 150 receipts exceed kNewestReceiptsHeld (100), so after the restart the service holds only
      // the newest ones and must read the older ones back from the store.
      for (int i = 0; i < 150; ++i) chain.push_back(svc->run(demo_request())["receipt"]);
      // The 151st receipt is filed through a separately issued capability, so its terminal receipt
      // can be checked after the restart.
      receipted_before = authorized(*svc);
      chain.push_back(svc->receipt(receipted_before.request, receipted_before.capability,
                                   "succeeded")["receipt"]);
    }
    auto svc = service_over(keys, c.open(tmp.path(), keys));
    // All 151 entries must come back, the older ones through the store's read.
    EXPECT_EQ(svc->receipt_entries(), chain);
    try {
      // After the restart the service must still find this capability's terminal receipt and
      // refuse a second one with InvalidInput.
      svc->receipt(receipted_before.request, receipted_before.capability, "failed");
      ADD_FAILURE() << "a second receipt was filed";
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), "a terminal receipt already exists for this capability");
    }
    // Enough that the newest receipts held in memory move on past the
    // ones read at start.
    for (int i = 0; i < 2 * static_cast<int>(kNewestReceiptsHeld); ++i) {
      Object r = svc->run(demo_request());
      EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
      chain.push_back(r["receipt"]);
    }
    EXPECT_EQ(svc->receipt_entries(), chain);
    EXPECT_TRUE(chain_verifies(chain, keys.executor.kid()));
    const auto count = static_cast<std::int64_t>(chain.size());
    EXPECT_EQ(svc->health()["receipt_count"].as_int64(), count);
    // The limits cover zero, the edges of kNewestReceiptsHeld (99, 100, 101), more than memory
    // holds (250, count - 1, count), more than the chain holds (count + 5), and a negative value.
    for (std::int64_t limit :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{99}, std::int64_t{100}, std::int64_t{101},
          std::int64_t{250}, count - 1, count, count + 5, std::int64_t{-1}}) {
      SCOPED_TRACE(limit);
      Object listed = svc->list_receipts(limit);
      Array newest;
      // The expected page is newest first, with min(max(limit, 0), count) receipts: with count 351
      // and limit 250 it runs from chain[350] down to chain[101], and a limit of -1 gives none.
      for (std::int64_t i = 0; i < std::min<std::int64_t>(std::max<std::int64_t>(limit, 0), count);
           ++i)
        newest.push_back(chain[chain.size() - 1 - static_cast<std::size_t>(i)]);
      EXPECT_EQ(listed["count"].as_int64(), count);
      EXPECT_TRUE(listed["chain_valid"].as_bool());
      EXPECT_EQ(listed["receipts"], Value(newest));
    }
  }
}

// Receipts filed at the same moment share syncs; each is answered only
// once its line is stored, and the lines are in chain order.
TEST(ReceiptJournal, ConcurrentReceiptsShareSyncsInChainOrder) {
  TempDir tmp;
  Keys keys;
  // Each sync takes a while, as on a slow disk: the receipts that arrive
  // meanwhile queue for the next one.
  auto store = std::make_shared<JournalReceiptStore>(
      tmp / "j.jsonl", JournalReceiptStoreOptions{.before_sync = [](std::size_t) {
        std::this_thread::sleep_for(milliseconds(20));
      }});
  auto svc = service_over(keys, store);
  // 48 receipts from 8 threads while each sync is slowed, so receipts wait and share syncs.
  constexpr int kThreads = 8, kEach = 6;
  std::mutex m;
  std::set<std::string> answered;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Object r = svc->run(demo_request());
        EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
        const std::string id = receipt_id(r["receipt"]);
        // Answered, so already in the file.
        EXPECT_NE(slurp(tmp / "j.jsonl").find(id), std::string::npos);
        std::lock_guard lock(m);
        answered.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kThreads * kEach));
  // Fewer syncs than receipts shows that at least one sync covered more than one receipt.
  EXPECT_LT(store->sync_count(), static_cast<std::uint64_t>(kThreads * kEach));
  Array lines;
  // Each line parsed in file order must verify as a chain, which shows the lines were written in
  // chain order.
  for (const std::string& line : lines_of(slurp(tmp / "j.jsonl")))
    lines.push_back(parse_json(line));
  EXPECT_TRUE(chain_verifies(lines, keys.executor.kid()));
  EXPECT_EQ(receipt_ids(lines), answered);
  svc.reset();
  // A restart must read back exactly these lines.
  EXPECT_EQ(start_on_journal(keys, tmp / "j.jsonl")->receipt_entries(), lines);
}

// A group whose write fails fails every receipt in it and leaves none of
// them; the chain goes on from the last stored receipt and the retries
// file them.
TEST(ReceiptJournal, FailedGroupLeavesNoneOfItsReceipts) {
  TempDir tmp;
  Keys keys;
  const fs::path path = tmp / "j.jsonl";
  std::promise<void> first_sync;
  std::atomic<int> syncs{0};
  std::shared_ptr<FullDisk> full;
  auto store = std::make_shared<JournalReceiptStore>(
      path, JournalReceiptStoreOptions{.before_sync = [&](std::size_t) {
        // Only the first sync does the work below: the post-increment gives 0 on the first call
        // and a positive value on every later one.
        if (syncs++ > 0) return;
        // The first receipt is written; the ones filed meanwhile queue as
        // the next group, which finds the disk full.
        first_sync.set_value();
        std::this_thread::sleep_for(milliseconds(300));
        // The limit is set after the first receipt's line is written but before its sync, so that
        // receipt still succeeds, while the next group's write runs past the limit.
        full = std::make_shared<FullDisk>(fs::file_size(path) + 100);
      }});
  auto svc = service_over(keys, store);
  constexpr int kQueued = 4;
  std::vector<PendingReceipt> pending;
  // Five capabilities are issued up front, so each later filing does only the receipt step.
  for (int i = 0; i < kQueued + 1; ++i) pending.push_back(authorized(*svc));
  std::string first_id;
  std::thread first([&] {
    first_id =
        receipt_id(svc->receipt(pending[0].request, pending[0].capability, "succeeded")["receipt"]);
  });
  // Waits until the first line is written and its sync is held, so the four queued filings arrive
  // while it is pending.
  first_sync.get_future().wait();
  std::atomic<int> failed{0};
  std::vector<std::thread> queued;
  for (int i = 1; i <= kQueued; ++i) {
    queued.emplace_back([&, i] {
      try {
        svc->receipt(pending[i].request, pending[i].capability, "succeeded");
      } catch (const StorageError&) {
        ++failed;
      }
    });
  }
  first.join();
  for (auto& t : queued) t.join();
  // Lifts the file-size limit before the retries.
  full.reset();
  // All four fail, and the file still holds only the first line: the cut-short group write was cut
  // back.
  EXPECT_EQ(failed.load(), kQueued);
  EXPECT_EQ(lines_of(slurp(path)).size(), 1u);
  EXPECT_EQ(svc->health()["receipt_count"].as_int64(), 1);
  // The retries file all four, chained after the first receipt.
  for (int i = 1; i <= kQueued; ++i) {
    EXPECT_TRUE(
        svc->receipt(pending[i].request, pending[i].capability, "succeeded")["receipt_chain_valid"]
            .as_bool());
  }
  Array entries = svc->receipt_entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kQueued + 1));
  EXPECT_EQ(receipt_id(entries[0]), first_id);
  svc.reset();
  auto restarted = start_on_journal(keys, path);
  EXPECT_EQ(restarted->receipt_entries(), entries);
  EXPECT_TRUE(restarted->list_receipts()["chain_valid"].as_bool());
}

TEST(ReceiptJournal, StartRefusesAnyLineThatDoesNotReadOrVerify) {
  TempDir tmp;
  Keys keys;
  const std::vector<std::string> good = journal_of(keys, tmp / "good.jsonl", 3);
  // Changes one character of the second envelope's signature; the line still parses but fails
  // verification.
  auto altered_signature = [&]() {
    Value e = parse_json(good[1]);
    std::string sig(e.as_object()["signature"].as_string());
    sig[5] = sig[5] == 'A' ? 'B' : 'A';
    e.as_object()["signature"] = sig;
    return to_compact_json(e);
  };
  Keys other;
  // A line signed by other keys, which never verifies under `keys`.
  const std::vector<std::string> foreign = journal_of(other, tmp / "foreign.jsonl", 1);
  struct Case {
    std::string name;
    std::string text;
    std::string line;
  };
  std::vector<Case> cases = {
      {"not JSON", joined_lines({good[0], "{\"alg\": ", good[2]}), "line 2"},
      {"blank line", joined_lines({good[0], "", good[1], good[2]}), "line 2"},
      {"an array", joined_lines({good[0], "[]", good[2]}), "line 2"},
      {"altered signature", joined_lines({good[0], altered_signature(), good[2]}), "line 2"},
      {"lines swapped", joined_lines({good[0], good[2], good[1]}), "line 2"},
      {"a line lost", joined_lines({good[0], good[2]}), "line 2"},
      {"another executor", joined_lines({foreign[0]}), "line 1"},
      {"broken last line with its line feed", joined_lines({good[0], good[1], "{\"x\""}), "line 3"},
      {"not UTF-8", joined_lines({good[0], "\xff\xfe", good[2]}), "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = tmp / "j.jsonl";
    put_file(p, c.text);
    try {
      start_on_journal(keys, p);
      ADD_FAILURE() << "started";
    } catch (const StartUpError& e) {
      // The message must name the journal path and then "line N:".
      EXPECT_NE(std::string(e.what()).find(p.string() + " " + c.line + ":"), std::string::npos)
          << e.what();
    }
    // A refused start leaves the file unchanged.
    EXPECT_EQ(slurp(p), c.text);
  }
}

TEST(ReceiptJournal, TornLastLineIsCutWithOneNotice) {
  TempDir tmp;
  Keys keys;
  const std::vector<std::string> good = journal_of(keys, tmp / "good.jsonl", 3);
  struct Case {
    std::string name;
    std::string tail;  // after the first two complete lines
    std::size_t kept;
    bool notice;
  };
  // Half a line and all but the closing brace are not complete objects, so they are cut with one
  // notice and two lines are kept. A complete envelope without its line feed is kept, with no
  // notice.
  std::vector<Case> cases = {
      {"half a line", good[2].substr(0, good[2].size() / 2), 2, true},
      {"all but the closing brace", good[2].substr(0, good[2].size() - 1), 2, true},
      {"a complete envelope without its line feed", good[2], 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = tmp / "j.jsonl";
    put_file(p, joined_lines({good[0], good[1]}) + c.tail);
    std::vector<std::string> notices;
    auto svc = start_on_journal(keys, p, &notices);
    EXPECT_EQ(svc->receipt_entries().size(), c.kept);
    EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
    if (c.notice && !notices.empty()) {
      EXPECT_NE(notices[0].find("torn last line"), std::string::npos) << notices[0];
    }
    std::vector<std::string> expected(good.begin(), good.begin() + c.kept);
    // Either way the file ends as complete lines: the torn tail removed, or the missing line feed
    // added.
    EXPECT_EQ(slurp(p), joined_lines(expected));
    // The next receipt follows the kept ones on a line of its own.
    EXPECT_TRUE(svc->run(demo_request())["receipt_chain_valid"].as_bool());
    svc.reset();
    // Reopened, the journal holds kept + 1 receipts, so the receipt filed after the repair went on
    // a line of its own.
    EXPECT_EQ(start_on_journal(keys, p)->receipt_entries().size(), c.kept + 1);
  }
}

TEST(ReceiptJournal, TakesOverTheReceiptLogFileOnce) {
  TempDir tmp;
  fs::path dir = tmp.path();
  init_deployment(dir);
  Array file_chain;
  {
    // The first start, in the default file format, writes receipt-log.json.
    auto built = build_service_from_dir(dir);
    for (int i = 0; i < 3; ++i) built.service->run(demo_request());
    file_chain = built.service->receipt_entries();
  }
  const std::string file_text = slurp(dir / "receipt-log.json");
  Object config = kDefaultConfig;
  // Journal format with no journal yet: start-up imports the file's chain.
  config["receipt_log_format"] = "journal";
  put_file(dir / "config.json", to_config_json(config));
  {
    auto built = build_service_from_dir(dir);
    EXPECT_EQ(built.service->receipt_entries(), file_chain);
    EXPECT_TRUE(built.service->run(demo_request())["receipt_chain_valid"].as_bool());
  }
  // The import leaves the receipt-log file untouched; the journal holds the 3 imported receipts
  // plus 1 new one.
  EXPECT_EQ(slurp(dir / "receipt-log.json"), file_text);
  EXPECT_EQ(lines_of(slurp(dir / "receipt-journal.jsonl")).size(), 4u);
  {
    // The journal now exists and the file's chain is its start, so this start reads the journal
    // without importing again.
    auto built = build_service_from_dir(dir);
    EXPECT_EQ(built.service->receipt_entries().size(), 4u);
  }
  // The file written on in file format again: the journal lacks its new
  // receipt, so the journal format refuses to start rather than lose it.
  put_file(dir / "config.json", to_config_json(kDefaultConfig));
  {
    auto built = build_service_from_dir(dir);
    built.service->run(demo_request());
  }
  put_file(dir / "config.json", to_config_json(config));
  try {
    build_service_from_dir(dir);
    ADD_FAILURE() << "started";
  } catch (const StartUpError& e) {
    // The refusal names what the journal lacks compared with the file.
    EXPECT_NE(std::string(e.what()).find("lacks"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Configuration

TEST(ReceiptStoreConfig, ReadsFormatPathsAndTheDirectoriesToLock) {
  TempDir tmp;
  fs::path dir = absolute_path(tmp.path());
  auto config = [](std::string_view json) { return parse_json(json).as_object(); };
  // An empty config gives file format, the default names in `dir`, and one directory to lock,
  // since both files share it.
  ReceiptStoreConfig d = receipt_store_config(Object(), dir);
  EXPECT_EQ(d.format, ReceiptLogFormat::File);
  EXPECT_EQ(d.receipt_log, dir / "receipt-log.json");
  EXPECT_EQ(d.journal, dir / "receipt-journal.jsonl");
  EXPECT_EQ(d.directories_to_lock(), std::vector<fs::path>{dir});
  ReceiptStoreConfig j = receipt_store_config(
      config(R"({"receipt_log_format": "journal", "receipt_journal": "/var/lib/qv/j.jsonl"})"),
      dir);
  EXPECT_EQ(j.format, ReceiptLogFormat::Journal);
  // A journal outside the deployment directory adds its own directory to the lock list.
  EXPECT_EQ(j.directories_to_lock(), (std::vector<fs::path>{dir, "/var/lib/qv"}));
  struct Bad {
    std::string json;
    std::string message;
  };
  // receipt_store_config's own refusals. A null format is refused like an unknown value: only an
  // absent member means the default.
  for (const Bad& b : std::vector<Bad>{
           {R"({"receipt_log_format": "sqlite"})",
            "config.json receipt_log_format must be \"file\" or \"journal\""},
           {R"({"receipt_log_format": null})",
            "config.json receipt_log_format must be \"file\" or \"journal\""},
           {R"({"receipt_journal": 7})", "config.json receipt_journal must be a string"},
           {R"({"receipt_log_format": "journal", "receipt_store_url": "postgresql://h/d"})",
            "config.json receipt_store_url and receipt_log_format \"journal\" exclude each "
            "other"},
       }) {
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] { receipt_store_config(config(b.json), dir); }),
              b.message)
        << b.json;
  }
  // The store's own keys follow the replay store's rules.
  for (const Bad& b : std::vector<Bad>{
           {R"({"receipt_store_pool_size": 2})",
            "config.json has an unknown key: 'receipt_store_pool_size'"},
           {R"({"receipt_store_url": "postgresql://u:pw@h/d"})",
            "receipt store URL must not carry a password (use receipt_store_password_file)"},
           {R"({"receipt_store_url": "postgresql://h/d?sslmode=disable"})",
            "config.json receipt_store_password_file is required with receipt_store_url"},
       }) {
    EXPECT_EQ(qvtest::message_of<InvalidInput>([&] {
                open_receipt_store(receipt_store_config(config(b.json), dir), config(b.json), dir,
                                   "kid");
              }),
              b.message)
        << b.json;
  }
}

// ---------------------------------------------------------------------------
// Export

TEST(ReceiptExport, FileFormatDirectoryGivesItsReceiptLogByteForByte) {
  TempDir tmp;
  fs::path dir = tmp.path();
  init_deployment(dir);
  // A purpose outside ASCII: the file holds it raw, and so must the export.
  Value policy(kDefaultPolicy);
  policy.as_object()["permission"]
      .as_array()[0]
      .as_object()["constraint"]
      .as_array()[0]
      .as_object()["rightOperand"] = "送货";
  put_file(dir / "policy.json", to_config_json(policy));
  Value request = demo_request();
  request.as_object()["purpose"] = "送货";
  // A directory with no receipts yet exports "[]".
  EXPECT_EQ(export_receipts_from_dir(dir), "[]");
  {
    auto built = build_service_from_dir(dir);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(built.service->run(request)["receipt"].is_object());
  }
  const std::string file = slurp(dir / "receipt-log.json");
  ASSERT_NE(file.find("送货"), std::string::npos);
  // The export equals the file byte for byte, the non-ASCII purpose included.
  EXPECT_EQ(export_receipts_from_dir(dir), file);
}

TEST(ReceiptExport, JournalDirectoryGivesTheChainAsTheFileWouldHoldIt) {
  TempDir tmp;
  fs::path dir = tmp.path();
  init_deployment(dir);
  Object config = kDefaultConfig;
  config["receipt_log_format"] = "journal";
  put_file(dir / "config.json", to_config_json(config));
  Array entries;
  std::string kid;
  {
    auto built = build_service_from_dir(dir);
    for (int i = 0; i < 3; ++i) built.service->run(demo_request());
    entries = built.service->receipt_entries();
    kid = built.service->executor_kid();
  }
  // A line being written while the export runs is not part of the chain.
  std::ofstream(dir / "receipt-journal.jsonl", std::ios::app) << "{\"alg\": \"Ed";
  const std::string text = export_receipts_from_dir(dir);
  // The export is the chain in the receipt-log file form, without the partial line appended above.
  EXPECT_EQ(text, receipt_log_text(entries));
  EXPECT_TRUE(chain_verifies(parse_json(text).as_array(), kid));
}

// ---------------------------------------------------------------------------
// Gate processes

std::string run_and_get_receipt_id(std::uint16_t port) {
  // An empty id means the run was not answered 200; run_streams skips it and treats a thrown
  // exception as the server being gone.
  RawResponse r = post_json(port, "/run", demo_request());
  if (r.status != 200) return {};
  return receipt_id(r.json().as_object()["receipt"]);
}

// `streams` clients running actions against `ports` (round robin) until
// `stop`; the receipt ids answered 200.
std::set<std::string> run_streams(const std::vector<std::uint16_t>& ports, int streams,
                                  std::atomic<bool>& stop) {
  std::mutex m;
  std::set<std::string> answered;
  std::vector<std::thread> threads;
  for (int t = 0; t < streams; ++t) {
    threads.emplace_back([&, t] {
      // Stream t uses ports[t % size], so with two ports and four streams each gate gets two
      // streams.
      std::uint16_t port = ports[static_cast<std::size_t>(t) % ports.size()];
      while (!stop) {
        try {
          std::string id = run_and_get_receipt_id(port);
          if (id.empty()) continue;
          std::lock_guard lock(m);
          answered.insert(id);
        } catch (const std::exception&) {
          return;  // the server is gone
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return answered;
}

TEST(ReceiptJournalProcess, SigkillDuringRunsLosesNoAnsweredReceipt) {
  TempDir tmp;
  fs::path dir = tmp.path();
  std::uint16_t port = free_port();
  init_deployment(dir, port);
  Object config = parse_json(slurp(dir / "config.json")).as_object();
  config["receipt_log_format"] = "journal";
  put_file(dir / "config.json", to_config_json(config));
  const fs::path journal = dir / "receipt-journal.jsonl";
  std::set<std::string> answered;
  {
    // The streams start only after the listening line shows on stderr.
    RunningProcess serve = start_child(program("quorvanta-serve"), {"--dir", dir.string()});
    ASSERT_TRUE(serve.wait_for_err("Quorvanta gate listening on", std::chrono::seconds(30)))
        << serve.err();
    std::atomic<bool> stop{false};
    // After 1.5 s the server is killed mid-run; `stop` is set after the kill, so streams may first
    // see failed requests and exceptions.
    std::thread killer([&] {
      std::this_thread::sleep_for(milliseconds(1500));
      serve.signal(SIGKILL);
      stop = true;
    });
    answered = run_streams({port}, 4, stop);
    killer.join();
    // A child killed by SIGKILL is reported as 128 + SIGKILL.
    EXPECT_EQ(serve.wait(), 128 + SIGKILL);
  }
  ASSERT_FALSE(answered.empty());
  Array stored = parse_json(export_receipts_from_dir(dir)).as_array();
  std::set<std::string> stored_ids = receipt_ids(stored);
  // Only inclusion is checked: each receipt answered 200 must be stored, and runs cut off by the
  // kill may have stored receipts that were never answered.
  for (const auto& id : answered) EXPECT_TRUE(stored_ids.count(id)) << id;
  const std::string kid = Ed25519KeyPair::from_pem(slurp(dir / "keys" / "executor_key.pem")).kid();
  EXPECT_TRUE(chain_verifies(stored, kid));

  // A torn last line: cut with one notice, and the gate serves on.
  const std::string complete = slurp(journal);
  const std::string last = lines_of(complete).back();
  // Half of the last line, with no line feed, as a write interrupted by a crash would leave it.
  std::ofstream(journal, std::ios::app) << last.substr(0, last.size() / 2);
  {
    RunningProcess serve = start_child(program("quorvanta-serve"), {"--dir", dir.string()});
    ASSERT_TRUE(serve.wait_for_err("Quorvanta gate listening on", std::chrono::seconds(30)))
        << serve.err();
    EXPECT_NE(serve.err().find("[quorvanta] receipt journal " + journal.string() +
                               ": cut off a torn last line"),
              std::string::npos)
        << serve.err();
    // After the cut, the journal equals its content before the half line was added.
    EXPECT_EQ(slurp(journal), complete);
    EXPECT_FALSE(run_and_get_receipt_id(port).empty());
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait(), 0) << serve.err();
  }

  // A corrupted middle line: start refused, naming the line; the journal
  // left as it is.
  std::vector<std::string> lines = lines_of(slurp(journal));
  ASSERT_GE(lines.size(), 3u);
  lines[1][lines[1].size() / 2] ^= 0x01;
  put_file(journal, joined_lines(lines));
  const std::string corrupted = slurp(journal);
  RunningProcess serve = start_child(program("quorvanta-serve"), {"--dir", dir.string()});
  EXPECT_EQ(serve.wait(), 1);
  EXPECT_NE(serve.err().find("启动失败: receipt journal " + journal.string() + " line 2: "),
            std::string::npos)
      << serve.err();
  EXPECT_EQ(slurp(journal), corrupted);
}

// ---------------------------------------------------------------------------
// PostgreSQL

// Runs one statement on the test database; false when it fails.
bool exec_sql(const std::string& sql) {
  // Connects straight to the test server with its credentials and TLS off, to change rows behind
  // the store's back; both command and row results count as success.
  const std::string port = std::to_string(db().port());
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
  const char* values[] = {
      "127.0.0.1", port.c_str(), "postgres", db().user().c_str(), db().password().c_str(),
      "disable",   nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (!ok) ADD_FAILURE() << PQerrorMessage(c);
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << PQresultErrorMessage(r);
    PQclear(r);
  }
  // PQfinish runs even when the connection failed, since PQconnectdbParams returns a connection
  // object in either case.
  PQfinish(c);
  return ok;
}

// A store for one executor kid; the fresh keys of each test keep its rows apart from other tests
// in the shared table.
std::shared_ptr<PostgresReceiptStore> pg_store(const std::string& kid) {
  return std::make_shared<PostgresReceiptStore>(PostgresReceiptStoreOptions{
      .url = db().url(), .password = db().password(), .executor_kid = kid});
}

TEST(PostgresReceiptStore, StartRefusesAChainThatDoesNotVerify) {
  REQUIRE_SERVER();
  struct Case {
    std::string name;
    std::string sql;  // %K: the executor kid
    std::string seq;
  };
  // Each statement touches only this test's rows through %K. Deleting seq 2 is reported at seq 3,
  // the first remaining row that no longer links to the one before.
  std::vector<Case> cases = {
      {"envelope altered",
       "UPDATE receipts SET envelope = replace(envelope, '\"result\":\"succeeded\"', "
       "'\"result\":\"failed\"') WHERE executor_kid = '%K' AND seq = 2",
       "seq 2"},
      {"entry digest altered",
       "UPDATE receipts SET entry_digest = 'sha256:00' WHERE executor_kid = '%K' AND seq = 2",
       "seq 2"},
      {"a receipt deleted", "DELETE FROM receipts WHERE executor_kid = '%K' AND seq = 2", "seq 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys keys;
    {
      auto svc = service_over(keys, pg_store(keys.executor.kid()));
      for (int i = 0; i < 3; ++i) svc->run(demo_request());
    }
    std::string sql = c.sql;
    sql.replace(sql.find("%K"), 2, keys.executor.kid());
    ASSERT_TRUE(exec_sql(sql));
    try {
      service_over(keys, pg_store(keys.executor.kid()));
      ADD_FAILURE() << "started";
    } catch (const StartUpError& e) {
      // The error must cite the row as ", seq N: ".
      EXPECT_NE(std::string(e.what()).find(", " + c.seq + ": "), std::string::npos) << e.what();
    }
  }
}

TEST(PostgresReceiptStore, AGateBehindItsChainIsRefusedNotForked) {
  REQUIRE_SERVER();
  Keys keys;
  auto first = service_over(keys, pg_store(keys.executor.kid()));
  // Both services load the same empty chain. After the first takes seq 1, the second, still
  // behind, is refused when it tries to store its receipt at seq 1 instead of forking the chain.
  auto second = service_over(keys, pg_store(keys.executor.kid()));
  first->run(demo_request());
  try {
    second->run(demo_request());
    ADD_FAILURE() << "appended";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("seq 1 of executor"), std::string::npos) << e.what();
  }
  // The refusal leaves nothing in the second service's memory.
  EXPECT_TRUE(second->receipt_entries().empty());
  // A new host with the same keys continues the chain.
  auto replacement = service_over(keys, pg_store(keys.executor.kid()));
  // The replacement loads the chain the first service stored.
  EXPECT_EQ(replacement->receipt_entries(), first->receipt_entries());
  EXPECT_TRUE(replacement->run(demo_request())["receipt_chain_valid"].as_bool());
}

// A database that freezes while an insert is on its way: the receipt is
// answered with an error, and when the database wakes up the insert it
// then commits is not left in the chain; the retry takes its place.
TEST(PostgresReceiptStore, InsertCommittedAfterItsErrorIsCutBack) {
  REQUIRE_SERVER();
  Keys keys;
  auto store = [&] {
    return std::make_shared<PostgresReceiptStore>(
        PostgresReceiptStoreOptions{.url = db().url(),
                                    .password = db().password(),
                                    .timeout = milliseconds(500),
                                    .executor_kid = keys.executor.kid()});
  };
  auto svc = service_over(keys, store());
  svc->run(demo_request());
  PendingReceipt p = authorized(*svc);
  db().pause(true);
  std::string message;
  try {
    svc->receipt(p.request, p.capability, "succeeded");
  } catch (const StorageError& e) {
    message = e.what();
  }
  db().pause(false);
  EXPECT_NE(message.find("outcome unknown"), std::string::npos) << message;
  // After the error, memory holds only the first receipt.
  EXPECT_EQ(svc->receipt_entries().size(), 1u);
  // A retry with another result is accepted, so the insert whose outcome was unknown does not
  // count as this capability's terminal receipt.
  Object again = svc->receipt(p.request, p.capability, "failed");
  EXPECT_EQ(again["receipt"].as_object()["payload"].as_object()["result"], Value("failed"));
  svc.reset();
  auto restarted = service_over(keys, store());
  // After the restart there are two rows, the second being the retry, so the late-committed insert
  // did not remain in the chain.
  ASSERT_EQ(restarted->receipt_entries().size(), 2u);
  EXPECT_EQ(receipt_id(restarted->receipt_entries()[1]), receipt_id(again["receipt"]));
}

TEST(PostgresReceiptStoreProcess, TwoGatesOneExecutorOneStoreNeverFork) {
  REQUIRE_SERVER();
  TempDir tmp;
  const fs::path password = tmp / "receipt-db.password";
  put_file(password, db().password());
  ::chmod(password.c_str(), 0600);
  std::vector<fs::path> dirs = {tmp / "a", tmp / "b"};
  std::vector<std::uint16_t> ports = {free_port(), free_port()};
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    init_deployment(dirs[i], ports[i]);
    Object config = parse_json(slurp(dirs[i] / "config.json")).as_object();
    config["receipt_store_url"] = db().url();
    config["receipt_store_password_file"] = password.string();
    put_file(dirs[i] / "config.json", to_config_json(config));
  }
  // One executor key (and issuer key) for both gates.
  build_service_from_dir(dirs[0]);
  fs::create_directories(dirs[1] / "keys");
  for (const char* k : {"issuer_key.pem", "executor_key.pem"}) {
    fs::copy_file(dirs[0] / "keys" / k, dirs[1] / "keys" / k);
    ::chmod((dirs[1] / "keys" / k).c_str(), 0600);
  }
  const std::string kid =
      Ed25519KeyPair::from_pem(slurp(dirs[0] / "keys" / "executor_key.pem")).kid();
  std::vector<std::unique_ptr<RunningProcess>> gates;
  for (const auto& d : dirs) {
    gates.push_back(std::make_unique<RunningProcess>(
        program("quorvanta-serve"), std::vector<std::string>{"--dir", d.string()},
        ProcessOptions{.timeout = std::chrono::minutes(2)}));
    ASSERT_TRUE(gates.back()->wait_for_err("Quorvanta gate listening on", std::chrono::seconds(30)))
        << gates.back()->err();
  }
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    std::this_thread::sleep_for(milliseconds(1500));
    stop = true;
  });
  // Four streams, two per gate, compete for the same executor's chain.
  std::set<std::string> answered = run_streams(ports, 4, stop);
  timer.join();
  for (auto& g : gates) {
    // SIGINT stops each gate, which must exit with 0.
    g->signal(SIGINT);
    EXPECT_EQ(g->wait(), 0) << g->err();
  }
  ASSERT_FALSE(answered.empty());
  const std::string text = export_receipts_from_store(
      {.url = db().url(), .password_file = password, .executor_kid = kid});
  Array chain = parse_json(text).as_array();
  EXPECT_TRUE(chain_verifies(chain, kid));
  // Every receipt answered 200 is in the table, and nothing else is.
  EXPECT_EQ(receipt_ids(chain), answered);
}

}  // namespace
}  // namespace quorvanta
