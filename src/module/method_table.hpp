// The methods of IlvexHub, one row each, in class order.
#pragma once

#include <span>

#include "module/method.hpp"

namespace qlh {

std::span<const MethodRow> method_table();

}  // namespace qlh
