/*
 * Checks that a report counts as passed only when overall_result is exactly the text "PASS", both
 * through report_passed and through print_report's exit status, and that report_head's flag
 * round-trips into that verdict.
 */
#include "quorvanta/core/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quorvanta/core/json.h"

namespace quorvanta {
namespace {

TEST(Report, PassedOnlyForTheTextPass) {
  struct Case {
    const char* json;
    bool passed;
  } cases[] = {
      {R"({"overall_result":"PASS"})", true},
      {R"({"overall_result":"FAIL"})", false},
      {R"({"overall_result":"pass"})", false},
      {R"({"overall_result":"PASS "})", false},
      {R"({"overall_result":true})", false},
      {R"({"overall_result":null})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    const Object report = parse_json(c.json).as_object();
    EXPECT_EQ(report_passed(report), c.passed) << c.json;
    std::ostringstream out;
    // Only the exit status is compared here; the written JSON is not checked.
    EXPECT_EQ(print_report(report, out), c.passed ? 0 : 1) << c.json;
  }
  // report_head turns the flag into the text that report_passed reads.
  EXPECT_TRUE(report_passed(report_head("quorvanta:Example", true, pass_counts(2, 2))));
  EXPECT_FALSE(report_passed(report_head("quorvanta:Example", false, pass_counts(2, 1))));
}

}  // namespace
}  // namespace quorvanta
