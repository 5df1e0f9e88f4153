// A deployment directory: the configuration defaults, building a gate
// service from the directory's files, the directory's lock, the key files
// and the errors that stop a deployment from starting.
//
//   ServiceFromDir built = build_service_from_dir("/srv/gate");
//   HttpServer server(gate_handler(built.service), gate_server_options(built.host, port));
//
// Thread-safety: the functions hold no state of their own and may be called
// from any thread; two processes (or two calls) building from the same
// directory are kept apart by the directory's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/json.h"
#include "quorvanta/service/access_control.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/http_log.h"

namespace quorvanta {

// The configuration defaults (config.json), members in their fixed order.
const Object& default_config();
inline const Object& kDefaultConfig = default_config();

// The start of the message for a config.json that is not JSON.
inline constexpr std::string_view kConfigSyntaxPrefix = "config.json 格式错误（JSON 语法问题）: ";

// A deployment that cannot start for a reason outside its JSON files: the
// directory is in use by another process, or the stored receipt chain
// exists but cannot be read (or, in a journal or a database, does not
// verify). The serve command reports it as a start-up failure
// ("启动失败: ").
class StartUpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exclusive locks of one deployment: flock(2) on the deployment
// directory itself and on the directory holding each file the service
// writes outside it (the receipt log, say), taken on the directories' own
// descriptors, so deleting or replacing a file in them undoes nothing, and
// two services can never write one file. Held for the life of this object
// and released by the kernel when the process ends however it ends. The
// file "serve.lock" in the deployment directory holds the owner's process
// id for operators (informative only; it is locked too, for older gates).
//
// Thread-safety: immutable once acquired.
class DeploymentLock {
 public:
  static constexpr std::string_view kFileName = "serve.lock";
  // Locks `directory` and then, once each, the directory holding every path
  // of `written_files` (created when missing; one that is `directory` itself
  // or already locked is skipped). StartUpError naming the directory when
  // another holder has one of them (in this process or another) or one
  // cannot be opened or locked; nothing stays locked then.
  static std::shared_ptr<const DeploymentLock> acquire(
      const std::filesystem::path& directory,
      const std::vector<std::filesystem::path>& written_files = {});
  ~DeploymentLock();
  DeploymentLock(const DeploymentLock&) = delete;
  DeploymentLock& operator=(const DeploymentLock&) = delete;

 private:
  DeploymentLock() = default;
  // Every locked descriptor: the directories, then serve.lock.
  std::vector<int> fds_;
};

// A key file that cannot be read or is not an unencrypted PEM Ed25519
// private key. Deliberately not a quorvanta::Error: it is no fault of the
// request or of the deployment's JSON files, and the serve command reports
// it as a start-up error of its own (not the "启动失败: " line).
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServiceFromDir {
  std::shared_ptr<GateService> service;
  std::string host;
  std::int64_t port;
  // The shared replay store's database without userinfo, for the start-up
  // log; empty when the deployment keeps its SQLite store.
  std::string replay_store_location = {};
  // config.json's log_format ("text" when absent).
  LogFormat log_format = LogFormat::Text;
  // The HTTP server's bounds from config.json's optional keys of the same
  // names (positive integers); absent: the server's defaults.
  std::optional<std::size_t> max_request_buffer_bytes = std::nullopt;
  std::optional<std::size_t> max_queued_requests = std::nullopt;
  std::optional<std::size_t> max_connections_per_client = std::nullopt;
  // TLS, client authentication and roles (access_control.h); without their
  // keys plain HTTP open to every caller.
  AccessConfig access = {};
};

// Builds a service from a deployment directory and locks the directory and
// the receipt log's directory for the service's life. With config.json's
// policy_bundle (fleet_config.h) the policy comes from that signed bundle
// and policy.json is neither needed nor read. NotFound for a missing
// directory or policy file (or a path that is no directory), InvalidInput
// for unparseable files and values, for a policy.json or config.json that
// is no regular file and for a policy that does not map, StartUpError for a
// directory (or a receipt-log directory) in use by another service or an
// unreadable receipt log, KeyFileError for an unusable key file or
// one that group or others may access.
ServiceFromDir build_service_from_dir(const std::filesystem::path& directory);

// Loads the Ed25519 key at `path`, or generates one and writes it there
// (created with owner-only permissions; parents created). KeyFileError when
// an existing file cannot be read or used, or has any group or other
// permission bit set (the message names the file and the chmod 600 remedy).
Ed25519KeyPair load_or_create_key(const std::filesystem::path& path);

// `path` made absolute with links and "." and ".." resolved, without a
// trailing separator.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace quorvanta
