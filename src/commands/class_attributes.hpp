// The class attributes of IlvexHub: version, command and settings codes
// (one-byte bytes objects) and the SFLOAT limits, in class order.
#pragma once

#include "core/ref.hpp"

namespace qlh::commands {

// Adds the attributes to a class namespace under construction.
void add_class_attributes(PyObject* ns);

}  // namespace qlh::commands
