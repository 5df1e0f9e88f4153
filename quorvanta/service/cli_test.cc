// The three programs, run as child processes.
#include "quorvanta/service/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quorvanta/core/testkit/service.h"

namespace quorvanta {
namespace {

using namespace qvtest::service;

TEST(ServeCommand, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {Case{{"--bogus"}, 2}, Case{{"--port", "abc"}, 2}, Case{{"--port"}, 2},
                        Case{{"stray"}, 2}, Case{{"--port", "1.5"}, 2}}) {
    RunningProcess p = start_child(program("quorvanta-serve"), c.args);
    EXPECT_EQ(p.wait(), c.status) << c.args[0];
    EXPECT_TRUE(p.err().starts_with(
        "usage: quorvanta-serve [-h] [--dir DIR] [--demo] [--host HOST] [--port PORT]\n"))
        << p.err();
  }
  RunningProcess help = start_child(program("quorvanta-serve"), {"--help"});
  EXPECT_EQ(help.wait(), 0);
  for (const char* text : {"Run the Quorvanta gate service", "--dir",
                           "deployment directory with policy.json/config.json", "--demo",
                           "run with the built-in demo policy", "--host", "--port"}) {
    EXPECT_NE(help.out().find(text), std::string::npos) << text;
  }
}

TEST(ServeCommand, DirectoryWithoutPolicyFailsToStart) {
  TempDir tmp;
  RunningProcess p = start_child(program("quorvanta-serve"), {"--dir", tmp.path().string()});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), "启动失败: missing " + (tmp.path() / "policy.json").string() + "\n");

  RunningProcess missing =
      start_child(program("quorvanta-serve"), {"--dir", (tmp.path() / "absent").string()});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.err(), "启动失败: deployment directory does not exist: " +
                               (tmp.path() / "absent").string() + "\n");
}

TEST(ServeCommand, StartUpFailureLines) {
  TempDir tmp;
  put_file(tmp.path() / "file", "x");
  RunningProcess file =
      start_child(program("quorvanta-serve"), {"--dir", (tmp.path() / "file").string()});
  EXPECT_EQ(file.wait(), 1);
  EXPECT_EQ(file.err(), "启动失败: deployment directory is not a directory: " +
                            (tmp.path() / "file").string() + "\n");
  RunningProcess slash =
      start_child(program("quorvanta-serve"), {"--dir", (tmp.path() / "absent").string() + "/"});
  EXPECT_EQ(slash.wait(), 1);
  EXPECT_EQ(slash.err(), "启动失败: deployment directory does not exist: " +
                             (tmp.path() / "absent").string() + "\n");

  // An unusable (here: encrypted) key file is an error report of its own.
  init_deployment(tmp.path() / "deploy");
  put_file(tmp.path() / "deploy" / "keys" / "executor_key.pem",
           "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
  RunningProcess key =
      start_child(program("quorvanta-serve"), {"--dir", (tmp.path() / "deploy").string()});
  EXPECT_NE(key.wait(), 0);
  EXPECT_TRUE(key.err().starts_with("quorvanta-serve: error: ")) << key.err();
  EXPECT_NE(key.err().find("executor_key.pem"), std::string::npos) << key.err();
  EXPECT_EQ(key.err().find("启动失败"), std::string::npos) << key.err();
}

// A second server that would write the receipt log one already writes
// refuses to start: on the same directory (also once serve.lock was
// deleted) or from a directory of its own whose receipt_log names that
// log. The first keeps serving and its chain holds every receipt it
// answered.
TEST(ServeCommand, SecondServerOnOneReceiptLogRefusesToStart) {
  TempDir tmp;
  std::uint16_t port = free_port();
  const fs::path dir = tmp.path() / "first";
  init_deployment(dir, port);
  RunningProcess first = start_child(program("quorvanta-serve"), {"--dir", dir.string()});
  ASSERT_TRUE(first.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << first.err();
  EXPECT_EQ(slurp(dir / "serve.lock"), std::to_string(first.pid()) + "\n");
  std::set<std::string> answered;
  auto receipts = [&](int n) {
    for (int i = 0; i < n; ++i) {
      RawResponse r = post_json(port, "/run", demo_request());
      ASSERT_EQ(r.status, 200) << r.body;
      answered.insert(std::string(r.json()
                                      .as_object()["receipt"]
                                      .as_object()["payload"]
                                      .as_object()["receipt_id"]
                                      .as_string()));
    }
  };
  receipts(3);

  struct Case {
    std::string name;
    fs::path dir;
    std::optional<std::string> receipt_log;  // the second's own directory and log
    bool delete_lock_file = false;
  };
  const Case cases[] = {
      {"the same directory", dir, std::nullopt},
      {"the same directory without serve.lock", dir, std::nullopt, true},
      {"another directory naming the log", tmp.path() / "second",
       (dir / "receipt-log.json").string()},
      {"another directory naming the log relatively", tmp.path() / "third",
       "../first/receipt-log.json"},
  };
  for (const Case& c : cases) {
    if (c.receipt_log) {
      init_deployment(c.dir);
      Object config = kDefaultConfig;
      config["receipt_log"] = *c.receipt_log;
      put_file(c.dir / "config.json", to_config_json(config));
    }
    if (c.delete_lock_file) fs::remove(dir / "serve.lock");
    RunningProcess second =
        start_child(program("quorvanta-serve"),
                    {"--dir", c.dir.string(), "--port", std::to_string(free_port())});
    EXPECT_EQ(second.wait(std::chrono::seconds(60)), 1) << c.name;
    EXPECT_TRUE(second.err().starts_with("启动失败: ")) << c.name << ": " << second.err();
    EXPECT_NE(second.err().find(dir.string()), std::string::npos) << c.name << ": " << second.err();
    EXPECT_EQ(second.err().find("listening"), std::string::npos) << c.name << ": " << second.err();
    // Refused before anything of its own was made.
    if (c.receipt_log) {
      EXPECT_FALSE(fs::exists(c.dir / "keys")) << c.name;
    }
    receipts(2);
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  Value file = parse_json(slurp(dir / "receipt-log.json"));
  std::set<std::string> stored;
  for (const Value& e : file.as_array())
    stored.insert(
        std::string(e.as_object().at("payload").as_object().at("receipt_id").as_string()));
  EXPECT_EQ(stored, answered);
  // Once the first has ended, the directory can be served again, and
  // serve.lock names the new owner.
  RunningProcess again = start_child(program("quorvanta-serve"), {"--dir", dir.string()});
  EXPECT_TRUE(again.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << again.err();
  EXPECT_EQ(slurp(dir / "serve.lock"), std::to_string(again.pid()) + "\n");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

// Loose key permissions stop the serve command with the file and the remedy.
TEST(ServeCommand, LooseKeyFileIsRefused) {
  TempDir tmp;
  init_deployment(tmp.path(), free_port());
  put_file(tmp.path() / "keys" / "issuer_key.pem", Ed25519KeyPair::generate().to_pem());
  ::chmod((tmp.path() / "keys" / "issuer_key.pem").c_str(), 0644);
  RunningProcess p = start_child(program("quorvanta-serve"), {"--dir", tmp.path().string()});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find((tmp.path() / "keys" / "issuer_key.pem").string()), std::string::npos)
      << p.err();
  EXPECT_NE(p.err().find("chmod 600"), std::string::npos) << p.err();
}

TEST(InitCommand, UsageErrorsAndHelp) {
  RunningProcess bogus = start_child(program("quorvanta-init"), {"--bogus"});
  EXPECT_EQ(bogus.wait(), 2);
  EXPECT_TRUE(bogus.err().starts_with("usage: quorvanta-init [-h] [--dir DIR]\n")) << bogus.err();
  EXPECT_NE(bogus.err().find("quorvanta-init: error: "), std::string::npos) << bogus.err();
  RunningProcess help = start_child(program("quorvanta-init"), {"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out().find("Create a ready-to-run Quorvanta deployment"), std::string::npos);
}

// Output that cannot be written is a failure of the program that made it.
TEST(ServiceCommands, FailWhenTheirOutputCannotBeWritten) {
  TempDir tmp;
  struct Row {
    const char* program;
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {"quorvanta-init",
       {"--dir", (tmp.path() / "deploy").string()},
       "quorvanta-init: error: cannot write standard output\n"},
      {"quorvanta-init", {"--help"}, "quorvanta-init: Error: cannot write standard output\n"},
      {"quorvanta-serve", {"--help"}, "quorvanta-serve: Error: cannot write standard output\n"},
      {"quorvanta-gate", {"--help"}, "quorvanta-gate: Error: cannot write standard output\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", program(row.program)};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunningProcess p = start_child("/bin/sh", args);
    EXPECT_EQ(p.wait(), 1) << row.program << " " << row.args[0];
    EXPECT_EQ(p.err(), row.err) << row.program << " " << row.args[0];
  }
}

// The README's install step works on a fresh Debian 12: the build fetches
// the ML-DSA sources with npm, and needs no Boost.ProgramOptions.
TEST(InitCommand, ReadmeInstallStepNamesWhatTheBuildNeeds) {
  const std::string& readme = deployment_readme();
  const std::size_t at = readme.find("sudo apt-get install -y ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = readme.substr(at, readme.find('\n', at) - at);
  for (const char* pkg : {" g++", " cmake", " make", " libssl-dev", " libsqlite3-dev", " libpq-dev",
                          " libboost-json1.81-dev", " npm", " curl"}) {
    EXPECT_NE(line.find(pkg), std::string::npos) << pkg;
  }
  EXPECT_EQ(readme.find("program-options"), std::string::npos);
  EXPECT_NE(readme.find("sudo apt-get update"), std::string::npos);
}

TEST(ServeCommand, ServesADirectoryAndExitsZeroOnSignals) {
  TempDir tmp;
  init_deployment(tmp.path(), 1);  // --port overrides the configured one
  for (int sig : {SIGINT, SIGTERM}) {
    std::uint16_t port = free_port();
    RunningProcess p =
        start_child(program("quorvanta-serve"),
                    {"--dir", tmp.path().string(), "--port", std::to_string(port), "--host", ""});
    ASSERT_TRUE(p.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << p.err();
    EXPECT_EQ(p.err(), "Quorvanta gate listening on http://127.0.0.1:" + std::to_string(port) +
                           "\n  health:   GET  /health\n  demo:     POST /run\n"
                           "  edit:     policy.json is re-read on every request (no restart)\n");
    EXPECT_EQ(http(port, "GET", "/health").status, 200);
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.err().find("[quorvanta] \"GET /health HTTP/1.1\" 200 -\n"), std::string::npos);
    EXPECT_THROW(connect_loopback(port), std::runtime_error);
  }
}

TEST(ServeCommand, DemoModeAndTheNoteLine) {
  for (bool demo : {false, true}) {
    std::uint16_t port = free_port();
    std::vector<std::string> args = {"--port", std::to_string(port)};
    if (demo) args.push_back("--demo");
    RunningProcess p = start_child(program("quorvanta-serve"), args);
    ASSERT_TRUE(p.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << p.err();
    bool note = p.err().find(
                    "NOTE: no --dir given, using built-in demo policy with ephemeral "
                    "keys.\n") != std::string::npos;
    EXPECT_EQ(note, !demo);
    RawResponse r = post_json(port, "/run", demo_request());
    EXPECT_NE(r.body.find("\"receipt_chain_valid\":true"), std::string::npos) << r.body;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(InitCommand, CreatesAndKeepsEditedFiles) {
  TempDir tmp;
  fs::path dir = tmp.path() / "a" / "b" / ".." / "deploy";
  RunningProcess first = start_child(program("quorvanta-init"), {"--dir", dir.string()});
  ASSERT_EQ(first.wait(), 0) << first.err();
  fs::path resolved = tmp.path() / "a" / "deploy";
  EXPECT_EQ(first.out(), "Created deployment in " + resolved.string() + "\n  1) cd " +
                             resolved.string() +
                             "\n  2) quorvanta-serve --dir .\n  3) curl "
                             "http://127.0.0.1:8770/health\n");
  std::string policy = slurp(resolved / "policy.json");
  EXPECT_EQ(policy, to_config_json(kDefaultPolicy));
  EXPECT_TRUE(policy.starts_with("{\n  \"@context\": "));
  EXPECT_EQ(parse_json(slurp(resolved / "config.json")), Value(kDefaultConfig));
  std::string readme = slurp(resolved / "README.md");
  EXPECT_EQ(readme, deployment_readme());
  for (int i = 1; i <= 8; ++i)
    EXPECT_NE(readme.find("\n## " + std::to_string(i) + ". "), std::string::npos) << i;
  for (const char* text :
       {"quorvanta-serve --dir .", "http://127.0.0.1:8770/health",
        "Quorvanta gate listening on http://127.0.0.1:8770", "^", "\\\"risk_tier\\\":1",
        "decision.allowed = true", "30", "POST /authorize", "POST /verify", "POST /receipt",
        "0.0.0.0", "HTTPS"}) {
    EXPECT_NE(readme.find(text), std::string::npos) << text;
  }

  put_file(resolved / "policy.json", "{\"edited\": true}");
  put_file(resolved / "config.json", "{\"port\": 1}");
  put_file(resolved / "README.md", "scribbled");
  RunningProcess second = start_child(program("quorvanta-init"), {"--dir", resolved.string()});
  ASSERT_EQ(second.wait(), 0);
  EXPECT_EQ(slurp(resolved / "policy.json"), "{\"edited\": true}");
  EXPECT_EQ(slurp(resolved / "config.json"), "{\"port\": 1}");
  EXPECT_EQ(slurp(resolved / "README.md"), deployment_readme());

  // The default directory is relative to the working directory.
  RunningProcess here = start_child(program("quorvanta-init"), {}, tmp.path());
  ASSERT_EQ(here.wait(), 0);
  EXPECT_TRUE(fs::exists(tmp.path() / "quorvanta-deploy" / "policy.json"));
}

// A policy.json or config.json that is there but no regular file is
// neither kept nor replaced: the initialiser names it, fails, and writes
// nothing.
TEST(InitCommand, RefusesAPolicyOrConfigThatIsNoRegularFile) {
  struct Case {
    const char* name;
    const char* file;
    void (*plant)(const fs::path&);
  } cases[] = {
      {"a directory", "policy.json", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", "policy.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to nothing", "policy.json",
       [](const fs::path& p) { fs::create_symlink(p.string() + ".absent", p); }},
      {"a directory", "config.json", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path path = tmp.path() / c.file;
    c.plant(path);
    RunningProcess init = start_child(program("quorvanta-init"), {"--dir", tmp.path().string()});
    EXPECT_EQ(init.wait(), 1) << c.name;
    EXPECT_EQ(init.err(), "quorvanta-init: error: " + std::string(c.file) +
                              " is not a regular file: " + path.string() + "\n")
        << c.name;
    EXPECT_EQ(init.out(), "") << c.name;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{c.file}) << c.name;
  }
}

// Files named like the initialiser's temporary files are never written
// through: the files a planted link points at keep their content.
TEST(InitCommand, NeverWritesThroughPlantedTemporaryFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "deploy";
  fs::create_directory(dir);
  std::vector<fs::path> victims;
  for (const char* name : {"README.tmp", "policy.tmp", "config.tmp"}) {
    victims.push_back(tmp.path() / (std::string(name) + ".victim"));
    put_file(victims.back(), "keep");
    fs::create_symlink(victims.back(), dir / name);
  }
  RunningProcess init = start_child(program("quorvanta-init"), {"--dir", dir.string()});
  ASSERT_EQ(init.wait(), 0) << init.err();
  for (const fs::path& v : victims) EXPECT_EQ(slurp(v), "keep") << v;
  EXPECT_EQ(slurp(dir / "policy.json"), to_config_json(kDefaultPolicy));
  EXPECT_EQ(slurp(dir / "config.json"), to_config_json(kDefaultConfig));
  EXPECT_EQ(slurp(dir / "README.md"), deployment_readme());
}

TEST(GateExecutable, ServesTheDirectoryBesideIt) {
  TempDir tmp;
  std::uint16_t port = free_port();
  init_deployment(tmp.path(), port);
  fs::copy_file(program("quorvanta-gate"), tmp.path() / "quorvanta-gate");
  fs::permissions(tmp.path() / "quorvanta-gate", fs::perms::owner_all);
  RunningProcess p = start_child((tmp.path() / "quorvanta-gate").string(), {}, "/");
  ASSERT_TRUE(p.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << p.err();
  EXPECT_EQ(p.err().find("NOTE"), std::string::npos);
  EXPECT_TRUE(fs::exists(tmp.path() / "keys" / "issuer_key.pem"));
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);

  // With arguments it is the serve command.
  RunningProcess usage = start_child((tmp.path() / "quorvanta-gate").string(), {"--bogus"});
  EXPECT_EQ(usage.wait(), 2);
}

TEST(GateExecutable, ServesTheDemoElsewhere) {
  TempDir tmp;
  fs::copy_file(program("quorvanta-gate"), tmp.path() / "quorvanta-gate");
  fs::permissions(tmp.path() / "quorvanta-gate", fs::perms::owner_all);
  RunningProcess p = start_child((tmp.path() / "quorvanta-gate").string(), {}, tmp.path());
  bool up = p.wait_for_err("(no restart)\n", std::chrono::seconds(20));
  if (!up && p.err().find("8770") != std::string::npos && p.wait() != 0) {
    GTEST_SKIP() << "port 8770 is taken on this machine: " << p.err();
  }
  ASSERT_TRUE(up) << p.err();
  EXPECT_TRUE(p.err().starts_with("Quorvanta gate listening on http://127.0.0.1:8770\n"))
      << p.err();
  EXPECT_FALSE(fs::exists(tmp.path() / "keys"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(ServeCommand, JsonLogLinesAreEachOneObject) {
  TempDir tmp;
  init_deployment(tmp.path());
  Object config = kDefaultConfig;
  config["log_format"] = "json";
  put_file(tmp.path() / "config.json", to_config_json(config));
  std::uint16_t port = free_port();
  RunningProcess p = start_child(program("quorvanta-serve"),
                                 {"--dir", tmp.path().string(), "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_for_err("(no restart)", std::chrono::seconds(30))) << p.err();
  EXPECT_EQ(http(port, "GET", "/health?x=1").status, 200);
  EXPECT_EQ(post_json(port, "/run",
                      parse_json(R"({"agent":"a\"b\n","target":"t",)"
                                 R"("action":"open","purpose":"p"})"))
                .status,
            200);
  EXPECT_EQ(http(port, "GET", "/metrics").status, 200);
  EXPECT_EQ(http(port, "GET", "/nowhere/\xff").status, 404);
  EXPECT_EQ(raw_exchange(port, "NOT A REQUEST\r\n\r\n").status, 400);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);

  std::vector<Object> responses;
  std::size_t starts = 0, notices = 0;
  std::istringstream lines(p.err());
  std::string line;
  while (std::getline(lines, line)) {
    Value v;
    ASSERT_NO_THROW(v = parse_json(line)) << line;
    ASSERT_TRUE(v.is_object()) << line;
    const Object& o = v.as_object();
    for (std::string_view key : {"time", "level", "event"})
      ASSERT_TRUE(o.contains(key) && o.at(key).is_string()) << key << " in " << line;
    EXPECT_NO_THROW(parse_time(o.at("time").as_string())) << line;
    if (o.at("event") == "start") ++starts;
    if (o.at("event") == "notice") ++notices;
    if (o.at("event") == "response") {
      EXPECT_TRUE(o.at("status").is_int64()) << line;
      EXPECT_TRUE(is_number(o.at("duration_ms"))) << line;
      responses.push_back(o);
    }
  }
  EXPECT_EQ(starts, 4u) << p.err();
  // The malformed request is a notice (its line had no target to log).
  EXPECT_EQ(notices, 1u) << p.err();
  ASSERT_EQ(responses.size(), 4u) << p.err();
  EXPECT_EQ(responses[0].at("method"), "GET");
  EXPECT_EQ(responses[0].at("path"), "/health");
  EXPECT_EQ(responses[0].at("status"), 200);
  EXPECT_EQ(responses[1].at("path"), "/run");
  EXPECT_EQ(responses[3].at("status"), 404);
}

TEST(ServeCommand, UnknownLogFormatRefusesToStart) {
  TempDir tmp;
  init_deployment(tmp.path());
  for (std::string bad : {R"("xml")", R"("JSON")", "1", "null"}) {
    std::string config = to_config_json(kDefaultConfig);
    config.insert(1, "\"log_format\": " + bad + ", ");
    put_file(tmp.path() / "config.json", config);
    RunningProcess p = start_child(program("quorvanta-serve"), {"--dir", tmp.path().string()});
    EXPECT_EQ(p.wait(), 1) << bad;
    EXPECT_EQ(p.err(), "启动失败: config.json log_format must be \"text\" or \"json\"\n") << bad;
  }
}

// SIGHUP re-reads the policy now (here an edit that keeps the file's size
// and time, which only a re-read finds) and the gate keeps serving.
TEST(ServeCommand, SighupRereadsThePolicyAndKeepsServing) {
  TempDir tmp;
  const std::uint16_t port = free_port();
  init_deployment(tmp.path(), port);
  RunningProcess p = start_child(program("quorvanta-serve"), {"--dir", tmp.path().string()});
  ASSERT_TRUE(p.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << p.err();
  const auto allowed = [&] {
    RawResponse r = post_json(port, "/authorize", demo_request());
    return r.status == 200 && r.json().at("decision").at("allowed").as_bool();
  };
  EXPECT_TRUE(allowed());
  edit_unseen(tmp.path() / "policy.json", "urn:robot:delivery-1", "urn:robot:delivery-2");
  EXPECT_TRUE(allowed());
  p.signal(SIGHUP);
  ASSERT_TRUE(p.wait_for_err("[quorvanta] SIGHUP: policy re-read\n", std::chrono::seconds(10)))
      << p.err();
  EXPECT_FALSE(allowed());
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace quorvanta
