/*
 * Fills a class namespace dictionary in a fixed order: package version, one entry per row of the
 * command and subcommand tables, then the numeric limits. Each value is built as a new Python
 * object and passed to a put overload, which stores it under an interned or a literal name.
 */
#include "commands/class_attributes.hpp"

#include "core/py.hpp"
#include "protocol/codes.hpp"
#include "protocol/version.hpp"

namespace qlh::commands {

namespace {

// IEEE 11073-20601 SFLOAT limits, carried by the class; nothing reads them.
constexpr long kSfloatMantissaMax = 2045;
constexpr long kSfloatExponentMax = 7;
constexpr long kSfloatExponentMin = -8;
constexpr double kSfloatMax = 2.045e10;
constexpr double kSfloatEpsilon = 1e-8;
constexpr long kSfloatPrecision = 10000;

// The dictionary takes its own reference, so the one held by value is released on return.
void put(PyObject* ns, PyObject* name, Ref value) { check(PyDict_SetItem(ns, name, value.get())); }

void put(PyObject* ns, const char* name, Ref value) { check(PyDict_SetItemString(ns, name, value.get())); }

// The explicit length keeps a code of 0 as one byte instead of an empty string.
Ref code_byte(std::uint8_t value) {
    const char c = static_cast<char>(value);
    return py_bytes({&c, 1});
}

}  // namespace

void add_class_attributes(PyObject* ns) {
    put(ns, names::VERSION, py_str(protocol::kPackageVersion));
// The request and reply sizes of a row are ignored here.
#define QLH_X(id, value, request, reply) put(ns, names::EPG_##id, code_byte(value));
    QLH_EPG_COMMANDS(QLH_X)
#undef QLH_X
#define QLH_X(id, value) put(ns, names::EPG_SUB_##id, code_byte(value));
    QLH_EPG_SUBCOMMANDS(QLH_X)
#undef QLH_X
    put(ns, "MDER_SFLOAT_MANTISSA_MAX", py_int(kSfloatMantissaMax));
    put(ns, "MDER_SFLOAT_EXPONENT_MAX", py_int(kSfloatExponentMax));
    put(ns, "MDER_SFLOAT_EXPONENT_MIN", py_int(kSfloatExponentMin));
    Ref sfloat_max = Ref::steal(PyFloat_FromDouble(kSfloatMax));
    // Must precede the move below, which empties sfloat_max; gives -2.045e10.
    Ref sfloat_min = Ref::steal(PyNumber_Negative(sfloat_max.get()));
    put(ns, "MDER_SFLOAT_MAX", std::move(sfloat_max));
    put(ns, "MDER_SFLOAT_MIN", std::move(sfloat_min));
    put(ns, "MDER_SFLOAT_EPSILON", Ref::steal(PyFloat_FromDouble(kSfloatEpsilon)));
    put(ns, "MDER_SFLOAT_PRECISION", py_int(kSfloatPrecision));
}

}  // namespace qlh::commands
