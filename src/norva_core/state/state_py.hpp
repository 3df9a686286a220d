#pragma once

#include "../py/object.hpp"

namespace norva::state {

PyTypeObject* state_type();
// norva_core._restore_state, which unpickles a State.
PyMethodDef restore_state_def();
PyTypeObject* meta_log_entry_type();

}  // namespace norva::state
