"""Type information for QuorvelLinkHub, the driver of the Ilvex stimulator
through its USB/Bluetooth hub (an extension module for CPython 3.12 and 3.13).

One class, IlvexHub, with one blocking method per operation. Methods are
listed in class order; private ones under the names the class stores them
as (_IlvexHub__sendCommand). Every parameter may be passed by position or
by keyword. The integer 144 is the error code of a closed serial port.

Failure styles (the last line of each method's docstring names one):

    local: No device traffic. Errors of the serial-port component (for
        example a device that cannot be opened) propagate unchanged.
    writer: True when the stimulator accepted the command; False for a
        reply of the wrong length or echo, no reply, or a non-zero status;
        the integer 144 when the port is closed (lasterror 144).
    reader: The value read. TypeError when the exchange gave False (bad or
        missing reply, lasterror 0) or 144 (port closed, lasterror 144)
        instead of data; the reply's status byte is not examined.
    direct: The reply's data bytes (status not examined); False for a reply
        of the wrong length or echo, or no reply; the integer 144 when the
        port is closed (lasterror 144).
    toggle: True or False by the status byte; the integer 144 when the port
        is closed; a bad reply raises Exception("Error", "Incorrect Return
        Size N") or Exception("Error", "Incorrect Command Returned N").
    frame: The hub's one-character answer, empty when nothing arrived
        within the read timeout or it was white space. No port check: the
        serial-port component's error for a closed port propagates.
    answer: True when the hub answered "1", False for any other answer or
        none. A closed port raises: pyserial's PortNotOpenError (from the
        flushOutput made before the check), or Exception("Error", "Serial
        Port is not open") from a port that allows flushOutput when closed.
    raw: The bytes that arrived, unexamined: short or empty when the hub
        answered short or not at all (after the read timeout); the integer
        144 when the port is closed (lasterror 144).
    info: The answer as text with white space stripped: shorter or empty
        when the hub answered short or not at all; the integer 144 when the
        port is closed (lasterror 144); UnicodeDecodeError for an answer
        that is not UTF-8.
    battery: -1 when no answer byte arrived; the integer 144 when the port
        is closed (lasterror 144).
    version: The bytes that arrived, short or empty when the hub answered
        short or not at all. A closed port raises Exception("Error",
        "Serial Port is not open"); lasterror is not touched.
    connect: True when the hub connected and the clock was set; False when
        the hub refused the serial number or did not answer, or the clock
        command failed (the hub is then told to disconnect); 144 when the
        clock command found the port closed. A closed port raises as in
        the answer style.
    decoder: Pure text, no device traffic, never touches the port.
        TypeError for a record field that is not a byte string (False or
        144 from a failed exchange); a date the host cannot convert raises
        the host's error.
    export: False, with one message line on standard output, for bad
        arguments, no record in the range, or a file that cannot be
        written (what was written stays). TypeError when the port is
        closed. A hub that goes silent ends the export like the end of the
        history: the records read so far are written and True returned.

Errors of the serial-port component during an exchange are never caught:
they reach the caller unchanged whatever the style.
"""

import binascii as binascii
import io as io
import math as math
import serial as serial
import struct as struct
import sys as sys
import time as time_module
from datetime import datetime as datetime, time as time
from typing import Literal

__test__: dict[str, object]

class IlvexHub:
    """The host's handle on one hub: its serial port and last error code."""

    ser: serial.Serial  # closed at first: /dev/ttyUSB0, 115200 baud, timeout 3
    lasterror: int  # 0, or 144 after a closed port

    VERSION: str  # "0.0.24"
    EPG_START_STIMULATION: bytes  # 0x01
    EPG_STOP_STIMULATION: bytes  # 0x02
    EPG_READ_STIMULATION_STATE: bytes  # 0x03
    EPG_RESET_HISTORY_MARKER: bytes  # 0x04
    EPG_CLEAR_HISTORY: bytes  # 0x05
    EPG_FACTORY_RESET: bytes  # 0x06
    EPG_SET_AMPLITUDE: bytes  # 0x10
    EPG_SET_PULSE_WIDTH: bytes  # 0x11
    EPG_SET_FREQUENCY: bytes  # 0x12
    EPG_SET_SESSION_INTERVAL_TIME: bytes  # 0x13
    EPG_SET_SESSION_INTERVAL_BREAK: bytes  # 0x14
    EPG_SET_SYSTEM_TIME: bytes  # 0x15
    EPG_SET_RAIL_ALERT_ENTRY: bytes  # 0x16
    EPG_SET_RAIL_ALERT_COUNT: bytes  # 0x17
    EPG_READ_AMPLITUDE: bytes  # 0x20
    EPG_READ_PULSE_WIDTH: bytes  # 0x21
    EPG_READ_FREQUENCY: bytes  # 0x22
    EPG_READ_SESSION_INTERVAL_TIME: bytes  # 0x23
    EPG_READ_SESSION_INTERVAL_BREAK: bytes  # 0x24
    EPG_READ_IMPEDANCE_VALUE: bytes  # 0x25
    EPG_READ_AVAILABLE_HISTORY_EVENT: bytes  # 0x26
    EPG_READ_HISTORY_BUFFER_COUNT: bytes  # 0x27
    EPG_READ_AVAILABLE_HISTORY_COMPLETE_EVENT: bytes  # 0x28
    EPG_READ_TIME: bytes  # 0x29
    EPG_READ_SHAM_MSG: bytes  # 0xF1
    EPG_SET_SHAM_MSG: bytes  # 0xF2
    EPG_SET_SETTING: bytes  # 0xF4
    EPG_READ_SETTING: bytes  # 0xF5
    EPG_SET_TRIGGER: bytes  # 0xF6
    EPG_SUB_BRIGHTNESS: bytes  # 0x00
    EPG_SUB_DIM: bytes  # 0x01
    EPG_SUB_LONG_DIM: bytes  # 0x02
    EPG_SUB_LOCK_TIME: bytes  # 0x03
    EPG_SUB_LOCK: bytes  # 0x04
    EPG_SUB_GREEN_LED: bytes  # 0x05
    EPG_SUB_RED_LED: bytes  # 0x06
    EPG_SUB_AUTO_DEC: bytes  # 0x07
    EPG_SUB_RAMPDOWN: bytes  # 0x08
    EPG_SUB_STEPTYPE: bytes  # 0x09
    EPG_SUB_SHAMTYPE: bytes  # 0x0A
    EPG_SUB_TIMER_TIME: bytes  # 0x0B
    EPG_SUB_BINDAMP: bytes  # 0x0C
    EPG_SUB_TIMER_STATE: bytes  # 0x0D
    EPG_SUB_SHAMSTATE: bytes  # 0x0E
    EPG_SUB_FIXEDSTEP: bytes  # 0x0F
    EPG_SUB_LINKAMP: bytes  # 0x10
    EPG_SUB_FIXEDTIMERAMP: bytes  # 0x11
    EPG_SUB_AMPMAX: bytes  # 0x15
    EPG_SUB_AMPMIN: bytes  # 0x16
    EPG_SUB_TRIGGER: bytes  # 0x17
    EPG_SUB_TRIGGER_MODE: bytes  # 0x18
    EPG_SUB_CYCLE_MODE: bytes  # 0x19
    EPG_SUB_TRIGGER_LOG: bytes  # 0x1A
    MDER_SFLOAT_MANTISSA_MAX: int  # 2045
    MDER_SFLOAT_EXPONENT_MAX: int  # 7
    MDER_SFLOAT_EXPONENT_MIN: int  # -8
    MDER_SFLOAT_MAX: float  # 20450000000.0
    MDER_SFLOAT_MIN: float  # -20450000000.0
    MDER_SFLOAT_EPSILON: float  # 1e-08
    MDER_SFLOAT_PRECISION: int  # 10000

    def GetLastError(self) -> str:
        """The text of lasterror: "Serial Connection Not Open" for 144, "None" for 0.

        Failure: local
        """
    def _IlvexHub__send_command(self, command: str) -> str:
        """Writes a complete hub frame ("#!D$^") and reads the one-byte answer.

        Failure: frame
        """
    def __init__(self) -> None:
        """A closed port on "/dev/ttyUSB0", 115200 baud, 3-second read timeout; lasterror 0.

        Failure: local
        """
    def _IlvexHub__key(self) -> bytes | Literal[144]:
        """Sends the unframed byte 0x08 and reads up to 100 bytes.

        Failure: raw
        """
    def _IlvexHub__connect(self, serialNumber: str) -> bool:
        """Asks the hub to connect to the stimulator with this serial number ("A").

        Failure: answer
        """
    def _IlvexHub__disconnect(self) -> bool:
        """Asks the hub to disconnect ("D").

        Failure: answer
        """
    def _IlvexHub__readDICharacteristic2(self, uuid: str, size: int) -> str | Literal[144]:
        """Reads `size` bytes of a Bluetooth characteristic by its 36-character UUID ("B").

        Failure: info
        """
    def _IlvexHub__sendCommandDirect(self, cmd: bytes, size: int) -> bytes | Literal[False, 144]:
        """Sends an EPG command and returns its `size` data bytes (255: variable length).

        Failure: direct
        """
    def _IlvexHub__sendCommand(self, cmd: bytes, size: int, response: object) -> bool | Literal[144]:
        """Sends an EPG command and reports its status; `response` is not used.

        Failure: writer
        """
    def _IlvexHub__toggleChannel(self, cmd: str, size: int, response: object) -> bool | Literal[144]:
        """Sends a text command under the hub letter "F" and reports its status.

        Failure: toggle
        """
    def _IlvexHub__readStatus(self) -> bytes | Literal[144]:
        """Reads the hub's two status bytes ("G").

        Failure: raw
        """
    def _IlvexHub__readKey(self) -> bytes | Literal[144]:
        """Reads the hub's 21 key bytes ("H").

        Failure: raw
        """
    def _IlvexHub__writeKey(self, cmd: str) -> bool:
        """Writes the hub's key ("I").

        Failure: answer
        """
    def _IlvexHub__sendToggle(self, cmd: str) -> bool:
        """Sends a toggle text to the hub ("F").

        Failure: answer
        """
    def _IlvexHub__sendVersion(self) -> bytes:
        """Reads the hub's five version bytes ("V").

        Failure: version
        """
    def _IlvexHub__btState(self, val: int) -> Literal["Disconnected,", "Advertising,", "Connected,"]:
        """Bluetooth link state text of a history record.

        Failure: decoder
        """
    def _IlvexHub__timerState(self, val: int) -> Literal["Off,", "Running,", "Paused,", "Canceling,"]:
        """User-timer state text of a history record.

        Failure: decoder
        """
    def _IlvexHub__rampMode(self, val: int, recordId: int) -> str:
        """Ramp type, sham channel or trigger mode text, by the record id (20, 25 or 26).

        Failure: decoder
        """
    def _IlvexHub__parseStamp(self, timebytes: bytes) -> str:
        """Decimal text of a little-endian time field, no comma.

        Failure: decoder
        """
    def _IlvexHub__parseRecordId(self, id: int, showstamp: object = True) -> str:
        """Record-type text ("Set Strength,"), after "RecordId," when `showstamp` is True.

        Failure: decoder
        """
    def _IlvexHub__parseSource(self, record: bytes) -> str:
        """ "Source," and "EPG,", "BT," or "Unknown,".

        Failure: decoder
        """
    def _IlvexHub__parseChannel(self, record: bytes) -> str:
        """ "Channel," and the channel number.

        Failure: decoder
        """
    def _IlvexHub__parseStimulation(self, header: str, record: bytes) -> str:
        """`header`, then "Off,", "On," or "Unknown,".

        Failure: decoder
        """
    def _IlvexHub__parseAmplitude(self, header: str, record: bytes) -> str:
        """`header`, then the value in decimal.

        Failure: decoder
        """
    def _IlvexHub__parseCoverage(self, header: str, record: bytes) -> str:
        """`header`, then the value in decimal.

        Failure: decoder
        """
    def _IlvexHub__parseRate(self, header: str, record: bytes) -> str:
        """`header`, then the value in decimal.

        Failure: decoder
        """
    def _IlvexHub__parseCycle(self, header: str, record: bytes) -> str:
        """`header`, then the value in decimal.

        Failure: decoder
        """
    def _IlvexHub__parseStampValue(self, header: str, record: bytes, showstamp: object = True) -> str:
        """A device time as local "%m/%d/%Y %I:%M:%S %p", after `header` when `showstamp` is True.

        Failure: decoder
        """
    def _IlvexHub__parseHistory(self, record: bytes, showstamp: object = True) -> str:
        """One history record rendered as a line of comma-terminated fields; sets lasterror to 0.

        Failure: decoder
        """
    def Open(self) -> None:
        """Opens the serial port (serial.SerialException for a missing device).

        Failure: local
        """
    def Close(self) -> None:
        """Closes the serial port.

        Failure: local
        """
    def Connect(self, serial: str) -> bool:
        """Connects the hub to the stimulator with this serial number.

        Failure: answer
        """
    def ConnectSync(self, serial: str) -> bool | Literal[144]:
        """Connects, then sets the stimulator's clock from the host's clock.

        Failure: connect
        """
    def SetPort(self, port: str | None) -> Literal[True]:
        """Sets the serial device name used by the next Open.

        Failure: local
        """
    def Disconnect(self) -> bool:
        """Disconnects the hub from the stimulator.

        Failure: answer
        """
    def ReadSerial(self) -> str | Literal[144]:
        """The stimulator's serial number (6 bytes read).

        Failure: info
        """
    def ReadModel(self) -> str | Literal[144]:
        """The model number (4 bytes read).

        Failure: info
        """
    def ReadManufacturer(self) -> str | Literal[144]:
        """The manufacturer name (11 bytes read).

        Failure: info
        """
    def ReadFirmware(self) -> str | Literal[144]:
        """The firmware revision (8 bytes read).

        Failure: info
        """
    def ReadHardware(self) -> str | Literal[144]:
        """The hardware revision (8 bytes read).

        Failure: info
        """
    def ReadSoftware(self) -> str | Literal[144]:
        """The software revision (8 bytes read).

        Failure: info
        """
    def ReadBattery(self) -> int:
        """The battery level byte (0-100 on a conforming device).

        Failure: battery
        """
    def ReadKey(self) -> bytes | Literal[144]:
        """The hub's 21 key bytes.

        Failure: raw
        """
    def WriteKey(self, key: str) -> bool:
        """Writes the hub's key.

        Failure: answer
        """
    def ReadHistoryEntry(self) -> str:
        """Reads the next history record and renders it, beginning "Timestamp,".

        Failure: reader
        """
    def StartStimulation(self, channel: int) -> bool | Literal[144]:
        """Starts stimulation on a channel (1 byte).

        Failure: writer
        """
    def StopStimulation(self, channel: int) -> bool | Literal[144]:
        """Stops stimulation on a channel.

        Failure: writer
        """
    def SetAmplitude(self, channel: int, amplitude: int) -> bool | Literal[144]:
        """Sets a channel's amplitude (1 byte, 0-255).

        Failure: writer
        """
    def ReadAmplitude(self, channel: int) -> int:
        """A channel's amplitude, 0-255.

        Failure: reader
        """
    def SetPulseWidth(self, channel: int, pw: int) -> bool | Literal[144]:
        """Sets a channel's pulse width (2 bytes, 0-65535).

        Failure: writer
        """
    def ReadPulseWidth(self, channel: int) -> int:
        """A channel's pulse width, 0-65535.

        Failure: reader
        """
    def SetFrequency(self, channel: int, freq: int) -> bool | Literal[144]:
        """Sets a channel's frequency (1 byte, 0-255).

        Failure: writer
        """
    def ReadFrequency(self, channel: int) -> int:
        """A channel's frequency, 0-255.

        Failure: reader
        """
    def ReadSessionIntervalTime(self) -> int:
        """The session interval time in milliseconds.

        Failure: reader
        """
    def ReadSessionIntervalBreak(self) -> int:
        """The session interval break in milliseconds.

        Failure: reader
        """
    def ReadStimulationState(self, channel: int) -> int:
        """A channel's stimulation state byte.

        Failure: reader
        """
    def ResetHistoryMarker(self) -> bool | Literal[144]:
        """Moves the history read marker back to the oldest record.

        Failure: writer
        """
    def ClearHistory(self) -> bool | Literal[144]:
        """Clears the stimulator's history.

        Failure: writer
        """
    def FactoryReset(self) -> bool | Literal[144]:
        """Puts the stimulator's settings back to their defaults.

        Failure: writer
        """
    def ReadImpedanceValue(self, channel: int) -> int:
        """A channel's impedance, 0-4294967295.

        Failure: reader
        """
    def SetSystemTime(self, seconds: int) -> bool | Literal[144]:
        """Sets the stimulator's clock (seconds since 1970, 4 bytes).

        Failure: writer
        """
    def SetSystemCurrentTime(self) -> bool | Literal[144]:
        """Sets the stimulator's clock from the host's clock (whole seconds).

        Failure: writer
        """
    def ReadSystemTime(self) -> str:
        """The stimulator's clock as "Timestamp," + local date and time + ",".

        Failure: reader
        """
    def SetSessionIntervalTimeMs(self, value: int) -> bool | Literal[144]:
        """Sets the session interval time in milliseconds (4 bytes).

        Failure: writer
        """
    def SetSessionIntervalBreakMs(self, value: int) -> bool | Literal[144]:
        """Sets the session interval break in milliseconds (4 bytes).

        Failure: writer
        """
    def ReadHistoryBufferCount(self) -> bool | Literal[144]:
        """Asks for the history record count; only the outcome is returned.

        Failure: writer
        """
    def ReadAvailableHistoryEvent(self) -> int:
        """The first four bytes of the next history record, as an integer.

        Failure: reader
        """
    def ReadStatus(self) -> bytes | Literal[144]:
        """The hub's two status bytes.

        Failure: raw
        """
    def SetSham(self, sham: int, message: int) -> bool | Literal[144]:
        """Sets the sham message (1 byte each).

        Failure: writer
        """
    def ReadShamMessage(self) -> int:
        """The sham message, 0-65535.

        Failure: reader
        """
    def SetShamState(self, value: int) -> bool | Literal[144]:
        """Writes the sham state setting (4 bytes).

        Failure: writer
        """
    def SetBrightness(self, value: int) -> bool | Literal[144]:
        """Writes the brightness setting (4 bytes).

        Failure: writer
        """
    def SetDimTimeMs(self, value: int) -> bool | Literal[144]:
        """Writes the dim time in milliseconds (4 bytes).

        Failure: writer
        """
    def SetLongDimTimeMs(self, value: int) -> bool | Literal[144]:
        """Writes the long dim time in milliseconds (4 bytes).

        Failure: writer
        """
    def SetLockTimeMs(self, value: int) -> bool | Literal[144]:
        """Writes the lock time in milliseconds (4 bytes).

        Failure: writer
        """
    def SetGreenLed(self, value: int) -> bool | Literal[144]:
        """Writes the green LED setting (4 bytes).

        Failure: writer
        """
    def SetRedLed(self, value: int) -> bool | Literal[144]:
        """Writes the red LED setting (4 bytes).

        Failure: writer
        """
    def SetAutoDecrement(self, value: int) -> bool | Literal[144]:
        """Writes the automatic decrement setting (4 bytes).

        Failure: writer
        """
    def SetRampDownMs(self, value: int) -> bool | Literal[144]:
        """Writes the ramp-down time in milliseconds (4 bytes).

        Failure: writer
        """
    def SetStepType(self, value: int) -> bool | Literal[144]:
        """Writes the step type setting (4 bytes).

        Failure: writer
        """
    def SetFixedStepMs(self, value: int) -> bool | Literal[144]:
        """Writes the fixed step in milliseconds (4 bytes).

        Failure: writer
        """
    def SetFixedTimeMs(self, value: int) -> bool | Literal[144]:
        """Writes the fixed ramp time in milliseconds (4 bytes).

        Failure: writer
        """
    def SetLinkAmp(self, value: int) -> bool | Literal[144]:
        """Writes the linked amplitude setting (4 bytes).

        Failure: writer
        """
    def SetAmpMax(self, value: int) -> bool | Literal[144]:
        """Writes the maximum amplitude setting (4 bytes).

        Failure: writer
        """
    def SetAmpMin(self, value: int) -> bool | Literal[144]:
        """Writes the minimum amplitude setting (4 bytes).

        Failure: writer
        """
    def SetTriggerMode(self, value: int) -> bool | Literal[144]:
        """Writes the trigger mode setting (4 bytes).

        Failure: writer
        """
    def SetTrigger(self, value: int) -> bool | Literal[144]:
        """Writes the trigger setting (4 bytes).

        Failure: writer
        """
    def SetTimerMs(self, value: int) -> bool | Literal[144]:
        """Writes the timer time in milliseconds (4 bytes).

        Failure: writer
        """
    def SetTimerState(self, value: int) -> bool | Literal[144]:
        """Writes the timer state setting (4 bytes).

        Failure: writer
        """
    def SetCycleState(self, value: int) -> bool | Literal[144]:
        """Writes the cycle mode setting (4 bytes).

        Failure: writer
        """
    def ReadCycleState(self) -> bool:
        """Whether the cycle mode setting is non-zero.

        Failure: reader
        """
    def ReadLockState(self) -> int:
        """The lock time setting, 0-4294967295.

        Failure: reader
        """
    def ReadShamState(self) -> int:
        """The sham state setting, 0-4294967295.

        Failure: reader
        """
    def SetTriggerLog(self, value: int) -> bool | Literal[144]:
        """Writes the trigger log setting (4 bytes).

        Failure: writer
        """
    def ReadHubVersion(self) -> bytes:
        """The hub's five version bytes.

        Failure: version
        """
    def ReadAPIVersion(self) -> str:
        """The module's version, the class attribute VERSION ("0.0.24").

        Failure: local
        """
    def GetHistoryEntry(self) -> bytes | Literal[False, 144]:
        """The next raw 18-byte history record.

        Failure: direct
        """
    def SaveHistory(self, *args: str) -> bool:
        """SaveHistory(filename, "All" | "Today" | start, end): exports records to a text file.

        Dates are "mmddyyyy"; the file gets the header "Timestamp,Record,"
        and one rendered record per line. The bounds (local midnight of the
        first day, the last second of the last) are reduced to their low 32
        bits, as the record times are, so a day before 1970 or after 2106
        wraps around to another time (the session layer's export clamps
        instead).

        Failure: export
        """
