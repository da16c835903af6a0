// The method objects of the hub class: one GC-tracked type that binds like
// a function, carries the names of a function, binds arguments by one set
// of rules and turns a C++ PyError into NULL plus a traceback entry.
#pragma once

#include <array>
#include <cstddef>

#include "core/call.hpp"

namespace qlh {

enum class Shape : unsigned char {
    Fixed,      // every parameter required
    Showstamp,  // the last parameter is `showstamp`, default True
    VarArgs,    // self, then *args; no keywords but self
};

struct MethodRow {
    const char* name;                 // own name: messages and traceback entries
    std::array<const char*, 3> params;  // after self; unused slots nullptr
    Shape shape;
    Body body;
    Where where;                      // the method's own line
};

// Creates the method object for one row (a new reference), or throws.
Ref make_method(const MethodRow& row);

// Readies the type; called once from the exec step.
void init_method_type();

}  // namespace qlh
