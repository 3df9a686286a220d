/*
 * Declares the getter for the Python ContextGuard class's type object.
 */
#pragma once

#include "../py/object.hpp"

namespace norva::access {

PyTypeObject* context_guard_type();

}  // namespace norva::access
