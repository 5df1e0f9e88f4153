/*
 * Out-of-line helpers of the test kit: environment and build-path lookups, a UTF-8 encoder, a
 * fixed Ed25519 key, a program runner, extra signer kinds, payload re-signing and a probe of /proc
 * for ended processes. The functions keep no state between calls. The four-argument resign
 * recomputes the content id through with_content_id and then hands off to the two-argument resign,
 * which only signs.
 */
#include "quorvanta/core/testkit/testkit.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "quorvanta/core/backends.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/process.h"

namespace qvtest {

namespace fs = std::filesystem;

bool in_ci() {
  // Only the exact text "true" counts; "1" or "TRUE" reads as not under CI.
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

fs::path vectors_dir() {
  // An empty QV_VECTORS_DIR is treated as unset and falls back to the build's default.
  if (const char* env = std::getenv("QV_VECTORS_DIR"); env != nullptr && *env != '\0') return env;
  return QV_VECTORS_DIR;
}

fs::path source_dir() { return QV_SOURCE_DIR; }
fs::path binary_dir() { return QV_BINARY_DIR; }

void append_utf8(std::string& out, char32_t cp) {
  // Example: cp 0xE9 takes the two-byte branch, giving 0xC0|0x03 = 0xC3 and then 0x80|0x29 = 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

quorvanta::Ed25519KeyPair rfc8032_test1_key() {
  const std::string hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::string seed;
  // Each pair of hex digits becomes one byte, so the 64 digits give a 32-byte seed.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    seed.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return quorvanta::Ed25519KeyPair::from_private_bytes(seed);
}

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args,
                       const fs::path& cwd) {
  ProgramRun run;
  try {
    // Only ProcessStartError is turned into a result; any other error from run_process reaches the
    // test.
    quorvanta::ProcessResult r = quorvanta::run_process(program, args, {.working_directory = cwd});
    run.status = r.status;
    run.out = std::move(r.out);
    run.err = std::move(r.err);
  } catch (const quorvanta::ProcessStartError& e) {
    // As a shell reports a program it cannot run.
    run.status = 127;
    run.err = e.written();
  }
  return run;
}

std::vector<std::shared_ptr<const quorvanta::EnvelopeSigner>> other_signers() {
  using quorvanta::BackedKeyPair;
  return {std::make_shared<const quorvanta::MLDSA65KeyPair>(quorvanta::MLDSA65KeyPair::generate()),
          std::make_shared<const BackedKeyPair>(quorvanta::SoftwareEd25519Backend::generate()),
          std::make_shared<const BackedKeyPair>(quorvanta::SoftwareMLDSA65Backend::generate(),
                                                "ML-DSA-65")};
}

std::vector<std::string> member_names(const quorvanta::Object& o) {
  std::vector<std::string> names;
  names.reserve(o.size());
  for (const auto& kv : o) names.emplace_back(kv.key());
  return names;
}

std::vector<std::string> member_names(const quorvanta::Value& v) {
  return member_names(v.as_object());
}

quorvanta::Object with_content_id(quorvanta::Object payload, const ContentIdMember& id) {
  // The id is computed over a copy without the id member, so an old id never feeds into the new
  // one.
  quorvanta::Object body = payload;
  body.erase(id.member);
  payload[id.member] = quorvanta::content_id(id.prefix, quorvanta::Value(std::move(body)));
  return payload;
}

quorvanta::Value resign(quorvanta::Object payload, const quorvanta::EnvelopeSigner& key) {
  return quorvanta::Value(key.sign_envelope(payload));
}

quorvanta::Value resign(quorvanta::Object payload, const quorvanta::EnvelopeSigner& key,
                        const ContentIdMember& id, bool fix_id) {
  // A payload without the id member is signed as it stands; no id is added to it.
  if (fix_id && payload.contains(id.member)) payload = with_content_id(std::move(payload), id);
  return resign(std::move(payload), key);
}

bool process_gone(const std::string& pid) {
  const fs::path stat = fs::path("/proc") / pid / "stat";
  // Up to 200 reads 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(stat);
    std::string line;
    // A stat file that can't be opened or read means the process no longer exists.
    if (!in || !std::getline(in, line)) return true;
    // The state follows the command name, which is in parentheses.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qvtest
