// The light source's command codes: the protocol sends them, the simulator
// answers them. A frame begins with its code, high byte first; channel and
// output commands follow it with the index, 0 to 3.
#pragma once

#include <cstdint>

namespace lumivex::codes {

enum : uint16_t {
    kReadFirmware = 0x0040,
    kFlushUSB = 0x0044,
    kLEDOn = 0x0048,
    kLEDOff = 0x004C,
    kControlModeOn = 0x0054,
    kControlModeOff = 0x0058,
    kHighGainOn = 0x0060,
    kHighGainOff = 0x0064,
    kReadGain = 0x0068,
    kWriteUSBPercent = 0x006C,
    kReadUSBPercent = 0x0070,
    kReadUSBBits = 0x0078,
    kScaleOn = 0x008C,
    kScaleOff = 0x0090,
    kCalibrate = 0x009C,
    kBoostOn = 0x00A0,
    kBoostOff = 0x00A4,
    kReadLEDsPresent = 0x00AC,
    kStoreSettings = 0x00B0,
    kWriteWavelength = 0x00B8,
    kReadWavelength = 0x00BC,
    kWriteFilter = 0x00C0,
    kReadFilter = 0x00C4,
    kWriteLEDName = 0x00C8,
    kReadLEDName = 0x00CC,
    kWriteLEDTimer1 = 0x00D0,
    kReadLEDTimer1 = 0x00D4,
    kClearLEDTimer1 = 0x00D8,
    kWriteLEDTimer2 = 0x00DC,
    kReadLEDTimer2 = 0x00E0,
    kClearLEDTimer2 = 0x00E4,
    kWriteAuxTimer1 = 0x00E8,
    kReadAuxTimer1 = 0x00EC,
    kClearAuxTimer1 = 0x00F0,
    kWriteAuxTimer2 = 0x00F4,
    kReadAuxTimer2 = 0x00F8,
    kClearAuxTimer2 = 0x00FC,
    kWriteCycleTime = 0x0100,
    kReadCycleTime = 0x0104,
    kSetExternalTrigger = 0x0108,
    kShowLEDTimers = 0x010C,
    kShowAuxTimers = 0x0110,
    kRunTimers = 0x0114,
    kStopTimers = 0x0118,
    kStoreChannel = 0x011C,
    kReadStatusBundle = 0x0148,
    kRevertSettings = 0x014C,
};

}  // namespace lumivex::codes
