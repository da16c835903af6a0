// Method bodies of the event history: the field decoders, the record
// renderer, the device reads that feed them and the export to a file.
#pragma once

#include "core/call.hpp"

namespace qlh::history {

// Field decoders; each returns one comma-terminated piece of a rendered line
// (except __parseStamp, which gives a bare number).
Ref bt_state(const Call&);           // __btState(val)
Ref timer_state(const Call&);        // __timerState(val)
Ref ramp_mode(const Call&);          // __rampMode(val, recordId)
Ref parse_stamp(const Call&);        // __parseStamp(timebytes)
Ref parse_record_id(const Call&);    // __parseRecordId(id, showstamp=True)
Ref parse_source(const Call&);       // __parseSource(record)
Ref parse_channel(const Call&);      // __parseChannel(record)
Ref parse_stimulation(const Call&);  // __parseStimulation(header, record)
Ref parse_value(const Call&);        // __parseAmplitude/Coverage/Rate/Cycle(header, record)
Ref parse_stamp_value(const Call&);  // __parseStampValue(header, record, showstamp=True)

// The record renderer.
Ref parse_history(const Call&);  // __parseHistory(record, showstamp=True)

// Device reads.
Ref read_system_time(const Call&);    // ReadSystemTime()
Ref read_history_entry(const Call&);  // ReadHistoryEntry()
Ref get_history_entry(const Call&);   // GetHistoryEntry()

// The export.
Ref save_history(const Call&);  // SaveHistory(*args)

}  // namespace qlh::history
