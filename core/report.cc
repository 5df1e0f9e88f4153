/*
 * Writes the report's JSON form, flushes, and only then checks the stream, so a failed write
 * throws instead of leaving a short report.
 */
#include "core/report.h"

#include <ostream>
#include <stdexcept>

namespace quorvanta {

int print_report(const Object& report, std::ostream& out, const ReportJsonOptions& options) {
  out << to_report_json(Value(report), options) << std::flush;
  if (!out) throw std::runtime_error("cannot write the report");
  const Value* result = find_member(report, "overall_result");
  return result != nullptr && result->is_string() && result->get_string() == "PASS" ? 0 : 1;
}

}  // namespace quorvanta
