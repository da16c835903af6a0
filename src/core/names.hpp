// Interned names, made once in the module's exec step and never released.
// Attribute and method lookups on the hub object, the port and the host
// modules all go through these.
#pragma once

#include "core/ref.hpp"
#include "protocol/codes.hpp"

namespace qlh::names {

// X(identifier, text)
#define QLH_NAMES(X)                                         \
    /* hub object state and the port */                     \
    X(ser, "ser")                                            \
    X(lasterror, "lasterror")                                \
    X(Serial, "Serial")                                      \
    X(port, "port")                                          \
    X(baudrate, "baudrate")                                  \
    X(timeout, "timeout")                                    \
    X(open, "open")                                          \
    X(close, "close")                                        \
    X(isOpen, "isOpen")                                      \
    X(write, "write")                                        \
    X(read, "read")                                          \
    X(flushOutput, "flushOutput")                            \
    X(flush, "flush")                                        \
    /* host methods and module attributes */                 \
    X(encode, "encode")                                      \
    X(decode, "decode")                                      \
    X(strip, "strip")                                        \
    X(to_bytes, "to_bytes")                                  \
    X(from_bytes, "from_bytes")                              \
    X(little, "little")                                      \
    X(utf_8, "utf-8")                                        \
    X(serial, "serial")                                      \
    X(datetime, "datetime")                                  \
    X(time, "time")                                          \
    X(time_module, "time_module")                            \
    X(io, "io")                                              \
    X(sys, "sys")                                            \
    X(struct_, "struct")                                     \
    X(math, "math")                                          \
    X(binascii, "binascii")                                  \
    X(VERSION, "VERSION")                                    \
    X(tb_lineno, "tb_lineno")                                \
    /* methods that other methods call, by their stored name */ \
    X(m_text_request, "_IlvexHub__send_command")             \
    X(m_connect, "_IlvexHub__connect")                       \
    X(m_disconnect, "_IlvexHub__disconnect")                 \
    X(m_readDICharacteristic2, "_IlvexHub__readDICharacteristic2") \
    X(m_epg_data, "_IlvexHub__sendCommandDirect")            \
    X(m_epg_outcome, "_IlvexHub__sendCommand")               \
    X(m_readStatus, "_IlvexHub__readStatus")                 \
    X(m_readKey, "_IlvexHub__readKey")                       \
    X(m_writeKey, "_IlvexHub__writeKey")                     \
    X(m_sendVersion, "_IlvexHub__sendVersion")               \
    X(m_btState, "_IlvexHub__btState")                       \
    X(m_timerState, "_IlvexHub__timerState")                 \
    X(m_rampMode, "_IlvexHub__rampMode")                     \
    X(m_parseRecordId, "_IlvexHub__parseRecordId")           \
    X(m_parseSource, "_IlvexHub__parseSource")               \
    X(m_parseChannel, "_IlvexHub__parseChannel")             \
    X(m_parseStimulation, "_IlvexHub__parseStimulation")     \
    X(m_parseAmplitude, "_IlvexHub__parseAmplitude")         \
    X(m_parseCoverage, "_IlvexHub__parseCoverage")           \
    X(m_parseRate, "_IlvexHub__parseRate")                   \
    X(m_parseCycle, "_IlvexHub__parseCycle")                 \
    X(m_parseStampValue, "_IlvexHub__parseStampValue")       \
    X(m_parseHistory, "_IlvexHub__parseHistory")             \
    X(Disconnect, "Disconnect")                              \
    X(SetSystemCurrentTime, "SetSystemCurrentTime")          \
    X(ResetHistoryMarker, "ResetHistoryMarker")              \
    X(GetHistoryEntry, "GetHistoryEntry")

// The event history: host names, labels and fixed texts.
#define QLH_NAMES_HISTORY(X)                                 \
    X(BytesIO, "BytesIO")                                    \
    X(fromtimestamp, "fromtimestamp")                        \
    X(strftime, "strftime")                                  \
    X(strptime, "strptime")                                  \
    X(now, "now")                                            \
    X(today, "today")                                        \
    X(combine, "combine")                                    \
    X(timestamp, "timestamp")                                \
    X(min_, "min")                                           \
    X(max_, "max")                                           \
    X(unpack, "unpack")                                      \
    X(encoding, "encoding")                                  \
    X(traceback_, "__traceback__")                           \
    X(Timestamp, "Timestamp")                                \
    X(OldValue, "OldValue")                                  \
    X(NewValue, "NewValue")                                  \
    X(All, "All")                                            \
    X(Today, "Today")                                        \
    X(stamp_format, "%m/%d/%Y %I:%M:%S %p")                  \
    X(date_format, "%m%d%Y")                                 \
    X(u32_le, "<I")                                          \
    X(mode_w, "w")                                           \
    X(newline, "\n")

#define QLH_ALL_NAMES(X) QLH_NAMES(X) QLH_NAMES_HISTORY(X)

// Turns a row into one null pointer and ignores its text: X(struct_, "struct") becomes `inline
// PyObject* struct_ = nullptr;`. `inline` gives the whole program a single variable per name; with
// `static`, each source file would have its own copy and init() would fill only the one in
// names.cpp. The type is a raw pointer and not Ref, so no destructor touches a Python object when
// the process exits. Code that uses a name borrows it and must not drop its reference. The
// semicolon belongs to the macro because the lists put nothing between rows.
#define QLH_X(id, text) inline PyObject* id = nullptr;
// Declares the pointers, all null until init() has run. The helpers in core/py.hpp pass them to
// CPython without a null check, so init() has to succeed before any lookup by name. An identifier
// must be unique across both lists, as a second row with the same one would define the variable
// twice and fail to compile; two identifiers with equal text are fine and end up pointing at the
// same interned string. Inside this namespace, plain `read`, `write`, `close` or `time` means the
// pointer and hides a C library function of that name, which then needs a leading `::`.
QLH_ALL_NAMES(QLH_X)
#undef QLH_X

// Code attributes of the class, by the code table's names.
#define QLH_X(id, value, request, reply) inline PyObject* EPG_##id = nullptr;
QLH_EPG_COMMANDS(QLH_X)
#undef QLH_X
#define QLH_X(id, value) inline PyObject* EPG_SUB_##id = nullptr;
QLH_EPG_SUBCOMMANDS(QLH_X)
#undef QLH_X

// Interns every name above; throws PyError on failure.
void init();

}  // namespace qlh::names
