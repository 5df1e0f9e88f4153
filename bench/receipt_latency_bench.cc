// Latency of POST /receipt's operation at chain lengths 10, 1,000 and
// 10,000: in memory (the chain check alone) and persisted (with the
// durable rewrite of the whole log file); and of a persisted POST /receipt
// through the HTTP server with 10 and 100,000 receipts already in the chain,
// for each receipt store: the journal, PostgreSQL and the receipt-log file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/postgres.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/service/gate_http.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/http_server.h"
#include "quorvanta/service/postgres_receipt_store.h"
#include "quorvanta/service/receipt_store.h"

namespace {

using namespace quorvanta;
namespace fs = std::filesystem;

// Each call parses a fresh copy of the same request (one agent, one door, action open, risk tier
// 1), so every chain made in this file repeats one case.
Value demo_request() {
  return parse_json(
      R"({"agent":"urn:robot:delivery-1","target":"urn:space:demo:door-7","action":"open",)"
      R"("purpose":"delivery","context":{"risk_tier":1}})");
}

// A receipt-log file holding `n` receipts by `executor` over capabilities
// of `issuer`, written the way the service writes it.
void write_chain(const fs::path& path, std::size_t n, const Ed25519KeyPair& issuer,
                 const Ed25519KeyPair& executor) {
  // No receipt store or log path is set, so this maker keeps its receipts in memory only; it signs
  // with the caller's issuer and executor, the pair the service that restores the file is built
  // with.
  GateService maker(GateServiceOptions{.issuer_key = issuer,
                                       .executor_key = executor,
                                       .trusted_policy_issuers = {"urn:person:space-owner"}});
  for (std::size_t i = 0; i < n; ++i) maker.run(demo_request());
  Array entries = maker.receipt_entries();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The trunc mode replaces any file left at this path, so a reused directory never mixes two
  // chains.
  out << to_line_json(entries, false);
}

// Times only receipt(): the persisted case restores an n-receipt log from disk and rewrites it per
// receipt, the in-memory case builds its n receipts by running the target itself.
void receipt_latency(benchmark::State& state, bool persisted) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // One directory per process, shared by both benchmarks and all their arguments; it is removed at
  // the end of each call and the log is truncated on write.
  fs::path dir = fs::temp_directory_path() / ("qv-receipt-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path log = dir / "receipt-log.json";
  // Fresh keys per call, so each argument gets a chain of its own that no other run signed.
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  Ed25519KeyPair executor = Ed25519KeyPair::generate();
  GateServiceOptions options{.issuer_key = issuer,
                             .executor_key = executor,
                             .trusted_policy_issuers = {"urn:person:space-owner"}};
  // Owned through a pointer because the service is built in either branch, after the log exists in
  // the persisted one.
  std::unique_ptr<GateService> owned;
  if (persisted) {
    // A restored chain of n receipts, rewritten durably on every receipt.
    write_chain(log, n, issuer, executor);
    options.receipt_log_path = log;
    owned = std::make_unique<GateService>(options);
  } else {
    owned = std::make_unique<GateService>(options);
    // Here the chain is built by the very service that is timed, so nothing is restored or read
    // from disk.
    for (std::size_t i = 0; i < n; ++i) owned->run(demo_request());
  }
  GateService& target = *owned;
  // The restored prefix is verified once, before timing.
  benchmark::DoNotOptimize(target.list_receipts(1));
  Value request = demo_request();
  bool valid = true;
  for (auto _ : state) {
    state.PauseTiming();
    // authorize runs with the clock paused; its request and capability are handed back to receipt,
    // so each timed call closes a fresh authorization.
    Object a = target.authorize(request);
    state.ResumeTiming();
    Object r = target.receipt(a["request"], a["capability"], Value("succeeded"));
    // Folded over every iteration: one receipt reporting an invalid chain makes the whole run
    // skip.
    valid = valid && r["receipt_chain_valid"].as_bool();
  }
  if (!valid) state.SkipWithError("chain did not verify");
  // Read from the service rather than from n, so for 1,000 and 30 persisted iterations the counter
  // is expected to read 1,030.
  state.counters["chain"] = static_cast<double>(target.list_receipts(1)["count"].as_int64());
  fs::remove_all(dir);
}

void BM_ReceiptInMemory(benchmark::State& state) { receipt_latency(state, false); }
void BM_ReceiptPersisted(benchmark::State& state) { receipt_latency(state, true); }

BENCHMARK(BM_ReceiptInMemory)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
// Fewer iterations than in memory, since each one rewrites the whole log: up to 10,000 receipts
// per iteration.
BENCHMARK(BM_ReceiptPersisted)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The operations behind GET /health and POST /authorize, without HTTP.
void BM_ServiceHealth(benchmark::State& state) {
  // No store, so health and authorize are timed in memory only.
  GateService svc(GateServiceOptions{.issuer_key = Ed25519KeyPair::generate(),
                                     .executor_key = Ed25519KeyPair::generate(),
                                     .trusted_policy_issuers = {"urn:person:space-owner"}});
  // Serialization is inside the timed part, as an HTTP answer would need it.
  for (auto _ : state) benchmark::DoNotOptimize(to_compact_json(svc.health()));
}
void BM_ServiceAuthorize(benchmark::State& state) {
  GateService svc(GateServiceOptions{.issuer_key = Ed25519KeyPair::generate(),
                                     .executor_key = Ed25519KeyPair::generate(),
                                     .trusted_policy_issuers = {"urn:person:space-owner"}});
  Value request = demo_request();
  for (auto _ : state) benchmark::DoNotOptimize(to_compact_json(svc.authorize(request)));
}
BENCHMARK(BM_ServiceHealth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceAuthorize)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Through the HTTP server, per receipt store

// One chain of receipts, made once for every store and length.
struct Chain {
  // The chain's own keys: a service reading these entries must be built with this same issuer and
  // executor.
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  Ed25519KeyPair executor = Ed25519KeyPair::generate();
  Array entries;
};

// Built once per length and shared by all three stores; std::map keeps the returned reference
// valid as more lengths are added.
const Chain& chain_of(std::size_t n) {
  static std::map<std::size_t, Chain> chains;
  auto it = chains.find(n);
  if (it != chains.end()) return it->second;
  // operator[] default-constructs the Chain, which generates its key pair, before the maker uses
  // it.
  Chain& c = chains[n];
  GateService maker(GateServiceOptions{.issuer_key = c.issuer,
                                       .executor_key = c.executor,
                                       .trusted_policy_issuers = {"urn:person:space-owner"}});
  // For 100,000 this is 100,000 runs, paid once per process rather than once per store.
  for (std::size_t i = 0; i < n; ++i) maker.run(demo_request());
  c.entries = maker.receipt_entries();
  return c;
}

// Durable like the local stores: fsync on, synchronous commits.
qvtest::PostgresServer& durable_db() {
  // Started on first use; callers check available() before relying on it.
  static qvtest::PostgresServer s(qvtest::PostgresServerOptions{.fsync = true});
  return s;
}

// Copies the chain into the receipts table (COPY, text format).
bool load_table(const Chain& c) {
  qvtest::PostgresServer& s = durable_db();
  const std::string port = std::to_string(s.port());
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
  const char* values[] = {"127.0.0.1",          port.c_str(), "postgres", s.user().c_str(),
                          s.password().c_str(), "disable",    nullptr};
  // Plain loopback with sslmode disabled, to the server's own user and password.
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  // Each statement must end in the wanted status; the first mismatch leaves ok false and stops
  // every later step.
  auto exec = [&](const char* sql, ExecStatusType want) {
    PGresult* r = PQexec(conn, sql);
    ok = ok && PQresultStatus(r) == want;
    PQclear(r);
  };
  // Copied into a std::string so PQexec gets a null-terminated statement.
  if (ok) exec(std::string(PostgresReceiptStore::kCreateTable).c_str(), PGRES_COMMAND_OK);
  // COPY answers PGRES_COPY_IN, not COMMAND_OK, while it waits for rows.
  if (ok) exec("COPY receipts FROM STDIN", PGRES_COPY_IN);
  const std::string kid = c.executor.kid();
  for (std::size_t i = 0; ok && i < c.entries.size(); ++i) {
    const Value& e = c.entries[i];
    std::string envelope;
    // Text-format COPY reads a backslash as an escape, so each one in the JSON is doubled to
    // arrive unchanged.
    for (char ch : to_compact_json(e)) {
      if (ch == '\\') envelope += '\\';
      envelope += ch;
    }
    // Columns in table order, as COPY names none: kid, position from 1 (entry 0 is position 1),
    // receipt id, envelope, digest.
    std::string line =
        kid + "\t" + std::to_string(i + 1) + "\t" +
        std::string(e.as_object().at("payload").as_object().at("receipt_id").as_string()) + "\t" +
        envelope + "\t" + digest(e) + "\n";
    ok = PQputCopyData(conn, line.data(), static_cast<int>(line.size())) == 1;
  }
  // The copy only commits after PQputCopyEnd, and its outcome comes from the following
  // PQgetResult.
  if (ok) ok = PQputCopyEnd(conn, nullptr) == 1;
  if (ok) {
    PGresult* r = PQgetResult(conn);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(conn);
  return ok;
}

// POST `body` to 127.0.0.1:`port`; the status code (0 when there is none).
int post(std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection reports 0, which the caller counts as a failed receipt.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  // HTTP/1.0, so the server closes after its answer and the read loop below ends at EOF.
  std::string req = "POST " + path + " HTTP/1.0\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t done = 0; done < req.size();) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.0 200" is 12 characters; the three digits start at offset 9.
  if (answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

void sync_file(const fs::path& path) {
  // Opening read-only is enough for fsync to flush what the ofstream wrote; a file that fails to
  // open is left unsynced.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

enum class Store { Journal, Postgres, File };

// Seeds the chosen store with the same n-receipt chain, serves it on loopback, and times only the
// POST round trip.
void receipt_over_http(benchmark::State& state, Store kind) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Chain& c = chain_of(n);
  fs::path dir =
      fs::temp_directory_path() / ("qv-receipt-http-bench-" + std::to_string(::getpid()));
  // Cleared first, so a directory left by an earlier run with the same pid cannot add to the
  // chain.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::shared_ptr<ReceiptStore> store;
  switch (kind) {
    case Store::Journal: {
      // One compact JSON envelope per line, in chain order.
      std::ofstream out(dir / "receipt-journal.jsonl", std::ios::binary);
      for (const Value& e : c.entries) out << to_compact_json(e) << "\n";
      out.close();
      // On disk before timing: else the first sync also writes the whole
      // chain just made.
      sync_file(dir / "receipt-journal.jsonl");
      store = std::make_shared<JournalReceiptStore>(dir / "receipt-journal.jsonl");
      break;
    }
    case Store::File: {
      std::ofstream(dir / "receipt-log.json", std::ios::binary) << receipt_log_text(c.entries);
      sync_file(dir / "receipt-log.json");
      store = std::make_shared<FileReceiptStore>(dir / "receipt-log.json");
      break;
    }
    case Store::Postgres: {
      // A key of its own per run: the table keeps earlier runs' chains.
      static std::map<std::size_t, bool> loaded;
      if (!durable_db().available()) {
        state.SkipWithError(durable_db().why().c_str());
        return;
      }
      // loaded is keyed by length, so each chain is copied into the table at most once per
      // process.
      if (!loaded[n] && !load_table(c)) {
        state.SkipWithError("cannot load the receipts table");
        return;
      }
      loaded[n] = true;
      store = std::make_shared<PostgresReceiptStore>(
          PostgresReceiptStoreOptions{.url = durable_db().url(),
                                      .password = durable_db().password(),
                                      .executor_kid = c.executor.kid()});
      break;
    }
  }
  // Shared because gate_handler keeps the service alive for the server's handlers.
  auto service = std::make_shared<GateService>(
      GateServiceOptions{.issuer_key = c.issuer,
                         .executor_key = c.executor,
                         .trusted_policy_issuers = {"urn:person:space-owner"},
                         .receipt_store = store});
  // The whole chain is checked once, before timing (the journal and the
  // database while loading, the file's restored chain here).
  benchmark::DoNotOptimize(service->list_receipts(1));
  // Port 0 is passed; every post goes to whatever server.port() reports.
  HttpServer server(gate_handler(service), gate_server_options("127.0.0.1", 0));
  // server is captured by reference, so it must be stopped and the thread joined before either
  // leaves scope.
  std::thread serving([&] { server.serve(); });
  Value request = demo_request();
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    Object a = service->authorize(request);
    Object body;
    body["request"] = a["request"];
    body["capability"] = a["capability"];
    body["result"] = "succeeded";
    const std::string text = to_compact_json(body);
    state.ResumeTiming();
    // A transport failure returns 0 and fails this check like any non-200 answer.
    ok = ok && post(server.port(), "/receipt", text) == 200;
  }
  server.stop();
  serving.join();
  if (!ok) state.SkipWithError("a receipt was not answered 200");
  state.counters["chain"] = static_cast<double>(service->list_receipts(1)["count"].as_int64());
  // Released before the directory is removed, so the store lets go of its files first.
  service.reset();
  fs::remove_all(dir);
}

void BM_HttpReceiptJournal(benchmark::State& state) { receipt_over_http(state, Store::Journal); }
void BM_HttpReceiptPostgres(benchmark::State& state) { receipt_over_http(state, Store::Postgres); }
void BM_HttpReceiptFile(benchmark::State& state) { receipt_over_http(state, Store::File); }

BENCHMARK(BM_HttpReceiptJournal)
    ->Arg(10)
    ->Arg(100000)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpReceiptPostgres)
    ->Arg(10)
    ->Arg(100000)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
// At 10 receipts the file is rewritten cheaply enough for the same 300 iterations as the other
// stores.
BENCHMARK(BM_HttpReceiptFile)->Arg(10)->Iterations(300)->Unit(benchmark::kMicrosecond);
// Each receipt rewrites the whole file: a few are enough.
BENCHMARK(BM_HttpReceiptFile)->Arg(100000)->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
