/*
 * Tests the revocation types through their public calls. A RevocationEntry validates its fields
 * when it is built and round-trips through its dict form. A RevocationList keeps one entry per
 * capability id: a later revoke of the same id takes the new values but keeps the first position,
 * and that order feeds the digest. Parsing checks the type, then the version, then each entry, and
 * any bad entry refuses the whole list. A final test has one writer and several readers share a
 * single list.
 */
#include "quorvanta/enforcement/revocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// A fixed instant keeps every expected dict form exact. An offset from it shows up as fractional
// seconds, so kT0.plus_micros(120) prints as "08:30:00.000120Z".
const Instant kT0 = Instant::from_utc(2026, 3, 1, 8, 30, 0);

TEST(RevocationEntry, ValidatesItsFields) {
  struct Case {
    std::string id;
    std::optional<std::string> reason;
    const char* error;  // nullptr: accepted
  };
  // The capability id is checked before the reason, so {"", ""} reports the id message. A reason
  // of only blanks is kept. An id of only blanks, including U+3000, is refused just like an empty
  // one.
  const std::vector<Case> cases = {
      {"quorvanta:cap:1", std::nullopt, nullptr},
      {"quorvanta:cap:1", "key compromised", nullptr},
      {"quorvanta:cap:1", "   ", nullptr},  // blanks are a reason
      {"quorvanta:cap:1", "", "reason must be a non-empty string or None"},
      {"", "x", "capability_id must be a non-empty string"},
      {" \t\u3000", std::nullopt, "capability_id must be a non-empty string"},
      {"", "", "capability_id must be a non-empty string"},  // id tested first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.reason.value_or("<none>"));
    if (c.error == nullptr) {
      RevocationEntry e(c.id, c.reason, kT0);
      EXPECT_EQ(e.capability_id(), c.id);
      EXPECT_EQ(e.reason(), c.reason);
    } else {
      EXPECT_RAISES(InvalidInput, RevocationEntry(c.id, c.reason, kT0), c.error);
    }
  }
}

TEST(RevocationEntry, DictFormAndDefaultTime) {
  RevocationEntry with_null("cap-a", std::nullopt, kT0.plus_micros(120));
  // An absent reason is written as JSON null rather than left out, and "at" keeps its
  // microseconds.
  EXPECT_EQ(
      Value(with_null.to_dict()),
      parse_json(R"({"capability_id":"cap-a","reason":null,"at":"2026-03-01T08:30:00.000120Z"})"));
  EXPECT_EQ(RevocationEntry::from_dict(Value(with_null.to_dict())), with_null);

  // Entries made without a time carry the moment of their own creation.
  const Instant before = utc_now();
  RevocationEntry first("cap-a");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  RevocationEntry second("cap-a");
  EXPECT_GE(first.at(), before);
  EXPECT_LT(first.at(), second.at());
}

TEST(RevocationEntry, FromDictErrors) {
  struct Case {
    const char* json;
    std::string_view kind;
    const char* message;  // nullptr: only the kind is checked
  };
  // A missing key gives MissingField naming the quoted key, and a non-string "at" gives WrongType.
  // A non-string capability_id or reason gets the same InvalidInput message as an empty one. A
  // timestamp without a timezone is refused.
  const std::vector<Case> cases = {
      {R"({"at":"2026-03-01T08:30:00Z"})", "MissingField", "'capability_id'"},
      {R"({"capability_id":"c"})", "MissingField", "'at'"},
      {R"({"capability_id":"c","at":"2026-03-01T08:30:00"})", "InvalidInput",
       "timestamps must include a timezone"},
      {R"({"capability_id":"c","at":"yesterday"})", "InvalidInput", nullptr},
      {R"({"capability_id":"c","at":17})", "WrongType", nullptr},
      {R"({"capability_id":7,"at":"2026-03-01T08:30:00Z"})", "InvalidInput",
       "capability_id must be a non-empty string"},
      {R"({"capability_id":"c","reason":"","at":"2026-03-01T08:30:00Z"})", "InvalidInput",
       "reason must be a non-empty string or None"},
      {R"({"capability_id":"c","reason":false,"at":"2026-03-01T08:30:00Z"})", "InvalidInput",
       "reason must be a non-empty string or None"},
      {R"(["c"])", "WrongType", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      RevocationEntry::from_dict(parse_json(c.json));
      // Reached only when parsing accepts the case. Any Error is caught, and a wrong kind fails
      // the EXPECT_EQ below instead of escaping the test.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // An absent reason reads as null; an offset is converted to UTC.
  auto e = RevocationEntry::from_dict(
      parse_json(R"({"capability_id":"c","at":"2026-03-01T10:30:00+02:00"})"));
  EXPECT_FALSE(e.reason().has_value());
  // 10:30 at +02:00 is 08:30 UTC, which is kT0.
  EXPECT_EQ(e.at(), kT0);
}

TEST(RevocationList, ReplacementKeepsFirstPosition) {
  RevocationList list;
  list.revoke("a", {.reason = "first", .at = kT0});
  list.revoke("b", {.at = kT0});
  // The second revoke of "a" returns the replacing entry. It keeps index 0 ahead of "b", but takes
  // the new reason and time.
  auto again = list.revoke("a", {.reason = "second", .at = kT0.plus_micros(5)});
  EXPECT_EQ(again.reason(), "second");
  auto entries = list.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].capability_id(), "a");
  EXPECT_EQ(entries[0].reason(), "second");
  EXPECT_EQ(entries[0].at(), kT0.plus_micros(5));
  EXPECT_EQ(entries[1].capability_id(), "b");
  EXPECT_EQ(list.to_dict().at("entries").as_array().size(), 2u);

  // A refused entry adds nothing.
  EXPECT_THROW(list.revoke("c", {.reason = ""}), InvalidInput);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(list.is_revoked("c"));
}

TEST(RevocationList, IsRevokedOnlyForHeldStrings) {
  RevocationList list({RevocationEntry("cap-1", std::nullopt, kT0)});
  EXPECT_TRUE(list.is_revoked("cap-1"));
  EXPECT_TRUE(list.is_revoked(Value("cap-1")));
  EXPECT_FALSE(list.is_revoked("cap-2"));
  // Only string values match. A JSON array holding "cap-1", or an object with "cap-1" as a key, is
  // still not revoked.
  for (const char* json : {"null", "1", "true", R"(["cap-1"])", R"({"cap-1":1})"}) {
    EXPECT_FALSE(list.is_revoked(parse_json(json))) << json;
  }
  // A null Value pointer is also answered false rather than refused.
  EXPECT_FALSE(list.is_revoked(static_cast<const Value*>(nullptr)));
}

TEST(RevocationList, DictRoundTripAndDigest) {
  RevocationList list;
  list.revoke("a", {.reason = "lost", .at = kT0});
  list.revoke("b", {.at = kT0.plus_micros(1)});
  const Value form(list.to_dict());
  // Entries come out in insertion order. A zero fraction is dropped ("08:30:00Z"), while one
  // microsecond prints as ".000001Z".
  EXPECT_EQ(form, parse_json(R"({"type":"quorvanta:RevocationList","schema_version":"0.1",
      "entries":[{"capability_id":"a","reason":"lost","at":"2026-03-01T08:30:00Z"},
                 {"capability_id":"b","reason":null,"at":"2026-03-01T08:30:00.000001Z"}]})"));
  RevocationList back = RevocationList::from_dict(form);
  // Parsing the dict form back gives the same digest, so the round trip loses nothing the digest
  // covers.
  EXPECT_EQ(back.digest(), list.digest());
  EXPECT_EQ(list.digest().substr(0, 7), "sha256:");

  // Order matters to the digest.
  RevocationList swapped;
  swapped.revoke("b", {.at = kT0.plus_micros(1)});
  swapped.revoke("a", {.reason = "lost", .at = kT0});
  // The same two entries in the opposite order give a different digest.
  EXPECT_NE(swapped.digest(), list.digest());

  // Duplicates collapse to the last element's values at the first position.
  auto dup = RevocationList::from_dict(parse_json(R"({"type":"quorvanta:RevocationList",
      "schema_version":"0.1","entries":[
        {"capability_id":"a","reason":"one","at":"2026-03-01T08:30:00Z"},
        {"capability_id":"b","at":"2026-03-01T08:30:00Z"},
        {"capability_id":"a","reason":"two","at":"2026-03-01T08:31:00Z"}]})"));
  auto entries = dup.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].reason(), "two");
  EXPECT_EQ(entries[1].capability_id(), "b");
}

TEST(RevocationList, FromDictErrors) {
  struct Case {
    const char* json;
    std::string_view kind;
    const char* message;
  };
  // A missing type gets the same message as a wrong one. The second case shows type is checked
  // before version. A bad second entry refuses the whole list with the entry's own MissingField.
  const std::vector<Case> cases = {
      {R"({"type":"x","schema_version":"0.1"})", "InvalidInput", "wrong revocation list type"},
      {R"({"schema_version":"0.1"})", "InvalidInput", "wrong revocation list type"},
      {R"({"type":"quorvanta:RevocationList","schema_version":"0.2"})", "InvalidInput",
       "unsupported revocation list version"},
      {R"({"type":"quorvanta:RevocationList","schema_version":"0.1","entries":{}})", "InvalidInput",
       "revocation entries must be an array"},
      {R"({"type":"quorvanta:RevocationList","schema_version":"0.1","entries":[
          {"capability_id":"a","at":"2026-03-01T08:30:00Z"},{"capability_id":"b"}]})",
       "MissingField", "'at'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      RevocationList::from_dict(parse_json(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Without an "entries" member the list parses as empty.
  auto empty = RevocationList::from_dict(
      parse_json(R"({"type":"quorvanta:RevocationList","schema_version":"0.1"})"));
  EXPECT_EQ(empty.size(), 0u);
}

// A writer revokes while readers test membership: the list's own lock makes
// this safe (run under the thread sanitizer or ASan it shows no race), and
// every id a reader saw revoked stays revoked.
TEST(RevocationList, ConcurrentRevokeAndIsRevoked) {
  // The writer revokes cap-0 to cap-1999 in increasing order. Any id a reader sees revoked
  // therefore implies that every lower id is already revoked.
  RevocationList list;
  constexpr int kIds = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      // Ids are revoked in increasing order, so whenever id n is seen
      // revoked every id below it must be revoked too.
      for (std::uint64_t k = r; !done.load(); ++k) {
        // 7919 shares no factor with 2000, so each reader cycles through every id in 2000 steps.
        // Starting at its own r keeps the readers out of step with each other.
        const int i = static_cast<int>((k * 7919) % kIds);
        // For example, if i = 10 is revoked, then 9 and 5 must be too. The check i > 0 keeps i - 1
        // from going negative.
        if (list.is_revoked("cap-" + std::to_string(i)) && i > 0 &&
            (!list.is_revoked("cap-" + std::to_string(i - 1)) ||
             !list.is_revoked("cap-" + std::to_string(i / 2)))) {
          violations.fetch_add(1);
        }
        // Every 256th probe also reads the whole list while the writer is still adding entries.
        if (k % 256 == 0) (void)list.to_dict();
      }
    });
  }
  for (int i = 0; i < kIds; ++i) list.revoke("cap-" + std::to_string(i), {.at = kT0});
  // Set only after every revoke has returned, so the readers stop and the final size can be
  // checked as exactly kIds.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kIds));
}

}  // namespace
}  // namespace quorvanta
