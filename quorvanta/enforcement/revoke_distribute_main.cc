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
// error, nothing on standard output; also when the report cannot be
// written), 2 on a usage error.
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

// "usage: quorvanta-revoke-distribute <bundle.json> <gates.json>
// <authorities.json>"; "--self-test" anywhere comes first, and every other
// argument is a file name.
const UsageTableGrammar& grammar() {
  static const UsageTableGrammar g{
      .program = "quorvanta-revoke-distribute",
      .modes = {{.words = {{.option = "--self-test"}}, .takes_precedence = true, .hidden = true},
                {.words = {{.metavar = "<bundle.json>"},
                           {.metavar = "<gates.json>"},
                           {.metavar = "<authorities.json>"}}}},
      .refuse_unknown_options = false};
  return g;
}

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
  auto parsed = parse_usage_table(grammar(), args, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const UsageTableLine& line = std::get<UsageTableLine>(parsed);
  if (line.mode() == "--self-test") return print_report(run_revocation_distribution_self_test());
  const std::vector<std::string>& files = line.positionals();
  const Value bundle = read_json_file(files[0]);
  const GateRevocationLists gates = read_gates(files[1]);
  const RevocationDistributor distributor({.trusted_authorities = read_authorities(files[2])});
  // Everything is read and checked before the report is written, so a
  // failure leaves standard output empty.
  return print_report(distributor.distribute(bundle, gates));
}

}  // namespace

int main(int argc, char** argv) {
  return run_program_main(
      argc, argv, run, {.failure = FailureForm::Message, .program = "quorvanta-revoke-distribute"});
}
