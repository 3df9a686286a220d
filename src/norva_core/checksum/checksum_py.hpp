// Python face of the store's record checksums: the one computed for every version a store reads.
#pragma once

#include "../py/object.hpp"

namespace norva::checksum {

// _version_sum(chain, version, prev, time, process, tag, delta): the checksum of a version's
// record, the same as norva.store's record_sum(("v", chain, version, prev, time, process, tag),
// delta): BLAKE2b-64 of the fields' tuple's repr (UTF-8, lone surrogates as their three bytes)
// followed by the delta's bytes, read as a signed big-endian 64-bit integer.
PyMethodDef version_sum_def();

}  // namespace norva::checksum
