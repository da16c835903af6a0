"""A plain-Python hub class: the benchmarked methods and the record renderer
written the straightforward way, as the reference for the module's CPU.

It takes the same late-binding steps as the module: codes, methods and the
port through the object at call time (`self.EPG_X`, `self.__sendCommand`,
`self.ser.read`), module names (`io`, `datetime`, `time_module`) through
the module's globals at call time. bench/run.py checks that it writes the
same bytes and returns the same results as the module before timing it.
"""

import io
import time as time_module
from datetime import datetime

from QuorvelLinkHub import IlvexHub

RECORD_TYPES = {
    1: "Set Stimulation,", 2: "Set Strength,", 3: "Set Coverage,", 4: "Set Rate,", 5: "Set Cycle On,",
    6: "Set Cycle Off,", 7: "Log Reset,", 8: "Set Time,", 9: "Impedance Event,", 10: "Earpiece Change,",
    11: "Set Power Enable,", 12: "Fault,", 13: "System Startup,", 14: "Bluetooth State,",
    15: "Programming State,", 17: "UserTimer,", 20: "Ramp Type,", 21: "Fixed Ramp Up,", 22: "Ramp Down,",
    23: "Lock Time,", 24: "Dim Time,", 25: "Sham Channel,", 26: "Trigger Mode,", 27: "Set Cycle State,",
    28: "Shutdown,", 29: "Sleep,", 30: "Log Trigger,", 31: "Trigger,", 32: "Pulse Negative,",
    118: "Error Notification,", 119: "Sham,", 126: "Earpiece Disconnect,", 127: "User Timer Set,",
}


class PeerHub:
    # The same code attributes as the module's class.
    locals().update({k: v for k, v in vars(IlvexHub).items() if k.startswith("EPG_")})

    def __init__(self, ser=None):
        self.ser = ser
        self.lasterror = 0

    # -- the exchange primitives -------------------------------------------

    def __sendCommandDirect(self, cmd, size):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = 144
            return 144
        self.ser.write(b"#!E" + cmd + b"$^")
        reply = self.ser.read(size + 2)
        self.ser.flushOutput()
        if size != 255 and len(reply) != size + 2:
            return False
        if reply[0] != cmd[0]:
            return False
        self.ser.flush()
        return reply[2:]

    def __sendCommand(self, cmd, size, response):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = 144
            return 144
        self.ser.write(b"#!E" + cmd + b"$^")
        reply = self.ser.read(size + 2)
        self.ser.flushOutput()
        if size != 255 and len(reply) != size + 2:
            return False
        if reply[0] != cmd[0]:
            return False
        self.ser.flush()
        return reply[1] == 0

    def __send_command(self, command):
        self.ser.write(command.encode("utf-8"))
        return self.ser.read(1).decode("utf-8").strip()

    def __connect(self, serialNumber):
        self.lasterror = 0
        self.ser.flushOutput()
        if not self.ser.isOpen():
            raise Exception("Error", "Serial Port is not open")
        answer = self.__send_command("#!A" + serialNumber + "$^")
        self.ser.flushOutput()
        return answer == "1"

    def __disconnect(self):
        self.lasterror = 0
        self.ser.flushOutput()
        if not self.ser.isOpen():
            raise Exception("Error", "Serial Port is not open")
        answer = self.__send_command("#!D$^")
        self.ser.flushOutput()
        return answer == "1"

    # -- the benchmarked operations ------------------------------------------

    def SetAmplitude(self, channel, amplitude):
        return self.__sendCommand(
            self.EPG_SET_AMPLITUDE + channel.to_bytes(1, "little") + amplitude.to_bytes(1, "little"), 0, "")

    def ReadAmplitude(self, channel):
        data = self.__sendCommandDirect(self.EPG_READ_AMPLITUDE + channel.to_bytes(1, "little"), 1)
        return int.from_bytes(data, "little")

    def SetDimTimeMs(self, value):
        return self.__sendCommand(self.EPG_SET_SETTING + self.EPG_SUB_DIM + value.to_bytes(4, "little"), 0, "")

    def ReadLockState(self):
        data = self.__sendCommandDirect(self.EPG_READ_SETTING + self.EPG_SUB_LOCK_TIME, 5)
        return int.from_bytes(data[1:5], "little")

    def GetHistoryEntry(self):
        return self.__sendCommandDirect(self.EPG_READ_AVAILABLE_HISTORY_EVENT, 18)

    def SetSystemCurrentTime(self):
        seconds = int(time_module.time())
        return self.__sendCommand(self.EPG_SET_SYSTEM_TIME + seconds.to_bytes(4, "little"), 0, "")

    def Disconnect(self):
        return self.__disconnect()

    def ConnectSync(self, serial):
        result = self.__connect(serial)
        if result == True:  # noqa: E712 (True, not any true value)
            result = self.SetSystemCurrentTime()
            if result == False:  # noqa: E712
                self.Disconnect()
        return result

    # -- the field decoders ----------------------------------------------------

    def __btState(self, val):
        if val == 0:
            return "Disconnected,"
        if val == 1:
            return "Advertising,"
        return "Connected,"

    def __timerState(self, val):
        if val == 0:
            return "Off,"
        if val == 1:
            return "Running,"
        if val == 2:
            return "Paused,"
        return "Canceling,"

    def __rampMode(self, val, recordId):
        if recordId == 20:
            texts = ("Default,", "Fixed Time,", "Fixed Step,", "Unknown,")
        elif recordId == 25:
            texts = ("Default,", "Inner Sham Enabled,", "Outer Sham Enabled,", "Both Sham Enabled,")
        elif recordId == 26:
            texts = ("Default,", "Inner Trigger Enabled,", "Outer Trigger Enabled,", "Both Triggers Enabled,")
        else:
            return "Unknown,"
        if 0 <= val <= 3:
            return texts[val]
        return "Unknown,"

    def __parseRecordId(self, id, showstamp=True):
        text = RECORD_TYPES.get(id, "Unknown,")
        if showstamp == True:  # noqa: E712
            return "RecordId," + text
        return text

    def __parseSource(self, record):
        value = int.from_bytes(record, "little")
        if value == 0:
            return "Source," + "EPG,"
        if value == 1:
            return "Source," + "BT,"
        return "Source," + "Unknown,"

    def __parseChannel(self, record):
        return "Channel," + str(int.from_bytes(record, "little")) + ","

    def __parseStimulation(self, header, record):
        value = int.from_bytes(record, "little")
        if value == 0:
            return header + "," + "Off,"
        if value == 1:
            return header + "," + "On,"
        return header + "," + "Unknown,"

    def __parseAmplitude(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseCoverage(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseRate(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseCycle(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseStampValue(self, header, record, showstamp=True):
        date = datetime.fromtimestamp(int.from_bytes(record, "little")).strftime("%m/%d/%Y %I:%M:%S %p")
        if showstamp == True:  # noqa: E712
            return header + "," + date + ","
        return date + ","

    # -- the renderer ------------------------------------------------------------

    def __parseHistory(self, record, showstamp=True):
        self.lasterror = 0
        outputString = ""
        stream = io.BytesIO(record)

        def read_byte():
            return int.from_bytes(stream.read(1), "little")

        def read_int():
            return int.from_bytes(stream.read(4), "little", signed=True)

        def on_off(value):
            return "Off," if value == 0 else "On,"

        stream.read(1)
        outputString += self.__parseStampValue("Timestamp", stream.read(4), showstamp)
        recordId = read_byte()
        outputString += self.__parseRecordId(recordId, showstamp)

        if recordId == 1:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseStimulation("OldValue", stream.read(1))
            outputString += self.__parseStimulation("NewValue", stream.read(1))
            if len(record) == 11:
                outputString += "Strength," + str(read_byte()) + ","
        elif recordId == 2:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseAmplitude("OldValue", stream.read(1))
            outputString += self.__parseAmplitude("NewValue", stream.read(1))
        elif recordId == 3:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseCoverage("OldValue", stream.read(2))
            outputString += self.__parseCoverage("NewValue", stream.read(2))
        elif recordId == 4:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseRate("OldValue", stream.read(1))
            outputString += self.__parseRate("NewValue", stream.read(1))
        elif recordId == 5 or recordId == 6:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseCycle("OldValue", stream.read(4))
            outputString += self.__parseCycle("NewValue", stream.read(4))
        elif recordId == 8:
            outputString += self.__parseStampValue("OldValue", stream.read(4))
            outputString += self.__parseStampValue("NewValue", stream.read(4))
        elif recordId == 9:
            outputString += self.__parseChannel(stream.read(1))
            outputString += "Impedance," + str(read_int()) + ","
        elif recordId == 10:
            first = read_byte()
            second = read_byte()
            outputString += "Value," + ("Cleared," if first > second else "Shown,")
        elif recordId == 11 or recordId == 118 or recordId == 119:
            outputString += "OldValue," + on_off(read_byte())
            outputString += "NewValue," + on_off(read_byte())
        elif recordId == 12:
            outputString += "Value," + str(read_byte()) + ","
        elif recordId == 13:
            outputString += "Serial," + stream.read(6).decode("utf-8", "ignore") + ","
            outputString += "Firmware," + str(read_byte()) + "." + str(read_byte()) + "." + str(read_byte()) + ","
            outputString += "Hardware," + str(read_byte()) + "." + str(read_byte()) + "." + str(read_byte()) + ","
        elif recordId == 14:
            outputString += "OldValue," + self.__btState(read_byte())
            outputString += "NewValue," + self.__btState(read_byte())
        elif recordId == 15:
            if len(record) == 9:
                outputString += self.__parseChannel(stream.read(1))
            outputString += "OldValue," + on_off(read_byte())
            outputString += "NewValue," + on_off(read_byte())
        elif recordId == 17:
            outputString += self.__parseSource(stream.read(1))
            outputString += "OldValue," + self.__timerState(read_byte())
            outputString += "NewValue," + self.__timerState(read_byte())
        elif recordId == 20 or recordId == 25 or recordId == 26:
            outputString += "OldValue," + self.__rampMode(read_int(), recordId)
            outputString += "NewValue," + self.__rampMode(read_int(), recordId)
        elif recordId in (21, 22, 23, 24):
            outputString += "OldValue," + str(read_int()) + ","
            outputString += "NewValue," + str(read_int()) + ","
        elif recordId == 29 or recordId == 30:
            outputString += "OldValue," + on_off(read_int())
            outputString += "NewValue," + on_off(read_int())
        elif recordId == 31:
            old = read_byte()
            new = read_byte()
            impedanceA = read_int()
            impedanceB = read_int()
            read_byte()
            read_byte()
            if (old & 1) != (new & 1):
                outputString += "OldValue," + ("A On," if old & 1 else "A Off,")
                outputString += "NewValue," + ("A On," if new & 1 else "A Off,")
                outputString += "Impedance," + str(impedanceA) + ","
            if (old & 2) != (new & 2):
                outputString += "OldValue," + ("B On," if old & 2 else "B Off,")
                outputString += "NewValue," + ("B On," if new & 2 else "B Off,")
                outputString += "Impedance," + str(impedanceB) + ","
        elif recordId == 32:
            outputString += "OldValue," + ("Positive Lead," if read_int() == 0 else "Negative Lead,")
            outputString += "NewValue," + ("Positive Lead," if read_int() == 0 else "Negative Lead,")
        elif recordId == 126:
            outputString += self.__parseChannel(stream.read(1))
            first = read_byte()
            second = read_byte()
            outputString += "Value," + ("Cleared," if first > second else "Shown,")
        elif recordId == 127:
            outputString += "Value," + str(read_int()) + ","
        return outputString
