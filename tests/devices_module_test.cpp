// The "devices" module on an engine from lib_init, under umockdev-wrapper:
// its module call and the datum stack in one table, then its life cycle with
// watchers subscribing while devices are plugged and unplugged, and what its
// end leaves. The entry points are this program's own exports.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LEDCtrlLocal.h"
#include "dev_udev.h"
#include "hw_list.h"
#include "qn_devices_module.h"
#include "umockdev_bed.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn;
using namespace qn::test;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Upper bound in milliseconds for every wait in these tests. The condition-variable waits on heard
// calls and qn_dev_wait_scans both use it, so a change that is never reported fails after 20
// seconds instead of hanging.
constexpr int64_t kWaitMs = 20000;

// Drains the engine's error queue by calling error_pop until it stops returning QN_OK. It returns
// the codes in the order popped and drops the texts and flags. Tests use it to discard errors left
// by setup, or to compare the exact codes that one step pushed.
std::vector<int64_t> pop_codes(p_qn e)
{
    std::vector<int64_t> codes;
    int64_t code = 0;
    uint64_t flags = 0;
    p_qn_str text = nullptr;
    while (e->error_pop(e, &code, &text, &flags) == QN_OK) codes.push_back(code);
    return codes;
}

// What watcher modules heard: "<watcher> <code> <NAME or INSTANCE>".
struct Heard {
    // Guards calls; changed is notified after every push so wait_heard can wake and recheck.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
};
// The watcher procedures get no pointer to the fixture, so they reach its Heard through this
// global, which SetUp sets before the module can call any watcher.
Heard* g_heard = nullptr;

// entry_retrieve takes the column before the row. A missing datum, a missing sysstr or a failed
// conversion gives an empty string, so a heard call then ends in a bare space instead of failing.
std::string cell(p_qn e, void* table, int64_t row, int64_t column)
{
    p_qn_datum v = e->list.table.entry_retrieve(e, table, column, row);
    p_qn_str text = nullptr;
    if (v == nullptr || v->sysstr == nullptr || e->str.sysstr_to_str(e, v->sysstr, &text) != QN_OK || text == nullptr)
        return {};
    return text;
}

// Commands below QN_MOD_MSG_FIRST are answered QN_OK and never recorded, so only messages reach
// the log. Parity picks the column: subscribing with added 0x200000 and removed 0x200001 makes an
// add read HW_NAME and a removal read HW_INSTANCE.
int64_t watcher_call(const char* who, p_qn e, uint64_t cmd, void* pdat, int64_t sdat)
{
    if (cmd < QN_MOD_MSG_FIRST) return QN_OK;
    std::lock_guard<std::mutex> guard(g_heard->lock);
    g_heard->calls.push_back(std::string(who) + " " + std::to_string(cmd) + " " +
                             cell(e, pdat, sdat, cmd % 2 == 0 ? HW_NAME : HW_INSTANCE));
    g_heard->changed.notify_all();
    return QN_OK;
}
// The three watchers differ only in the prefix they log, so calls can be counted per watcher.
int64_t first_watcher(p_qn e, void*, uint64_t cmd, void* pdat, int64_t sdat, uint64_t)
{
    return watcher_call("first", e, cmd, pdat, sdat);
}
int64_t second_watcher(p_qn e, void*, uint64_t cmd, void* pdat, int64_t sdat, uint64_t)
{
    return watcher_call("second", e, cmd, pdat, sdat);
}
int64_t probe_watcher(p_qn e, void*, uint64_t cmd, void* pdat, int64_t sdat, uint64_t)
{
    return watcher_call("probe", e, cmd, pdat, sdat);
}

// rfind(prefix, 0) == 0 matches only at position 0, so it counts the calls that start with prefix.
// Prefixes end in a space, so "probe 4194304 " never counts "probe 4194305 ..." calls.
size_t count_of(const std::vector<std::string>& calls, const std::string& prefix)
{
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Scans wait at this gate while a test changes the devices, so that each
// reads them whole: umockdev sends a device's events as it adds its parts.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    // Starts open, so scans run freely until change() closes it.
    bool open = true;
};
Gate g_gate;

// SetUp installs this as dev_enumerator. The wait sits in its own scope so the lock is released
// before dev_udev_enumerate runs: the gate only holds back the start of a scan, and change() can
// take the lock while a scan reads.
bool gated_enumerate(std::vector<dev_udev_row>& rows)
{
    {
        std::unique_lock<std::mutex> guard(g_gate.lock);
        g_gate.opened.wait(guard, [] { return g_gate.open; });
    }
    return dev_udev_enumerate(rows);
}

int64_t g_blocks = 0;
// Callback for mem.list. It ignores all its arguments and counts one per call, relying on blocks()
// to zero g_blocks first.
int64_t count_block(p_qn, p_qn_str, p_qn_str, int64_t, int64_t)
{
    ++g_blocks;
    return QN_OK;
}

class DevicesModule : public ::testing::Test {
public:
    // Order matters here. Errors from lib_init are drained, and the gated enumerator and g_heard
    // are in place before devices_init, so the module's first scan is already gated and recorded.
    void SetUp() override
    {
        bed = std::make_unique<Testbed>();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        ASSERT_EQ(lib_init(&e), QN_OK);
        pop_codes(e);
        dev_enumerator.store(gated_enumerate);
        g_heard = &heard;
        // RTLD_DEFAULT searches the program's own exports, so a missing export fails setup instead
        // of linking against something else.
        auto init = reinterpret_cast<int64_t (*)(p_qn)>(dlsym(RTLD_DEFAULT, "devices_init"));
        ASSERT_NE(init, nullptr) << "devices_init is not exported";
        ASSERT_NE(dlsym(RTLD_DEFAULT, "devices_term"), nullptr);
        ASSERT_EQ(init(e), QN_OK);
        // Confirms that devices_init registered a module named "devices"; every call() goes to
        // this pointer.
        module = e->mod.from_name(e, "devices");
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override
    {
        // devices_term runs even when a test already called it, which LifeCycleWithWatchers shows
        // returns QN_OK. The real enumerator is restored and the stack and error queue are emptied
        // for the next test.
        lumivex::LvxSearchReset();
        devices_term(e);
        dev_enumerator.store(dev_udev_enumerate);
        e->datum_stack_top = 0;
        pop_codes(e);
    }
    int64_t call(uint64_t cmd, void* pdat = nullptr, uint64_t udat = 0)
    {
        // sdat is always 0; pdat and udat carry each command's argument or out-pointer.
        return DevicesModuleCall(e, module, cmd, pdat, 0, udat);
    }
    int64_t state()
    {
        // The query's result is checked with EXPECT rather than ASSERT, so state() still returns
        // whatever was written, or -1 if nothing was.
        int64_t s = -1;
        EXPECT_EQ(call(QN_MOD_CMD_STATE, &s), QN_OK);
        return s;
    }
    void push_str(p_qn_str s)
    {
        t_qn_datum v{};
        v.str = s;
        DatumStackPush(e, QN_TYPE_STR, v);
    }
    void push_uint(uint64_t u)
    {
        t_qn_datum v{};
        v.uint = u;
        DatumStackPush(e, QN_TYPE_UINT, v);
    }
    // The arguments are pushed column first and removed last, and the module pops them in reverse.
    // In the call table, a NULL watcher text leaves the 2 texts below it, a NULL pattern leaves 1
    // and a NULL column leaves 0. A success leaves only the handle.
    int64_t subscribe(p_qn_str column, p_qn_str pattern, p_qn_str watcher, uint64_t added, uint64_t removed)
    {
        push_str(column);
        push_str(pattern);
        push_str(watcher);
        push_uint(added);
        push_uint(removed);
        return call(QN_DEVICES_SUBSCRIBE);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(heard.lock);
        // Empties the log under the lock and returns everything heard since the previous take().
        return std::exchange(heard.calls, {});
    }
    // Waits until `count` calls starting with `prefix` have been heard.
    bool wait_heard(const std::string& prefix, size_t count)
    {
        // The predicate is checked under the lock before sleeping, so a notify that came before
        // the wait is not lost. A timeout returns false.
        std::unique_lock<std::mutex> guard(heard.lock);
        return heard.changed.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                      [&] { return count_of(heard.calls, prefix) >= count; });
    }
    // The hot-plug watch hands its events over in polls: one after each scan
    // that ends, until done() holds or the scans stop coming.
    template <typename Done>
    void watch_until(std::vector<std::string>& events, Done done)
    {
        for (;;) {
            // Taking the count before polling means waiting for seen + 1 waits for a scan that
            // ends after this poll. The loop stops when done() holds, or when a poll added nothing
            // and no new scan ended within kWaitMs.
            const uint64_t seen = qn_dev_scans_completed();
            const size_t before = events.size();
            lumivex::LvxPollSearch();
            if (done()) return;
            // A poll hands over one attach at most: the next may have more.
            if (events.size() == before && !qn_dev_wait_scans(seen + 1, kWaitMs)) return;
        }
    }
    // Plugs or unplugs with the scans held until the devices are whole.
    template <typename Change>
    void change(Change c)
    {
        {
            std::lock_guard<std::mutex> guard(g_gate.lock);
            // With the gate closed, any scan that starts during c() waits in gated_enumerate until
            // the device's parts are all in place.
            g_gate.open = false;
        }
        c();
        {
            std::lock_guard<std::mutex> guard(g_gate.lock);
            g_gate.open = true;
        }
        // Notified after open is set under the lock, so woken scans see it true.
        g_gate.opened.notify_all();
    }
    // The engine's blocks, every module's.
    int64_t blocks()
    {
        // Reset before listing, since count_block only increments.
        g_blocks = 0;
        e->mem.list(e, count_block);
        return g_blocks;
    }
    // The engine's own parameter client on a CALL channel.
    void* params_child(void* conn, void* parent, p_qn_str name)
    {
        // Thin wrapper for the engine's parameter lookup; a null parent looks at the top level.
        return e->param.child_from_name(e, conn, parent, name);
    }

    // Created in SetUp, before the umockdev check runs.
    std::unique_ptr<Testbed> bed;
    // Owned by the fixture; g_heard points here for the whole test.
    Heard heard;
    p_qn e = nullptr;
    void* module = nullptr;
};

// A push with a string-resource code, as the datum stack makes its errors.
struct coded_push {
    int64_t code;
    uint64_t flags;
    uint64_t scode;
    // The defaulted == lets EXPECT_EQ compare whole vectors of pushes.
    bool operator==(const coded_push&) const = default;
};

// gtest uses this on a mismatch, printing scode in hex.
void PrintTo(const coded_push& p, std::ostream* os)
{
    *os << "{" << p.code << ", flags " << p.flags << ", 0x" << std::hex << p.scode << std::dec << "}";
}

// Cleared before each case, so it holds only that case's pushes.
std::vector<coded_push> g_coded;
f_qn_error_push_code g_real_push_code = nullptr;

// Records the push, then forwards it, so the engine's queue still gets the error and pop_codes
// sees it too.
void recording_push_code(p_qn engine, int64_t code, uint64_t flags, uint64_t scode)
{
    g_coded.push_back({code, flags, scode});
    g_real_push_code(engine, code, flags, scode);
}

// Each row runs on a module that is registered but not initiated.
struct call_case {
    const char* what;
    // Runs the case; its return value is compared with answer.
    std::function<int64_t(DevicesModule&)> run;
    int64_t answer;
    std::vector<int64_t> errors;  // codes pushed, oldest first
    // Expected datum_stack_top after run; the loop resets the top afterwards.
    int64_t stack_left;
    std::vector<coded_push> coded = {};  // of those, the ones with a resource code
};

// Flags that every datum-stack error in the table is expected to carry.
constexpr uint64_t kStackFlags = 49;

// Returns the code of a thrown engine_exception, or QN_OK when f returns normally. Other exception
// types are not caught.
int64_t raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const engine_exception& x) {
        return x.code();
    }
    return QN_OK;
}

TEST_F(DevicesModule, ModuleCallAndDatumStack)
{
    // The table's lambdas take the fixture as an argument, so the loop passes this alias.
    auto& t = *this;
    const std::vector<call_case> cases = {
        {"command 4103", [](DevicesModule& t) { return t.call(4103); }, QN_UNSUPPORTED, {}, 0},
        {"state before initiate", [](DevicesModule& t) { return t.state(); }, QN_UNINITIATED, {}, 0},
        {"start without a pad", [](DevicesModule& t) { return t.call(QN_MOD_CMD_START); }, QN_NOT_OPEN, {}, 0},
        {"stop and terminate without a pad",
         [](DevicesModule& t) { return t.call(QN_MOD_CMD_STOP) + t.call(QN_MOD_CMD_TERMINATE) - QN_OK; }, QN_OK, {}, 0},
        {"initiate without a pad: the error pushed, still uninitiated; start then has no pad",
         [](DevicesModule& t) {
             // pad_create is made to fail with QN_RESOURCES only for this one call and restored
             // straight after, so later cases use the real one.
             const f_qn_mod_pad_create real = t.e->mod.pad_create;
             t.e->mod.pad_create = [](p_qn, void*, int64_t, p_qn_pointer) -> int64_t { return QN_RESOURCES; };
             const int64_t r = t.call(QN_MOD_CMD_INITIATE);
             t.e->mod.pad_create = real;
             EXPECT_EQ(t.state(), QN_UNINITIATED);
             EXPECT_EQ(t.call(QN_MOD_CMD_START), QN_NOT_OPEN);
             return r;
         },
         QN_RESOURCES, {QN_RESOURCES}, 0},
        {"initiate without a \"_params\" target: no parameter, and the module still starts and ends",
         [](DevicesModule& t) {
             p_qn_str real = t.e->name;
             // The engine's name is swapped only during initiate and restored before the real
             // "_params" tree is checked for a missing Devices entry.
             t.e->name = "no such engine";
             EXPECT_EQ(t.call(QN_MOD_CMD_INITIATE), QN_OK);
             t.e->name = real;
             EXPECT_EQ(t.state(), QN_INITIATED);
             const std::string params = std::string(real) + "_params";
             void* conn = t.e->msg.chan_open(t.e, params.c_str(), "test", 1, 0);
             void* libraries = t.params_child(conn, nullptr, "Libraries");
             EXPECT_EQ(t.params_child(conn, libraries, "Devices"), nullptr);
             t.e->msg.chan_close(t.e, conn);
             // The open's errors are drained here so that the case's own error list stays empty.
             EXPECT_FALSE(pop_codes(t.e).empty()) << "the failed open pushed nothing";
             // Counting scans before start lets the wait below cover the scan that start begins.
             const uint64_t scans = qn_dev_scans_completed();
             EXPECT_EQ(t.call(QN_MOD_CMD_START), QN_OK);
             EXPECT_EQ(t.state(), QN_RUNNING);
             // The scan's own errors (a first scan has no list to lock) are
             // not the module's.
             EXPECT_TRUE(qn_dev_wait_scans(scans + 1, kWaitMs));
             pop_codes(t.e);
             EXPECT_EQ(t.call(QN_MOD_CMD_TERMINATE), QN_OK);
             return t.state();
         },
         QN_UNINITIATED, {}, 0},
        {"property count",
         [](DevicesModule& t) {
             int64_t n = 0;
             // 9 columns, so 9 is the first out-of-range index in "property name of 9".
             EXPECT_EQ(t.call(QN_DEVICES_PROPERTY_COUNT, &n), QN_OK);
             return n;
         },
         9, {}, 0},
        {"property index of DRIVER",
         [](DevicesModule& t) {
             EXPECT_EQ(t.call(QN_DEVICES_PROPERTY_INDEX, const_cast<char*>("DRIVER")), QN_OK);
             // The index comes back on the datum stack as a UINT; popping it leaves stack_left at
             // 0.
             return static_cast<int64_t>(DatumStackPop(t.e, QN_TYPE_UINT)->uint);
         },
         7, {}, 0},
        {"property index of a name no column has",
         [](DevicesModule& t) { return t.call(QN_DEVICES_PROPERTY_INDEX, const_cast<char*>("name")); }, QN_ERR_NAME, {}, 0},
        {"property name of 4",
         [](DevicesModule& t) {
             p_qn_str name = nullptr;
             // udat carries the index; index 4 names the DEVICE column.
             EXPECT_EQ(t.call(QN_DEVICES_PROPERTY_NAME, &name, 4), QN_OK);
             EXPECT_STREQ(name, "DEVICE");
             return QN_OK;
         },
         QN_OK, {}, 0},
        {"property name of 9", [](DevicesModule& t) {
             p_qn_str name = nullptr;
             return t.call(QN_DEVICES_PROPERTY_NAME, &name, 9);
         }, QN_ERR_VALUE, {}, 0},
        {"property name without pdat", [](DevicesModule& t) { return t.call(QN_DEVICES_PROPERTY_NAME, nullptr, 1); },
         QN_ERR_NAME, {}, 0},
        {"a subscribe with four arguments",
         [](DevicesModule& t) {
             // Only four arguments go onto the stack, so the module's fifth pop finds it empty and
             // throws; raised turns the throw into QN_RESOURCES.
             return raised([&] {
                 t.push_str("NAME");
                 t.push_str("x");
                 t.push_uint(1);
                 t.push_uint(2);
                 t.call(QN_DEVICES_SUBSCRIBE);
             });
         },
         QN_RESOURCES, {QN_RESOURCES}, 0, {{QN_RESOURCES, kStackFlags, QN_RES_STACK_EMPTY}}},
        {"a subscribe whose watcher name is a NULL text: refused, the two texts under it left",
         [](DevicesModule& t) {
             return raised([&] {
                 t.push_str("NAME");
                 t.push_str("x");
                 t.push_str(nullptr);
                 t.push_uint(1);
                 t.push_uint(2);
                 t.call(QN_DEVICES_SUBSCRIBE);
             });
         },
         QN_RESOURCES, {QN_RESOURCES}, 2, {{QN_RESOURCES, kStackFlags, QN_RES_STACK_TYPE}}},
        {"a subscribe whose pattern is a NULL text",
         [](DevicesModule& t) { return raised([&] { t.subscribe("NAME", nullptr, "devices", 1, 2); }); }, QN_RESOURCES,
         {QN_RESOURCES}, 1, {{QN_RESOURCES, kStackFlags, QN_RES_STACK_TYPE}}},
        {"a subscribe whose column name is a NULL text",
         [](DevicesModule& t) { return raised([&] { t.subscribe(nullptr, "x", "devices", 1, 2); }); }, QN_RESOURCES,
         {QN_RESOURCES}, 0, {{QN_RESOURCES, kStackFlags, QN_RES_STACK_TYPE}}},
        {"a subscribe of the column \"name\"", [](DevicesModule& t) { return t.subscribe("name", "x", "devices", 1, 2); },
         QN_ERR_NAME, {}, 0},
        {"a subscribe whose watcher is no module",
         [](DevicesModule& t) { return t.subscribe("NAME", "x", "nobody", 1, 2); }, QN_ERR_NAME, {}, 0},
        {"unsubscribe of a handle that is no subscription",
         [](DevicesModule& t) {
             // The address of a local was never returned by subscribe, so it cannot match any
             // handle.
             int64_t local = 0;
             return t.call(QN_DEVICES_UNSUBSCRIBE, &local);
         },
         QN_ERR_HANDLE, {}, 0},
        {"unsubscribe of another record's live subscription: refused, and it stays",
         [](DevicesModule& t) {
             EXPECT_EQ(t.call(QN_MOD_CMD_INITIATE), QN_OK);
             // A separate record registered directly, so the handle belongs to it and not to the
             // module's own subscriptions.
             t_dev_user_record other{QN_RUNNING, nullptr, nullptr};
             void* theirs = nullptr;
             EXPECT_EQ(qn_dev_watch_register(t.e, &other, HW_NAME, "x", "devices", 1, 2, &theirs), QN_OK);
             const int64_t r = t.call(QN_DEVICES_UNSUBSCRIBE, theirs);
             // A successful unregister here proves the module's refusal left the subscription
             // alive.
             EXPECT_EQ(qn_dev_watch_unregister(t.e, theirs), QN_OK) << "the refused subscription was freed";
             qn_dev_watch_clear(t.e, &other);
             EXPECT_EQ(t.call(QN_MOD_CMD_TERMINATE), QN_OK);
             return r;
         },
         QN_ERR_HANDLE, {}, 0},
        {"a message the module does not know", [](DevicesModule& t) { return t.call(0x100005); }, QN_UNSUPPORTED, {}, 0},
        {"1024 pushes, then the 1025th",
         [](DevicesModule& t) {
             // Fills the stack to 1024; the 1025th push throws and leaves the top at 1024, with
             // 1023 as the last value accepted.
             for (int i = 0; i < 1024; ++i) t.push_uint(static_cast<uint64_t>(i));
             int64_t r = raised([&] { t.push_uint(1024); });
             EXPECT_EQ(t.e->datum_stack_top, 1024);
             EXPECT_EQ(DatumStackPop(t.e, QN_TYPE_UINT)->uint, 1023u);
             t.e->datum_stack_top = 0;
             return r;
         },
         QN_RESOURCES, {QN_RESOURCES}, 0, {{QN_RESOURCES, kStackFlags, QN_RES_STACK_FULL}}},
        {"a pop of another type takes the entry off",
         [](DevicesModule& t) {
             t.push_uint(5);
             // Expected stack_left 0 shows the mismatched pop still removed the entry.
             return raised([&] { DatumStackPop(t.e, QN_TYPE_STR); });
         },
         QN_RESOURCES, {QN_RESOURCES}, 0, {{QN_RESOURCES, kStackFlags, QN_RES_STACK_TYPE}}},
    };
    // The recorder stays in place for the whole table and is restored after the loop.
    g_real_push_code = e->error_push_code;
    e->error_push_code = recording_push_code;
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.what);
        g_coded.clear();
        EXPECT_EQ(c.run(t), c.answer);
        EXPECT_EQ(pop_codes(e), c.errors);
        EXPECT_EQ(g_coded, c.coded);
        EXPECT_EQ(e->datum_stack_top, c.stack_left);
        // Resetting the top keeps one case's leftovers from shifting the next case's pops.
        e->datum_stack_top = 0;
    }
    e->error_push_code = g_real_push_code;
}

TEST_F(DevicesModule, LifeCycleWithWatchers)
{
    // The watcher modules and this test's channel to the tree come first:
    // the engine keeps a module's closed uid after it goes.
    using watcher_proc = int64_t (*)(p_qn, void*, uint64_t, void*, int64_t, uint64_t);
    const std::pair<p_qn_str, watcher_proc> watchers[] = {
        {"first", first_watcher}, {"second", second_watcher}, {"probe", probe_watcher}};
    // The watchers and the channel exist before the baseline, so the final block count covers only
    // what the module and the watch leave.
    for (const auto& [name, proc] : watchers) ASSERT_NE(e->mod.register_(e, name, proc, 0), nullptr);
    const std::string params = std::string(e->name) + "_params";
    void* conn = e->msg.chan_open(e, params.c_str(), "test", 1, 0);
    ASSERT_NE(conn, nullptr);
    pop_codes(e);
    // The block count at this point is compared with the count after everything is torn down.
    const int64_t baseline = blocks();
    // Records whether the datum-stack array existed yet, so a later allocation of it is not
    // charged to the module.
    const bool stack_before = e->datum_stack != nullptr;

    const Usb device{"1", "ttyACM0"};
    void* installed = nullptr;
    // Installing the already-registered module returns that same pointer and initiates it, which
    // adds Devices under Libraries.
    ASSERT_EQ(e->mod.install(e, "devices", &installed), QN_OK);
    EXPECT_EQ(installed, module);
    EXPECT_EQ(state(), QN_INITIATED);
    void* libraries = params_child(conn, nullptr, "Libraries");
    ASSERT_NE(libraries, nullptr);
    EXPECT_NE(params_child(conn, libraries, "Devices"), nullptr);
    int64_t under_root_devices = -1;
    e->param.child_count(e, conn, params_child(conn, nullptr, "Devices"), &under_root_devices);
    EXPECT_EQ(under_root_devices, 0);

    // The program's hot-plug watch on the same engine, a user of the scan
    // beside the module.
    lumivex::LvxSearchReset();
    std::vector<std::string> watch_events;
    // The handlers append to watch_events; attach records the port number, which is later matched
    // against a detach.
    lumivex::LvxSetSearchHandlers(
        [&](const char* text, bool) { watch_events.push_back(std::string("log ") + text); },
        [&](lumivex::PCPDataRec r) { watch_events.push_back("attach " + std::to_string(r->PortNumber)); },
        [&](int32_t n) { watch_events.push_back("detach " + std::to_string(n)); });
    lumivex::LvxStartSearch(e);

    ASSERT_EQ(call(QN_MOD_CMD_START), QN_OK);
    EXPECT_EQ(state(), QN_RUNNING);

    // The added code 0x200000 is logged as 2097152 and the removed code 0x200001 as 2097153.
    ASSERT_EQ(subscribe("NAME", "(COM", "first", 0x200000, 0x200001), QN_OK);
    ASSERT_EQ(e->datum_stack_top, 1) << "only the handle is left";
    void* first = DatumStackPop(e, QN_TYPE_HANDLE)->ptr;
    // Every row: the test knows when a change has been told.
    ASSERT_EQ(subscribe("INSTANCE", "*", "probe", 0x400000, 0x400001), QN_OK);
    // This handle is never unsubscribed by hand; it goes when the module terminates.
    DatumStackPop(e, QN_TYPE_HANDLE);

    change([&] { bed->plug(device); });
    // The device gives two rows, both heard by probe, and only one of them has a NAME containing
    // "(COM".
    ASSERT_TRUE(wait_heard("probe 4194304 ", 2));
    std::vector<std::string> calls = take();
    ASSERT_EQ(count_of(calls, "first "), 1u) << ::testing::PrintToString(calls);
    EXPECT_THAT(calls, Contains(MatchesRegex("first 2097152 .*\\(COM[0-9]+\\)")));

    // The second watcher alone hears of the devices present, once.
    ASSERT_EQ(subscribe("INSTANCE", "*", "second", 0x300000, 0x300001), QN_OK);
    void* second = DatumStackPop(e, QN_TYPE_HANDLE)->ptr;
    calls = take();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls, Each(StartsWith("second 3145728 ")));

    change([&] { bed->unplug(device); });
    ASSERT_TRUE(wait_heard("probe 4194305 ", 2));
    ASSERT_TRUE(wait_heard("second 3145729 ", 2));
    calls = take();
    EXPECT_EQ(count_of(calls, "first 2097153 "), 1u);
    EXPECT_EQ(count_of(calls, "second 3145729 "), 2u);
    // 2 from probe, 2 from second and 1 from first make 5.
    EXPECT_EQ(calls.size(), 5u);

    EXPECT_EQ(call(QN_DEVICES_UNSUBSCRIBE, first), QN_OK);
    // The first unsubscribe freed the handle, so the second finds nothing.
    EXPECT_EQ(call(QN_DEVICES_UNSUBSCRIBE, first), QN_ERR_HANDLE);
    const Usb another{"2", "ttyACM1"};  // umockdev keeps the first one's node
    change([&] { bed->plug(another); });
    ASSERT_TRUE(wait_heard("probe 4194304 ", 2));
    ASSERT_TRUE(wait_heard("second 3145728 ", 2));
    calls = take();
    EXPECT_EQ(count_of(calls, "first "), 0u) << "an unsubscribed watcher heard the plug";

    // The module stops; the hot-plug watch still hears the device go.
    ASSERT_EQ(call(QN_MOD_CMD_STOP), QN_OK);
    EXPECT_EQ(state(), QN_INITIATED);
    // Both plugs must reach the watch before the unplug, so the last attach is known to be
    // another's port.
    watch_until(watch_events, [&] { return count_of(watch_events, "attach ") == 2; });
    ASSERT_EQ(count_of(watch_events, "attach "), 2u);
    std::string another_port;
    // The last attach seen belongs to another, the later plug.
    for (const std::string& event : watch_events)
        if (event.rfind("attach ", 0) == 0) another_port = event.substr(7);
    const size_t before_unplug = watch_events.size();
    change([&] { bed->unplug(another); });
    // Two detaches are needed: the first device's, then another's.
    watch_until(watch_events, [&] { return count_of(watch_events, "detach ") == 2; });
    EXPECT_THAT(std::vector<std::string>(watch_events.begin() + before_unplug, watch_events.end()),
                Contains("detach " + another_port))
        << "the hot-plug watch stopped with the module";
    EXPECT_TRUE(take().empty()) << "a stopped module's watchers heard the unplug";

    // The end: the subscriptions still held go with the pad. With the
    // watch gone too, the scan keeps no list.
    ASSERT_EQ(call(QN_MOD_CMD_TERMINATE), QN_OK);
    EXPECT_EQ(state(), QN_UNINITIATED);
    EXPECT_EQ(qn_dev_watch_unregister(e, second), QN_ERR_HANDLE) << "the pad's subscription outlived it";
    EXPECT_EQ(params_child(conn, libraries, "Devices"), nullptr);
    lumivex::LvxTermSearch(e);
    pop_codes(e);
    // The datum stack's array stays with the engine.
    const int64_t kept_stack = !stack_before && e->datum_stack != nullptr ? 1 : 0;
    EXPECT_EQ(blocks() - kept_stack, baseline) << "the module's pad, channel, parameter or subscriptions left blocks";
    // devices_term removes the module by name, and a second call still returns QN_OK.
    EXPECT_EQ(devices_term(e), QN_OK);
    EXPECT_EQ(e->mod.from_name(e, "devices"), nullptr);
    EXPECT_EQ(devices_term(e), QN_OK) << "a second term does nothing";
    e->msg.chan_close(e, conn);
    // The watcher modules are deregistered last, after the module that called them is gone.
    for (p_qn_str name : {"first", "second", "probe"}) e->mod.deregister(e, e->mod.from_name(e, name));
    pop_codes(e);
}

}  // namespace
