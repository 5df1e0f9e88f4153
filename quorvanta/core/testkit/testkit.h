// The test kit: shared helpers for every unit's tests. Test-only: linked
// into the test programs, never installed. The headers beside this one hold
// the helpers of one level each (policy.h, gate.h, bundles.h, odrl.h,
// things.h, mutation.h, service.h, postgres.h, ports.h, tls.h); they are header-only,
// so a test that includes one links the library it needs already and the
// kit itself depends on core alone.
//
//  * written(f): runs f and gives the written failure of what it threw
//    ("InvalidInput: message"), or "no error"; the one form every message
//    table compares against. message_of<E>(f) gives the bare message of an
//    error of kind E. Both take the text to give when f throws nothing.
//  * member_names(o): an object's member names in order.
//  * resign(payload, key, id): a payload changed by a test, signed again,
//    its content id recomputed first when asked.
//  * rule(init): a policy rule from an init on PolicyRuleInit's defaults.
//  * EXPECT_RAISES(Kind, statement, message): the statement throws exactly
//    that error kind with exactly that message.
//  * vectors_dir(), in_ci() and QV_SKIP_UNLESS_CI_REQUIRES: where the
//    public test vectors live, and the rule that a test which cannot run
//    here skips, except under CI=true, where it fails.
//  * TempDir: a fresh directory removed when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"

namespace qvtest {

inline constexpr char kNoError[] = "no error";

// The written failure of whatever `f` throws, or `if_none` ("no error")
// when it throws nothing.
template <class F>
std::string written(F&& f, std::string_view if_none = kNoError) {
  try {
    f();
  } catch (const quorvanta::Error& e) {
    return e.written();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
  return std::string(if_none);
}

// The message of the E (exactly that kind) that `f` throws; `if_none`
// ("no error") when it throws nothing, and the written failure of anything
// else, so a table of messages of one kind never mistakes another kind for
// a match.
template <class E, class F>
std::string message_of(F&& f, std::string_view if_none = kNoError) {
  try {
    f();
  } catch (const E& e) {
    if (typeid(e) == typeid(E)) return e.what();
    if (const auto* q = dynamic_cast<const quorvanta::Error*>(&e)) return q->written();
    return std::string("Error: ") + e.what();
  } catch (const quorvanta::Error& e) {
    return e.written();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
  return std::string(if_none);
}

// Success when `f` throws an E (exactly that kind) whose message is
// `message`.
template <class E, class F>
::testing::AssertionResult raises(F&& f, std::string_view message) {
  try {
    f();
  } catch (const E& e) {
    if (typeid(e) != typeid(E))
      return ::testing::AssertionFailure() << "threw a subclass: " << typeid(e).name();
    if (std::string_view(e.what()) != message)
      return ::testing::AssertionFailure()
             << "message was \"" << e.what() << "\", expected \"" << message << "\"";
    return ::testing::AssertionSuccess();
  } catch (const quorvanta::Error& e) {
    return ::testing::AssertionFailure() << "threw " << e.written();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "threw std::exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "threw nothing";
}

#define EXPECT_RAISES(Kind, statement, message) \
  EXPECT_TRUE((::qvtest::raises<Kind>([&] { (void)(statement); }, (message))))
#define ASSERT_RAISES(Kind, statement, message) \
  ASSERT_TRUE((::qvtest::raises<Kind>([&] { (void)(statement); }, (message))))

// True under CI=true.
bool in_ci();
// The public test vectors: $QV_VECTORS_DIR, else the build's default
// (../shared/vectors beside the source tree).
std::filesystem::path vectors_dir();
// The source tree and the build tree of this build.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// Skips the test with `why` when it cannot run here, except under CI=true,
// where it fails instead.
#define QV_SKIP_OR_FAIL(why)                                         \
  do {                                                               \
    if (::qvtest::in_ci()) FAIL() << "required under CI: " << (why); \
    GTEST_SKIP() << (why);                                           \
  } while (0)

// A program run to its end: its exit status (128 + the signal when a
// signal ended it) and everything it wrote.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs `program` with `args` (no shell) in `cwd` (default: the current
// directory), with an empty standard input, and waits for it (through
// quorvanta::run_process). A program that cannot be started gives status
// 127, as from a shell, with the reason in `err`.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {});

// True once process `pid` (decimal) has ended: gone, or a zombie that
// nobody has reaped yet. Waits up to two seconds for a signal to land.
bool process_gone(const std::string& pid);

// The RFC 8032 test-1 Ed25519 key (secret 9d61b19d...7f60), for known
// answers computed by independent references.
quorvanta::Ed25519KeyPair rfc8032_test1_key();

// One signer of each other kind: an ML-DSA-65 key pair, a backed Ed25519
// key and a backed ML-DSA-65 key, for tests that run every signer through
// the same code.
std::vector<std::shared_ptr<const quorvanta::EnvelopeSigner>> other_signers();

// A JSON value of `v`; texts of any string type become JSON strings.
template <class T>
quorvanta::Value json_of(T&& v) {
  if constexpr (std::is_convertible_v<T, std::string_view>) {
    return quorvanta::Value(std::string_view(v));
  } else {
    return quorvanta::Value(std::forward<T>(v));
  }
}
// `o` with member `name` set to `v` (added or replaced).
template <class T>
quorvanta::Object with(quorvanta::Object o, std::string_view name, T&& v) {
  o[name] = json_of(std::forward<T>(v));
  return o;
}
// `o` without member `name`.
inline quorvanta::Object without(quorvanta::Object o, std::string_view name) {
  o.erase(name);
  return o;
}

// The member names of `o`, in order; of a Value, which must hold an object.
std::vector<std::string> member_names(const quorvanta::Object& o);
std::vector<std::string> member_names(const quorvanta::Value& v);

// Where a payload keeps its content id: the member and the id's prefix
// ("receipt_id", "quorvanta:receipt").
struct ContentIdMember {
  std::string_view member;
  std::string_view prefix;
};

// `payload` with `id.member` set to the content id of every other member
// (kept in its place, added at the end when absent).
quorvanta::Object with_content_id(quorvanta::Object payload, const ContentIdMember& id);

// `payload`, changed by a test, signed again by `key`.
quorvanta::Value resign(quorvanta::Object payload, const quorvanta::EnvelopeSigner& key);
// The same, with the content id in `id` first recomputed over the rest
// when `fix_id` and the payload holds it, so that only the change itself
// can fail.
quorvanta::Value resign(quorvanta::Object payload, const quorvanta::EnvelopeSigner& key,
                        const ContentIdMember& id, bool fix_id = true);

// A policy rule from `init`: tests name the members they need and leave
// the rest to PolicyRuleInit's defaults.
inline quorvanta::PolicyRule rule(quorvanta::PolicyRuleInit init) {
  return quorvanta::PolicyRule(std::move(init));
}

// Appends the UTF-8 form of code point `cp` (surrogates included, for
// tests that build invalid text on purpose).
void append_utf8(std::string& out, char32_t cp);

// "sha256:" followed by `n` copies of `c`.
inline std::string digest_of(char c, std::size_t n = 64) { return "sha256:" + std::string(n, c); }

// Signs with a real key, counts its signatures, and may claim any key id:
// shows that nothing is signed on a failure, and tests key-id checks.
class CountingSigner final : public quorvanta::EnvelopeSigner {
 public:
  explicit CountingSigner(quorvanta::Ed25519KeyPair key,
                          std::optional<std::string> kid = std::nullopt)
      : key_(std::move(key)), kid_(std::move(kid)) {}
  std::string kid() const override { return kid_ ? *kid_ : key_.kid(); }
  quorvanta::Object sign_envelope(const quorvanta::Object& payload) const override {
    ++*signatures_;
    return key_.sign_envelope(payload);
  }
  int signatures() const { return *signatures_; }

 private:
  quorvanta::Ed25519KeyPair key_;
  std::optional<std::string> kid_;
  std::shared_ptr<int> signatures_ = std::make_shared<int>(0);
};

// A fresh, empty directory under the system's temporary folder, removed
// with everything in it when the object is destroyed.
class TempDir : public quorvanta::TemporaryDirectory {
 public:
  TempDir() : quorvanta::TemporaryDirectory("quorvanta-test-") {}
};

}  // namespace qvtest
