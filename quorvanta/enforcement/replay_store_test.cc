/*
 * Tests both replay stores, checking that each id is accepted once and then refused until a purge
 * removes it, and that this holds across threads, across store objects on one file and across
 * forked processes. ManualClock gives the stores a time the test moves by hand, so purges happen
 * at exact microseconds. TempDir gives each SQLite test a fresh directory, and RawDb opens the
 * same file directly to read the schema or to hold the write lock from outside the store. The
 * failure tests expect StorageError and then retry the same id after the lock is released or the
 * file repaired, which shows the failed call left nothing consumed.
 */
#include "quorvanta/enforcement/replay_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "quorvanta/core/errors.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

const Instant kT0 = Instant::from_utc(2026, 5, 4, 10, 0, 0);

// A clock the test moves by hand.
struct ManualClock {
  // The counter sits behind a shared_ptr, so every Clock that fn hands out reads the same value,
  // and one set call moves all stores built from it.
  std::shared_ptr<std::atomic<std::int64_t>> us =
      std::make_shared<std::atomic<std::int64_t>>(kT0.micros());
  Clock fn() const {
    // The lambda copies the pointer instead of capturing this, so the clock stays valid after the
    // ManualClock is copied or destroyed.
    auto p = us;
    return [p] { return Instant::from_micros(p->load()); };
  }
  void set(Instant t) const { us->store(t.micros()); }
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The pid and the test name keep the directories of concurrent test processes and of separate
    // tests apart; remove_all then clears whatever an interrupted earlier run left behind.
    dir_ = fs::temp_directory_path() /
           ("qv-replay-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string db(const std::string& name = "replay.db") const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Raw access to the database, for inspecting and for holding locks.
struct RawDb {
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db); }
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      // A NULL cell becomes the text "<null>", so no row is dropped and results still compare as a
      // vector.
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(s);
    return out;
  }
  int exec(const std::string& sql) const {
    // Returns the raw SQLite result code, so a test can assert SQLITE_OK on statements such as
    // BEGIN IMMEDIATE, which keep the write lock until ROLLBACK.
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
};

TEST(InMemoryReplayStore, ConsumesOnceAndPurgesByItsOwnClock) {
  ManualClock clock;
  InMemoryReplayStore store({.clock = clock.fn()});
  const Instant exp = kT0.plus_micros(30'000'000);
  EXPECT_TRUE(store.consume_once("cap-a", exp));
  EXPECT_FALSE(store.consume_once("cap-a", exp));
  // A later expiry on a repeat does not re-admit the id.
  EXPECT_FALSE(store.consume_once("cap-a", exp.plus_micros(1'000'000)));
  // cap-b expires one microsecond after cap-a, so it outlives the purge at exp plus 1 µs below.
  EXPECT_TRUE(store.consume_once("cap-b", exp.plus_micros(1)));

  // At exactly the expiry the id is still retained; one microsecond later
  // it is purged (and so would be accepted again).
  clock.set(exp);
  EXPECT_FALSE(store.consume_once("cap-a", exp));
  EXPECT_EQ(store.size(), 2u);
  clock.set(exp.plus_micros(1));
  EXPECT_TRUE(store.consume_once("cap-c", exp.plus_micros(60'000'000)));
  EXPECT_EQ(store.size(), 2u);  // cap-a purged, cap-b (expiry exp+1us) kept
  // The retained entry decides, not the argument: exp is already behind the clock, yet cap-b is
  // refused.
  EXPECT_FALSE(store.consume_once("cap-b", exp));
  // cap-a was purged at the previous step, so it is accepted afresh.
  EXPECT_TRUE(store.consume_once("cap-a", exp.plus_micros(60'000'000)));
}

TEST(InMemoryReplayStore, ExactlyOnceUnderThreads) {
  InMemoryReplayStore store;
  const Instant exp = utc_now().plus_micros(120'000'000);
  constexpr int kIds = 300;
  std::vector<std::atomic<int>> wins(kIds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        // Thread t starts at id t*37 and wraps modulo 300; thread 1 starts at 37 and thread 2 at
        // 74. The threads therefore hit every id at different moments, and the check below needs
        // each id won exactly once.
        const int id = (i + t * 37) % kIds;
        if (store.consume_once("cap-" + std::to_string(id), exp)) wins[id].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kIds; ++i) EXPECT_EQ(wins[i].load(), 1) << i;
}

using SQLiteReplayStoreTest = TempDir;

TEST_F(SQLiteReplayStoreTest, RefusesNonFilesystemPaths) {
  for (const char* path : {":memory:", ""}) {
    try {
      SQLiteReplayStore store(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), "SQLiteReplayStore requires a filesystem path");
    }
  }
}

TEST_F(SQLiteReplayStoreTest, CreatesSchemaInWalMode) {
  const std::string path = db();
  // The file must not exist yet, so the test shows that the constructor creates it.
  ASSERT_FALSE(fs::exists(path));
  SQLiteReplayStore store(path);
  EXPECT_TRUE(fs::exists(path));
  RawDb raw(path);
  // sqlite_master stores the statement without IF NOT EXISTS, so the expected text is kCreateTable
  // without that clause.
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE type='table'"),
            std::vector<std::string>{
                "CREATE TABLE consumed_capabilities (capability_id TEXT PRIMARY KEY, "
                "expires_at REAL NOT NULL)"});
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // sql IS NOT NULL skips SQLite's automatic index for the PRIMARY KEY, which leaves only the
  // expiry index the store creates.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            std::vector<std::string>{"consumed_capabilities_expires_at"});
  // The purge uses the expiry index rather than scanning the table.
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw.db,
                               "EXPLAIN QUERY PLAN DELETE FROM consumed_capabilities "
                               "WHERE expires_at < 1.0",
                               -1, &s, nullptr),
            SQLITE_OK);
  std::string plan;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN is the detail text, which names the index or the scan SQLite
    // chose.
    plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    plan += "\n";
  }
  sqlite3_finalize(s);
  EXPECT_NE(plan.find("consumed_capabilities_expires_at"), std::string::npos) << plan;
}

TEST_F(SQLiteReplayStoreTest, ExistingDatabaseGainsTheIndex) {
  const std::string path = db();
  {
    RawDb raw(path);
    // The table is created with the store's own statement but without the index, so the
    // constructor has to add it.
    ASSERT_EQ(raw.exec(std::string(SQLiteReplayStore::kCreateTable)), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO consumed_capabilities VALUES ('old', 4102444800.0)"),
              SQLITE_OK);
  }
  // Opening the store adds the missing index; the check below confirms the existing row is kept.
  SQLiteReplayStore store(path);
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                       "name='consumed_capabilities_expires_at'"),
            std::vector<std::string>{"1"});
  // The row that was there is still a consumption.
  EXPECT_FALSE(store.consume_once("old", Instant::from_utc(2100, 1, 1)));
}

TEST_F(SQLiteReplayStoreTest, ConsumptionIsDurableAndSharedAcrossStores) {
  const std::string path = db();
  const Instant exp = utc_now().plus_micros(120'000'000);
  {
    SQLiteReplayStore store(path);
    EXPECT_TRUE(store.consume_once("cap-a", exp));
    EXPECT_FALSE(store.consume_once("cap-a", exp));
  }
  SQLiteReplayStore reopened(path);
  // Two stores are open on one file: a consumption made through either is seen by the other, and
  // the one made before reopening is still there.
  SQLiteReplayStore second(path);
  EXPECT_FALSE(reopened.consume_once("cap-a", exp));
  EXPECT_TRUE(second.consume_once("cap-b", exp));
  EXPECT_FALSE(reopened.consume_once("cap-b", exp));

  // The expiry is stored as POSIX seconds with the microseconds as fraction.
  RawDb raw(path);
  auto rows = raw.column(
      "SELECT printf('%.6f', expires_at) FROM consumed_capabilities "
      "WHERE capability_id='cap-a'");
  ASSERT_EQ(rows.size(), 1u);
  char expected[64];
  // exp.seconds() printed with six decimals must equal the stored REAL printed the same way, so
  // the microseconds survive the round trip.
  std::snprintf(expected, sizeof expected, "%.6f", exp.seconds());
  EXPECT_EQ(rows[0], expected);
}

TEST_F(SQLiteReplayStoreTest, PurgesExpiredRowsAndBindsIdsAsData) {
  ManualClock clock;
  const std::string path = db();
  SQLiteReplayStore store(path, {.clock = clock.fn()});
  const Instant exp = kT0.plus_micros(10'000'000);
  // The explicit length 8 keeps the NUL and the bytes after it in the id; a plain literal would
  // end at the NUL. Each id must be stored and matched as its exact bytes.
  const std::vector<std::string> hostile = {"x'); DROP TABLE consumed_capabilities; --", "a\"b",
                                            "%_*", std::string("nul\0byte", 8), "\xE2\x98\x83"};
  for (const auto& id : hostile) EXPECT_TRUE(store.consume_once(id, exp)) << id;
  for (const auto& id : hostile) EXPECT_FALSE(store.consume_once(id, exp)) << id;
  EXPECT_TRUE(store.consume_once("late", exp.plus_micros(50'000'000)));

  // The purge removes only expiries earlier than the clock, so at exactly exp every hostile id
  // stays.
  clock.set(exp);  // not yet below the current time: kept
  EXPECT_FALSE(store.consume_once(hostile[0], exp));
  clock.set(exp.plus_micros(1));
  // The clock is now exp plus 1 µs, so all five hostile ids are purged, and only late (expiry exp
  // plus 50 s) and fresh remain.
  EXPECT_TRUE(store.consume_once("fresh", exp.plus_micros(60'000'000)));
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT capability_id FROM consumed_capabilities ORDER BY capability_id"),
            (std::vector<std::string>{"fresh", "late"}));
}

// With an evaluation time, an id stays until both the store's clock and that
// time have passed its expiry; the two-argument call keeps purging by the
// store's clock alone.
TEST_F(SQLiteReplayStoreTest, EvaluationTimeBoundsThePurge) {
  const Instant exp = kT0.plus_micros(10'000'000);
  const Instant later = exp.plus_micros(1);  // the clock, past the expiry
  struct Case {
    std::string name;
    std::optional<Instant> evaluated_at;  // of the purging call; absent: two arguments
    // replay_refused says whether cap-a, consumed with expiry exp, must still be refused after the
    // purging call.
    bool replay_refused;
  } cases[] = {
      {"clock alone", std::nullopt, false},
      {"evaluation time before the expiry", kT0, true},
      {"evaluation time at the expiry", exp, true},
      {"evaluation time past the expiry", later, false},
      {"evaluation time ahead of the clock", later.plus_micros(60'000'000), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case runs against both stores, so the two must purge by the same rule.
    for (const bool sqlite : {false, true}) {
      ManualClock clock;
      std::unique_ptr<ReplayStore> store;
      if (sqlite) {
        // A separate file per run (eval-0.db, eval-1.db and so on) keeps rows of one run out of
        // the next.
        store = std::make_unique<SQLiteReplayStore>(db("eval-" + std::to_string(n++) + ".db"),
                                                    SQLiteReplayStoreOptions{.clock = clock.fn()});
      } else {
        store =
            std::make_unique<InMemoryReplayStore>(InMemoryReplayStoreOptions{.clock = clock.fn()});
      }
      const std::string name = c.name + (sqlite ? " (sqlite)" : " (in memory)");
      EXPECT_TRUE(store->consume_once("cap-a", exp, kT0)) << name;
      clock.set(later);
      if (c.evaluated_at) {
        // The purge limit is the earlier of the clock and the evaluation time. With evaluated_at
        // equal to exp, the limit is min(exp plus 1 µs, exp), which is exp; cap-a's expiry is not
        // earlier than that, so cap-a stays.
        EXPECT_TRUE(store->consume_once("cap-b", later, *c.evaluated_at)) << name;
      } else {
        EXPECT_TRUE(store->consume_once("cap-b", later)) << name;
      }
      // A true here means the call above purged cap-a.
      EXPECT_EQ(store->consume_once("cap-a", exp, kT0), !c.replay_refused) << name;
    }
  }
}

TEST_F(SQLiteReplayStoreTest, ExactlyOnceUnderThreads) {
  SQLiteReplayStore store(db());
  const Instant exp = utc_now().plus_micros(120'000'000);
  constexpr int kIds = 60;
  std::vector<std::atomic<int>> wins(kIds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        // 7 and 60 share no factor, so (i*7+t)%60 visits all 60 ids in each thread, with thread t
        // shifted by t.
        const int id = (i * 7 + t) % kIds;
        if (store.consume_once("cap-" + std::to_string(id), exp)) wins[id].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kIds; ++i) EXPECT_EQ(wins[i].load(), 1) << i;
}

// Two processes, each with its own store on one file, race on the same ids;
// every id is won exactly once across both.
TEST_F(SQLiteReplayStoreTest, ExactlyOnceAcrossProcesses) {
  const std::string path = db();
  { SQLiteReplayStore setup(path); }
  const Instant exp = utc_now().plus_micros(120'000'000);
  constexpr int kIds = 80;
  constexpr int kProcs = 2;
  std::vector<pid_t> pids;
  std::vector<std::string> outputs;
  for (int p = 0; p < kProcs; ++p) {
    // The children share no memory with the parent, so each writes its wins to its own file for
    // the parent to read.
    outputs.push_back(db("wins-" + std::to_string(p) + ".txt"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        // Each child opens its own store after fork rather than using a connection made before it.
        SQLiteReplayStore store(path);
        std::ofstream out(outputs.back());
        for (int i = 0; i < kIds; ++i) {
          const int id = p == 0 ? i : kIds - 1 - i;  // meet in the middle
          if (store.consume_once("cap-" + std::to_string(id), exp)) out << id << "\n";
        }
        out.flush();
        // 0 means every win was written and 3 means the stream failed; 2, set in the catch, means
        // a store call threw. The parent accepts only 0.
        status = out ? 0 : 3;
      } catch (...) {
        status = 2;
      }
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::multiset<int> wins;
  for (const auto& file : outputs) {
    std::ifstream in(file);
    for (int id; in >> id;) wins.insert(id);
  }
  // A total of 80 together with a count of one per id shows that no id was won twice and none was
  // lost.
  EXPECT_EQ(wins.size(), static_cast<std::size_t>(kIds));
  for (int i = 0; i < kIds; ++i) EXPECT_EQ(wins.count(i), 1u) << i;
}

TEST_F(SQLiteReplayStoreTest, LockedDatabaseFailsAndConsumesNothing) {
  const std::string path = db();
  // The 50 ms time-out keeps the expected failure quick.
  SQLiteReplayStore store(path, {.busy_timeout = std::chrono::milliseconds(50)});
  const Instant exp = utc_now().plus_micros(120'000'000);
  {
    RawDb holder(path);
    // BEGIN IMMEDIATE on a second connection takes the database's write lock and holds it until
    // the ROLLBACK below.
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    try {
      store.consume_once("cap-a", exp);
      ADD_FAILURE() << "consumed while the write lock was held elsewhere";
    } catch (const StorageError& e) {
      // Masking with 0xFF reduces an extended result code to its primary code.
      EXPECT_EQ(e.code() & 0xFF, SQLITE_BUSY);
      // A storage failure is none of the refusal kinds.
      EXPECT_EQ(dynamic_cast<const Error*>(static_cast<const std::exception*>(&e)), nullptr);
    }
    ASSERT_EQ(holder.exec("ROLLBACK"), SQLITE_OK);
  }
  // Once the lock is released the same id is accepted, so the failed call recorded nothing.
  EXPECT_TRUE(store.consume_once("cap-a", exp));
  EXPECT_FALSE(store.consume_once("cap-a", exp));
}

// A caller's own deadline ends the wait before the store's time-out: a
// request that must be answered soon is never held for the whole busy
// time-out. Nested scopes keep the earlier deadline; a passed one fails at
// once; without one the time-out holds again.
TEST_F(SQLiteReplayStoreTest, CallersDeadlineEndsTheWaitFirst) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::string path = db();
  SQLiteReplayStore store(path, {.busy_timeout = 5s});
  const Instant exp = utc_now().plus_micros(120'000'000);
  RawDb holder(path);
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  struct Case {
    std::optional<Clock::duration> outer, inner;
    Clock::duration at_least, below;
  };
  // Each row gives the outer and inner deadlines relative to start and the range the failing
  // call's time must fall in. Rows two and three show that nesting keeps the earlier deadline in
  // either order. The last row's deadline already lies one second in the past, so the call must
  // fail well within 1 s.
  const std::vector<Case> cases = {
      {300ms, std::nullopt, 250ms, 3s},
      {10s, 300ms, 250ms, 3s},
      {300ms, 10s, 250ms, 3s},
      {-1s, std::nullopt, 0ms, 1s},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    // nullopt leaves the enclosing deadline in place, so a case without an inner deadline runs
    // under the outer one alone.
    StoreDeadlineScope outer(c.outer ? std::optional(start + *c.outer) : std::nullopt);
    StoreDeadlineScope inner(c.inner ? std::optional(start + *c.inner) : std::nullopt);
    EXPECT_THROW(store.consume_once("cap-a", exp), StorageError);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
  // Both scopes of every case ended with their iteration, so the thread has no deadline left.
  EXPECT_EQ(StoreDeadlineScope::current(), std::nullopt);
  ASSERT_EQ(holder.exec("ROLLBACK"), SQLITE_OK);
  EXPECT_TRUE(store.consume_once("cap-a", exp));
}

// The busy time-out bounds each whole call, the wait behind the other
// callers of this process included: while another process holds the write
// lock far longer, every one of several callers raises by the time-out.
TEST_F(SQLiteReplayStoreTest, WaitsAreBoundedByTheBusyTimeoutForEveryCaller) {
  const std::string path = db();
  SQLiteReplayStore store(path);  // the default time-out, 5 s
  const Instant exp = utc_now().plus_micros(120'000'000);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The lock is held by another process, so the wait is on SQLite's cross-process write lock
  // rather than on this store's own connection.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      ::_exit(2);
    char b = 1;
    // The pipe byte tells the parent the write lock is held before any caller starts.
    if (::write(ready[1], &b, 1) != 1) ::_exit(3);
    ::sleep(12);
    ::_exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  // Three threads share one store: while one waits for SQLite's lock, the others queue on the
  // store's mutex, and all of them must finish within the one time-out.
  constexpr int kCallers = 3;
  std::vector<std::chrono::milliseconds> took(kCallers);
  std::vector<int> codes(kCallers, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      try {
        store.consume_once("cap-" + std::to_string(i), exp);
      } catch (const StorageError& e) {
        codes[i] = e.code() & 0xFF;
      }
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    });
  }
  for (auto& t : callers) t.join();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(codes[i], SQLITE_BUSY) << i;
    // Between 4900 and 5500 ms each caller waited close to the full 5 s; the queueing on the mutex
    // did not add to that.
    EXPECT_LT(took[i], std::chrono::milliseconds(5500)) << i;
    EXPECT_GE(took[i], std::chrono::milliseconds(4900)) << i;
  }
  // Nothing was consumed by the failed calls.
  for (int i = 0; i < kCallers; ++i)
    EXPECT_TRUE(store.consume_once("cap-" + std::to_string(i), exp));
}

TEST_F(SQLiteReplayStoreTest, UnusableDatabaseFailsAndConsumesNothing) {
  const std::string path = db();
  const std::string backup = db("backup.db");
  const Instant exp = utc_now().plus_micros(120'000'000);
  struct Case {
    const char* name;
    std::function<void()> break_it, repair;
  };
  const std::vector<Case> cases = {
      // Unwritable: the write-ahead log cannot be created because a
      // directory stands in its place (this holds for a privileged user
      // too, unlike file permissions).
      {"unwritable", [&] { fs::create_directory(path + "-wal"); },
       [&] { fs::remove_all(path + "-wal"); }},
      // Unreadable: the file is not a database.
      {"not a database",
       [&] {
         // The valid file is saved first so that repair can restore it byte for byte.
         fs::copy_file(path, backup, fs::copy_options::overwrite_existing);
         // 4096 'z' bytes replace the file, so it no longer holds a database.
         std::ofstream(path, std::ios::trunc | std::ios::binary) << std::string(4096, 'z');
       },
       [&] { fs::copy_file(backup, path, fs::copy_options::overwrite_existing); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cap-" + std::to_string(n++);
    {
      SQLiteReplayStore store(path);  // set-up closes its connection
      // No -wal file exists at this point, so break_it can put a directory at that path.
      ASSERT_FALSE(fs::exists(path + "-wal"));
      c.break_it();
      EXPECT_THROW(store.consume_once(id, exp), StorageError);
      EXPECT_THROW(store.consume_once(id, exp), StorageError);  // a fresh connection fails too
      c.repair();
      // After repair the same id is accepted, so neither failed call recorded anything.
      EXPECT_TRUE(store.consume_once(id, exp));  // nothing was consumed before
      EXPECT_FALSE(store.consume_once(id, exp));
    }
  }
}

}  // namespace
}  // namespace quorvanta
