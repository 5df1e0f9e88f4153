#include "quorvanta/service/deployment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/service/fleet_config.h"
#include "quorvanta/service/postgres_replay_store.h"
#include "quorvanta/service/receipt_store_config.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

Object make_default_config() {
  Object c;
  c["host"] = "127.0.0.1";
  c["port"] = 8770;
  c["capability_ttl_seconds"] = 30;
  c["trusted_policy_issuers"] = Array{"urn:person:space-owner"};
  c["keys_dir"] = "keys";
  c["replay_db"] = "gate-replay.sqlite3";
  c["receipt_log"] = "receipt-log.json";
  return c;
}

// The value of a configuration integer: an integer, a double cut toward
// zero, or a text of decimal digits (blanks and a sign allowed).
std::int64_t config_integer(const Value& v, std::string_view key) {
  auto bad = [&]() {
    return InvalidInput("config.json " + std::string(key) + " must be an integer");
  };
  if (auto i = as_int64(v)) return *i;
  if (v.is_double()) {
    double d = std::trunc(v.as_double());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) throw bad();
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string_view s(v.as_string().data(), v.as_string().size());
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      neg = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 18) throw bad();
    std::int64_t out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') throw bad();
      out = out * 10 + (c - '0');
    }
    return neg ? -out : out;
  }
  throw bad();
}

std::string config_text(const Value& v, std::string_view key) {
  if (!v.is_string()) throw InvalidInput("config.json " + std::string(key) + " must be a string");
  return std::string(v.as_string());
}

// A configuration value taken as text: a text as it is, any other value in
// its compact JSON form (so a port-like number 8770 reads "8770").
std::string as_text(const Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return to_compact_json(v);
}

// config.json's members when it reads as a JSON object; nullopt otherwise
// (its errors are reported in their turn).
std::optional<Object> peek_config(const fs::path& path) {
  try {
    Value v = parse_json(read_regular_file(path, "config.json"));
    if (v.is_object()) return std::move(v.as_object());
  } catch (const Error&) {
  }
  return std::nullopt;
}

// An optional bound of the HTTP server: absent, or a JSON integer above 0
// (no text, no fraction, no boolean).
std::optional<std::size_t> server_bound(const Object& given, std::string_view key) {
  const Value* v = find_member(given, key);
  if (v == nullptr) return std::nullopt;
  const auto n = v->is_bool() ? std::nullopt : as_int64(*v);
  if (!n || *n <= 0)
    throw InvalidInput("config.json " + std::string(key) + " must be a positive integer");
  return static_cast<std::size_t>(*n);
}

fs::path under(const fs::path& base, const std::string& p) {
  fs::path path(p);
  if (path.is_relative()) path = base / path;
  return absolute_path(path);
}

// " (process <id>)" from the serve.lock file in `directory`, or empty when
// there is none to read.
std::string lock_owner(const fs::path& directory) {
  const fs::path path = directory / DeploymentLock::kFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat st {};
  char buf[32] = {};
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return " (process " + text + ")";
}

}  // namespace

std::shared_ptr<const DeploymentLock> DeploymentLock::acquire(
    const fs::path& directory, const std::vector<fs::path>& written_files) {
  // Every descriptor opened goes into the lock at once, so a refusal part
  // way closes (and so releases) all of them.
  std::shared_ptr<DeploymentLock> lock(new DeploymentLock());
  std::vector<std::pair<dev_t, ino_t>> held;
  // Locks the directory `dir` unless it is one already held; `in_use` is
  // the refusal when another holder has it.
  auto lock_directory = [&](const fs::path& dir, const std::string& what,
                            const std::string& in_use) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      throw StartUpError("cannot open " + what + " " + dir.string() + ": " + std::strerror(errno));
    lock->fds_.push_back(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      throw StartUpError("cannot open " + what + " " + dir.string() + ": " + std::strerror(errno));
    if (std::find(held.begin(), held.end(), std::pair(st.st_dev, st.st_ino)) != held.end()) {
      lock->fds_.pop_back();
      ::close(fd);
      return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) throw StartUpError(in_use + lock_owner(dir) + ": " + dir.string());
      throw StartUpError("cannot lock " + what + " " + dir.string() + ": " + std::strerror(e));
    }
    held.emplace_back(st.st_dev, st.st_ino);
  };
  const std::string in_use = "deployment directory is in use by another quorvanta-serve";
  lock_directory(directory, "the deployment directory", in_use);

  // serve.lock: the owner's process id for operators, locked as well so a
  // gate that knows only this file still finds the directory taken.
  const fs::path path = directory / kFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  // A lock file that exists but may not be written (a directory the
  // operator made read-only) still takes the lock.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    throw StartUpError("cannot open the lock file of the deployment directory " +
                       directory.string() + ": " + std::strerror(errno));
  }
  lock->fds_.push_back(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw StartUpError("the lock file of the deployment directory is not a regular file: " +
                       path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK)
      throw StartUpError(in_use + lock_owner(directory) + ": " + directory.string());
    throw StartUpError("cannot lock the deployment directory " + directory.string() + ": " +
                       std::strerror(e));
  }

  // The directories of the files written elsewhere: a file two services
  // named would otherwise get two writers (and its fixed temporary file
  // beside it with it).
  for (const fs::path& file : written_files) {
    const fs::path dir = absolute_path(file).parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw StartUpError("cannot create the directory of " + file.string() + ": " + ec.message());
    lock_directory(dir, "the directory of " + file.string(),
                   "the directory of " + file.string() + " is in use by another quorvanta-serve");
  }
  // The owner's id only once everything is held.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

DeploymentLock::~DeploymentLock() {
  for (int fd : fds_) ::close(fd);
}

const Object& default_config() {
  static const Object c = make_default_config();
  return c;
}

fs::path absolute_path(const fs::path& path) {
  fs::path p = fs::weakly_canonical(fs::absolute(path));
  // A path that does not exist keeps a trailing separator ("dir/"): drop it.
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

Ed25519KeyPair load_or_create_key(const fs::path& path) {
  if (!fs::exists(path)) {
    fs::create_directories(path.parent_path());
    Ed25519KeyPair key = Ed25519KeyPair::generate();
    // Created owner-only from the first byte: no window in which another
    // user could open it.
    std::string pem = key.to_pem();
    bool created = false;
    try {
      created = write_new_private_file(path, pem);
    } catch (const std::system_error& e) {
      std::fill(pem.begin(), pem.end(), '\0');
      // The files kit names the step that failed: creating or writing.
      if (std::string_view(e.what()).starts_with("cannot write"))
        throw std::runtime_error("cannot write key file " + path.string());
      throw std::system_error(e.code(), "cannot create key file " + path.string());
    }
    std::fill(pem.begin(), pem.end(), '\0');
    if (created) return key;
    // Another process created it first: use theirs.
  }
  // A key file that cannot be used is no input error of the deployment: it
  // stops start-up with a KeyFileError.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw KeyFileError("key file " + path.string() + " may be accessed by group or others (mode " +
                       mode + "); restrict it to its owner with: chmod 600 " + path.string());
  }
  std::string pem;
  try {
    pem = read_regular_file(path, "key file");
  } catch (const Error&) {
    throw KeyFileError("cannot read key file " + path.string());
  }
  try {
    Ed25519KeyPair key = Ed25519KeyPair::from_pem(pem);
    std::fill(pem.begin(), pem.end(), '\0');
    return key;
  } catch (const Error& e) {
    std::fill(pem.begin(), pem.end(), '\0');
    throw KeyFileError("cannot load key file " + path.string() + ": " + e.what());
  }
}

ServiceFromDir build_service_from_dir(const fs::path& directory) {
  // 1-2. The directory and its policy file.
  fs::path dir = absolute_path(directory);
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (!fs::exists(status)) throw NotFound("deployment directory does not exist: " + dir.string());
  if (!fs::is_directory(status))
    throw NotFound("deployment directory is not a directory: " + dir.string());
  fs::path policy_path = dir / "policy.json";
  // A gate on a signed policy bundle needs no policy.json (and a misspelt
  // bundle key is named rather than the missing file).
  bool on_bundle = false;
  if (!fs::exists(policy_path)) {
    std::optional<Object> peeked = peek_config(dir / "config.json");
    if (peeked) refuse_unknown_fleet_keys(*peeked);
    on_bundle = peeked && configures_policy_bundle(*peeked);
    if (!on_bundle) throw NotFound("missing " + policy_path.string());
  }

  // 3. The configuration over its defaults.
  Object config = default_config();
  // The file's own members: the optional replay_store_* keys live outside
  // the defaults.
  Object given;
  fs::path config_path = dir / "config.json";
  // A link to nothing is no absent file: starting on the defaults would
  // make fresh keys and another receipt log where the site meant its own.
  if (fs::exists(fs::symlink_status(config_path, ec))) {
    Value v = parse_config_text(read_regular_file(config_path, "config.json"), kConfigSyntaxPrefix);
    if (!v.is_object()) throw InvalidInput("config.json must be a JSON object");
    for (const auto& m : v.get_object()) {
      if (config.contains(m.key())) config[m.key()] = m.value();
    }
    given = std::move(v.as_object());
  }
  refuse_unknown_fleet_keys(given);
  // Who may call: TLS files, client authentication and the access rules,
  // every file checked before anything is created.
  AccessConfig access = load_access_config(given, dir);
  on_bundle = configures_policy_bundle(given);
  // The form of the log lines: an optional key outside the defaults.
  LogFormat log_format = LogFormat::Text;
  if (const Value* f = find_member(given, "log_format")) {
    std::optional<LogFormat> parsed =
        f->is_string() ? parse_log_format(f->as_string()) : std::nullopt;
    if (!parsed) throw InvalidInput("config.json log_format must be \"text\" or \"json\"");
    log_format = *parsed;
  }

  // 4-5. Keys (created when absent), the replay database and the receipt log.
  fs::path keys_dir = under(dir, config_text(config["keys_dir"], "keys_dir"));
  fs::path replay_db = under(dir, config_text(config["replay_db"], "replay_db"));
  fs::path receipt_log = under(dir, config_text(config["receipt_log"], "receipt_log"));
  // One serving process per directory and per receipt log, before anything
  // is created: two would each keep a chain of their own and overwrite each
  // other's log.
  // Where the receipts are kept: the receipt-log file, the journal or a
  // database (read from config.json alone, nothing opened yet).
  ReceiptStoreConfig receipt_config = receipt_store_config(given, dir);
  std::vector<fs::path> written = {receipt_log};
  if (receipt_config.format == ReceiptLogFormat::Journal) written.push_back(receipt_config.journal);
  std::shared_ptr<const DeploymentLock> lock = DeploymentLock::acquire(dir, written);
  Ed25519KeyPair issuer_key = load_or_create_key(keys_dir / "issuer_key.pem");
  Ed25519KeyPair executor_key = load_or_create_key(keys_dir / "executor_key.pem");
  // A fleet store when replay_store_url is set: never a fallback to SQLite.
  std::shared_ptr<PostgresReplayStore> fleet_store = replay_store_from_config(given, dir);
  std::shared_ptr<ReceiptStore> receipt_store =
      open_receipt_store(receipt_config, given, dir, executor_key.kid());

  // 6. The policy document; not read when the policy comes in a bundle.
  std::optional<Value> policy;
  if (!on_bundle) {
    policy = parse_config_text(read_regular_file(policy_path, "policy.json"), kPolicySyntaxPrefix);
  }

  // 7. The service: its construction maps the policy, so a policy that does
  // not map is reported before a bad port.
  TrustedSet trusted;
  const Value& issuers = config["trusted_policy_issuers"];
  if (!issuers.is_array())
    throw InvalidInput("config.json trusted_policy_issuers must be an array of strings");
  for (const Value& i : issuers.as_array()) {
    if (!i.is_string())
      throw InvalidInput("config.json trusted_policy_issuers must be an array of strings");
    trusted.insert(std::string(i.as_string()));
  }
  std::int64_t ttl = config_integer(config["capability_ttl_seconds"], "capability_ttl_seconds");
  // The signed policy bundle and the revocations directory, when set.
  FleetSources fleet = fleet_sources_from_config(given, dir, trusted);
  auto service = std::make_shared<GateService>(GateServiceOptions{
      .issuer_key = std::move(issuer_key),
      .executor_key = std::move(executor_key),
      .policy = std::move(policy),
      .policy_path = on_bundle ? std::nullopt : std::optional<fs::path>(policy_path),
      .trusted_policy_issuers = std::move(trusted),
      .capability_ttl_seconds = ttl,
      .replay_store_path = replay_db,
      .receipt_log_path = receipt_log,
      .replay_store = fleet_store,
      .receipt_store = std::move(receipt_store),
      .deployment_lock = std::move(lock),
      .policy_bundle = std::move(fleet.policy_bundle),
      .revocations = std::move(fleet.revocations),
  });

  // 8. Host and port.
  std::string host = as_text(config["host"]);
  std::int64_t port = config_integer(config["port"], "port");
  ServiceFromDir built{std::move(service), std::move(host), port,
                       fleet_store ? fleet_store->location() : std::string(), log_format};
  built.max_request_buffer_bytes = server_bound(given, "max_request_buffer_bytes");
  built.max_queued_requests = server_bound(given, "max_queued_requests");
  built.max_connections_per_client = server_bound(given, "max_connections_per_client");
  built.access = std::move(access);
  return built;
}

}  // namespace quorvanta
