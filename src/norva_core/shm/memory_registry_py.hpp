#pragma once

#include "../py/object.hpp"

namespace norva::shm {

PyTypeObject* memory_registry_type();

}  // namespace norva::shm
