/*
 * Method definitions for the module-level physics-override registry functions.
 */
#pragma once

#include "../py/object.hpp"

namespace norva::access::zones {

PyMethodDef register_physics_override_def();
PyMethodDef clear_physics_overrides_def();

}  // namespace norva::access::zones
