// Uniform identifiers (urn:quorvanta:<kind>:<namespace>:<local id>) and wire
// versions.
//
// Thread-safety: identifiers are values and the functions hold no state
// (the random ones read the thread-safe secure random source).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"

namespace quorvanta {

// A validated identifier: the constructor refuses a kind other than agent,
// target or policy, and a namespace or local id outside the grammar.
class QuorvantaIdentifier {
 public:
  QuorvantaIdentifier(std::string kind, std::string ns, std::string local_id);
  const std::string& kind() const { return kind_; }
  const std::string& namespace_() const { return ns_; }
  const std::string& local_id() const { return local_id_; }
  std::string value() const;
  friend bool operator==(const QuorvantaIdentifier&, const QuorvantaIdentifier&) = default;

 private:
  std::string kind_, ns_, local_id_;
};

// True when `ns` matches the namespace grammar (1 to 63 of a-z, 0-9, "-"
// and "."); never throws.
bool is_valid_namespace(std::string_view ns);
std::string validate_namespace(const Value& ns);
std::string validate_namespace(std::string_view ns);
inline std::string validate_namespace(const char* ns) {
  return validate_namespace(std::string_view(ns));
}
std::string validate_local_id(const Value& local_id);
std::string validate_local_id(std::string_view local_id);
inline std::string validate_local_id(const char* local_id) {
  return validate_local_id(std::string_view(local_id));
}
std::string agent_id(std::string_view ns, std::string_view local_id);
std::string target_id(std::string_view ns, std::string_view local_id);
std::string policy_id(std::string_view ns, std::string_view local_id);
QuorvantaIdentifier parse_identifier(std::string_view value);
bool is_quorvanta_identifier(const Value& v);
bool is_quorvanta_identifier(std::string_view v);
inline bool is_quorvanta_identifier(const char* v) {
  return is_quorvanta_identifier(std::string_view(v));
}
bool is_agent_id(const Value& v);
bool is_target_id(const Value& v);
bool is_policy_id(const Value& v);
bool is_agent_id(std::string_view v);
bool is_target_id(std::string_view v);
bool is_policy_id(std::string_view v);
inline bool is_agent_id(const char* v) { return is_agent_id(std::string_view(v)); }
inline bool is_target_id(const char* v) { return is_target_id(std::string_view(v)); }
inline bool is_policy_id(const char* v) { return is_policy_id(std::string_view(v)); }
std::string random_agent_id(std::string_view ns);
std::string random_target_id(std::string_view ns);
std::string random_policy_id(std::string_view ns);

const std::vector<std::string>& supported_wire_versions();  // "0.1", "0.2", "1.0"
bool supports(const Value& version);
bool supports(std::string_view version);
inline bool supports(const char* version) { return supports(std::string_view(version)); }

// A JSON string given directly reads as text (not as a JSON value).
inline bool is_quorvanta_identifier(const json::string& v) {
  return is_quorvanta_identifier(text_view(v));
}
inline bool is_agent_id(const json::string& v) { return is_agent_id(text_view(v)); }
inline bool is_target_id(const json::string& v) { return is_target_id(text_view(v)); }
inline bool is_policy_id(const json::string& v) { return is_policy_id(text_view(v)); }
inline bool supports(const json::string& v) { return supports(text_view(v)); }
inline std::string validate_namespace(const json::string& v) {
  return validate_namespace(text_view(v));
}
inline std::string validate_local_id(const json::string& v) {
  return validate_local_id(text_view(v));
}
bool check_compatibility(std::string_view required, std::string_view provided);

}  // namespace quorvanta
