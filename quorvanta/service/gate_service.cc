#include "quorvanta/service/gate_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/base64url.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/service/postgres_replay_store.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPolicySyntaxPrefix =
    "policy.json 格式错误（JSON 语法问题，请检查是否少了逗号或引号）: ";
constexpr std::string_view kConfigSyntaxPrefix = "config.json 格式错误（JSON 语法问题）: ";

Object make_default_policy() {
  Object c1;
  c1["leftOperand"] = "purpose";
  c1["operator"] = "eq";
  c1["rightOperand"] = "delivery";
  Object c2;
  c2["leftOperand"] = "risk_tier";
  c2["operator"] = "eq";
  c2["rightOperand"] = 1;
  Object duty;
  duty["action"] = "emitActionReceipt";
  Object permission;
  permission["target"] = "urn:space:demo:door-7";
  permission["assignee"] = "urn:robot:delivery-1";
  permission["action"] = "open";
  permission["constraint"] = Array{c1, c2};
  permission["duty"] = duty;
  Object prohibition;
  prohibition["target"] = "urn:space:demo:door-7";
  prohibition["assignee"] = "*";
  prohibition["action"] = Array{"record", "train_on_data"};
  Object policy;
  policy["@context"] = "http://www.w3.org/ns/odrl.jsonld";
  policy["uid"] = "urn:quorvanta:policy:delivery-door";
  policy["assigner"] = "urn:person:space-owner";
  policy["permission"] = Array{permission};
  policy["prohibition"] = Array{prohibition};
  return policy;
}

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

void check_utf8(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) throw InvalidInput(std::string(what) + " is not valid UTF-8");
}

// Line, column and character position of the first byte the JSON grammar
// refuses, for the configuration-file messages.
std::string error_position(std::string_view text) {
  json::parser p;
  boost::system::error_code ec;
  std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (!ec) n = text.size();
  n = std::min(n, text.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
         std::to_string(n) + ")";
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
    auto i = parse_decimal(text_view(v), {.trim = " \t\n\r", .max_digits = 18});
    if (!i) throw bad();
    return *i;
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

fs::path under(const fs::path& base, const std::string& p) {
  fs::path path(p);
  if (path.is_relative()) path = base / path;
  return absolute_path(path);
}

// Copies an unusable receipt-log file to "<name>.unreadable-<micros>".
void keep_unreadable_log(const fs::path& path) {
  fs::path aside = path;
  aside += ".unreadable-" + std::to_string(utc_now().micros());
  std::error_code ec;
  fs::copy_file(path, aside, fs::copy_options::skip_existing, ec);
}

Object endpoints() {
  Object e;
  e["authorize"] = "POST /authorize";
  e["verify"] = "POST /verify";
  e["receipt"] = "POST /receipt";
  e["receipts"] = "GET /receipts";
  e["run"] = "POST /run";
  return e;
}

// The receipt-log file's content, or nullopt when there is none. A file
// that exists but cannot be read stops start-up: starting empty would
// replace it at the first receipt.
std::optional<std::string> read_receipt_log(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    throw StartUpError("receipt log: cannot read " + path.string() + ": " + std::strerror(e));
  }
  try {
    return read_regular_file(path, "the receipt log");
  } catch (const InvalidInput& e) {
    throw StartUpError(std::string(e.what()) + " (it is left as it is)");
  } catch (const NotFound& e) {
    throw StartUpError("receipt log: " + std::string(e.what()) + " (it is left as it is)");
  }
}

}  // namespace

std::string read_regular_file(const fs::path& path, std::string_view name) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting for one; the kind is then checked on the open descriptor, so a
  // file swapped in between cannot slip through.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    // ENXIO: a socket or a device without a driver.
    if (e == ENXIO)
      throw InvalidInput(std::string(name) + " is not a regular file: " + path.string());
    throw NotFound("cannot read " + path.string() + ": " + std::strerror(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw NotFound("cannot read " + path.string() + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw InvalidInput(std::string(name) + " is not a regular file: " + path.string());
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      ::close(fd);
      throw NotFound("cannot read " + path.string() + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::shared_ptr<const DeploymentLock> DeploymentLock::acquire(const fs::path& directory) {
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
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    std::string owner;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (n > 0) {
      std::string text(buf, static_cast<std::size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        owner = " (process " + text + ")";
    }
    if (e == EWOULDBLOCK) {
      throw StartUpError("deployment directory is in use by another quorvanta-serve" + owner +
                         ": " + directory.string());
    }
    throw StartUpError("cannot lock the deployment directory " + directory.string() + ": " +
                       std::strerror(e));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::shared_ptr<const DeploymentLock>(new DeploymentLock(fd));
}

DeploymentLock::~DeploymentLock() {
  if (fd_ >= 0) ::close(fd_);
}

const Object& default_policy() {
  static const Object p = make_default_policy();
  return p;
}

const Object& default_config() {
  static const Object c = make_default_config();
  return c;
}

Value parse_config_text(std::string_view text, std::string_view prefix) {
  check_utf8(text, prefix.starts_with("config") ? "config.json" : "policy.json");
  try {
    return parse_json(text);
  } catch (const InvalidInput& e) {
    throw InvalidInput(std::string(prefix) + e.what() + ": " + error_position(text));
  }
}

ActionRequest request_from_object(const Value& request) {
  if (!request.is_object()) throw WrongType("request must be a JSON object");
  const Object& o = request.get_object();
  ActionRequestInit init;

  const Value* issued = find_member(o, "issued_at");
  if (issued != nullptr && !is_empty_value(*issued)) {
    if (!issued->is_string()) throw InvalidInput("request.issued_at is invalid");
    try {
      init.issued_at = parse_time(std::string_view(issued->as_string()));
    } catch (const Error&) {
      throw InvalidInput("request.issued_at is invalid");
    }
  } else {
    init.issued_at = utc_now();
  }

  const Value* rid = find_member(o, "request_id");
  bool generated_id = rid == nullptr || is_empty_value(*rid);
  if (generated_id) init.request_id = "req-" + base64url_encode(secure_random_bytes(9));

  if (auto missing = doc::first_missing(o, {"agent", "target", "action", "purpose"}))
    throw InvalidInput("missing request field: " + std::string(*missing));
  // Each member is checked whole (kind and blankness together) in the
  // record's own validation order, with the record's own message.
  auto text_of = [&o](std::string_view name) -> std::string {
    const Value* v = find_member(o, name);
    if (!doc::is_non_blank_text(v))
      throw InvalidInput(std::string(name) + " must be a non-empty string");
    return std::string(v->get_string());
  };
  if (!generated_id) init.request_id = text_of("request_id");
  init.agent = text_of("agent");
  init.target = text_of("target");
  init.action = text_of("action");
  init.purpose = text_of("purpose");

  const Value* ctx = find_member(o, "context");
  init.context = ctx != nullptr ? *ctx : Value(Object());
  return ActionRequest(std::move(init));
}

GateService::GateService(GateServiceOptions options)
    : policy_path_(std::move(options.policy_path)),
      trusted_policy_issuers_(std::move(options.trusted_policy_issuers)),
      issuer_key_(options.issuer_key),
      executor_key_(options.executor_key),
      capability_ttl_seconds_(options.capability_ttl_seconds.value()),
      issuer_kid_(issuer_key_.kid()),
      executor_kid_(executor_key_.kid()),
      capability_issuer_(issuer_key_),
      gate_(ActionGateOptions{
          .trusted_issuers = {issuer_kid_},
          .replay_store =
              options.replay_store ? std::move(options.replay_store)
              : options.replay_store_path
                  ? std::shared_ptr<ReplayStore>(
                        std::make_shared<SQLiteReplayStore>(options.replay_store_path->string()))
                  : std::shared_ptr<ReplayStore>(std::make_shared<InMemoryReplayStore>())}),
      receipt_log_(executor_key_),
      receipt_log_path_(std::move(options.receipt_log_path)),
      verifier_(ReceiptChainOptions{.trusted_executors = TrustedSet{executor_kid_}}),
      deployment_lock_(std::move(options.deployment_lock)) {
  if (receipt_log_path_) {
    std::optional<std::string> text = read_receipt_log(*receipt_log_path_);
    if (text) {
      check_utf8(*text, "receipt log");
      try {
        Value v = parse_json(*text);
        if (v.is_array()) {
          Array entries = std::move(v.as_array());
          for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) serialized_ += ", ";
            serialized_ += to_line_json(entries[i], false);
          }
          receipt_log_.restore(std::move(entries));
          text.reset();
        }
      } catch (const InvalidInput&) {
        serialized_.clear();
      }
      // Content that is not a chain is never used, but it is kept aside
      // before the first append replaces the file: it may be evidence.
      if (text) keep_unreadable_log(*receipt_log_path_);
    }
  }
  Value document = options.policy ? std::move(*options.policy) : Value(default_policy());
  if (document.is_object() && document.get_object().empty()) document = default_policy();
  engine_ = build_engine(document);
  document_ = std::make_shared<const Value>(std::move(document));
}

std::shared_ptr<const PolicyEngine> GateService::build_engine(const Value& document) const {
  return std::make_shared<const PolicyEngine>(
      odrl_to_rules(document),
      PolicyEngineOptions{.trusted_policy_issuers = trusted_policy_issuers_});
}

std::shared_ptr<const PolicyEngine> GateService::current_engine() {
  if (policy_path_) {
    struct stat st {};
    if (::stat(policy_path_->c_str(), &st) == 0) {
      PolicyState now{
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
      bool changed;
      {
        std::lock_guard lock(policy_mutex_);
        changed = !policy_state_ || *policy_state_ != now;
      }
      if (changed) {
        // Read, parse and build outside the lock; the later replacement wins.
        Value document =
            parse_config_text(read_regular_file(*policy_path_, "policy.json"), kPolicySyntaxPrefix);
        auto engine = build_engine(document);
        auto doc = std::make_shared<const Value>(std::move(document));
        std::lock_guard lock(policy_mutex_);
        document_ = std::move(doc);
        engine_ = std::move(engine);
        policy_state_ = now;
      }
    }
  }
  std::lock_guard lock(policy_mutex_);
  return engine_;
}

Value GateService::policy_document() const {
  std::lock_guard lock(policy_mutex_);
  return *document_;
}

Object GateService::issue(const ActionRequest& request, const Decision& decision) const {
  return capability_issuer_.issue(request, decision,
                                  IssueOptions{.ttl_seconds = capability_ttl_seconds_});
}

std::pair<ActionRequest, Decision> GateService::decide(const Value& request_object) {
  ActionRequest request = request_from_object(request_object);
  Decision decision = current_engine()->evaluate(request, utc_now());
  return {std::move(request), std::move(decision)};
}

Object GateService::authorize(const Value& request_object) {
  auto [request, decision] = decide(request_object);
  Object out;
  out["decision"] = decision.to_dict();
  out["request"] = request.to_dict();
  out["capability"] = nullptr;
  if (decision.allowed) out["capability"] = issue(request, decision);
  return out;
}

Object GateService::verify(const Value& request_object, const Value& capability) {
  if (!capability.is_object()) throw InvalidInput("capability must be a JSON object");
  ActionRequest request = request_from_object(request_object);
  VerifiedCapability verified = gate_.authorize(capability, request);
  Object out;
  out["allowed"] = true;
  out["claims"] = verified.claims();
  return out;
}

bool GateService::chain_valid_locked() {
  const Array& entries = receipt_log_.entries();
  while (verified_count_ < entries.size()) verifier_.add(entries[verified_count_++]);
  return verifier_.ok();
}

void GateService::persist_locked() {
  if (!receipt_log_path_) return;
  fs::create_directories(receipt_log_path_->parent_path());
  write_file_durably(*receipt_log_path_, {"[", serialized_, "]"});
}

std::pair<Object, bool> GateService::append_receipt(const VerifiedCapability& claims,
                                                    const Value& result, const Value& evidence_hash,
                                                    const ActionRequest& request) {
  std::lock_guard lock(receipt_mutex_);
  Object envelope = receipt_log_.append(
      claims, result, AppendOptions{.evidence_hash = evidence_hash, .request = request});
  if (!serialized_.empty()) serialized_ += ", ";
  serialized_ += to_line_json(envelope, false);
  persist_locked();
  bool valid = chain_valid_locked();
  return {std::move(envelope), valid};
}

Object GateService::receipt(const Value& request_object, const Value& capability,
                            const Value& result, const Value& evidence_hash) {
  if (!capability.is_object()) throw InvalidInput("capability must be a JSON object");
  bool known = result.is_string() &&
               std::any_of(std::begin(kReceiptResults), std::end(kReceiptResults),
                           [&](std::string_view r) { return r == result.as_string(); });
  if (!known) throw InvalidInput("result must be one of succeeded, failed, aborted");
  ActionRequest request = request_from_object(request_object);
  // A throw-away gate: every check, but the service's replay store is
  // neither consulted nor changed.
  ActionGate check(ActionGateOptions{.trusted_issuers = {issuer_kid_}});
  VerifiedCapability verified = check.authorize(capability, request);
  auto [envelope, valid] = append_receipt(verified, result, evidence_hash, request);
  Object out;
  out["receipt"] = std::move(envelope);
  out["receipt_chain_valid"] = valid;
  return out;
}

Object GateService::run(const Value& request_object) {
  auto [request, decision] = decide(request_object);
  Object out;
  out["request"] = request.to_dict();
  out["decision"] = decision.to_dict();
  out["capability"] = nullptr;
  out["claims"] = nullptr;
  out["receipt"] = nullptr;
  out["receipt_chain_valid"] = nullptr;
  if (!decision.allowed) return out;
  Object capability = issue(request, decision);
  Value capability_value(capability);
  VerifiedCapability verified = gate_.authorize(capability_value, request);
  const Object& o = request_object.get_object();
  const Value* r = find_member(o, "result");
  Value result = (r == nullptr || is_empty_value(*r)) ? Value("succeeded") : *r;
  const Value* e = find_member(o, "evidence_hash");
  Value evidence = e == nullptr ? Value(nullptr) : *e;
  auto [envelope, valid] = append_receipt(verified, result, evidence, request);
  out["capability"] = std::move(capability_value);
  out["claims"] = verified.claims();
  out["receipt"] = std::move(envelope);
  out["receipt_chain_valid"] = valid;
  return out;
}

Object GateService::health() {
  auto engine = current_engine();
  std::size_t count;
  {
    std::lock_guard lock(receipt_mutex_);
    count = receipt_log_.size();
  }
  Object out;
  out["status"] = "ok";
  out["service"] = kServiceName;
  out["version"] = kServiceVersion;
  out["policy_digest"] = engine->policy_digest();
  out["issuer_kid"] = issuer_kid_;
  out["executor_kid"] = executor_kid_;
  out["receipt_count"] = static_cast<std::int64_t>(count);
  out["endpoints"] = endpoints();
  return out;
}

Object GateService::list_receipts(Int limit) {
  std::int64_t n = limit.value();
  Array newest;
  std::size_t count;
  bool valid;
  {
    std::lock_guard lock(receipt_mutex_);
    const Array& entries = receipt_log_.entries();
    count = entries.size();
    valid = chain_valid_locked();
    std::size_t take = n <= 0 ? 0 : std::min<std::size_t>(count, static_cast<std::size_t>(n));
    newest.reserve(take);
    for (std::size_t i = 0; i < take; ++i) newest.push_back(entries[count - 1 - i]);
  }
  Object out;
  out["count"] = static_cast<std::int64_t>(count);
  out["chain_valid"] = valid;
  out["receipts"] = std::move(newest);
  return out;
}

Array GateService::receipt_entries() const {
  std::lock_guard lock(receipt_mutex_);
  return receipt_log_.entries();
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      std::string pem = key.to_pem();
      const char* p = pem.data();
      std::size_t left = pem.size();
      bool ok = true;
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      ok = ::fsync(fd) == 0 && ok;
      ::close(fd);
      std::fill(pem.begin(), pem.end(), '\0');
      if (!ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write key file " + path.string());
      }
      return key;
    }
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot create key file " + path.string());
    }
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
  if (!fs::exists(policy_path)) throw NotFound("missing " + policy_path.string());
  // One serving process per directory: two would each keep a chain of their
  // own and overwrite each other's receipt log.
  std::shared_ptr<const DeploymentLock> lock = DeploymentLock::acquire(dir);

  // 3. The configuration over its defaults.
  Object config = default_config();
  // The file's own members: the optional replay_store_* keys live outside
  // the defaults.
  Object given;
  fs::path config_path = dir / "config.json";
  if (fs::exists(config_path)) {
    Value v = parse_config_text(read_regular_file(config_path, "config.json"), kConfigSyntaxPrefix);
    if (!v.is_object()) throw InvalidInput("config.json must be a JSON object");
    for (const auto& m : v.get_object()) {
      if (config.contains(m.key())) config[m.key()] = m.value();
    }
    given = std::move(v.as_object());
  }

  // 4-5. Keys (created when absent), the replay database and the receipt log.
  fs::path keys_dir = under(dir, config_text(config["keys_dir"], "keys_dir"));
  Ed25519KeyPair issuer_key = load_or_create_key(keys_dir / "issuer_key.pem");
  Ed25519KeyPair executor_key = load_or_create_key(keys_dir / "executor_key.pem");
  fs::path replay_db = under(dir, config_text(config["replay_db"], "replay_db"));
  fs::path receipt_log = under(dir, config_text(config["receipt_log"], "receipt_log"));
  // A fleet store when replay_store_url is set: never a fallback to SQLite.
  std::shared_ptr<PostgresReplayStore> fleet_store = replay_store_from_config(given, dir);

  // 6. The policy document.
  Value policy =
      parse_config_text(read_regular_file(policy_path, "policy.json"), kPolicySyntaxPrefix);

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
  auto service = std::make_shared<GateService>(GateServiceOptions{
      .issuer_key = std::move(issuer_key),
      .executor_key = std::move(executor_key),
      .policy = std::move(policy),
      .policy_path = policy_path,
      .trusted_policy_issuers = std::move(trusted),
      .capability_ttl_seconds = ttl,
      .replay_store_path = replay_db,
      .receipt_log_path = receipt_log,
      .replay_store = fleet_store,
      .deployment_lock = std::move(lock),
  });

  // 8. Host and port.
  std::string host = as_text(config["host"]);
  std::int64_t port = config_integer(config["port"], "port");
  return ServiceFromDir{std::move(service), std::move(host), port,
                        fleet_store ? fleet_store->location() : std::string()};
}

}  // namespace quorvanta
