/*
 * Fills the shared name pointers with interned Python strings by expanding the header's name lists
 * into calls.
 */
#include "core/names.hpp"

namespace qlh::names {

namespace {
void intern(PyObject*& slot, const char* text) {
    // A repeated init() keeps the slots already filled, so it resumes where a failure stopped it.
    if (slot != nullptr) return;
    slot = PyUnicode_InternFromString(text);
    if (slot == nullptr) raise_current();
}
}  // namespace

void init() {
#define QLH_X(id, text) intern(id, text);
    QLH_ALL_NAMES(QLH_X)
#undef QLH_X
#define QLH_X(id, value, request, reply) intern(EPG_##id, "EPG_" #id);
    QLH_EPG_COMMANDS(QLH_X)
#undef QLH_X
#define QLH_X(id, value) intern(EPG_SUB_##id, "EPG_SUB_" #id);
    QLH_EPG_SUBCOMMANDS(QLH_X)
#undef QLH_X
}

}  // namespace qlh::names
