#include "quorvanta/service/cli.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "quorvanta/core/cli.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/gate_http.h"
#include "quorvanta/service/http_server.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

const CommandLineGrammar& serve_grammar() {
  static const CommandLineGrammar grammar{
      .program = "quorvanta-serve",
      .description = "Run the Quorvanta gate service",
      .options = {{.name = "dir",
                   .metavar = "DIR",
                   .help = "deployment directory with policy.json/config.json"},
                  {.name = "demo", .help = "run with the built-in demo policy"},
                  {.name = "host", .metavar = "HOST"},
                  {.name = "port", .metavar = "PORT", .integer = true}},
  };
  return grammar;
}

// Whether the deployment's file `name` at `path` is there to keep: false
// when nothing is there; true for a regular file (also through a link);
// InvalidInput naming the file for anything else (a directory, a FIFO, a
// link to nothing), which is neither a policy to keep nor one to replace.
bool kept_regular_file(const fs::path& path, std::string_view name) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return false;
  if (type == fs::file_type::none)
    throw NotFound("cannot read " + path.string() + ": " + ec.message());
  if (!fs::is_regular_file(fs::status(path, ec)))
    throw InvalidInput(std::string(name) + " is not a regular file: " + path.string());
  return true;
}

const CommandLineGrammar& init_grammar() {
  static const CommandLineGrammar grammar{
      .program = "quorvanta-init",
      .description = "Create a ready-to-run Quorvanta deployment",
      .options = {{.name = "dir",
                   .metavar = "DIR",
                   .help = "deployment directory to create",
                   .default_value = "quorvanta-deploy"}},
  };
  return grammar;
}

}  // namespace

const std::string& deployment_readme() {
  static const std::string text = R"(# Quorvanta 授权服务 · 一键部署包

下面每一步的命令都可以直接复制、粘贴到终端里运行。

## 1. 准备工作（只需做一次）

本服务运行在 Linux（推荐 Debian 12）上，电脑上需要先装好：

- C++ 编译器 g++ 12 或更高版本、CMake 3.25 或更高版本、make；
- OpenSSL 3、SQLite3、PostgreSQL 客户端库 libpq、Boost 1.81（Boost.JSON）的开发包；
- npm（编译时用它下载后量子签名算法 ML-DSA 的源代码，Debian 12 自带的 OpenSSL 还不包含这个算法）；
- curl（用来测试服务）。

在 Debian 12 上可以一次装好：

    sudo apt-get update
    sudo apt-get install -y g++ cmake make libssl-dev libsqlite3-dev libpq-dev libboost-json1.81-dev npm curl

检查是否装好（每条命令都应打印出版本号）：

    g++ --version
    cmake --version
    npm --version
    curl --version

## 2. 安装服务的命令行工具

在 Quorvanta 源代码目录中编译，并把两个命令复制到系统路径：

    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
    cmake --build build/release -j
    sudo install -m 0755 build/release/service/quorvanta-serve build/release/service/quorvanta-init /usr/local/bin/

检查是否安装成功：

    quorvanta-serve --help

## 3. 启动服务

在本部署文件夹中打开一个终端，运行：

    quorvanta-serve --dir .

看到下面这一行就说明启动成功：

    Quorvanta gate listening on http://127.0.0.1:8770

服务运行期间请不要关闭这个终端；按 Ctrl+C 可以停止服务。

## 4. 检查服务是否在运行

另开一个终端，运行：

    curl http://127.0.0.1:8770/health

返回的 JSON 里有 "status":"ok" 就说明服务正常。

## 5. 一次调用走完整个流程

下面的命令是为 Windows 命令提示符写的（行尾的 ^ 表示命令在下一行继续，内部的双引号用反斜杠转义）：

    curl -X POST http://127.0.0.1:8770/run ^
      -H "Content-Type: application/json" ^
      -d "{\"agent\":\"urn:robot:delivery-1\",\"target\":\"urn:space:demo:door-7\",\"action\":\"open\",\"purpose\":\"delivery\",\"context\":{\"risk_tier\":1}}"

在 macOS 和 Linux 上，把每个 ^ 换成反斜杠 \ 即可。

返回结果中 decision.allowed = true 表示这个动作被允许；返回内容里还带有一张签名的通行票据（capability），有效期 30 秒。

## 6. 不重启修改规则

用任意文本编辑器打开 policy.json，修改 target（目标）、action（动作）、assignee（执行者）或 constraint（约束条件），保存即可；下一个请求就会使用新规则，不需要重启服务。

- 想禁止某一类动作：在 prohibition 里加一条。
- 想只允许某一台机器或某一个用途：修改 permission 里的 assignee 和 constraint。

## 7. 接入真实的机器人

真实的机器人按顺序调用三个接口：

1. POST /authorize：做出决定，并签发一张短时有效的票据；
2. POST /verify：执行器动手之前的最后一道关卡，票据只能使用一次，重放会被拒绝；
3. POST /receipt：动作完成后签署一条记录，用于审计。

顺序是：先 authorize，再 verify（然后执行动作），最后 receipt。

## 8. 安全提醒

- 服务默认只监听 127.0.0.1，只有本机可以访问。
- 如果要让局域网里的机器人访问，把 config.json 里的 host 改成 "0.0.0.0"，并配置防火墙，只允许受信任的设备连接。
- 在生产环境中，请在服务前面加一个 HTTPS 反向代理。
- keys 文件夹里保存着服务的私钥，绝对不要上传、分享或提交到版本控制系统。
)";
  return text;
}

int main_serve(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(serve_grammar(), args);
  if (const int* done = std::get_if<int>(&parsed)) return *done;
  const CommandLine& cl = std::get<CommandLine>(parsed);

  std::shared_ptr<GateService> service;
  std::string host;
  std::int64_t port = 0;
  ServiceFromDir bounds;  // the server's bounds of a deployment
  std::string host_opt = cl.value("host").value_or("");
  std::int64_t port_opt = cl.integer("port").value_or(0);
  try {
    if (cl.has("dir")) {
      ServiceFromDir built;
      try {
        built = build_service_from_dir(*cl.value("dir"));
      } catch (const NotFound& e) {
        log_line(std::string("启动失败: ") + e.what());
        return 1;
      } catch (const InvalidInput& e) {
        log_line(std::string("启动失败: ") + e.what());
        return 1;
      } catch (const StartUpError& e) {
        log_line(std::string("启动失败: ") + e.what());
        return 1;
      }
      set_log_format(built.log_format);
      bounds.max_request_buffer_bytes = built.max_request_buffer_bytes;
      bounds.max_queued_requests = built.max_queued_requests;
      bounds.max_connections_per_client = built.max_connections_per_client;
      bounds.access = std::move(built.access);
      service = std::move(built.service);
      host = !host_opt.empty() ? host_opt : built.host;
      port = port_opt != 0 ? port_opt : built.port;
      if (!built.replay_store_location.empty())
        log_event("info", "start", "Replay store: " + built.replay_store_location);
    } else {
      service = std::make_shared<GateService>(GateServiceOptions{
          .issuer_key = Ed25519KeyPair::generate(),
          .executor_key = Ed25519KeyPair::generate(),
          .policy = Value(kDefaultPolicy),
          .trusted_policy_issuers = {"urn:person:space-owner"},
          .capability_ttl_seconds = 30,
      });
      host = !host_opt.empty() ? host_opt : "127.0.0.1";
      port = port_opt != 0 ? port_opt : 8770;
      if (!cl.flag("demo"))
        log_line("NOTE: no --dir given, using built-in demo policy with ephemeral keys.");
    }
    if (port < 1 || port > 65535)
      throw std::runtime_error("port out of range: " + std::to_string(port));

    // Interrupts are taken by one waiting thread, so no worker thread is
    // ever interrupted and the listening socket is closed in order. SIGHUP
    // re-reads the policy (and the bundles) and serving goes on.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Left to the process's end on purpose: serving stops once the requests
    // being handled are answered, and nothing must then wait for the worker
    // threads to be joined.
    auto access = std::make_shared<const AccessPolicy>(bounds.access.policy);
    HttpServerOptions options = gate_server_options(host, static_cast<std::uint16_t>(port), access);
    options.tls = bounds.access.tls_context;
    options.connections = service->metrics().connections();
    if (bounds.max_request_buffer_bytes)
      options.max_request_buffer_bytes = *bounds.max_request_buffer_bytes;
    if (bounds.max_queued_requests) options.max_queued_requests = *bounds.max_queued_requests;
    if (bounds.max_connections_per_client)
      options.max_connections_per_client = *bounds.max_connections_per_client;
    auto* server = new HttpServer(gate_handler(service, access), std::move(options));
    const std::string scheme = bounds.access.tls_context ? "https://" : "http://";
    if (auto warning = network_exposure_warning(host, bounds.access))
      log_event("warning", "start", *warning);
    for (const std::string& line :
         {"Quorvanta gate listening on " + scheme + host + ":" + std::to_string(server->port()),
          std::string("  health:   GET  /health"), std::string("  demo:     POST /run"),
          std::string("  edit:     policy.json is re-read on every request (no restart)")})
      log_event("info", "start", line);
    std::thread([server, set, service] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig != SIGHUP) break;
        try {
          service->reload_now();
          log_notice("SIGHUP: policy re-read");
        } catch (const std::exception& e) {
          log_notice("SIGHUP: policy re-read failed: " + written_failure(e));
        }
      }
      server->stop();
    }).detach();
    server->serve();
    return 0;
  } catch (const std::exception& e) {
    log_event("error", "error", std::string("quorvanta-serve: error: ") + written_failure(e));
    return 1;
  }
}

int main_init(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(init_grammar(), args);
  if (const int* done = std::get_if<int>(&parsed)) return *done;
  const CommandLine& cl = std::get<CommandLine>(parsed);
  try {
    fs::path dir = absolute_path(*cl.value("dir"));
    make_directories(dir);
    // Both checked before anything is written.
    const bool keep_policy = kept_regular_file(dir / "policy.json", "policy.json");
    const bool keep_config = kept_regular_file(dir / "config.json", "config.json");
    if (!keep_policy) write_file_durably(dir / "policy.json", to_config_json(kDefaultPolicy));
    if (!keep_config) write_file_durably(dir / "config.json", to_config_json(kDefaultConfig));
    write_file_durably(dir / "README.md", deployment_readme());
    write_output(std::cout, "Created deployment in " + dir.string() + "\n" + "  1) cd " +
                                dir.string() + "\n" + "  2) quorvanta-serve --dir .\n" +
                                "  3) curl http://127.0.0.1:8770/health\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << program_error_line("quorvanta-init", std::string("error: ") + e.what())
              << std::endl;
    return 1;
  }
}

int main_gate(const std::string& argv0, const std::vector<std::string>& args) {
  if (!args.empty()) return main_serve(args);
  fs::path exe;
  std::error_code ec;
  if (argv0.find('/') != std::string::npos) {
    exe = fs::absolute(argv0, ec);
  } else {
    exe = fs::read_symlink("/proc/self/exe", ec);
  }
  if (!ec && !exe.empty()) {
    fs::path dir = exe.parent_path();
    if (fs::exists(dir / "policy.json", ec)) return main_serve({"--dir", dir.string()});
  }
  return main_serve({"--demo"});
}

}  // namespace quorvanta
