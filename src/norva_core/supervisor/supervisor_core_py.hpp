/*
 * Declares the accessor for SupervisorCore's Python type object.
 */
#pragma once

#include "../py/object.hpp"

namespace norva::supervisor {

PyTypeObject* supervisor_core_type();

}  // namespace norva::supervisor
