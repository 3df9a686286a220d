// The texts of ConfigLoader that Python callers, tests and logs see verbatim: the message of the
// SchemaViolationError it raises and the descriptions of the problems found in a schema document,
// as text::fmt patterns ("{}"). Changing one is a behaviour change.
#pragma once

namespace norva::config::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

inline constexpr char kConfigError[] = "Config Error: {}";  // SchemaViolationError, filled with a problem below

// ---- This implementation's own messages -----------------------------------------------------

// Problems of a schema document; each names where it is (yaml::texts::kAt), as the reader's own do
inline constexpr char kExpectedMapping[] = "expected a mapping for {} {}, found {}";
inline constexpr char kExpectedFieldMapping[] = "expected a mapping or an empty value for field {} {}, found {}";
inline constexpr char kExpectedFieldName[] = "expected a scalar field name in '{}' {}, found {}";
inline constexpr char kUnknownKey[] = "unknown key {} {} {} (expected one of: {})";
inline constexpr char kExpectedScalar[] = "invalid value for '{}' {}: expected a scalar, found {}";
inline constexpr char kExpectedBoolean[] =
    "invalid value for 'required' {}: expected a boolean (true or false), found {}";
inline constexpr char kExpectedDefault[] =
    "invalid value for 'default' {}: expected a scalar or an empty value, found {}";

// The places those problems name
inline constexpr char kTheDocument[] = "the document";
inline constexpr char kInTheDocument[] = "in the document";
inline constexpr char kContextKey[] = "'context'";
inline constexpr char kInContext[] = "in 'context'";
inline constexpr char kZoneKey[] = "'{}'";
inline constexpr char kInField[] = "in field {}";

}  // namespace norva::config::texts
