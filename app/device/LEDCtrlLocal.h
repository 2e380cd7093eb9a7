// The hot-plug watch: registers with the device scan, picks the light
// sources' serial ports out of the scan's added and removed devices and
// hands them to the main thread, which polls every 10 ms and gets attach and
// detach calls with the watch's log sentences.
//
// Scan threads queue (attach or detach, COM number, copy of the port's
// record) under one engine mutex; a poll takes its events out under it and
// calls the handlers only after releasing it, so a handler may take seconds,
// run a nested event loop or stop the watch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qn_api.h"
#include "qn_devices_procs.h"

namespace lumivex {

// What the watch learned about one COM port.
struct tCPDataRec {
    int16_t PortIndex = -1;
    int16_t PortNumber = -1;
    uint32_t VendorID = 0;
    uint32_t ProductID = 0;
    std::string PortSerialText;
    uint32_t PortSerialNumber = 0;
    bool SerialMadeUp = false;
    bool SerialRandom = false;
    std::string EnumeratorPrefix;
};
using PCPDataRec = tCPDataRec*;

inline constexpr uint32_t LumivexVendorID = LUMIVEX_USB_VENDOR_ID;
inline constexpr uint32_t LumivexProductID = LUMIVEX_USB_PRODUCT_ID;

using TLvxLogProc = std::function<void(const char* text, bool balloon)>;
// The record is the watch's copy, valid during the call.
using TLvxAttachMethod = std::function<void(PCPDataRec record)>;
using TLvxDetachMethod = std::function<void(int32_t port)>;

// Set by the main window when its start-up period ends.
extern bool LvxSearchBalloon;
// The watch's record as a scan user, and the value it registers as module.
extern qn::t_dev_user_record LvxSearchRecord;
extern void* const LvxSearchModule;

void LvxSetSearchHandlers(TLvxLogProc log, TLvxAttachMethod attach, TLvxDetachMethod detach);
// A watch that cannot start pushes the error on the engine, registers
// with no scan, and its next poll logs that it did not start.
void LvxStartSearch(qn::p_qn engine);
void LvxPollSearch();
// Throws std::invalid_argument for an engine other than the running
// watch's. Returns after any scan that is telling the watch has finished.
void LvxTermSearch(qn::p_qn engine);
// Stops the watch and forgets what it learned in this run: the COM port
// table, queued ports and the fixed serial number already given out. Lets
// one test program start from a fresh run in every test.
void LvxSearchReset();

void DevicesAddedCallback(qn::p_qn engine, qn::t_dev_user_record* user, qn::t_hw_list* list);
void DevicesRemovedCallback(qn::p_qn engine, qn::t_dev_user_record* user, qn::t_hw_list* list);

// The n of the first "(COMn)", 1 to 255; -1 for none.
void ParseComNumber(qn::p_qn engine, qn::p_qn_str text, int32_t& number);
// Identifiers, serial number and enumerator from a device instance text.
void ParseHardwareID(qn::p_qn engine, qn::p_qn_str text, tCPDataRec& record);
void ClearCPData(tCPDataRec& record);

// A copy of the COM port table, for tests.
std::vector<tCPDataRec> LvxComPortsCopy();

}  // namespace lumivex
