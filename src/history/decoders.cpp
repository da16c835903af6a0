// The field decoders of a history record: each turns one field into its
// comma-terminated piece of the rendered line. They touch neither the port
// nor `lasterror`; the date decoder reaches the host's `datetime` at call time.
//
// Byte-string fields are read as unsigned little-endian integers of their
// own length (int.from_bytes(field, "little")); integer fields and ids are
// compared with the table keys by the host's equality, as `val == 0` would.
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/py.hpp"
#include "fast/host.hpp"
#include "history/history.hpp"
#include "protocol/records.hpp"

namespace qlh::history {

namespace {

struct Named {
    long key;
    const char* text;
};

constexpr const char* kUnknown = "Unknown,";

// A record id by its place in the record table.
constexpr long id(protocol::RecordId r) { return static_cast<long>(r); }

// Record types by id (protocol/records.hpp), as text pieces; any other id
// is "Unknown,".
struct RecordText {
    long key;
    std::string_view name;
};
constexpr auto kRecordTypes = [] {
    std::array<RecordText, std::size(protocol::kRecordTypes)> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = {id(protocol::kRecordTypes[i].id), protocol::kRecordTypes[i].name};
    }
    return out;
}();

constexpr Named kSources[] = {{0, "EPG,"}, {1, "BT,"}};
constexpr const char* kSourceOther = kUnknown;

constexpr Named kStimulation[] = {{0, "Off,"}, {1, "On,"}};
constexpr const char* kStimulationOther = kUnknown;

constexpr Named kLinkStates[] = {{0, "Disconnected,"}, {1, "Advertising,"}};
constexpr const char* kLinkStateOther = "Connected,";

constexpr Named kTimerStates[] = {{0, "Off,"}, {1, "Running,"}, {2, "Paused,"}};
constexpr const char* kTimerStateOther = "Canceling,";

// The mode column is chosen by the record id that carries the value; the
// value (0 to 3) picks the text, anything else is "Unknown,".
struct ModeColumn {
    long key;  // the record id
    const char* texts[4];
};
constexpr ModeColumn kModeColumns[] = {
    {id(protocol::RecordId::RampType), {"Default,", "Fixed Time,", "Fixed Step,", kUnknown}},
    {id(protocol::RecordId::ShamChannel),
     {"Default,", "Inner Sham Enabled,", "Outer Sham Enabled,", "Both Sham Enabled,"}},
    {id(protocol::RecordId::TriggerMode),
     {"Default,", "Inner Trigger Enabled,", "Outer Trigger Enabled,", "Both Triggers Enabled,"}},
};
struct Key {
    long key;
};
constexpr Key kModeValues[] = {{0}, {1}, {2}, {3}};  // value -> text index

// -- reading fields ----------------------------------------------------------

// int.from_bytes(field, "little"), kept as a C++ value when it fits 64 bits.
struct Unsigned {
    unsigned long long value = 0;
    Ref big;  // set when the value does not fit
};

unsigned long long le_value(std::string_view b) {
    unsigned long long v = 0;
    for (size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

Unsigned read_unsigned(PyObject* field) {
    Unsigned out;
    if (PyBytes_CheckExact(field) && PyBytes_GET_SIZE(field) <= 8) {
        out.value = le_value({PyBytes_AS_STRING(field), static_cast<size_t>(PyBytes_GET_SIZE(field))});
        return out;
    }
    Ref v = from_le_bytes(field);  // TypeError for anything that is not bytes-like
    out.value = PyLong_AsUnsignedLongLong(v.get());
    if (out.value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_current();
        PyErr_Clear();
        out.big = std::move(v);
    }
    return out;
}

std::string decimal(const Unsigned& u) {
    if (u.big) {
        Ref text = Ref::steal(PyObject_Str(u.big.get()));
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
        if (s == nullptr) raise_current();
        return std::string(s, static_cast<size_t>(n));
    }
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, u.value).ptr;
    return std::string(buf, end);
}

template <size_t N>
const char* lookup(const Unsigned& u, const Named (&table)[N], const char* otherwise) {
    if (u.big) return otherwise;
    for (const Named& e : table) {
        if (static_cast<unsigned long long>(e.key) == u.value) return e.text;
    }
    return otherwise;
}

// The first entry whose key the value equals by the host's ==, or nullptr.
// Plain integers (and booleans) are compared in C++.
template <class Table>
auto find(PyObject* v, const Table& table) -> decltype(&*std::begin(table)) {
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        const long x = PyLong_AsLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) raise_current();
        if (overflow != 0) return nullptr;
        for (const auto& e : table) {
            if (e.key == x) return &e;
        }
        return nullptr;
    }
    for (const auto& e : table) {
        if (host_eq(v, py_int(e.key).get())) return &e;
    }
    return nullptr;
}

template <size_t N>
const char* lookup(PyObject* v, const Named (&table)[N], const char* otherwise) {
    const Named* e = find(v, table);
    return e != nullptr ? e->text : otherwise;
}

// `showstamp == True` by the host's rules.
bool flag_true(PyObject* v) {
    if (v == Py_True) return true;
    if (v == Py_False || v == Py_None) return false;
    return host_eq(v, Py_True);
}

// -- building text -------------------------------------------------------------

// The characters of an exact, pure-ASCII str.
bool ascii_view(PyObject* o, std::string_view& out) {
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o)) return false;
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
    return true;
}

// One ASCII str from the parts, in one allocation.
Ref ascii_text(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    char* d = static_cast<char*>(PyUnicode_DATA(out.get()));
    for (std::string_view p : parts) {
        std::memcpy(d, p.data(), p.size());
        d += p.size();
    }
    return out;
}

// header + "," + tail; by the host's `+` when the header is not plain text.
Ref labelled(PyObject* header, std::string_view tail) {
    std::string_view h;
    if (ascii_view(header, h)) return ascii_text({h, ",", tail});
    Ref head = add(header, py_str(",").get());
    return add(head.get(), py_str(tail).get());
}

}  // namespace

// -- integer fields ------------------------------------------------------------

Ref bt_state(const Call& c) { return py_str(lookup(c[0], kLinkStates, kLinkStateOther)); }

Ref timer_state(const Call& c) { return py_str(lookup(c[0], kTimerStates, kTimerStateOther)); }

Ref ramp_mode(const Call& c) {
    const ModeColumn* column = find(c[1], kModeColumns);
    if (column == nullptr) return py_str(kUnknown);  // not a record that carries a mode
    const Key* value = find(c[0], kModeValues);
    return py_str(value != nullptr ? column->texts[value - kModeValues] : kUnknown);
}

Ref parse_record_id(const Call& c) {
    const RecordText* type = find(c[0], kRecordTypes);
    const bool show = flag_true(c[1]);
    if (type == nullptr) return show ? ascii_text({"RecordId,", kUnknown}) : py_str(kUnknown);
    return show ? ascii_text({"RecordId,", type->name, ","}) : ascii_text({type->name, ","});
}

// -- byte-string fields ----------------------------------------------------------

Ref parse_stamp(const Call& c) { return py_str(decimal(read_unsigned(c[0]))); }

Ref parse_source(const Call& c) {
    return ascii_text({"Source,", lookup(read_unsigned(c[0]), kSources, kSourceOther)});
}

Ref parse_channel(const Call& c) {
    const std::string value = decimal(read_unsigned(c[0]));
    return ascii_text({"Channel,", value, ","});
}

Ref parse_stimulation(const Call& c) {
    const char* text = lookup(read_unsigned(c[1]), kStimulation, kStimulationOther);
    return labelled(c[0], text);
}

Ref parse_value(const Call& c) {
    std::string value = decimal(read_unsigned(c[1]));
    value += ',';
    return labelled(c[0], value);
}

Ref parse_stamp_value(const Call& c) {
    PyObject* header = c[0];
    const Unsigned seconds = read_unsigned(c[1]);
    Ref datetime = module_attr(names::datetime);
    const fast::LocalDate here = !seconds.big && fast::is_host_datetime(datetime.get()) ? fast::local_date(seconds.value)
                                                                                         : fast::LocalDate{};
    if (here.size > 0) {
        const std::string_view local = here.view();
        const bool show = flag_true(c[2]);
        std::string_view h;
        if (!show) return ascii_text({local, ","});
        if (ascii_view(header, h)) return ascii_text({h, ",", local, ","});
        Ref text = add(header, py_str(",").get());
        text = add(text.get(), py_str(local).get());
        return add(text.get(), py_str(",").get());
    }
    Ref n = seconds.big ? Ref::borrow(seconds.big.get()) : py_uint(seconds.value);
    Ref moment = call_method(datetime.get(), names::fromtimestamp, {n.get()});
    Ref date = call_method(moment.get(), names::strftime, {names::stamp_format});
    const bool show = flag_true(c[2]);
    std::string_view h, d;
    if (ascii_view(date.get(), d) && (!show || ascii_view(header, h))) {
        return show ? ascii_text({h, ",", d, ","}) : ascii_text({d, ","});
    }
    Ref comma = py_str(",");
    if (!show) return add(date.get(), comma.get());
    Ref text = add(header, comma.get());
    text = add(text.get(), date.get());
    return add(text.get(), comma.get());
}

}  // namespace qlh::history
