#include "LEDCtrlLocal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace lumivex {

bool LvxSearchBalloon = false;
qn::t_dev_user_record LvxSearchRecord{12, nullptr, nullptr};
void* const LvxSearchModule = reinterpret_cast<void*>(static_cast<uintptr_t>(999));

namespace {

constexpr int32_t kFirstPort = 1;
constexpr int32_t kLastPort = 255;
constexpr size_t kTableSlack = 10;
constexpr uint64_t kShowAbort = 297;  // QN_NOTIFY_SHOW | 41

constexpr qn::p_qn_str kQueueMutexFailed = "Error in hot-plug watch. Queue mutex could not be created.";

struct LvxEvent {
    bool attach;
    int32_t port;
    tCPDataRec record;
};

// Written on the main thread while no scan can tell the watch (before the
// registration, after its removal); read by scan threads once they saw
// LvxRunning set.
qn::p_qn LvxEngine = nullptr;
int64_t LvxNameColumn = qn::QN_INVALID_AS_INDEX;
int64_t LvxInstanceColumn = qn::QN_INVALID_AS_INDEX;
void* LvxQueueMutex = nullptr;
std::atomic<bool> LvxRunning{false};

// Guarded by LvxQueueMutex. A scan thread may still be ending while the
// process exits: these are never destroyed.
std::deque<LvxEvent>& LvxQueue = *new std::deque<LvxEvent>;
std::vector<tCPDataRec>& LvxComPorts = *new std::vector<tCPDataRec>;

// Main thread only.
TLvxLogProc LvxLogProc;
TLvxAttachMethod LvxOnAttach;
TLvxDetachMethod LvxOnDetach;
uint64_t LvxGeneration = 0;  // goes up with every stop
bool LvxPolling = false;
// A start failed and no poll has told of it yet.
bool LvxStartFailed = false;

// Holds the queue mutex for a scope. Scan threads wait for it: the main
// thread holds it only to move events and records.
class QueueLock {
public:
    QueueLock(qn::p_qn engine, void* mutex, bool wait) : engine_(engine), mutex_(mutex)
    {
        int64_t res = mutex ? engine->sys.mutex_acquire(engine, mutex, wait ? 1 : 0) : qn::QN_SYSTEM_ERROR;
        // An abandoned mutex is ours now all the same.
        held_ = res == qn::QN_OK || res == qn::QN_ABORT;
    }
    ~QueueLock()
    {
        if (held_) engine_->sys.mutex_release(engine_, mutex_);
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    bool held() const { return held_; }

private:
    qn::p_qn engine_;
    void* mutex_;
    bool held_;
};

void Log(const std::string& text)
{
    if (LvxLogProc) LvxLogProc(text.c_str(), LvxSearchBalloon);
}

std::string CellText(qn::p_qn engine, qn::t_hw_list* list, int64_t column, int64_t row)
{
    qn::p_sysstr cell = qn::hw_list_cell(list, column, row);
    qn::p_qn_str text = nullptr;
    if (cell == nullptr || engine->str.sysstr_to_str(engine, cell, &text) != qn::QN_OK || text == nullptr) return {};
    return text;
}

bool Recognised(const tCPDataRec& record)
{
    return record.VendorID == LumivexVendorID && record.ProductID == LumivexProductID;
}

void ScanDeviceTable(qn::p_qn engine, qn::t_dev_user_record* user, qn::t_hw_list* list, bool attach)
{
    // The global procedures reach every user of the scan; only this watch's
    // own record means its ports.
    if (user != &LvxSearchRecord || list == nullptr || !LvxRunning.load()) return;
    try {
        for (int64_t row = 0; row < qn::hw_list_row_count(list); ++row) {
            std::string name = CellText(engine, list, LvxNameColumn, row);
            int32_t port = -1;
            ParseComNumber(engine, name.c_str(), port);
            if (port < 0) continue;
            std::string instance = CellText(engine, list, LvxInstanceColumn, row);

            QueueLock lock(LvxEngine, LvxQueueMutex, true);
            if (!lock.held() || !LvxRunning.load()) return;
            if (LvxComPorts.size() < static_cast<size_t>(port)) {
                size_t from = LvxComPorts.size();
                LvxComPorts.resize(static_cast<size_t>(port) + kTableSlack);
                for (size_t i = from; i < LvxComPorts.size(); ++i) {
                    ClearCPData(LvxComPorts[i]);
                    LvxComPorts[i].PortIndex = static_cast<int16_t>(i);
                }
            }
            tCPDataRec& record = LvxComPorts[static_cast<size_t>(port) - 1];
            record.PortNumber = static_cast<int16_t>(port);
            ParseHardwareID(engine, instance.c_str(), record);
            if (Recognised(record)) LvxQueue.push_back(LvxEvent{attach, port, record});
        }
    } catch (const qn::engine_exception& x) {
        // A table that cannot be walked ends the walk; the scan goes on.
        qn::p_qn target = x.engine() != nullptr ? x.engine() : engine;
        target->error_push_str(target, x.code(), 0, x.what(), 0);
    } catch (const std::exception& x) {
        engine->error_push_str(engine, qn::QN_ERROR, 0, x.what(), 0);
    }
}

// Four hex digits after "VID_" or "PID_", or nothing.
bool ReadHexId(qn::p_qn engine, std::string_view digits, uint32_t& value)
{
    if (digits.size() < 4) return false;
    std::string text = "0x" + std::string(digits.substr(0, 4));
    int64_t v = 0;
    if (engine->str.try_str_to_sint(engine, text.c_str(), &v) != qn::QN_TRUE) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The serial numbers made up in this run: the fixed one first, then random
// ones.
struct MadeUpSerials {
    std::mutex lock;
    bool first_given = false;
    std::mt19937 random;
};
MadeUpSerials& LvxMadeUp = *new MadeUpSerials;

void MakeUpSerial(qn::p_qn engine, tCPDataRec& record)
{
    std::lock_guard<std::mutex> guard(LvxMadeUp.lock);
    if (!LvxMadeUp.first_given) {
        LvxMadeUp.first_given = true;
        record.PortSerialText = "65535";
        record.PortSerialNumber = 65535;
        record.SerialMadeUp = true;
        LvxMadeUp.random.seed(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
        return;
    }
    uint32_t r = std::uniform_int_distribution<uint32_t>(0, 32766)(LvxMadeUp.random);
    record.PortSerialNumber = 32768 + r;
    qn::p_qn_str text = engine->str.uint_to_str(engine, record.PortSerialNumber);
    record.PortSerialText = text ? text : std::to_string(record.PortSerialNumber);
    record.SerialMadeUp = true;
    record.SerialRandom = true;
}

}  // namespace

void ClearCPData(tCPDataRec& record)
{
    record.PortIndex = -1;
    record.PortNumber = -1;
    record.VendorID = 0;
    record.ProductID = 0;
    record.PortSerialText.clear();
    record.PortSerialNumber = 0;
    record.SerialMadeUp = false;
    record.SerialRandom = false;
    record.EnumeratorPrefix.clear();
}

void ParseComNumber(qn::p_qn engine, qn::p_qn_str text, int32_t& number)
{
    number = -1;
    if (text == nullptr) return;
    const char* at = std::strstr(text, "(COM");
    if (at == nullptr) return;
    const char* digits = at + 4;
    size_t count = 0;
    while (digits[count] >= '0' && digits[count] <= '9') ++count;
    std::string_view value(digits, count);
    // The conversion wraps; anything longer than three digits is out of
    // range anyway.
    while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
    if (value.empty() || value.size() > 3) return;
    int64_t n = 0;
    if (engine->str.try_str_to_sint(engine, std::string(value).c_str(), &n) != qn::QN_TRUE) return;
    if (n >= kFirstPort && n <= kLastPort) number = static_cast<int32_t>(n);
}

void ParseHardwareID(qn::p_qn engine, qn::p_qn_str text, tCPDataRec& record)
{
    if (text == nullptr) return;
    record.SerialMadeUp = false;
    record.SerialRandom = false;
    record.PortSerialText = "0x0000";
    record.PortSerialNumber = 0;
    record.EnumeratorPrefix.clear();

    std::string_view id(text);
    size_t slash = id.find('\\');
    record.EnumeratorPrefix = std::string(id.substr(0, slash));
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : id.substr(slash + 1);
    for (size_t i = 3; i < rest.size(); ++i) {
        if (rest[i] != '_') continue;
        std::string_view tag = rest.substr(i - 3, 3);
        if (tag != "VID" && tag != "PID") continue;
        std::string_view after = rest.substr(i + 1);
        if (tag == "VID") {
            ReadHexId(engine, after, record.VendorID);
            continue;
        }
        ReadHexId(engine, after, record.ProductID);
        if (after.size() > 4 && after[4] == '+') {
            std::string_view tail = after.substr(5);
            size_t count = 0;
            while (count < tail.size() && tail[count] >= '0' && tail[count] <= '9') ++count;
            std::string digits(tail.substr(0, count));
            int64_t value = 0;
            // More than ten digits cannot be a 32-bit number (and would wrap).
            if (count > 0 && count <= 10 && engine->str.try_str_to_sint(engine, digits.c_str(), &value) == qn::QN_TRUE &&
                value <= static_cast<int64_t>(UINT32_MAX)) {
                record.PortSerialText = digits;
                record.PortSerialNumber = static_cast<uint32_t>(value);
            }
        }
        break;
    }
    if (record.PortSerialNumber == 0) MakeUpSerial(engine, record);
}

void LvxSetSearchHandlers(TLvxLogProc log, TLvxAttachMethod attach, TLvxDetachMethod detach)
{
    LvxLogProc = std::move(log);
    LvxOnAttach = std::move(attach);
    LvxOnDetach = std::move(detach);
}

void LvxStartSearch(qn::p_qn engine)
{
    if (LvxEngine != nullptr) LvxTermSearch(LvxEngine);
    if (engine == nullptr) return;
    LvxEngine = engine;
    qn::qn_dev_added_proc.store(DevicesAddedCallback);
    qn::qn_dev_removed_proc.store(DevicesRemovedCallback);
    LvxQueueMutex = engine->sys.mutex_create(engine);
    if (LvxQueueMutex == nullptr) {
        // Without its queue every port found would be dropped: the watch
        // does not register, and says so now and at the next poll.
        engine->error_push_str(engine, qn::QN_SYSTEM_ERROR, kShowAbort, kQueueMutexFailed, 0);
        LvxStartFailed = true;
        return;
    }
    LvxQueue.clear();
    qn::hw_list_column_index(engine, "NAME", &LvxNameColumn);
    qn::hw_list_column_index(engine, "INSTANCE", &LvxInstanceColumn);
    LvxSearchRecord = qn::t_dev_user_record{12, nullptr, nullptr};
    LvxRunning.store(true);
    qn::qn_dev_using_add(engine, LvxSearchModule, &LvxSearchRecord);
}

void LvxPollSearch()
{
    if (LvxStartFailed) {
        LvxStartFailed = false;
        Log("Lumivex search not started: queue mutex could not be created.");
        return;
    }
    // A handler's nested event loop polls too; its ticks wait for the outer
    // poll, as they waited for the mutex it once held.
    if (!LvxRunning.load() || LvxPolling) return;
    std::vector<LvxEvent> taken;
    {
        QueueLock lock(LvxEngine, LvxQueueMutex, false);
        if (!lock.held()) return;
        // The oldest event, and the next too when it is of the other kind:
        // a port unplugged and plugged in again goes in the order it did.
        if (!LvxQueue.empty()) {
            taken.push_back(std::move(LvxQueue.front()));
            LvxQueue.pop_front();
            if (!LvxQueue.empty() && LvxQueue.front().attach != taken.front().attach) {
                taken.push_back(std::move(LvxQueue.front()));
                LvxQueue.pop_front();
            }
        }
    }
    struct PollMark {
        PollMark() { LvxPolling = true; }
        ~PollMark() { LvxPolling = false; }
    } mark;
    const uint64_t generation = LvxGeneration;
    for (LvxEvent& event : taken) {
        // A handler may have stopped the watch: what it had taken is dropped.
        if (!LvxRunning.load() || generation != LvxGeneration) return;
        std::string port = std::to_string(event.port);
        if (event.attach) {
            Log("Lumivex attached as COM" + port);
            if (event.record.SerialMadeUp)
                Log(std::string("Lumivex was assigned a ") + (event.record.SerialRandom ? "random" : "fixed") +
                    " serial number (COM" + port + ")");
            if (LvxOnAttach) LvxOnAttach(&event.record);
        } else {
            Log("Lumivex detached from COM" + port);
            if (LvxOnDetach) LvxOnDetach(event.port);
            Log("Lumivex removed from COM" + port);
        }
    }
}

void LvxTermSearch(qn::p_qn engine)
{
    if (engine != LvxEngine) throw std::invalid_argument("Exception - Invlid engine sent to LvxTermSearch.");
    if (LvxEngine == nullptr) return;
    LvxRunning.store(false);
    ++LvxGeneration;
    LvxStartFailed = false;
    // A watch that failed to start never registered.
    if (LvxQueueMutex != nullptr) {
        // Returns once no scan is telling the watch: none can be in a
        // callback after this.
        qn::qn_dev_using_remove(engine, LvxSearchModule);
        {
            QueueLock lock(engine, LvxQueueMutex, true);
            LvxQueue.clear();
        }
        engine->sys.mutex_destroy(engine, LvxQueueMutex);
        LvxQueueMutex = nullptr;
    }
    LvxEngine = nullptr;
}

void LvxSearchReset()
{
    if (LvxEngine != nullptr) LvxTermSearch(LvxEngine);
    LvxQueue.clear();
    LvxComPorts.clear();
    {
        std::lock_guard<std::mutex> guard(LvxMadeUp.lock);
        LvxMadeUp.first_given = false;
    }
    LvxSearchBalloon = false;
    LvxStartFailed = false;
}

void DevicesAddedCallback(qn::p_qn engine, qn::t_dev_user_record* user, qn::t_hw_list* list)
{
    ScanDeviceTable(engine, user, list, true);
}

void DevicesRemovedCallback(qn::p_qn engine, qn::t_dev_user_record* user, qn::t_hw_list* list)
{
    ScanDeviceTable(engine, user, list, false);
}

std::vector<tCPDataRec> LvxComPortsCopy()
{
    if (LvxQueueMutex == nullptr) return LvxComPorts;
    QueueLock lock(LvxEngine, LvxQueueMutex, true);
    return LvxComPorts;
}

}  // namespace lumivex
