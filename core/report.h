// The report a program prints: the JSON report form on standard output and
// the exit status it implies.
//
//   return print_report(report, std::cout);   // 0 for "PASS", else 1
//
// Thread-safety: no state of its own; concurrent calls need distinct
// streams.
#pragma once

#include <iosfwd>

#include "core/json.h"

namespace quorvanta {

// Writes `report` in the report form (to_report_json with `options`) to
// `out` and flushes; returns 0 when its overall_result is "PASS" and 1
// otherwise. std::runtime_error "cannot write the report" when `out` fails.
int print_report(const Object& report, std::ostream& out, const ReportJsonOptions& options = {});

}  // namespace quorvanta
