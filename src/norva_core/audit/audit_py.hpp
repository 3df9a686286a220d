/*
 * Type objects of the four audit classes the module exposes.
 */
#pragma once

#include "../py/object.hpp"

namespace norva::audit {

PyTypeObject* audit_system_type();
PyTypeObject* audit_recipe_type();
PyTypeObject* audit_level_type();
PyTypeObject* audit_log_entry_type();

}  // namespace norva::audit
