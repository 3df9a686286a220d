// The texts of the YAML reader that Python callers, tests and logs see verbatim: its descriptions
// of a text it cannot read, which reach callers inside the workflow's and the schema loader's
// messages, as text::fmt patterns ("{}"). Changing one is a behaviour change.
#pragma once

namespace norva::yaml::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// (none: the reader's wording is this implementation's own)

// ---- This implementation's own messages -----------------------------------------------------

// Where a problem is; every description below ends with it
inline constexpr char kAt[] = "at line {}, column {}";

// Syntax, as libyaml reports it: its problem, the position, then what it was reading
inline constexpr char kSyntaxError[] = "YAML syntax error: {} {}";
inline constexpr char kInvalidYaml[] = "invalid YAML";  // when libyaml names no problem
inline constexpr char kProblemValue[] = " (#x%02X)";    // the undecodable byte (snprintf)
inline constexpr char kTabHint[] = " (a tab: indent, and separate after '-', '?' and ':', with spaces)";
inline constexpr char kContext[] = " ({})";
inline constexpr char kContextAt[] = " ({} {})";
inline constexpr char kSecondDocument[] = "more than one YAML document in the text: another one starts {}";

// Keys, aliases and tags
inline constexpr char kRepeatedKey[] = "repeated key {} {} (first {})";
inline constexpr char kUnknownAlias[] = "unknown alias '*{}' {}";
inline constexpr char kAliasContainsItself[] = "alias '*{}' refers to a node that contains it {}";
inline constexpr char kTagMismatch[] = "value '{}' {} tag {} {}";  // the value, then kDoesNotFit or kOutOfRange
inline constexpr char kDoesNotFit[] = "does not fit";
inline constexpr char kOutOfRange[] = "is out of range for";
inline constexpr char kTagNotForScalar[] = "tag {} does not apply to a scalar {}";
inline constexpr char kTagNotForCollection[] = "tag {} does not apply to a {} {}";  // kMapping or kSequence
inline constexpr char kMapping[] = "mapping";
inline constexpr char kSequence[] = "sequence";

// Limits
inline constexpr char kAliasOverBudget[] = "alias expansion exceeds the node budget of {} nodes: alias '*{}' {}";
inline constexpr char kOverBudget[] = "document exceeds the node budget of {} nodes {}";
inline constexpr char kTooLarge[] = "document is too large {}";
inline constexpr char kAliasTooDeep[] = "nesting exceeds the depth limit of {} levels: alias '*{}' {}";
inline constexpr char kTooDeep[] = "nesting exceeds the depth limit of {} levels {}";

}  // namespace norva::yaml::texts
