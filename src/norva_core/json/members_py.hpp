// Python face of the JSON member scan (members.hpp), for the store's reads of a few keys of a
// snapshot.
#pragma once

#include "../py/object.hpp"

namespace norva::json {

// _json_members(text, paths): for each path (a tuple of str keys from the root object) the
// (start, end) byte span of its value in `text`, or None where the object holding its last key
// lacks it; None instead of the list where the text must be decoded whole to answer (a key that
// is not a str, an escaped key on the way, a path through a missing key or a non-object).
PyMethodDef json_members_def();

}  // namespace norva::json
