/*
 * Holds the one table of selectors and their wire types, and finds a signature in it by selector.
 * The status replies are joined from shared groups of fields, so each longer form begins with the
 * whole of the shorter one.
 */
#include "zorv/shared/HelperProtocol.hpp"

namespace zorv {
namespace {

using enum WireType;

// The order within a group is the order on the wire. methods() copies the groups on its first
// call, so that call must come after this file's globals are initialised.
const std::vector<WireType> statusFields = {flag, real, real, textList};
const std::vector<WireType> anchorFields = {flag, real, real};
const std::vector<WireType> planFields = {integer, real, flag};
const std::vector<WireType> timingFields = {integer, integer};

// Appends the groups in the order given; all four make 4 + 3 + 3 + 2 = 12 fields.
std::vector<WireType> join(std::initializer_list<const std::vector<WireType>*> groups) {
  std::vector<WireType> all;
  for (const auto* group : groups) all.insert(all.end(), group->begin(), group->end());
  return all;
}

}  // namespace

const std::array<HelperMethodSignature, 12>& HelperProtocol::methods() {
  static const std::array<HelperMethodSignature, 12> table = {{
      {"exchangeSyncSessionWithData:origin:reply:",
       {optionalBuffer, text},
       {optionalBuffer, optionalText}},
      {"syncSnapshotWithOrigin:reply:", {text}, {optionalBuffer, optionalText}},
      {"adoptSyncSessionWithData:reply:", {buffer}, {optionalText}},
      {"startLockdownWithDomains:durationSeconds:reply:", {textList, integer}, {optionalText}},
      {"addDomains:reply:", {textList}, {optionalText}},
      {"statusWithReply:", {}, statusFields},
      {"statusWithAnchorWithReply:", {}, join({&statusFields, &anchorFields})},
      {"startPomodoroWithDomains:cycles:reply:", {textList, integer}, {optionalText}},
      {"statusWithPlanWithReply:", {}, join({&statusFields, &anchorFields, &planFields})},
      {"startPomodoroWithTimingWithDomains:cycles:focusMinutes:breakMinutes:reply:",
       {textList, integer, integer, integer},
       {optionalText}},
      {"statusWithTimingWithReply:",
       {},
       join({&statusFields, &anchorFields, &planFields, &timingFields})},
      {"uninstallWithReply:", {}, {flag, flag, optionalText}},
  }};
  return table;
}

// The match is exact, colons included. The pointer stays valid because the table is static; an
// unknown selector gives null.
const HelperMethodSignature* HelperProtocol::method(std::string_view selector) {
  for (const auto& signature : methods())
    if (signature.selector == selector) return &signature;
  return nullptr;
}

}  // namespace zorv
