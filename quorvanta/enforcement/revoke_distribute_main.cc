// quorvanta-revoke-distribute: applies one signed revocation bundle to a
// fleet of gate lists and prints the distribution report.
//
//   quorvanta-revoke-distribute <bundle.json> <gates.json> <authorities.json>
//
// The gates file maps gate ids to revocation lists in their JSON form; the
// authorities file is an array of trusted authority key ids. The updated
// lists are not written back: the report on standard output is the only
// output. "--self-test" anywhere runs the built-in self-test instead.
// Exit status: 0 with a report, 1 on any failure (its message on standard
// error, nothing on standard output), 2 on a usage error.
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/cli.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/report.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_distribution.h"

namespace {

using namespace quorvanta;

constexpr std::string_view kUsage =
    "usage: quorvanta-revoke-distribute <bundle.json> <gates.json> <authorities.json>";

Value read_json_file(const std::string& path) { return parse_json(read_utf8_file(path)); }

GateRevocationLists read_gates(const std::string& path) {
  const Value doc = read_json_file(path);
  if (!doc.is_object()) throw InvalidInput("gates file must be an object of revocation lists");
  GateRevocationLists gates;
  for (const auto& kv : doc.get_object()) {
    gates.emplace(std::string(kv.key()),
                  std::make_shared<RevocationList>(RevocationList::from_dict(kv.value())));
  }
  return gates;
}

TrustedSet read_authorities(const std::string& path) {
  const Value doc = read_json_file(path);
  auto ids = doc::text_list(&doc, {.elements = doc::TextRule::Any});
  if (!ids) throw InvalidInput("authorities file must be an array of key ids");
  return TrustedSet(ids->begin(), ids->end());
}

// Writes the report; 0 when it says PASS.
int print_report(const RevocationDistributionReport& report) {
  return quorvanta::print_report(report.to_dict(), std::cout);
}

int run(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--self-test") return print_report(run_revocation_distribution_self_test());
  }
  if (args.size() < 3) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  const Value bundle = read_json_file(args[0]);
  const GateRevocationLists gates = read_gates(args[1]);
  const RevocationDistributor distributor({.trusted_authorities = read_authorities(args[2])});
  // Everything is read and checked before the report is written, so a
  // failure leaves standard output empty.
  return print_report(distributor.distribute(bundle, gates));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(program_arguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  } catch (...) {
    std::cerr << "unexpected failure\n";
  }
  return 1;
}
