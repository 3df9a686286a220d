// A few members of a large JSON text, found without decoding the rest: the spans of the values at
// given key paths, for reading some keys of a stored snapshot.
//
// The scan follows the text's structure (strings, with their escapes, and nested containers are
// skipped whole), so a key that also appears inside a string or deeper down is never taken for a
// member. It answers only what it can answer exactly, as a full decode would: it gives up (returns
// false) where the text is malformed on its way, where a key of an object it looks into has an
// escape (its text would need decoding to compare), where a key it looks for appears twice in
// one object, and where a path runs through something that is not an object or through a key
// the object lacks. The caller then decodes the whole text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::json {

struct Span {
    std::size_t begin;  // the value's first byte
    std::size_t end;    // one past its last
};

// For each path (keys from the root object, as their UTF-8 bytes, at least one), the span of its
// value, or nullopt when the object holding its last key lacks that key. False: give up (above).
bool find_members(std::string_view text, const std::vector<std::vector<std::string>>& paths,
                  std::vector<std::optional<Span>>& out);

}  // namespace norva::json
