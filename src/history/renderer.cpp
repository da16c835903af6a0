// The record renderer: one history record in, one line of comma-terminated
// pieces out.
//
// Record layout (protocol/records.hpp): byte 0 not interpreted, bytes 1-4
// the event time (u32 LE), byte 5 the record id, then the payload that the
// id selects from the payload table below. A record shorter than its layout still renders: the
// missing bytes read as nothing (raw fields) or 0 (integers), a partial
// 4-byte integer as a signed integer of the bytes present.
//
// The record is opened through the module's `io` at call time and its bytes
// are read once through that stream; the cursor over them is walked here.
// The field decoders are called through the object by their stored names,
// so a decoder replaced on an instance or a subclass is the one used.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/py.hpp"
#include "fast/host.hpp"
#include "history/history.hpp"
#include "link/lasterror.hpp"
#include "protocol/records.hpp"

namespace qlh::history {

namespace {

// -- the payload table ---------------------------------------------------------

// How one payload field is read and rendered.
enum class Kind : unsigned char {
    Decoder,      // `width` raw bytes -> self.<decoder>(bytes)
    Labelled,     // `width` raw bytes -> self.<decoder>(header, bytes)
    ByteDecoder,  // read_byte() -> self.<decoder>(value)
    ModeDecoder,  // read_int() -> self.<decoder>(value, record id)
    ByteDecimal,  // read_byte() in decimal + ","
    IntDecimal,   // read_int() in decimal + ","
    ByteOnOff,    // read_byte(): "Off," when 0, else "On,"
    IntOnOff,     // read_int(): likewise
    IntLead,      // read_int(): "Positive Lead," when 0, else "Negative Lead,"
    Earpiece,     // two read_byte(): "Cleared," when the first is greater, else "Shown,"
    SerialText,   // 6 raw bytes as UTF-8 (invalid sequences dropped) + ","
    Version,      // three read_byte() joined by "." + ","
    Trigger,      // the trigger payload, see render_trigger
};

struct Piece {
    Kind kind;
    const char* label = nullptr;         // inline text put before the value ("OldValue,")
    PyObject* const* decoder = nullptr;  // stored name of the decoder method
    PyObject* const* header = nullptr;   // the decoder's header argument
    unsigned char width = 0;             // raw bytes handed to the decoder
    unsigned char only_length = 0;       // rendered only when the whole record has this length
};

constexpr Piece decoder(PyObject* const* method, unsigned char width, unsigned char only_length = 0) {
    return {.kind = Kind::Decoder, .decoder = method, .width = width, .only_length = only_length};
}
constexpr Piece labelled(PyObject* const* method, PyObject* const* header, unsigned char width) {
    return {.kind = Kind::Labelled, .decoder = method, .header = header, .width = width};
}
constexpr Piece value(const char* label, Kind kind, unsigned char only_length = 0) {
    return {.kind = kind, .label = label, .only_length = only_length};
}
constexpr Piece decoded(const char* label, Kind kind, PyObject* const* method) {
    return {.kind = kind, .label = label, .decoder = method};
}

constexpr Piece kSource = decoder(&names::m_parseSource, 1);
constexpr Piece kChannel = decoder(&names::m_parseChannel, 1);

constexpr Piece kSetStimulation[] = {
    kSource,
    kChannel,
    labelled(&names::m_parseStimulation, &names::OldValue, 1),
    labelled(&names::m_parseStimulation, &names::NewValue, 1),
    value("Strength,", Kind::ByteDecimal, 11),
};
constexpr Piece kSetStrength[] = {
    kSource,
    kChannel,
    labelled(&names::m_parseAmplitude, &names::OldValue, 1),
    labelled(&names::m_parseAmplitude, &names::NewValue, 1),
};
constexpr Piece kSetCoverage[] = {
    kSource,
    kChannel,
    labelled(&names::m_parseCoverage, &names::OldValue, 2),
    labelled(&names::m_parseCoverage, &names::NewValue, 2),
};
constexpr Piece kSetRate[] = {
    kSource,
    kChannel,
    labelled(&names::m_parseRate, &names::OldValue, 1),
    labelled(&names::m_parseRate, &names::NewValue, 1),
};
constexpr Piece kSetCycle[] = {
    kSource,
    labelled(&names::m_parseCycle, &names::OldValue, 4),
    labelled(&names::m_parseCycle, &names::NewValue, 4),
};
constexpr Piece kSetTime[] = {
    labelled(&names::m_parseStampValue, &names::OldValue, 4),
    labelled(&names::m_parseStampValue, &names::NewValue, 4),
};
constexpr Piece kImpedance[] = {kChannel, value("Impedance,", Kind::IntDecimal)};
constexpr Piece kEarpieceChange[] = {value("Value,", Kind::Earpiece)};
constexpr Piece kByteOnOff[] = {value("OldValue,", Kind::ByteOnOff), value("NewValue,", Kind::ByteOnOff)};
constexpr Piece kFault[] = {value("Value,", Kind::ByteDecimal)};
constexpr Piece kStartup[] = {
    value("Serial,", Kind::SerialText),
    value("Firmware,", Kind::Version),
    value("Hardware,", Kind::Version),
};
constexpr Piece kLinkState[] = {
    decoded("OldValue,", Kind::ByteDecoder, &names::m_btState),
    decoded("NewValue,", Kind::ByteDecoder, &names::m_btState),
};
constexpr Piece kProgramming[] = {
    decoder(&names::m_parseChannel, 1, 9),
    value("OldValue,", Kind::ByteOnOff),
    value("NewValue,", Kind::ByteOnOff),
};
constexpr Piece kUserTimer[] = {
    kSource,
    decoded("OldValue,", Kind::ByteDecoder, &names::m_timerState),
    decoded("NewValue,", Kind::ByteDecoder, &names::m_timerState),
};
constexpr Piece kMode[] = {
    decoded("OldValue,", Kind::ModeDecoder, &names::m_rampMode),
    decoded("NewValue,", Kind::ModeDecoder, &names::m_rampMode),
};
constexpr Piece kIntValues[] = {value("OldValue,", Kind::IntDecimal), value("NewValue,", Kind::IntDecimal)};
constexpr Piece kIntOnOff[] = {value("OldValue,", Kind::IntOnOff), value("NewValue,", Kind::IntOnOff)};
constexpr Piece kTrigger[] = {value(nullptr, Kind::Trigger)};
constexpr Piece kPulse[] = {value("OldValue,", Kind::IntLead), value("NewValue,", Kind::IntLead)};
constexpr Piece kEarpieceDisconnect[] = {kChannel, value("Value,", Kind::Earpiece)};
constexpr Piece kTimerSet[] = {value("Value,", Kind::IntDecimal)};

// Record ids -> payload. Ids not listed render no payload.
using protocol::RecordId;
struct Layout {
    RecordId ids[4];  // RecordId{0} ends the list
    std::span<const Piece> pieces;
};
constexpr Layout kLayouts[] = {
    {{RecordId::SetStimulation}, kSetStimulation},
    {{RecordId::SetStrength}, kSetStrength},
    {{RecordId::SetCoverage}, kSetCoverage},
    {{RecordId::SetRate}, kSetRate},
    {{RecordId::SetCycleOn, RecordId::SetCycleOff}, kSetCycle},
    {{RecordId::SetTime}, kSetTime},
    {{RecordId::ImpedanceEvent}, kImpedance},
    {{RecordId::EarpieceChange}, kEarpieceChange},
    {{RecordId::SetPowerEnable, RecordId::ErrorNotification, RecordId::Sham}, kByteOnOff},
    {{RecordId::Fault}, kFault},
    {{RecordId::SystemStartup}, kStartup},
    {{RecordId::BluetoothState}, kLinkState},
    {{RecordId::ProgrammingState}, kProgramming},
    {{RecordId::UserTimer}, kUserTimer},
    {{RecordId::RampType, RecordId::ShamChannel, RecordId::TriggerMode}, kMode},
    {{RecordId::FixedRampUp, RecordId::RampDown, RecordId::LockTime, RecordId::DimTime}, kIntValues},
    {{RecordId::Sleep, RecordId::LogTrigger}, kIntOnOff},
    {{RecordId::Trigger}, kTrigger},
    {{RecordId::PulseNegative}, kPulse},
    {{RecordId::EarpieceDisconnect}, kEarpieceDisconnect},
    {{RecordId::UserTimerSet}, kTimerSet},
};

// Bytes one piece reads from the cursor.
constexpr std::size_t width_of(const Piece& p) {
    switch (p.kind) {
    case Kind::Decoder:
    case Kind::Labelled: return p.width;
    case Kind::ByteDecoder:
    case Kind::ByteDecimal:
    case Kind::ByteOnOff: return 1;
    case Kind::ModeDecoder:
    case Kind::IntDecimal:
    case Kind::IntOnOff:
    case Kind::IntLead: return 4;
    case Kind::Earpiece: return 2;
    case Kind::SerialText: return 6;
    case Kind::Version: return 3;
    case Kind::Trigger: return 12;
    }
    return 0;
}

// Every layout reads, in a record of each length that matters, exactly the
// payload bytes that the record table gives its ids; every id with a
// payload has a layout.
constexpr bool layouts_match_records() {
    for (const protocol::RecordType& t : protocol::kRecordTypes) {
        const Layout* found = nullptr;
        for (const Layout& l : kLayouts) {
            for (RecordId id : l.ids) {
                if (id == t.id) found = &l;
            }
        }
        for (std::size_t length : {std::size_t{protocol::kRecordSize}, std::size_t{9}, std::size_t{11}}) {
            std::size_t read = 0;
            if (found != nullptr) {
                for (const Piece& p : found->pieces) {
                    if (p.only_length == 0 || p.only_length == length) read += width_of(p);
                }
            }
            if (read != protocol::payload_width(t, length)) return false;
        }
    }
    return true;
}
static_assert(layouts_match_records(), "a payload layout disagrees with the record table");

// Record id -> 1 + index into kLayouts, 0 for none.
constexpr std::array<unsigned char, 256> kLayoutOf = [] {
    std::array<unsigned char, 256> of{};
    for (size_t i = 0; i < std::size(kLayouts); ++i) {
        for (RecordId id : kLayouts[i].ids) {
            if (id == RecordId{0}) break;
            of[static_cast<unsigned char>(id)] = static_cast<unsigned char>(i + 1);
        }
    }
    return of;
}();

const Layout* layout_of(long id) {
    if (id < 0 || id > 255 || kLayoutOf[static_cast<size_t>(id)] == 0) return nullptr;
    return &kLayouts[kLayoutOf[static_cast<size_t>(id)] - 1];
}

// Two-way texts of the inline pieces: [1] when the test holds.
constexpr const char* kOnOff[2] = {"Off,", "On,"};                       // value != 0
constexpr const char* kLead[2] = {"Positive Lead,", "Negative Lead,"};   // value != 0
constexpr const char* kEarpiece[2] = {"Shown,", "Cleared,"};             // first > second

// Trigger channels: the flag bit that marks a change and the texts of its state.
struct TriggerChannel {
    unsigned char bit;
    const char* off;
    const char* on;
};
constexpr TriggerChannel kTriggerChannels[] = {{0x01, "A Off,", "A On,"}, {0x02, "B Off,", "B On,"}};

// -- the cursor ------------------------------------------------------------------

// Every layout ends by byte 18; later bytes are never read.
constexpr size_t kReadable = 32;

// The forward-only cursor: a read of n bytes yields the next n, or what is
// left, and moves past them.
class Cursor {
public:
    explicit Cursor(PyObject* data) {
        Py_buffer view;
        check(PyObject_GetBuffer(data, &view, PyBUF_SIMPLE));
        size_ = std::min(static_cast<size_t>(view.len), kReadable);
        if (size_ > 0) std::memcpy(bytes_, view.buf, size_);
        PyBuffer_Release(&view);
    }

    std::string_view take(size_t n) {
        n = std::min(n, size_ - pos_);
        std::string_view out(reinterpret_cast<const char*>(bytes_) + pos_, n);
        pos_ += n;
        return out;
    }

    Ref raw(size_t n) {
        std::string_view s = take(n);
        return py_bytes(s);
    }

    // read_byte: the next byte, unsigned; 0 when none is left.
    long read_byte() {
        std::string_view s = take(1);
        return s.empty() ? 0 : static_cast<unsigned char>(s[0]);
    }

    // read_int: the next 4 bytes as a signed LE integer; fewer bytes are
    // read as a signed integer of their own length, none as 0.
    long long read_int() {
        std::string_view s = take(4);
        unsigned long long v = 0;
        for (size_t i = s.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[i]);
        if (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80) != 0) {
            return static_cast<long long>(v) - (1LL << (8 * s.size()));
        }
        return static_cast<long long>(v);
    }

private:
    unsigned char bytes_[kReadable];
    size_t size_ = 0;
    size_t pos_ = 0;
};

// -- the line ----------------------------------------------------------------------

// Collects pieces. Inline text and plain-ASCII decoder results gather in one
// buffer and become one str at the end; any other decoder result is joined
// with the host's `+` at its place, so a replaced decoder that returns
// something odd fails (or succeeds) as `outputString += piece` would.
class Line {
public:
    Line() { pending_.reserve(160); }

    void text(std::string_view s) {
        if (joined_ && !PyUnicode_CheckExact(joined_.get())) {
            joined_ = add(joined_.get(), py_str(s).get());
            return;
        }
        pending_ += s;
    }

    void piece(Ref r) {
        if (!joined_ || PyUnicode_CheckExact(joined_.get())) {
            if (PyUnicode_CheckExact(r.get()) && PyUnicode_IS_ASCII(r.get())) {
                pending_.append(static_cast<const char*>(PyUnicode_DATA(r.get())),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(r.get())));
                return;
            }
        }
        flush();
        joined_ = add(joined_.get(), r.get());
    }

    Ref finish() {
        flush();
        return std::move(joined_);
    }

private:
    void flush() {
        if (joined_ && pending_.empty()) return;
        Ref text = Ref::steal(
            PyUnicode_DecodeUTF8(pending_.data(), static_cast<Py_ssize_t>(pending_.size()), nullptr));
        pending_.clear();
        joined_ = joined_ ? add(joined_.get(), text.get()) : std::move(text);
    }

    std::string pending_;
    Ref joined_;
};

void append_decimal(Line& line, long long v) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf - 1, v).ptr;
    *end++ = ',';
    line.text(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void append_serial(Line& line, std::string_view bytes) {
    // bytes.decode("utf-8", "ignore"): NUL characters stay.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "ignore"));
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (utf8 == nullptr) raise_current();
    line.text(std::string_view(utf8, static_cast<size_t>(n)));
    line.text(",");
}

void append_version(Line& line, Cursor& cur) {
    std::string text;
    for (int part = 0; part < 3; ++part) {
        char buf[8];
        char* end = std::to_chars(buf, buf + sizeof buf, cur.read_byte()).ptr;
        if (part > 0) text += '.';
        text.append(buf, end);
    }
    text += ',';
    line.text(text);
}

// Old and new channel flags, impedances A and B, two bytes read past; a
// section for each channel whose flag bit changed.
void render_trigger(Line& line, Cursor& cur) {
    const long old_flags = cur.read_byte();
    const long new_flags = cur.read_byte();
    const long long impedance[2] = {cur.read_int(), cur.read_int()};
    cur.read_byte();
    cur.read_byte();
    for (size_t i = 0; i < std::size(kTriggerChannels); ++i) {
        const TriggerChannel& ch = kTriggerChannels[i];
        const bool was = (old_flags & ch.bit) != 0;
        const bool is = (new_flags & ch.bit) != 0;
        if (was == is) continue;
        line.text("OldValue,");
        line.text(was ? ch.on : ch.off);
        line.text("NewValue,");
        line.text(is ? ch.on : ch.off);
        line.text("Impedance,");
        append_decimal(line, impedance[i]);
    }
}

// A decoder's argument as the cursor gives it: raw bytes, an integer, or an
// object of the renderer's.
struct Arg {
    enum class Type : unsigned char { Bytes, Int, Object } type;
    std::string_view bytes = {};
    long long value = 0;
    PyObject* object = nullptr;  // borrowed

    static Arg of_bytes(std::string_view b) { return {Type::Bytes, b}; }
    static Arg of_int(long long v) { return {Type::Int, {}, v}; }
    static Arg of_object(PyObject* o) { return {Type::Object, {}, 0, o}; }

    Ref make(Where where) const {
        switch (type) {
        case Type::Bytes: return py_bytes(bytes, where);
        case Type::Int: return py_int(value, where);
        case Type::Object: break;
        }
        return Ref::borrow(object);
    }
};

// line += self.<name>(*args)
void decode(Line& line, PyObject* self, PyObject* name, std::initializer_list<Arg> args,
            Where where = Where::current()) {
    Ref objects[3];
    size_t n = 0;
    for (const Arg& a : args) objects[n++] = a.make(where);
    switch (n) {
    case 1:
        line.piece(call_method(self, name, {objects[0].get()}, where));
        return;
    case 2:
        line.piece(call_method(self, name, {objects[0].get(), objects[1].get()}, where));
        return;
    default:
        line.piece(call_method(self, name, {objects[0].get(), objects[1].get(), objects[2].get()}, where));
        return;
    }
}

void render(const Piece& p, PyObject* self, long record_id, Cursor& cur, Line& line) {
    if (p.label != nullptr) line.text(p.label);
    switch (p.kind) {
    case Kind::Decoder:
        decode(line, self, *p.decoder, {Arg::of_bytes(cur.take(p.width))});
        return;
    case Kind::Labelled:
        decode(line, self, *p.decoder, {Arg::of_object(*p.header), Arg::of_bytes(cur.take(p.width))});
        return;
    case Kind::ByteDecoder:
        decode(line, self, *p.decoder, {Arg::of_int(cur.read_byte())});
        return;
    case Kind::ModeDecoder: {
        const long long v = cur.read_int();
        decode(line, self, *p.decoder, {Arg::of_int(v), Arg::of_int(record_id)});
        return;
    }
    case Kind::ByteDecimal:
        append_decimal(line, cur.read_byte());
        return;
    case Kind::IntDecimal:
        append_decimal(line, cur.read_int());
        return;
    case Kind::ByteOnOff:
        line.text(kOnOff[cur.read_byte() != 0]);
        return;
    case Kind::IntOnOff:
        line.text(kOnOff[cur.read_int() != 0]);
        return;
    case Kind::IntLead:
        line.text(kLead[cur.read_int() != 0]);
        return;
    case Kind::Earpiece: {
        const long first = cur.read_byte();
        const long second = cur.read_byte();
        line.text(kEarpiece[first > second]);
        return;
    }
    case Kind::SerialText:
        append_serial(line, cur.take(6));
        return;
    case Kind::Version:
        append_version(line, cur);
        return;
    case Kind::Trigger:
        render_trigger(line, cur);
        return;
    }
}

// len(record): the length tests of the layouts look at the whole record.
Py_ssize_t whole_length(PyObject* record) {
    if (PyBytes_CheckExact(record)) return PyBytes_GET_SIZE(record);
    const Py_ssize_t n = PyObject_Size(record);
    if (n < 0) raise_current();
    return n;
}

}  // namespace

Ref parse_history(const Call& c) {
    PyObject* self = c.self();
    PyObject* record = c[0];
    PyObject* showstamp = c[1];
    link::set_lasterror(self, 0);

    Ref io = module_attr(names::io);
    Ref bytes_io = attr(io.get(), names::BytesIO);
    Ref data;
    if (fast::is_host_bytes_io(bytes_io.get()) && PyBytes_CheckExact(record)) {
        data = Ref::borrow(record);  // what BytesIO(record).read() gives
    } else {
        Ref stream = call(bytes_io.get(), {record});  // a record that is not bytes fails here
        data = call_method(stream.get(), names::read);
    }
    Cursor cur(data.get());
    Line line;

    cur.take(1);  // not interpreted
    decode(line, self, names::m_parseStampValue,
           {Arg::of_object(names::Timestamp), Arg::of_bytes(cur.take(4)), Arg::of_object(showstamp)});
    const long record_id = cur.read_byte();
    decode(line, self, names::m_parseRecordId, {Arg::of_int(record_id), Arg::of_object(showstamp)});

    if (const Layout* layout = layout_of(record_id)) {
        Py_ssize_t length = -1;
        for (const Piece& p : layout->pieces) {
            if (p.only_length != 0) {
                if (length < 0) length = whole_length(record);
                if (length != p.only_length) continue;
            }
            render(p, self, record_id, cur, line);
        }
    }
    return line.finish();
}

}  // namespace qlh::history
