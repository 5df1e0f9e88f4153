/*
 * Tests the PostgreSQL replay store at three levels: the URL, password-file and config.json
 * checks, which need no server; the store itself against one shared private test server, covering
 * consumption once across stores, threads and processes, retention on the database's clock,
 * time-outs, a crash and a restart; and whole quorvanta-serve processes that share one database.
 * Each test that needs the server starts with REQUIRE_SERVER and builds its ids from a random
 * prefix, so it never meets ids left by other tests or earlier runs. Refusal cases compare the
 * whole written message and check that no password appears in it. Tests that stop, pause or
 * restart the server leave it running.
 */
#include "quorvanta/service/postgres_replay_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/testkit/gate.h"
#include "quorvanta/core/testkit/postgres.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/service/gate_service.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The do/while(0) makes the macro a single statement, so it also behaves correctly after an
// unbraced if; when the shared server cannot be brought up, QV_SKIP_OR_FAIL is given the server's
// own reason.
#define REQUIRE_SERVER()                                       \
  do {                                                         \
    if (!qvtest::PostgresServer::shared().ensure_running())    \
      QV_SKIP_OR_FAIL(qvtest::PostgresServer::shared().why()); \
  } while (0)

// Every test talks to the same process-wide server instance.
qvtest::PostgresServer& db() { return qvtest::PostgresServer::shared(); }

// A prefix no other test (or earlier run against the same server) uses.
std::string fresh(std::string_view name) {
  // Eight random bytes in hex, giving e.g. "once-<16 hex digits>-". Ids outlive a test by at least
  // the 300 s allowance, so a reused prefix would make the first consume of a rerun return false.
  return std::string(name) + "-" + to_hex(secure_random_bytes(8)) + "-";
}

// An expiry one minute ahead. Such an id survives any purge during the test, since it is kept
// until its expiry plus kRetentionAllowance.
Instant in_a_minute() { return utc_now().plus_seconds(60); }

// Options for the test server, with no CA file; db().url() carries sslmode=disable, as the
// location check in ConsumesOnceAcrossStores shows.
PostgresReplayStoreOptions options(std::chrono::milliseconds timeout = milliseconds(5000),
                                   std::int64_t pool = 8) {
  return PostgresReplayStoreOptions{
      .url = db().url(), .password = db().password(), .timeout = timeout, .pool_size = pool};
}

// The inner braces close the stream, and so flush the text, before chmod runs. The default 0600
// passes the password-file permission rule; callers pass 0644 or 0640 to provoke a refusal.
void write_private(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(p.c_str(), mode);
}

// ---------------------------------------------------------------------------
// Without a server

TEST(PostgresUrl, ReadsTheDocumentedForm) {
  // A URL with a user and a port that is not the default.
  PostgresUrl u =
      parse_postgres_url("postgresql://gate@db.site:6432/quorvanta?sslmode=verify-full");
  EXPECT_EQ(u.user, "gate");
  EXPECT_EQ(u.host, "db.site");
  EXPECT_EQ(u.port, "6432");
  EXPECT_EQ(u.dbname, "quorvanta");
  EXPECT_EQ(u.sslmode, "verify-full");
  // The redacted form drops the "gate@" userinfo and keeps everything else.
  EXPECT_EQ(u.redacted(), "postgresql://db.site:6432/quorvanta?sslmode=verify-full");

  // A bracketed IPv6 host and a percent-encoded blank; the port and sslmode are left to their
  // defaults.
  PostgresUrl d = parse_postgres_url("postgresql://[::1]/fleet%20db");
  EXPECT_EQ(d.host, "::1");
  EXPECT_EQ(d.port, "5432");
  EXPECT_EQ(d.dbname, "fleet db");
  EXPECT_EQ(d.user, "");
  EXPECT_EQ(d.sslmode, "verify-full");  // fails closed when unsaid
  // Redaction keeps the brackets around an IPv6 host and prints the decoded database name, blank
  // included.
  EXPECT_EQ(d.redacted(), "postgresql://[::1]:5432/fleet db?sslmode=verify-full");
}

// Each malformed URL must raise exactly the expected written error, and no error may echo the
// password it refused.
TEST(PostgresUrl, RefusesEverythingElse) {
  // Messages about a password name the config member that should carry it.
  const std::string pw = "(use replay_store_password_file)";
  struct Case {
    std::string url;
    std::string written;
  };
  // The cases cover scheme typos; a password in the userinfo (even the empty one in "u:@") or as a
  // parameter in any position; sslmode prefer; a repeated parameter; unknown parameters; a missing
  // host or database; a two-segment path; ports 0, 65536, with non-digits, or empty; several
  // hosts; a control character that only appears after decoding %0A; a bad percent escape; and a
  // fragment.
  const Case cases[] = {
      {"postgres://h/db", "InvalidInput: replay store URL must start with postgresql://"},
      {"postgresq1://h/db", "InvalidInput: replay store URL must start with postgresql://"},
      {"sqlite:///tmp/x", "InvalidInput: replay store URL must start with postgresql://"},
      {"postgresql://u:hunter2@h/db",
       "InvalidInput: replay store URL must not carry a password " + pw},
      {"postgresql://u:@h/db", "InvalidInput: replay store URL must not carry a password " + pw},
      {"postgresql://h/db?password=hunter2",
       "InvalidInput: replay store URL must not carry a password " + pw},
      {"postgresql://h/db?sslmode=verify-full&password=x",
       "InvalidInput: replay store URL must not carry a password " + pw},
      {"postgresql://h/db?sslmode=prefer",
       "InvalidInput: replay store URL sslmode must be one of disable, require, verify-ca, "
       "verify-full"},
      {"postgresql://h/db?sslmode=disable&sslmode=verify-full",
       "InvalidInput: replay store URL repeats the parameter sslmode"},
      {"postgresql://h/db?host=evil",
       "InvalidInput: replay store URL has an unknown parameter: 'host'"},
      {"postgresql://h/db?options=-c%20x",
       "InvalidInput: replay store URL has an unknown parameter: 'options'"},
      {"postgresql:///db", "InvalidInput: replay store URL has no host"},
      {"postgresql://h", "InvalidInput: replay store URL has no database name"},
      {"postgresql://h/", "InvalidInput: replay store URL has no database name"},
      {"postgresql://h/a/b", "InvalidInput: replay store URL path must be a single database name"},
      {"postgresql://h:0/db", "InvalidInput: replay store URL port must be between 1 and 65535"},
      {"postgresql://h:65536/db",
       "InvalidInput: replay store URL port must be between 1 and 65535"},
      {"postgresql://h:54x/db", "InvalidInput: replay store URL port must be between 1 and 65535"},
      {"postgresql://h:/db", "InvalidInput: replay store URL port must be between 1 and 65535"},
      {"postgresql://a,b/db", "InvalidInput: replay store URL must name exactly one host"},
      {"postgresql://h/db%0A",
       "InvalidInput: replay store URL database name holds a control character"},
      {"postgresql://h/db%zz",
       "InvalidInput: replay store URL database name has an invalid percent-encoding"},
      {"postgresql://h/db#x", "InvalidInput: replay store URL must not have a fragment"},
  };
  for (const Case& c : cases) {
    // qvtest::written gives what the call raised as "Kind: message" text, as the expected strings
    // show.
    const std::string got = qvtest::written([&] { parse_postgres_url(c.url); });
    EXPECT_EQ(got, c.written) << c.url;
    // Checked for every case, including those that reject a password of exactly this value.
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
  }
}

// The password file is accepted only as a private, regular, one-line file.
TEST(PostgresPasswordFile, OnlyAPrivateRegularFile) {
  qvtest::TempDir dir;
  write_private(dir / "pw", "s3cret\n");
  // One final "\n" is removed.
  EXPECT_EQ(read_replay_store_password(dir / "pw"), "s3cret");
  write_private(dir / "crlf", "two words\r\n");
  // "\r\n" is removed as one line break, while the blank inside the password stays.
  EXPECT_EQ(read_replay_store_password(dir / "crlf"), "two words");
  write_private(dir / "plain", "no-newline");
  // With no line break, the whole file is the password.
  EXPECT_EQ(read_replay_store_password(dir / "plain"), "no-newline");

  // A file that others can read is refused, and the message ends with its path.
  write_private(dir / "open", "s3cret\n", 0644);
  EXPECT_RAISES(InvalidInput, read_replay_store_password(dir / "open"),
                "replay store password file must not be accessible to group or others: " +
                    (dir / "open").string());
  // Group read access alone is enough to refuse the file.
  write_private(dir / "group", "s3cret\n", 0640);
  EXPECT_RAISES(InvalidInput, read_replay_store_password(dir / "group"),
                "replay store password file must not be accessible to group or others: " +
                    (dir / "group").string());
  // A file holding only a line break is empty once that break is removed.
  write_private(dir / "empty", "\n");
  EXPECT_RAISES(InvalidInput, read_replay_store_password(dir / "empty"),
                "replay store password file is empty: " + (dir / "empty").string());
  // Only one final break is removed, so "a\nb" still holds a line break and is refused.
  write_private(dir / "lines", "a\nb\n");
  EXPECT_RAISES(InvalidInput, read_replay_store_password(dir / "lines"),
                "replay store password file must hold one line: " + (dir / "lines").string());
  // A missing file is InvalidInput rather than a filesystem exception.
  EXPECT_RAISES(InvalidInput, read_replay_store_password(dir / "missing"),
                "replay store password file cannot be read: " + (dir / "missing").string());
  // A directory with mode 0700 passes the permission rule, so only the regular-file rule can
  // refuse it.
  fs::create_directory(dir / "sub");
  ::chmod((dir / "sub").c_str(), 0700);
  EXPECT_RAISES(InvalidInput, read_replay_store_password(dir / "sub"),
                "replay store password file is not a regular file: " + (dir / "sub").string());
}

// Each bad config must be refused by replay_store_from_config with InvalidInput. The URL points at
// port 1 with TLS off, so a case that slipped through validation would surface as a connection
// error instead.
TEST(PostgresConfig, RefusedBeforeAnythingIsServed) {
  qvtest::TempDir dir;
  write_private(dir / "pw", "hunter2\n");
  write_private(dir / "open-pw", "hunter2\n", 0644);
  const std::string url = "postgresql://gate@127.0.0.1:1/quorvanta?sslmode=disable";
  auto config = [&](std::string_view json) { return parse_json(json).as_object(); };
  struct Case {
    std::string json;
    std::string written;
  };
  // Members are checked even when no URL is present: the timeout, pool and CA cases have no
  // replay_store_url and are still refused. Parser errors surface unchanged, and with no
  // tls_ca_file the default verify-full is refused.
  const Case cases[] = {
      {R"({"replay_store_ur1": "x"})",
       "InvalidInput: config.json has an unknown key: 'replay_store_ur1'"},
      {R"({"replay_store_pool": 3})",
       "InvalidInput: config.json has an unknown key: 'replay_store_pool'"},
      {R"({"replay_store_url": 5})",
       "InvalidInput: config.json replay_store_url must be a non-empty string or null"},
      {R"({"replay_store_url": "  "})",
       "InvalidInput: config.json replay_store_url must be a non-empty string or null"},
      {R"({"replay_store_url": "postgresq://h/db", "replay_store_password_file": "pw"})",
       "InvalidInput: replay store URL must start with postgresql://"},
      {R"({"replay_store_url": "postgresql://gate:hunter2@h/db", "replay_store_password_file": "pw"})",
       "InvalidInput: replay store URL must not carry a password (use replay_store_password_file)"},
      {R"({"replay_store_url": ")" + url + R"("})",
       "InvalidInput: config.json replay_store_password_file is required with replay_store_url"},
      {R"({"replay_store_url": ")" + url + R"(", "replay_store_password_file": "open-pw"})",
       "InvalidInput: replay store password file must not be accessible to group or others: " +
           (dir / "open-pw").string()},
      {R"({"replay_store_url": ")" + url + R"(", "replay_store_password_file": ""})",
       "InvalidInput: config.json replay_store_password_file must be a non-empty string"},
      {R"({"replay_store_timeout_ms": true})",
       "InvalidInput: config.json replay_store_timeout_ms must be an integer between 1 and "
       "3600000"},
      {R"({"replay_store_timeout_ms": 1.5})",
       "InvalidInput: config.json replay_store_timeout_ms must be an integer between 1 and "
       "3600000"},
      {R"({"replay_store_timeout_ms": "5000"})",
       "InvalidInput: config.json replay_store_timeout_ms must be an integer between 1 and "
       "3600000"},
      {R"({"replay_store_timeout_ms": 0})",
       "InvalidInput: config.json replay_store_timeout_ms must be an integer between 1 and "
       "3600000"},
      {R"({"replay_store_pool_size": 0})",
       "InvalidInput: config.json replay_store_pool_size must be an integer between 1 and 1024"},
      {R"({"replay_store_pool_size": 2000})",
       "InvalidInput: config.json replay_store_pool_size must be an integer between 1 and 1024"},
      {R"({"replay_store_tls_ca_file": 7})",
       "InvalidInput: config.json replay_store_tls_ca_file must be a non-empty string"},
      {R"({"replay_store_url": "postgresql://h/db", "replay_store_password_file": "pw"})",
       "InvalidInput: replay store sslmode verify-full requires a CA file"},
  };
  for (const Case& c : cases) {
    // Each config is validated against the temporary directory, where "pw" is private and
    // "open-pw" is world-readable.
    const std::string got =
        qvtest::written([&] { replay_store_from_config(config(c.json), dir.path()); });
    EXPECT_EQ(got, c.written) << c.json;
    // Not even the configs whose URL carries hunter2 may repeat it.
    EXPECT_EQ(got.find("hunter2"), std::string::npos) << c.json;
  }
  // Absent or null: the SQLite store stays.
  EXPECT_EQ(replay_store_from_config(config(R"({"replay_db": "x.sqlite3"})"), dir.path()), nullptr);
  // An explicit null counts the same as an absent URL.
  EXPECT_EQ(replay_store_from_config(config(R"({"replay_store_url": null})"), dir.path()), nullptr);
}

// The constructor's own range checks apply whatever the source of the options. The URL points at
// port 1, and InvalidInput rather than StorageError shows validation runs before any connection.
TEST(PostgresReplayStore, OptionsAreChecked) {
  auto make = [](PostgresReplayStoreOptions o) { PostgresReplayStore s(std::move(o)); };
  const std::string url = "postgresql://127.0.0.1:1/db?sslmode=disable";
  // A zero timeout is below the 1 ms minimum.
  EXPECT_RAISES(InvalidInput, make({.url = url, .timeout = milliseconds(0)}),
                "replay store timeout must be between 1 and 3600000 ms");
  EXPECT_RAISES(InvalidInput, make({.url = url, .pool_size = 0}),
                "replay store pool size must be between 1 and 1024");
  // verify-ca needs tls_ca_file, just as verify-full does.
  EXPECT_RAISES(InvalidInput, make({.url = "postgresql://127.0.0.1/db?sslmode=verify-ca"}),
                "replay store sslmode verify-ca requires a CA file");
}

// ---------------------------------------------------------------------------
// Against the private server

TEST(PostgresReplayStore, ConsumesOnceAcrossStores) {
  REQUIRE_SERVER();
  PostgresReplayStore a(options());
  PostgresReplayStore b(options());
  // location() is the redacted URL: the test server's database is "postgres", and no user appears.
  EXPECT_EQ(a.location(),
            "postgresql://127.0.0.1:" + std::to_string(db().port()) + "/postgres?sslmode=disable");
  const std::string id = fresh("once") + "cap";
  // The first consume adds the row.
  EXPECT_TRUE(a.consume_once(id, in_a_minute()));
  // The same store refuses the same id.
  EXPECT_FALSE(a.consume_once(id, in_a_minute()));
  // A second store on the same database sees the row, because the record lives in the table and
  // not in the store.
  EXPECT_FALSE(b.consume_once(id, in_a_minute()));
  // An id differing by one character is a new row.
  EXPECT_TRUE(b.consume_once(id + "x", in_a_minute()));
}

TEST(PostgresReplayStore, IdsRoundTripExactly) {
  REQUIRE_SERVER();
  PostgresReplayStore store(options());
  const std::string p = fresh("ids");
  // The ids differ only by trailing blanks, case, the last character after 4096 bytes, or the form
  // of a line break, and some contain quotes, backslashes, placeholders and SQL. Any trimming,
  // case folding, truncation or broken quoting would make a later id look consumed, or break the
  // statement.
  const std::vector<std::string> ids = {
      p + "with blanks  ",
      p + "with blanks ",
      p + "'); DELETE FROM consumed_capabilities; --",
      p + "\"double\" and 'single'",
      p + "line\r\nbreak",
      p + "line\nbreak",
      p + "Gr\xc3\xbc\xc3\x9f\x65 \xe6\x9c\xba\xe5\x99\xa8\xe4\xba\xba \xf0\x9f\xa4\x96",
      p + "back\\slash $1 %s",
      p + std::string(4096, 'k'),
      p + std::string(4096, 'k') + "!",
      p + "CASE",
      p + "case",
  };
  // Every id is new, so each first consume must return true.
  for (const auto& id : ids) EXPECT_TRUE(store.consume_once(id, in_a_minute())) << id;
  // Every id must now be found again exactly.
  for (const auto& id : ids) EXPECT_FALSE(store.consume_once(id, in_a_minute())) << id;
  // Nothing was dropped by the quoted one.
  EXPECT_FALSE(store.consume_once(ids[0], in_a_minute()));

  // No silent truncation or mangling: an id the database cannot hold as
  // text is a storage error, and the store goes on working.
  const std::string nul = p + std::string("a\0b", 3);
  // Text columns cannot hold a NUL byte: the store raises rather than storing "a" or "a\0b" cut
  // short.
  EXPECT_THROW(store.consume_once(nul, in_a_minute()), StorageError);
  // Bytes that are not valid UTF-8 are also refused with StorageError.
  EXPECT_THROW(store.consume_once(p + "bad\xff utf8", in_a_minute()), StorageError);
  // The store keeps working after failed statements; per the header, a connection is discarded
  // after any error.
  EXPECT_TRUE(store.consume_once(p + "a", in_a_minute()));
}

// Store b has a pool of 3 for its 4 threads, so some calls must wait for a free connection.
TEST(PostgresReplayStore, ManyThreadsOneSuccessPerId) {
  REQUIRE_SERVER();
  PostgresReplayStore a(options());
  PostgresReplayStore b(options(milliseconds(5000), 3));
  const std::string p = fresh("threads");
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PostgresReplayStore& s = t % 2 == 0 ? a : b;
      for (int i = 0; i < 200; ++i) {
        // Each thread walks all 200 ids from its own offset; for example thread 3 starts at 75.
        // The same id is then raced at different moments, and each id is tried 8 times in all.
        int k = (i + t * 25) % 200;
        if (s.consume_once(p + std::to_string(k), in_a_minute())) ++wins;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Of the 1600 calls, exactly one per id may return true.
  EXPECT_EQ(wins.load(), 200);
}

// Consumption once across processes: each forked child builds its own store and consumes the same
// 1000 ids from 8 threads.
TEST(PostgresReplayStore, TwoProcessesEightThreadsEach) {
  REQUIRE_SERVER();
  // Both processes create their store at once (the schema step serialises).
  const std::string p = fresh("procs");
  const Instant expiry = in_a_minute();
  // The child's pid and the read end of its result pipe.
  std::vector<std::pair<pid_t, int>> children;
  for (int proc = 0; proc < 2; ++proc) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The store is made after the fork, inside the child, so no connection is shared between
    // processes.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // -1 reports any failure, whether in the constructor or in any thread.
      int total = -1;
      try {
        PostgresReplayStore store(options());
        std::atomic<int> wins{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([&, t] {
            try {
              for (int i = 0; i < 1000; ++i) {
                // The processes start 61 ids apart and the threads 125 apart. For example, process
                // 1, thread 2 starts at id 311.
                int k = (i + t * 125 + proc * 61) % 1000;
                if (store.consume_once(p + std::to_string(k), expiry)) ++wins;
              }
            } catch (...) {
              failed = true;
            }
          });
        }
        for (auto& th : threads) th.join();
        // A child's count is reported only if none of its threads raised.
        if (!failed) total = wins.load();
      } catch (...) {
      }
      (void)!::write(fds[1], &total, sizeof total);
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent keeps only the read end; the child wrote its count before _exit.
    children.emplace_back(pid, fds[0]);
  }
  int sum = 0;
  for (auto [pid, fd] : children) {
    int n = -1;
    // Each child writes exactly one int; a short read leaves n at -1.
    EXPECT_EQ(::read(fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that failed reported -1.
    EXPECT_GE(n, 0) << "a child process failed";
    sum += n;
  }
  // Across both processes, each of the 1000 ids was won exactly once.
  EXPECT_EQ(sum, 1000);
}

// Retention on the database's clock: an id expired 200 s ago is kept, while one expired 400 s ago
// goes.
TEST(PostgresReplayStore, RetainsPastExpiryOnTheDatabaseClock) {
  REQUIRE_SERVER();
  PostgresReplayStore store(options());
  const std::string p = fresh("expiry");
  // Expired on the database's clock, but within the allowance: a gate whose
  // clock runs 200 s behind could still accept it, so it stays refused.
  const Instant recent = utc_now().plus_seconds(-200);
  // consume_once accepts an id whose expiry is already past; only the purge looks at expiry.
  EXPECT_TRUE(store.consume_once(p + "recent", recent));
  // 200 s past expiry is within the 300 s allowance, so this purge must keep the row.
  store.purge_expired();
  // The row is still there, so the id is refused.
  EXPECT_FALSE(store.consume_once(p + "recent", recent));
  // Past expiry plus the allowance: purged, and then accepted again.
  const Instant old = utc_now().plus_seconds(-400);
  // 400 s past expiry is beyond the allowance.
  EXPECT_TRUE(store.consume_once(p + "old", old));
  // Rows from other tests may fill the earlier batches. The loop ends at the first batch that
  // removes fewer than kPurgeBatch, by which point every row past its retention is gone.
  while (store.purge_expired() == PostgresReplayStore::kPurgeBatch) {
  }
  // The old row was purged, so the same id counts as new again.
  EXPECT_TRUE(store.consume_once(p + "old", old));
  // The recent row survived every batch.
  EXPECT_FALSE(store.consume_once(p + "recent", recent));
}

// A gate whose verification time lies further behind than the allowance:
// the purge that follows its consume keeps what that time could accept.
TEST(PostgresReplayStore, RetainsWhatTheVerificationTimeCouldAccept) {
  REQUIRE_SERVER();
  const std::string p = fresh("evaluated");
  // 400 s past expiry, beyond the 300 s allowance, so the purge after the first consume removes it
  // unless evaluated_at protects it.
  const Instant old = utc_now().plus_seconds(-400);
  struct Case {
    std::string name;
    std::optional<Instant> evaluated_at;
    bool replay_refused;
  } cases[] = {
      {"no evaluation time", std::nullopt, false},
      {"evaluated before the expiry", old.plus_seconds(-10), true},
      {"evaluated after the expiry", old.plus_seconds(10), false},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, so the purge after its first consume runs with that case's
    // evaluated_at.
    PostgresReplayStore store(options());  // a new store purges after its first consume
    const std::string id = p + c.name;
    // The two-argument overload passes no evaluation time.
    const bool first =
        c.evaluated_at ? store.consume_once(id, old, *c.evaluated_at) : store.consume_once(id, old);
    EXPECT_TRUE(first) << c.name;
    // The second consume comes within a second of the first, so no purge follows it, and the
    // answer depends on the first purge. With no time, the row is removed and the id reads as new.
    // Evaluated at 10 s before expiry, the row is kept and the id is refused. Evaluated at 10 s
    // after expiry, the row is removed again.
    EXPECT_EQ(store.consume_once(id, old, old.plus_seconds(-10)), !c.replay_refused) << c.name;
  }
}

// Failures below leave the shared server as they found it.

TEST(PostgresReplayStore, UnreachableOrRefusedIsAStorageError) {
  REQUIRE_SERVER();
  // Nothing listens there.
  const std::string down =
      "postgresql://quorvanta@127.0.0.1:" + std::to_string(qvtest::free_port()) +
      "/postgres?sslmode=disable";
  // The constructor connects, so building a store is enough to obtain the connection error.
  auto message = [](PostgresReplayStoreOptions o) -> std::string {
    try {
      PostgresReplayStore s(std::move(o));
    } catch (const StorageError& e) {
      return e.what();
    }
    return "no storage error";
  };
  // A free port on loopback, where nothing listens.
  std::string m = message({.url = down, .password = db().password()});
  // The message names the redacted location; the URL's "quorvanta@" user is left out.
  EXPECT_TRUE(m.starts_with("replay store connection to postgresql://127.0.0.1:")) << m;
  EXPECT_EQ(m.find(db().password()), std::string::npos) << m;

  // A wrong password that contains the real one, so each of them can be checked for absence.
  const std::string wrong = "wrong-" + db().password();
  m = message({.url = db().url(), .password = wrong});
  EXPECT_NE(m.find("password authentication failed"), std::string::npos) << m;
  EXPECT_EQ(m.find(wrong), std::string::npos) << m;
  EXPECT_EQ(m.find(db().password()), std::string::npos) << m;
  // Multi-line server error text arrives as a single line.
  EXPECT_EQ(m.find('\n'), std::string::npos) << m;

  // A certificate from another CA.
  m = message({.url = db().url("verify-full"),
               .password = db().password(),
               .tls_ca_file = db().other_ca_file()});
  // TLS verification against a CA that did not sign the server's certificate fails at connect.
  EXPECT_NE(m.find("certificate verify failed"), std::string::npos) << m;
  EXPECT_EQ(m.find(db().password()), std::string::npos) << m;

  // The right CA: verified TLS works.
  PostgresReplayStore tls(
      {.url = db().url("verify-full"), .password = db().password(), .tls_ca_file = db().ca_file()});
  // With the right CA, a verify-full connection consumes as usual.
  const std::string id = fresh("tls") + "cap";
  // The id is new, so the first consume succeeds.
  EXPECT_TRUE(tls.consume_once(id, in_a_minute()));
  // The same id is then refused over the verified connection.
  EXPECT_FALSE(tls.consume_once(id, in_a_minute()));
}

// A paused server never answers: each call must end at the store's time-out.
TEST(PostgresReplayStore, PausedServerTimesOut) {
  REQUIRE_SERVER();
  // A 1 s time-out and a pool of two connections.
  PostgresReplayStore store(options(milliseconds(1000), 2));
  const std::string p = fresh("paused");
  // This consume leaves a pooled connection open before the pause.
  EXPECT_TRUE(store.consume_once(p + "before", in_a_minute()));
  // From here the server stops answering; the calls below wait until they time out.
  db().pause(true);
  // The guard resumes the server however this test body is left.
  struct Resume {
    ~Resume() { db().pause(false); }
  } resume;
  for (const std::string& id : {p + "during-1", p + "during-2"}) {
    // Each call is timed from the start.
    const auto start = steady_clock::now();
    std::string m;
    try {
      store.consume_once(id, in_a_minute());
      m = "no error";
    } catch (const StorageError& e) {
      m = e.what();
    }
    const auto took = steady_clock::now() - start;
    // The message carries the configured time-out.
    EXPECT_NE(m.find("timed out after 1000 ms"), std::string::npos) << m;
    // The time-out bounds the whole call, so it cannot stack per step.
    EXPECT_LT(took, milliseconds(2000));
    // The first was sent on a pooled connection: never retried.
    if (id == p + "during-1") {
      // The pooled connection had sent the insert, so the result is unknown and the call fails
      // closed without retrying.
      EXPECT_NE(m.find("outcome unknown"), std::string::npos) << m;
    }
  }
  // The server is resumed here so the calls below reach it; the guard's later resume changes
  // nothing.
  db().pause(false);
  // Resumed: fresh connections, and the store goes on.
  EXPECT_TRUE(store.consume_once(p + "after", in_a_minute()));
  // Rows written before the pause are still there.
  EXPECT_FALSE(store.consume_once(p + "before", in_a_minute()));
}

TEST(PostgresReplayStore, SurvivesADatabaseCrashWithoutForgetting) {
  REQUIRE_SERVER();
  // A client consumes fresh ids in a loop while the server is killed and
  // restarted under it.
  PostgresReplayStore store(options(milliseconds(2000), 4));
  const std::string p = fresh("crash");
  std::mutex m;
  std::vector<std::string> consumed;  // every id that returned true
  int failures = 0;
  milliseconds slowest_failure{0};
  std::atomic<bool> done{false};
  // The client records every id that came back true, and every failure with its duration.
  std::thread client([&] {
    for (int i = 0; !done; ++i) {
      std::string id = p + std::to_string(i);
      const auto start = steady_clock::now();
      try {
        bool fresh_id = store.consume_once(id, in_a_minute());
        std::lock_guard lock(m);
        if (fresh_id) consumed.push_back(id);
      } catch (const StorageError&) {
        std::lock_guard lock(m);
        ++failures;
        slowest_failure = std::max(
            slowest_failure, std::chrono::duration_cast<milliseconds>(steady_clock::now() - start));
        // A short pause after each failure keeps the loop from spinning while the server is down.
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
  });
  // Polls up to 1000 times at 10 ms intervals, about 10 s in all, and reads the shared state under
  // m.
  auto wait_until = [&](auto pred) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(m);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };
  // Enough successes first, so the crash hits a working store.
  EXPECT_TRUE(wait_until([&] { return consumed.size() >= 50; }));
  // The server is killed without a clean shutdown.
  const bool stopped = db().stop("immediate");
  EXPECT_TRUE(stopped);
  // Three failures show the store noticed the server was gone.
  EXPECT_TRUE(wait_until([&] { return failures >= 3; }));
  std::size_t before_restart;
  {
    std::lock_guard lock(m);
    // A snapshot, so that progress after the restart can be measured.
    before_restart = consumed.size();
  }
  // The server is brought back on the same data.
  const bool started = db().start();
  EXPECT_TRUE(started);
  // Consuming resumes with the same store.
  EXPECT_TRUE(wait_until([&] { return consumed.size() >= before_restart + 50; }));
  // The client is stopped and joined before the ASSERT, which would otherwise leave the thread
  // running.
  done = true;
  client.join();
  // The timing and durability checks below mean something only if both the stop and the start
  // worked.
  ASSERT_TRUE(stopped && started);
  // Down, the store failed closed at once, not after its time-out.
  EXPECT_LT(slowest_failure, milliseconds(1500));
  // Every consume that returned true survived the crash, since each connection turns
  // synchronous_commit on.
  for (const auto& id : consumed) EXPECT_FALSE(store.consume_once(id, in_a_minute())) << id;
}

// The same guarantee seen through ActionGate: a restart of the database does not forget a consumed
// capability.
TEST(PostgresReplayStore, GateRefusesAReplayAfterTheDatabaseRestarts) {
  REQUIRE_SERVER();
  using namespace ::qvtest;
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  auto store = std::make_shared<PostgresReplayStore>(options());
  // Two gates with separate stores on the one database.
  ActionGate gate(ActionGateOptions{.trusted_issuers = {issuer.kid()}, .replay_store = store});
  ActionGate other(
      ActionGateOptions{.trusted_issuers = {issuer.kid()},
                        .replay_store = std::make_shared<PostgresReplayStore>(options())});
  const Instant now = utc_now();
  ActionRequest request = make_request(fresh("req"));
  Value cap =
      sign(issuer, v01_payload(issuer, request, CapabilityShape{.issued_at = now, .nonce = 7}));
  // The first authorisation consumes the capability.
  EXPECT_NO_THROW(gate.authorize(cap, request, AuthorizeOptions{.now = now.plus_seconds(1)}));
  // The other gate finds it in the shared table.
  EXPECT_RAISES(PermissionDenied,
                other.authorize(cap, request, AuthorizeOptions{.now = now.plus_seconds(1)}),
                "capability replay detected");
  // The restart closes the gate's pooled connection; the store replaces it before use.
  ASSERT_TRUE(db().restart("immediate"));
  EXPECT_RAISES(PermissionDenied,
                gate.authorize(cap, request, AuthorizeOptions{.now = now.plus_seconds(2)}),
                "capability replay detected");

  // While the database is away the gate fails closed with a storage error.
  ActionRequest second = make_request(fresh("req"));
  // A second capability, never presented while the database was up.
  Value cap2 =
      sign(issuer, v01_payload(issuer, second, CapabilityShape{.issued_at = now, .nonce = 8}));
  ASSERT_TRUE(db().stop("immediate"));
  // The database is down, so connecting fails and the gate raises StorageError instead of
  // authorising.
  EXPECT_THROW(gate.authorize(cap2, second, AuthorizeOptions{.now = now.plus_seconds(2)}),
               StorageError);
  ASSERT_TRUE(db().start());
  // The failed attempt never reached the server, so the id is still fresh and authorises now.
  EXPECT_NO_THROW(gate.authorize(cap2, second, AuthorizeOptions{.now = now.plus_seconds(3)}));
}

// An in-memory store given to GateService is used in place of the SQLite path in the same options.
TEST(GateServiceReplayStore, AGivenStoreIsSharedAndTakesPrecedence) {
  // Two services over one store: what one verifies the other refuses, and
  // no SQLite file appears although a path is given.
  qvtest::TempDir tmp;
  // One store object shared by both services.
  auto shared = std::make_shared<InMemoryReplayStore>();
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  auto make = [&] {
    return std::make_shared<GateService>(GateServiceOptions{
        .issuer_key = issuer,
        .executor_key = Ed25519KeyPair::generate(),
        .trusted_policy_issuers = {"urn:person:space-owner"},
        .replay_store_path = tmp / "replay.sqlite3",
        .replay_store = shared,
    });
  };
  auto one = make();
  auto two = make();
  Object issued = one->authorize(qvtest::service::demo_request());
  // The capability issued by one service verifies once, at the other.
  EXPECT_NO_THROW(two->verify(issued["request"], issued["capability"]));
  // A second verification is a replay, even at the service that issued it.
  EXPECT_RAISES(PermissionDenied, one->verify(issued["request"], issued["capability"]),
                "capability replay detected");
  // Both services recorded into the one store, which holds a single id.
  EXPECT_EQ(shared->size(), 1u);
  // The given store took precedence, so no SQLite file was created at replay_store_path.
  EXPECT_FALSE(fs::exists(tmp / "replay.sqlite3"));
}

// ---------------------------------------------------------------------------
// Through quorvanta-serve: two deployments, one database

namespace ts = qvtest::service;

// A deployment directory pointed at the test database; `extra` members are
// merged into its config.json.
void fleet_deployment(const fs::path& dir, const Object& extra = {}) {
  // The deployment starts with the defaults written by init_deployment.
  ts::init_deployment(dir);
  Object config = parse_json(ts::slurp(dir / "config.json")).as_object();
  config["replay_store_url"] = db().url();
  config["replay_store_password_file"] = "db.password";
  // Members of `extra` overwrite the defaults set above.
  for (const auto& m : extra) config[m.key()] = m.value();
  ts::put_file(dir / "config.json", to_config_json(config));
  // The password file is written 0600, with a trailing break that the reader strips.
  write_private(dir / "db.password", db().password() + "\n");
}

TEST(FleetThroughServe, AVerifiedCapabilityIsAReplayAtTheOtherGate) {
  REQUIRE_SERVER();
  qvtest::TempDir tmp;
  const fs::path a = tmp / "gate-a", b = tmp / "gate-b";
  fleet_deployment(a);
  fleet_deployment(b);
  // The same keys in both deployments.
  load_or_create_key(a / "keys" / "issuer_key.pem");
  load_or_create_key(a / "keys" / "executor_key.pem");
  fs::create_directories(b / "keys");
  for (const char* k : {"issuer_key.pem", "executor_key.pem"})
    fs::copy_file(a / "keys" / k, b / "keys" / k);

  // Each gate gets its own free port.
  const std::uint16_t pa = ts::free_port(), pb = ts::free_port();
  RunningProcess gate_a = ts::start_child(ts::program("quorvanta-serve"),
                                          {"--dir", a.string(), "--port", std::to_string(pa)});
  RunningProcess gate_b = ts::start_child(ts::program("quorvanta-serve"),
                                          {"--dir", b.string(), "--port", std::to_string(pb)});
  // Each gate is waited on for up to 30 s, until its stderr shows this line, before any request is
  // sent.
  ASSERT_TRUE(gate_a.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << gate_a.err();
  ASSERT_TRUE(gate_b.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << gate_b.err();
  // The first stderr line names the redacted replay store location.
  EXPECT_TRUE(gate_a.err().starts_with("Replay store: postgresql://127.0.0.1:" +
                                       std::to_string(db().port()) + "/postgres?sslmode=disable\n"))
      << gate_a.err();
  // With a URL configured, no SQLite replay file is created.
  EXPECT_FALSE(fs::exists(a / "gate-replay.sqlite3"));

  // Gate a issues a capability for the demo request.
  ts::RawResponse issued = ts::post_json(pa, "/authorize", ts::demo_request());
  ASSERT_EQ(issued.status, 200) << issued.body;
  Object verify;
  verify["request"] = issued.json().as_object()["request"];
  verify["capability"] = issued.json().as_object()["capability"];
  // Gate b verifies it, consuming it in the shared database.
  ts::RawResponse first = ts::post_json(pb, "/verify", verify);
  EXPECT_EQ(first.status, 200) << first.body;
  ts::RawResponse again = ts::post_json(pa, "/verify", verify);
  // Gate a then refuses it as a replay.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"allowed":false,"reason":"capability replay detected"})");

  // The database away: the gate answers 500 and authorises nothing.
  ts::RawResponse next = ts::post_json(pa, "/authorize", ts::demo_request());
  // Issued while the database is still up.
  ASSERT_EQ(next.status, 200) << next.body;
  Object verify_next;
  verify_next["request"] = next.json().as_object()["request"];
  verify_next["capability"] = next.json().as_object()["capability"];
  // The database is down only for the one request below.
  ASSERT_TRUE(db().stop("immediate"));
  ts::RawResponse down = ts::post_json(pa, "/verify", verify_next);
  // The server is restarted before any check, so later tests find it running whatever the checks
  // say.
  ASSERT_TRUE(db().start());
  // A storage failure becomes a 500 with the StorageError message, not an authorisation.
  EXPECT_EQ(down.status, 500);
  EXPECT_TRUE(down.body.starts_with(R"({"error":"StorageError: replay store )")) << down.body;
  // Back: the same capability verifies at the other gate, once.
  EXPECT_EQ(ts::post_json(pb, "/verify", verify_next).status, 200);
  // The capability refused during the outage was never consumed: it verifies once at b, and then a
  // refuses it.
  EXPECT_EQ(ts::post_json(pa, "/verify", verify_next).status, 403);

  // SIGTERM ends both gates with exit status 0.
  gate_a.signal(SIGTERM);
  gate_b.signal(SIGTERM);
  EXPECT_EQ(gate_a.wait(), 0);
  EXPECT_EQ(gate_b.wait(), 0);
  // Neither gate's output ever holds the database password.
  for (const RunningProcess* g : {&gate_a, &gate_b}) {
    EXPECT_EQ(g->err().find(db().password()), std::string::npos) << g->err();
    EXPECT_EQ(g->out().find(db().password()), std::string::npos);
  }
  EXPECT_EQ(down.body.find(db().password()), std::string::npos);
}

// Each unsafe replay store setting makes quorvanta-serve exit with status 1 before it listens.
TEST(FleetThroughServe, AnUnsafeConfigurationIsRefusedAtStart) {
  REQUIRE_SERVER();
  qvtest::TempDir tmp;
  struct Case {
    std::string name;
    Object extra;
    std::string line;
  };
  // The real credentials inside the URL's userinfo, which must be refused even though they would
  // work.
  const std::string with_password = "postgresql://" + db().user() + ":" + db().password() +
                                    "@127.0.0.1:" + std::to_string(db().port()) + "/postgres";
  std::vector<Case> cases = {
      {"password-in-url", Object{{"replay_store_url", with_password}},
       "启动失败: replay store URL must not carry a password (use replay_store_password_file)"},
      {"misspelt-scheme", Object{{"replay_store_url", "postgersql://127.0.0.1/postgres"}},
       "启动失败: replay store URL must start with postgresql://"},
      {"unknown-key", Object{{"replay_store_poolsize", 4}},
       "启动失败: config.json has an unknown key: 'replay_store_poolsize'"},
      {"open-password-file", Object{},
       "启动失败: replay store password file must not be "
       "accessible to group or others: "},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp / c.name;
    fleet_deployment(dir, c.extra);
    // fleet_deployment wrote the file as 0600; this case opens it to others after the fact.
    if (c.name == "open-password-file") ::chmod((dir / "db.password").c_str(), 0644);
    RunningProcess gate =
        ts::start_child(ts::program("quorvanta-serve"),
                        {"--dir", dir.string(), "--port", std::to_string(ts::free_port())});
    // Exit status 1 means startup was refused.
    EXPECT_EQ(gate.wait(), 1) << c.name;
    EXPECT_NE(gate.err().find(c.line), std::string::npos) << c.name << ": " << gate.err();
    // The gate never started listening.
    EXPECT_EQ(gate.err().find("listening"), std::string::npos) << gate.err();
    // Not even the password-in-URL case may print the password.
    EXPECT_EQ(gate.err().find(db().password()), std::string::npos) << gate.err();
    // A refused configuration does not fall back to the SQLite store.
    EXPECT_FALSE(fs::exists(dir / "gate-replay.sqlite3")) << c.name;
  }
}

}  // namespace
}  // namespace quorvanta
