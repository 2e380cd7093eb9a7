// Device lists and their comparison, column lookups, and watcher
// subscriptions told about lists built by hand (no scan runs here).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dev_udev.h"
#include "hw_list.h"
#include "qn_devices_procs.h"

namespace {

using namespace qn;

using Cells = std::array<const char*, kHwColumns>;  // NULL: an empty cell

// One error record taken off the engine, its NULL text kept as an empty string.
struct Popped {
    int64_t code;
    uint64_t flags;
    std::string text;
    bool operator==(const Popped&) const = default;
};

// Pops until error_pop stops returning QN_OK, which also leaves the engine with no records.
std::vector<Popped> pop_errors(p_qn e)
{
    std::vector<Popped> out;
    int64_t code = 0;
    uint64_t flags = 0;
    p_qn_str text = nullptr;
    while (e->error_pop(e, &code, &text, &flags) == QN_OK) out.push_back({code, flags, text ? text : ""});
    return out;
}

// Widens each byte to one UTF-16 unit; correct only for ASCII input, which is all the tests pass
// it.
std::u16string wide(const char* s)
{
    std::u16string out;
    for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return out;
}

// Keeps the low byte of each UTF-16 unit; a NULL text gives an empty string.
std::string narrow(p_sysstr s)
{
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

// Every column not given stays NULL, an empty cell.
Cells row(const char* instance, const char* name = nullptr, const char* physical = nullptr)
{
    Cells c{};
    c[HW_PHYSICAL] = physical;
    c[HW_INSTANCE] = instance;
    c[HW_NAME] = name;
    return c;
}

t_hw_list* make_list(p_qn e, const std::vector<Cells>& rows)
{
    // The last argument is false, so the list starts unlocked; the locking test shows true makes
    // it locked.
    t_hw_list* list = hw_list_create(e, e->module, true, false);
    // One scratch array of kHwColumns cells is refilled for every row.
    void* cells = e->datum.array_create(e, kHwColumns);
    for (const Cells& r : rows) {
        for (const char* text : r) {
            // Each cell is an owning system string made outside the ring; a NULL text stays NULL.
            _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_SYSSTR), {}};
            d.value.sysstr = text ? e->str.unmanaged_sysstr(e, wide(text).c_str()) : nullptr;
            e->datum.array_append(e, cells, &d);
        }
        hw_list_add_row(list, cells);
        // Emptied so the next row's cells are appended from index 0 again.
        e->datum.array_clear(e, cells);
    }
    e->datum.array_destroy(e, cells);
    return list;
}

std::vector<std::string> column(const t_hw_list* list, int64_t col)
{
    std::vector<std::string> out;
    // Reads one column of every row, in the table's own order.
    for (int32_t r = 0; r < hw_list_row_count(list); ++r) out.push_back(narrow(hw_list_cell(list, col, r)));
    return out;
}

class DeviceList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib_init(&e), QN_OK);
        // Drops any error records that engine start-up left behind.
        pop_errors(e);
    }
    p_qn e = nullptr;
};

TEST_F(DeviceList, ColumnNamesAndIndexes)
{
    struct Case {
        const char* name;
        int64_t result;
        int64_t index;
    };
    // Names must match exactly: lower case, a trailing space, an empty name and NULL are all
    // refused, and the index is set to -1 rather than left at 77.
    const Case by_name[] = {
        {"PHYSICAL", QN_OK, 0}, {"INSTANCE", QN_OK, 1},    {"NAME", QN_OK, 5},           {"ENUMERATOR", QN_OK, 8},
        {"name", QN_ERR_NAME, -1}, {"NAME ", QN_ERR_NAME, -1}, {"", QN_ERR_NAME, -1}, {nullptr, QN_ERR_NAME, -1},
    };
    for (const Case& c : by_name) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        int64_t index = 77;
        EXPECT_EQ(hw_list_column_index(e, c.name, &index), c.result);
        EXPECT_EQ(index, c.index);
    }
    // A NULL output pointer gives QN_ERR_NULL.
    EXPECT_EQ(hw_list_column_index(e, "NAME", nullptr), QN_ERR_NULL);

    // Every column's name must agree with hw_list_columns and map back to its own index.
    for (int64_t i = 0; i < kHwColumns; ++i) {
        p_qn_str name = nullptr;
        ASSERT_EQ(hw_list_column_name(e, i, &name), QN_OK);
        EXPECT_STREQ(name, hw_list_columns[i]);
        int64_t back = -1;
        EXPECT_EQ(hw_list_column_index(e, name, &back), QN_OK);
        EXPECT_EQ(back, i);
    }
    // 9 is the first index past the last column; on failure the output is set to NULL.
    for (int64_t bad : {int64_t{9}, int64_t{-1}, INT64_MAX}) {
        p_qn_str name = "untouched";
        EXPECT_EQ(hw_list_column_name(e, bad, &name), QN_ERR_VALUE) << bad;
        EXPECT_EQ(name, nullptr);
    }
    // A NULL output pointer here gives QN_ERR_NAME, unlike the index lookup's QN_ERR_NULL.
    EXPECT_EQ(hw_list_column_name(e, 8, nullptr), QN_ERR_NAME);
    // None of these refusals pushes an error record.
    EXPECT_TRUE(pop_errors(e).empty());
}

TEST_F(DeviceList, NewListIsEmptySortedByInstanceAndNamed)
{
    t_hw_list* list = make_list(e, {row("B"), row("D"), row("A"), row("C")});
    EXPECT_EQ(hw_list_engine(list), e);
    EXPECT_EQ(hw_list_row_count(list), 4);
    // Rows come back in descending INSTANCE order, not the order they were added in.
    EXPECT_EQ(column(list, HW_INSTANCE), (std::vector<std::string>{"D", "C", "B", "A"}));
    EXPECT_EQ(e->list.table.column_count(e, hw_list_table(list)), uint64_t(kHwColumns));
    p_qn_str name = nullptr;
    e->list.table.column_name(e, hw_list_table(list), HW_ENUMERATOR, &name);
    EXPECT_STREQ(name, "ENUMERATOR");
    // Destroy also sets the caller's variable to NULL.
    hw_list_destroy(&list);
    EXPECT_EQ(list, nullptr);
    hw_list_destroy(&list);  // a NULL variable is left alone
    hw_list_destroy(nullptr);
    // A NULL list reads as zero rows and no engine.
    EXPECT_EQ(hw_list_row_count(nullptr), 0);
    EXPECT_EQ(hw_list_engine(nullptr), nullptr);
}

// The scan's rows become UTF-16 cells. Rows may come from anywhere, so a
// cell that is not UTF-8 must still come out as well-formed text.
TEST_F(DeviceList, FilledCellsAreUtf16WithOneReplacementPerIllFormedPart)
{
    const std::u16string fffd = u"\uFFFD";
    const struct {
        const char* what;
        std::string device;
        std::u16string cell;
    } cases[] = {
        {"two-byte characters", "Gr\xC3\xBC\xC3\x9F", u"Gr\u00FC\u00DF"},
        {"beyond the 16-bit range: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a Latin-1 byte leaves the next letter alone", "a\xE9" "b", u"a" + fffd + u"b"},
        {"a byte that leads nothing", "\xFF" "xyz", fffd + u"xyz"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"an encoded surrogate", "\xED\xA0\x80" "z", fffd + fffd + fffd + u"z"},
        {"cut short at the end", "ab\xE2\x82", u"ab" + fffd},
    };
    // Each row's INSTANCE, "ROW\" and the case index, is unique and tells which case the row
    // holds; DEVICE carries the bytes under test.
    std::vector<dev_udev_row> rows;
    for (size_t i = 0; i < std::size(cases); ++i) {
        dev_udev_row r;
        r.cells[HW_INSTANCE] = "ROW\\" + std::to_string(i);
        r.cells[HW_DEVICE] = cases[i].device;
        rows.push_back(r);
    }
    t_hw_list* list = hw_list_create(e, e->module, true, false);
    qn_dev_fill_list(list, rows);
    ASSERT_EQ(hw_list_row_count(list), static_cast<int32_t>(std::size(cases)));
    for (int32_t r = 0; r < hw_list_row_count(list); ++r) {
        // The table sorts the rows, so the case index is read back from INSTANCE after its
        // four-character prefix.
        size_t i = std::stoul(narrow(hw_list_cell(list, HW_INSTANCE, r)).substr(4));
        SCOPED_TRACE(cases[i].what);
        p_sysstr cell = hw_list_cell(list, HW_DEVICE, r);
        // A NULL cell is compared as an empty text.
        EXPECT_EQ(cell ? std::u16string(cell) : std::u16string(), cases[i].cell);
    }
    hw_list_destroy(&list);
    EXPECT_TRUE(pop_errors(e).empty());
}

TEST_F(DeviceList, RowCountCountsOnlyRowsTheTableTook)
{
    t_hw_list* list = make_list(e, {row("A", "first")});
    pop_errors(e);
    // Another list may hold INSTANCE "A" too: duplicates are refused only within one table.
    t_hw_list* again = make_list(e, {row("A", "second"), row("B")});
    EXPECT_EQ(hw_list_row_count(again), 2);
    void* cells = e->datum.array_create(e, kHwColumns);
    for (int64_t c = 0; c < kHwColumns; ++c) {
        _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_SYSSTR), {}};
        d.value.sysstr = c == HW_INSTANCE ? e->str.unmanaged_sysstr(e, u"A") : nullptr;
        e->datum.array_append(e, cells, &d);
    }
    // A row with an INSTANCE already in this list is refused with -1, and the row count stays 1.
    EXPECT_EQ(hw_list_add_row(list, cells), -1);
    EXPECT_EQ(hw_list_row_count(list), 1);
    EXPECT_EQ(static_cast<int64_t>(e->list.table.length(e, hw_list_table(list))), 1);
    EXPECT_EQ(pop_errors(e).size(), 1u) << "the table's own report of the duplicate";
    e->datum.array_destroy(e, cells);
    hw_list_destroy(&list);
    hw_list_destroy(&again);
}

TEST_F(DeviceList, LockingNoListFailsQuietlyAndALockedListIsHeld)
{
    // Locking or unlocking no list fails quietly and pushes no error.
    EXPECT_FALSE(hw_list_lock(nullptr));
    hw_list_unlock(nullptr);
    EXPECT_TRUE(pop_errors(e).empty());

    t_hw_list* list = hw_list_create(e, e->module, true, true);
    EXPECT_TRUE(list->locked);
    int64_t elsewhere = 0;
    // Another thread tries with a zero timeout and gets QN_TIMEOUT, which shows the list was
    // created holding its mutex.
    std::thread([&] { elsewhere = e->sys.mutex_acquire(e, list->mutex, 0); }).join();
    EXPECT_EQ(elsewhere, QN_TIMEOUT);
    hw_list_unlock(list);
    EXPECT_FALSE(list->locked);
    // After the unlock, another thread can take the mutex at once and gives it back.
    std::thread([&] {
        elsewhere = e->sys.mutex_acquire(e, list->mutex, 0);
        e->sys.mutex_release(e, list->mutex);
    }).join();
    EXPECT_EQ(elsewhere, QN_OK);
    hw_list_destroy(&list);
}

TEST_F(DeviceList, DiffCases)
{
    struct Case {
        const char* what;
        std::vector<Cells> fresh;
        bool has_current;
        std::vector<Cells> current;
        std::vector<std::string> added;    // INSTANCE, NAME of each row
        std::vector<std::string> removed;  // empty: no list at all
    };
    // Rows are matched by INSTANCE alone, so a row whose other cells changed is neither added nor
    // removed.
    const Case cases[] = {
        {"against no current list every row is added",
         {row("USB\\B", "Port (COM2)"), row("USB\\A", "Port (COM1)")},
         false,
         {},
         {"USB\\B|Port (COM2)", "USB\\A|Port (COM1)"},
         {}},
        {"same INSTANCE, other cells changed: nothing",
         {row("USB\\A", "Port (COM7)", "/dev/ttyACM3")},
         true,
         {row("USB\\A", "Port (COM1)", "/dev/ttyACM0")},
         {},
         {}},
        {"one unplugged",
         {row("USB\\A", "Port (COM1)")},
         true,
         {row("USB\\A", "Port (COM1)"), row("USB\\B", "Port (COM2)")},
         {},
         {"USB\\B|Port (COM2)"}},
        {"one added and one removed",
         {row("USB\\A", "Port (COM1)"), row("USB\\C", "Port (COM3)")},
         true,
         {row("USB\\A", "Port (COM1)"), row("USB\\B", "Port (COM2)")},
         {"USB\\C|Port (COM3)"},
         {"USB\\B|Port (COM2)"}},
        {"both empty", {}, true, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t_hw_list* fresh = make_list(e, c.fresh);
        t_hw_list* current = c.has_current ? make_list(e, c.current) : nullptr;
        t_hw_list* added = nullptr;
        t_hw_list* removed = nullptr;
        // Rows in the fresh list but not the current one go to added; rows only in the current one
        // go to removed.
        hw_list_diff(fresh, current, &added, &removed);
        // The results hold copies: they outlive both lists.
        hw_list_destroy(&fresh);
        hw_list_destroy(&current);
        // A NULL result counts as zero rows, so absent lists compare as empty.
        auto rows_of = [](t_hw_list* list) {
            std::vector<std::string> out;
            for (int32_t r = 0; r < hw_list_row_count(list); ++r)
                out.push_back(narrow(hw_list_cell(list, HW_INSTANCE, r)) + "|" +
                              narrow(hw_list_cell(list, HW_NAME, r)));
            return out;
        };
        // A result list is made only when it has rows; otherwise it stays NULL.
        EXPECT_EQ(added != nullptr, !c.added.empty());
        EXPECT_EQ(removed != nullptr, !c.removed.empty());
        EXPECT_EQ(rows_of(added), c.added);
        EXPECT_EQ(rows_of(removed), c.removed);
        for (t_hw_list* result : {added, removed}) {
            if (!result) continue;
            EXPECT_EQ(hw_list_engine(result), e);
            EXPECT_FALSE(result->locked);
            // Row 0 of each result carries the source row's NULL CLASS cell as NULL.
            EXPECT_EQ(hw_list_cell(result, HW_CLASS, 0), nullptr) << "an empty cell stays empty";
        }
        hw_list_destroy(&added);
        hw_list_destroy(&removed);
    }
    EXPECT_TRUE(pop_errors(e).empty());
}

TEST_F(DeviceList, SettingTheCurrentListDestroysTheOldOne)
{
    // The current list is held outside the fixture, so it must be empty when this test starts.
    EXPECT_EQ(hw_list_current(), nullptr);
    t_hw_list* first = make_list(e, {row("A")});
    hw_list_set_current(first);
    EXPECT_EQ(hw_list_current(), first);
    t_hw_list* second = make_list(e, {row("B")});
    void* first_table = hw_list_table(first);
    hw_list_set_current(second);
    EXPECT_EQ(hw_list_current(), second);
    // Setting a new current list destroyed the old one, so its table handle is no longer valid.
    EXPECT_EQ(e->list.table.destroy(e, first_table), QN_ERR_HANDLE) << "the old list's table is gone";
    // Setting NULL destroys the second list as well.
    hw_list_set_current(nullptr);
    EXPECT_EQ(hw_list_current(), nullptr);
}

// ------------------------------------------------------------- watchers ---

struct Message {
    std::string watcher;
    uint64_t code;
    std::string instance;
    bool operator==(const Message&) const = default;
};

// Lets gtest print a Message when an expectation fails.
void PrintTo(const Message& m, std::ostream* os) { *os << "{" << m.watcher << ", " << m.code << ", " << m.instance << "}"; }

// Every notice the watcher modules receive, in arrival order; a function-local static, so it
// outlives each test and the fixture clears it.
std::vector<Message>& messages()
{
    static std::vector<Message> m;
    return m;
}

// Set by a test to make a watcher drop a subscription from its handler.
void* g_drop_on_message = nullptr;

// N picks the name recorded, "a" or "b", so the two registered watcher modules share one handler.
template <int N>
int64_t watcher_call(p_qn engine, void*, uint64_t cmd, void* pdat, int64_t sdat, uint64_t)
{
    // Commands from QN_MOD_CMD_TEST through QN_MOD_CMD_POPULATE are acknowledged and not recorded;
    // any other command is a notice whose pdat is a table and sdat a row.
    if (cmd >= QN_MOD_CMD_TEST && cmd <= QN_MOD_CMD_POPULATE) return QN_OK;
    p_qn_datum cell = engine->list.table.entry_retrieve(engine, pdat, HW_INSTANCE, sdat);
    messages().push_back({N == 0 ? "a" : "b", cmd, narrow(cell ? cell->sysstr : nullptr)});
    if (g_drop_on_message != nullptr) {
        // std::exchange clears the global before the call, so only one subscription is dropped,
        // even if a notice comes in during the unregister.
        void* handle = std::exchange(g_drop_on_message, nullptr);
        qn_dev_watch_unregister(engine, handle);
    }
    return QN_OK;
}

std::vector<std::string>& global_calls()
{
    static std::vector<std::string> c;
    return c;
}

// Records the row count of each list handed to the global added procedure, or to the removed one
// below.
void global_added(p_qn, t_dev_user_record*, t_hw_list* list)
{
    global_calls().push_back("added " + std::to_string(hw_list_row_count(list)));
}
void global_removed(p_qn, t_dev_user_record*, t_hw_list* list)
{
    global_calls().push_back("removed " + std::to_string(hw_list_row_count(list)));
}

class Watchers : public DeviceList {
protected:
    void SetUp() override
    {
        DeviceList::SetUp();
        // The core engine lives on between cases run in one process.
        if (e->mod.from_name(e, "watch_a") == nullptr) {
            ASSERT_NE(e->mod.register_(e, "watch_a", watcher_call<0>, 0), nullptr);
        }
        if (e->mod.from_name(e, "watch_b") == nullptr) {
            ASSERT_NE(e->mod.register_(e, "watch_b", watcher_call<1>, 0), nullptr);
        }
        messages().clear();
        global_calls().clear();
        // Two added rows, the second with an empty NAME, and one removed row, so NAME patterns can
        // match some rows and not others.
        added = make_list(e, {row("USB\\VID_1209&PID_0005+1\\1-1:1.0\\ttyACM0", "USB Serial Device (COM1)"),
                              row("USB\\VID_1209&PID_0005\\1-1", nullptr)});
        removed = make_list(e, {row("PNP\\ttyS0", "Communications Port (COM3)")});
    }
    void TearDown() override
    {
        hw_list_destroy(&added);
        hw_list_destroy(&removed);
        // Resets the global procedures so the next test starts without them.
        qn_dev_added_proc.store(nullptr);
        qn_dev_removed_proc.store(nullptr);
    }
    std::vector<Message> take()
    {
        auto m = messages();
        messages().clear();
        return m;
    }
    // Starts with no subscriptions: first_watch and last_watch are NULL.
    t_dev_user_record user{12, nullptr, nullptr};
    t_hw_list* added = nullptr;
    t_hw_list* removed = nullptr;
};

TEST_F(Watchers, WhoHearsWhat)
{
    const std::string serial = "USB\\VID_1209&PID_0005+1\\1-1:1.0\\ttyACM0";
    const std::string usb = "USB\\VID_1209&PID_0005\\1-1";
    const std::string port = "PNP\\ttyS0";
    struct Case {
        const char* what;
        int64_t column;
        const char* pattern;
        std::vector<std::string> hits;  // rows told, added (code 10) then removed (20)
    };
    // A pattern matches when it occurs anywhere in the chosen column's cell, case included; "*"
    // matches every row, even on a column whose cells are empty.
    const Case cases[] = {
        {"\"*\" gets every row, whatever the column", HW_DRIVER, "*", {serial, usb, port}},
        {"\"(COM\" on NAME gets only serial ports", HW_NAME, "(COM", {serial, port}},
        {"a pattern anywhere in the cell", HW_INSTANCE, "ttyS", {port}},
        {"case matters", HW_INSTANCE, "usb", {}},
        {"an empty pattern never matches", HW_INSTANCE, "", {}},
        {"no pattern never matches", HW_INSTANCE, nullptr, {}},
        {"an empty cell never matches", HW_CLASS, "U", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Message> expected;  // rows in the tables' own order
        // Expected order: matching added rows in table order with code 10, then matching removed
        // rows with code 20.
        for (const std::string& i : column(added, HW_INSTANCE))
            if (std::count(c.hits.begin(), c.hits.end(), i)) expected.push_back({"a", 10, i});
        for (const std::string& i : column(removed, HW_INSTANCE))
            if (std::count(c.hits.begin(), c.hits.end(), i)) expected.push_back({"a", 20, i});
        t_dev_user_record record{12, nullptr, nullptr};
        void* handle = nullptr;
        // Column, pattern, watcher module name, then the codes sent for added and for removed
        // rows.
        ASSERT_EQ(qn_dev_watch_register(e, &record, c.column, c.pattern, "watch_a", 10, 20, &handle), QN_OK);
        ASSERT_NE(handle, nullptr);
        qn_dev_notify_user(e, &record, added, removed, false);
        EXPECT_EQ(take(), expected);
        EXPECT_EQ(qn_dev_watch_unregister(e, handle), QN_OK);
    }
    EXPECT_TRUE(pop_errors(e).empty());
}

TEST_F(Watchers, RefusedSubscriptions)
{
    void* handle = nullptr;
    // Column 9 is past the last column, like -1.
    EXPECT_EQ(qn_dev_watch_register(e, &user, 9, "*", "watch_a", 1, 2, &handle), QN_ERR_RANGE);
    EXPECT_EQ(qn_dev_watch_register(e, &user, -1, "*", "watch_a", 1, 2, &handle), QN_ERR_RANGE);
    // An unknown module name and a NULL name are both QN_ERR_NAME.
    EXPECT_EQ(qn_dev_watch_register(e, &user, 5, "*", "nobody", 1, 2, &handle), QN_ERR_NAME);
    EXPECT_EQ(qn_dev_watch_register(e, &user, 5, "*", nullptr, 1, 2, &handle), QN_ERR_NAME);
    EXPECT_EQ(qn_dev_watch_register(e, &user, 5, "*", "watch_a", 1, 2, nullptr), QN_ERR_NULL);
    EXPECT_EQ(handle, nullptr);
    // A refused subscription leaves no node in the record and no handle.
    EXPECT_EQ(user.first_watch, nullptr) << "nothing was half made";
    EXPECT_EQ(qn_dev_watch_unregister(e, nullptr), QN_ERR_NULL);
    int not_an_entry = 0;
    // An address that is no subscription is refused with QN_ERR_HANDLE.
    EXPECT_EQ(qn_dev_watch_unregister(e, &not_an_entry), QN_ERR_HANDLE);
}

TEST_F(Watchers, RemovingTheFirstSubscriptionLeavesTheOthers)
{
    void* first = nullptr;
    void* second = nullptr;
    void* third = nullptr;
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_NAME, "*", "watch_a", 1, 2, &first), QN_OK);
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_NAME, "(COM", "watch_a", 3, 4, &second), QN_OK);
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_INSTANCE, "ttyS", "watch_b", 5, 6, &third), QN_OK);
    ASSERT_NE(user.first_watch, nullptr);
    // The two watch_a subscriptions share one node, so the record has two nodes.
    EXPECT_EQ(user.first_watch->next, user.last_watch) << "one node per watcher";
    EXPECT_EQ(qn_dev_watch_unregister(e, first), QN_OK);
    EXPECT_EQ(qn_dev_watch_unregister(e, first), QN_ERR_HANDLE) << "a handle is good once";
    qn_dev_notify_user(e, &user, added, removed, false);
    // Only the second and third remain: the NULL-NAME added row fails the "(COM" match, and only
    // the removed row fits "ttyS".
    EXPECT_EQ(take(), (std::vector<Message>{{"a", 3, "USB\\VID_1209&PID_0005+1\\1-1:1.0\\ttyACM0"},
                                            {"a", 4, "PNP\\ttyS0"},
                                            {"b", 6, "PNP\\ttyS0"}}));
    EXPECT_EQ(user.first_watch->first, static_cast<t_dev_watch_entry*>(second));
    EXPECT_EQ(qn_dev_watch_unregister(e, second), QN_OK);
    // After its last subscription goes, the node stays in the record with no entries.
    EXPECT_EQ(user.first_watch->first, nullptr) << "the node stays, empty";
    EXPECT_EQ(user.first_watch->last, nullptr);
    EXPECT_EQ(qn_dev_watch_unregister(e, third), QN_OK);
}

TEST_F(Watchers, AWatcherDroppingSubscriptionsFromItsHandler)
{
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_INSTANCE, "*", "watch_a", 1, 2, &first), QN_OK);
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_INSTANCE, "*", "watch_a", 3, 4, &second), QN_OK);
    // The first notice watch_a handles drops its own first subscription.
    g_drop_on_message = first;  // its own subscription, on its first row
    qn_dev_notify_user(e, &user, added, removed, false);
    std::vector<Message> got = take();
    ASSERT_FALSE(got.empty());
    // The dropped subscription heard only its first row, and nothing after it was dropped.
    EXPECT_EQ(got.front().code, 1u);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Message& m) { return m.code == 1 || m.code == 2; }), 1)
        << "nothing more for a dropped subscription";
    EXPECT_EQ(qn_dev_watch_unregister(e, second), QN_OK);
}

// The record's other subscriptions and the global procedures heard of the
// present devices already: a new subscription alone hears of them.
TEST_F(Watchers, SubscribingWithACurrentListTellsOnlyTheNewSubscription)
{
    qn_dev_added_proc.store(global_added);
    qn_dev_removed_proc.store(global_removed);
    void* a = nullptr;
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_NAME, "(COM", "watch_a", 1, 2, &a), QN_OK);
    EXPECT_TRUE(take().empty()) << "no current list yet";
    EXPECT_TRUE(global_calls().empty());

    // Once a current list is set, a new subscription is told at once of the rows it matches.
    hw_list_set_current(make_list(e, {row("X\\one", "Port (COM9)"), row("X\\two", nullptr)}));
    void* b = nullptr;
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_INSTANCE, "*", "watch_b", 5, 6, &b), QN_OK);
    // Only the new subscription hears, with its added code, the rows in descending INSTANCE order;
    // the earlier subscription and the global procedures stay silent.
    EXPECT_EQ(take(), (std::vector<Message>{{"b", 5, "X\\two"}, {"b", 5, "X\\one"}}));
    EXPECT_TRUE(global_calls().empty());
    EXPECT_FALSE(hw_list_current()->locked) << "locked for the telling only";
    EXPECT_TRUE(pop_errors(e).empty());
    qn_dev_watch_unregister(e, a);
    qn_dev_watch_unregister(e, b);
    hw_list_set_current(nullptr);
}

TEST_F(Watchers, RemovalsAreToldBeforeAdditionsAndOtherEnginesNodesAreSkipped)
{
    qn_dev_added_proc.store(global_added);
    qn_dev_removed_proc.store(global_removed);
    void* handle = nullptr;
    ASSERT_EQ(qn_dev_watch_register(e, &user, HW_INSTANCE, "*", "watch_a", 1, 2, &handle), QN_OK);
    qn_dev_notify_user(e, &user, added, removed, false);
    // The global removed procedure is called before the added one, each with its whole list.
    EXPECT_EQ(global_calls(), (std::vector<std::string>{"removed 1", "added 2"}));
    take();
    // The node was made for engine e, so a notice passed another engine pointer tells no one.
    qn_dev_notify_watch(reinterpret_cast<p_qn>(&user), user.first_watch, added, removed);
    EXPECT_TRUE(take().empty());
    // With no lists, there is nothing to tell.
    qn_dev_notify_watch(e, user.first_watch, nullptr, nullptr);
    EXPECT_TRUE(take().empty());
    qn_dev_watch_unregister(e, handle);
}

}  // namespace
