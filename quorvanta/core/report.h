// The report a program prints: the JSON report form on standard output and
// the exit status it implies.
//
//   return print_report(report, std::cout);   // 0 for "PASS", else 1
//
// Thread-safety: no state of its own; concurrent calls need distinct
// streams.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

// The members every report starts with, in order: type, schema_version
// "0.1", overall_result ("PASS" when `passed`, else "FAIL") and summary;
// the caller appends its lists.
Object report_head(std::string_view type, bool passed, Object summary);
// {total, passed, failed}, failed being total minus passed.
Object pass_counts(std::int64_t total, std::int64_t passed);

// True when `report` has overall_result "PASS"; anything else (absent, not
// a text, "FAIL") is a failure.
bool report_passed(const Object& report);

// Writes `report` in the report form (to_report_json with `options`) to
// `out` and flushes; returns 0 when its overall_result is "PASS" and 1
// otherwise. std::runtime_error "cannot write the report" when `out` fails.
int print_report(const Object& report, std::ostream& out, const ReportJsonOptions& options = {});

}  // namespace quorvanta
