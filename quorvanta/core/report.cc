/*
 * Assembles a report's common head and pass counts, reads back its verdict, and prints it as
 * report JSON with an exit status. print_report flushes before it tests the stream, so a failed
 * buffered write also throws.
 */
#include "quorvanta/core/report.h"

#include <ostream>
#include <stdexcept>
#include <utility>

namespace quorvanta {

Object report_head(std::string_view type, bool passed, Object summary) {
  Object o;
  o.emplace("type", type);
  o.emplace("schema_version", "0.1");
  o.emplace("overall_result", passed ? "PASS" : "FAIL");
  o.emplace("summary", std::move(summary));
  return o;
}

Object pass_counts(std::int64_t total, std::int64_t passed) {
  Object o;
  o.emplace("total", total);
  o.emplace("passed", passed);
  o.emplace("failed", total - passed);
  return o;
}

bool report_passed(const Object& report) {
  const Value* result = find_member(report, "overall_result");
  // Only the exact text "PASS" passes; a missing member, a non-string value, "pass" or "PASS " all
  // yield false.
  return result != nullptr && result->is_string() && result->get_string() == "PASS";
}

int print_report(const Object& report, std::ostream& out, const ReportJsonOptions& options) {
  out << to_report_json(Value(report), options) << std::flush;
  if (!out) throw std::runtime_error("cannot write the report");
  return report_passed(report) ? 0 : 1;
}

}  // namespace quorvanta
