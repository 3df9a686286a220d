#pragma once

#include "../py/object.hpp"

namespace norva::flux {

PyTypeObject* workflow_engine_type();
PyTypeObject* fsm_state_type();

}  // namespace norva::flux
