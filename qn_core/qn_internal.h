// Records and calls private to the engine core library. Nothing here crosses
// a library boundary; other libraries see only the control set.
#pragma once

#include <mutex>
#include <string>

#include "qn_api.h"

namespace qn {

// ------------------------------------------------------------ assertions ---

// The core's assertions stay on in release builds: a violated precondition
// ends the process with the expression, the source file and the line.
[[noreturn]] void qn_assert_fail(const char* expr, const char* file, int line);

#define QN_ASSERT(cond, text)                                        \
    do {                                                             \
        if (!(cond)) ::qn::qn_assert_fail((text), __FILE__, __LINE__); \
    } while (0)

// Heap exhaustion and impossible sizes end the process the same way: no
// service hands NULL back for them, since no caller tests for it.
#define QN_FATAL(text) ::qn::qn_assert_fail((text), __FILE__, __LINE__)

// ---------------------------------------------------------------- memory ---

// Seven words in front of every engine block.
struct s_qn_mem_header {
    p_qn engine;
    int64_t physical_size;
    int64_t requested_size;
    void* owner;
    uint64_t use_id;
    s_qn_mem_header* older;
    s_qn_mem_header* newer;
};
static_assert(sizeof(s_qn_mem_header) == 56);

struct s_qn_mem_internal {
    s_qn_mem_header* first_block;  // newest
    int64_t block_count;
    int64_t physical_bytes;
    int64_t requested_bytes;
    int64_t keep_below;
    uint64_t records_changed;  // named records added or released, ever
};

// The head of a named record; the user area follows it.
struct s_qn_mem_record {
    double registered;
    p_qn_str record_name;
};

inline constexpr double QN_PLACEHOLDER_TIME = 0.5;  // until a clock exists

void qn_populate_memory(p_qn engine);
int64_t qn_mem_init(p_qn engine);
int64_t qn_mem_term(p_qn engine);
int64_t qn_mem_allocated_count(p_qn engine);
int64_t qn_mem_allocated_phys(p_qn engine);
int64_t qn_mem_allocated_reqst(p_qn engine);
uint64_t qn_mem_use_id(p_qn engine, void* mem);
// Hands every block of `from` (with its byte counts) to `to`, which may be
// NULL; a module record is destroyed only after its blocks have moved.
void qn_mem_move_owner(p_qn engine, void* from, void* to);

// The memory service's own allocate, reallocate and deallocate, for code
// that holds the process lock and so calls no slot. Each takes only the
// block's engine lock.
void* qn_mem_allocate(p_qn engine, void* module, uint64_t id, int64_t sz);
void* qn_mem_reallocate(p_qn engine, void* module, uint64_t id, void* mem, int64_t sz, int64_t cpy);
int64_t qn_mem_deallocate(p_qn engine, void* mem);

// ------------------------------------ typed values, index lists, sessions ---

void qn_populate_datum(p_qn engine);
void qn_populate_index(p_qn engine);
void qn_populate_sessions(p_qn engine);

// Whether two reals (types 4 and 11) are equal, for typed values and tables
// alike: the engine's f_qn_real_equal when one is installed, else exact
// (NaN never equal, 0.0 equal to -0.0). 1 or 0.
int64_t qn_real_equal(p_qn engine, double first, double second);

struct s_qn_sess_uid;

struct s_qn_sess_collection {
    p_qn_str name;
    double created;
    int64_t index;  // its place in the registry
    s_qn_sess_uid** uids;  // in opening order; only ever appended to
    int64_t uid_capacity;
    int64_t uid_count;
    uint64_t serial;  // never the same twice, though an address may be
    p_qn engine;      // the engine whose memory holds it
};

// The datum comes first: a uid handle is also a p_qn_typed_datum.
struct s_qn_sess_uid {
    _s_qn_typed_datum datum;
    int64_t index;  // its place in the collection's uids
    p_qn_str uid_name;
    double opened_first;
    double opened_last;
    int64_t open;
    void* collection;
};

// Times still holding the placeholder (strictly between 0 and 1) in every
// registered collection and its uids become now.
void qn_sess_collections_time_fix(p_qn engine, double now);

// Takes the collections held in engine's memory out of the registry, which
// outlives that memory: nothing may find them once it is freed.
void qn_sess_collections_forget(p_qn engine);

// ---------------------------------------------------------------- tables ---

struct s_qn_table;

// Binary search of rows lo..hi-1 of one column, in its family's order: a row
// whose value equals key (and *found := 1), else the insertion point.
using qn_table_search_proc = int64_t (*)(p_qn engine, const t_qn_datum* values, t_qn_datum key, int64_t lo,
                                         int64_t hi, int64_t* found);
// Puts rows lo..hi (inclusive) in the family's order of values, moving whole
// rows.
using qn_table_sort_proc = void (*)(p_qn engine, s_qn_table* table, const t_qn_datum* values, int64_t lo,
                                    int64_t hi);

struct s_qn_table_column {
    t_qn_datum* values;  // capacity cells; NULL while capacity is 0
    s_qn_datum_info info;  // the column's type and QN_DATUM_OWNS
    p_qn_str column_name;
};

// The table handle is the record's address.
struct s_qn_table {
    p_qn_str name;
    p_qn engine;
    int64_t index;  // its place in the process-wide registry
    int64_t capacity;  // 0 or a multiple of 128
    int64_t length;
    int64_t column_count;
    s_qn_table_column* columns;
    int64_t sorted_column;  // -1: none
    qn_table_search_proc search;
    qn_table_sort_proc sort;
};

void qn_populate_tables(p_qn engine);

// Live tables of every engine.
int64_t qn_table_registry_count();

// Takes engine's tables out of the process-wide registry before its memory
// goes.
void qn_tables_forget(p_qn engine);

// --------------------------------------------------------------- modules ---

// A registered module. The memory service keeps the two byte counters.
struct s_qn_module {
    p_qn engine;
    int64_t index;
    void* handle;  // the record's own address
    void* uid;
    f_qn_module_call call;
    p_qn_str name;
    void* pad;
    void** providers;
    int32_t provider_capacity;
    int32_t level;
    void** consumers;
    int32_t consumer_capacity;
    int64_t physical_bytes;
    int64_t requested_bytes;
};

// --------------------------------------------- module registry, engines ---

void qn_populate_modules(p_qn engine);

// Makes the engine's own module (level 0, its own owner), the module
// collection when the engine has none, and opens its uid there.
void* qn_module_register_own(p_qn engine, p_qn_str name, f_qn_module_call call);

// Calls every library's terminate entry point and unloads it, "system" last.
int64_t qn_lib_unload_all(p_qn engine);

// The index list "Core Engine List"; NULL until the core engine is initiated.
void* qn_engine_list();

// ----------------------------------------------------------------- engine ---

struct s_qn_timer {
    void* handle;  // the slot's own address
    int64_t number;
    p_qn engine;
    uint64_t timer_id;  // 0: no timer running
    t_qn_datum tag;
    int64_t count;  // touched only by the timer thread while running
    f_qn_timer_callback callback;
};

inline constexpr int QN_TIMER_SLOTS = 15;

// The engine's private state (the control set's tail word `internal`).
struct s_qn_engine_internal {
    int64_t state;
    int32_t max_level;
    int32_t module_capacity;
    int32_t module_count;
    void** modules;
    void* notify_first;
    void* notify_last;
    void* error_first;
    void* error_last;
    int64_t error_count;
    int64_t errors_pushed;  // ever, for telling which errors a step pushed
    int32_t timers_shut_down;
    void* lib_table;
    s_qn_timer timers[QN_TIMER_SLOTS];
    // Guards the block list, totals, module counters, the error and notify
    // lists and the list of text rings: scan threads share the engine.
    std::recursive_mutex* lock;
};

inline s_qn_engine_internal* qn_engine_internal(p_qn engine)
{
    return static_cast<s_qn_engine_internal*>(engine->internal);
}

// ----------------------------------------------------------------- locks ---

// Lock order: the process lock, then an engine's lock, never the reverse.
// No slot is called while either is held: what it needs is copied first.
//
// The process lock guards the session registry with its collections' uids,
// the global notify and log lists and the popped error; an engine's lock its
// blocks, named records, error and notify lists and timer slots. No lock is
// held while a callback runs or while an error found under it is pushed. The
// table registry's lock and the platform's own are leaves: nothing is called
// under them.
std::recursive_mutex& qn_process_lock();

using qn_process_guard = std::unique_lock<std::recursive_mutex>;
inline qn_process_guard qn_lock_process() { return qn_process_guard(qn_process_lock()); }

// Locks an engine for the guard's life; an engine without its private
// record yet has nothing to lock.
class qn_engine_guard {
public:
    explicit qn_engine_guard(p_qn engine)
        : lock_(engine != nullptr && engine->internal != nullptr ? qn_engine_internal(engine)->lock : nullptr)
    {
        if (lock_) lock_->lock();
    }
    ~qn_engine_guard() { unlock(); }
    void unlock()
    {
        if (lock_) lock_->unlock();
        lock_ = nullptr;
    }
    qn_engine_guard(const qn_engine_guard&) = delete;
    qn_engine_guard& operator=(const qn_engine_guard&) = delete;

private:
    std::recursive_mutex* lock_;
};

// The core engine, or NULL before the first lib_init created it.
p_qn qn_core_engine();

// An engine whose memory goes leaves the core's engine list and its uid in
// the core's engine collection closes, so that a later engine made at the
// same address is listed as the new engine it is.
void qn_engine_unlist(p_qn engine);

// Populate request and initiate, as the core module's commands run them.
int64_t qn_populate_request(p_qn engine);
int64_t qn_engine_initiate(p_qn engine);

// ------------------------------------------------------ machine identifier --

struct qn_machine_id_readers {
    // The host part: 32 bits derived from the machine's identity; false when
    // it cannot be read.
    bool (*host)(uint32_t* out);
    // The processor signature (identification leaf 1, EAX).
    uint32_t (*cpu_signature)();
};

qn_machine_id_readers qn_machine_id_default_readers();
uint64_t qn_machine_id_compute(const qn_machine_id_readers& readers);

// ------------------------------------------------- serial ports, threads ---

void qn_populate_serial(p_qn engine);
void qn_populate_threads(p_qn engine);

// ---------------------------------------------------------- hash tables ---

void qn_populate_hash(p_qn engine);
// The bucket of `key` among `buckets`; `well_formed` tells whether every
// byte of the key took part.
uint32_t qn_hash_bucket(p_qn_str key, uint32_t buckets, bool* well_formed);

// --------------------------------------------------------------- timers ---

void qn_populate_timers(p_qn engine);
// Stops every timer of the engine; no callback of them runs afterwards.
void qn_timers_stop_all(p_qn engine);

// The process's one timer thread: periodic calls at 1 ms resolution against
// absolute deadlines; missed ticks are skipped. Start gives the timer's id,
// 0 when refused; it is also stored at `id_out` before the timer can tick.
// Stop returns false for an id that is not running, and
// waits for a running call of that timer unless made from inside it; no
// call of it runs after stop returns.
uint32_t qn_platform_timer_start(uint32_t period_ms, void (*tick)(void* user), void* user, uint64_t* id_out);
bool qn_platform_timer_stop(uint32_t id);
uint32_t qn_platform_timer_period(uint32_t id);  // 0 when not running

// ------------------------------------------------------------- reporting ---

// Reports an error when possibly no engine exists yet.
void qn_error_fatal(int64_t code, p_qn_str msg, uint64_t exception_code);

// Shows a box through the platform sink.
void qn_platform_box_show(p_qn engine, p_qn_str msg, p_qn_str caption);

// Empties the process-wide popped-error record (core engine creation).
void qn_error_popped_setup();

// Hands msg to every installed log procedure; engine may be NULL.
void qn_log_dispatch(p_qn engine, uint64_t flags, p_qn_str msg);
// The same from a failing assertion, which may hold any lock: the process
// lock is taken only when it is free at once, and the report goes out anyway.
void qn_log_dispatch_fatal(uint64_t flags, p_qn_str msg);

// Errors pushed on the engine so far, and the texts of those pushed since
// that count was taken that are still listed, oldest first, each on a line
// of its own after a line break: why a step failed, for its box.
int64_t qn_errors_pushed(p_qn engine);
std::string qn_error_texts_since(p_qn engine, int64_t pushed_before);

void qn_populate_errors(p_qn engine);

// ---------------------------------------------------------------- strings ---

void qn_populate_strings(p_qn engine);

// UTF-8 and UTF-16 without an engine. size comes in as the output's capacity
// in bytes and goes out as what was written with the terminator, in units of
// the output (output NULL: what would be needed). -100006 when it does not fit.
int64_t qn_sys_utf8_to_wide(p_qn_str input, char16_t* output, int64_t* size);
int64_t qn_sys_wide_to_utf8(p_sysstr input, char* output, int64_t* size);

// ------------------------------------------------------- module libraries ---

void qn_populate_libraries(p_qn engine);

// ----------------------------------------------------------------- colour ---

void qn_populate_colour(p_qn engine);
int64_t qn_sys_lambda_to_rgb(p_qn engine, double lambda, double gamma, p_qn_uint R, p_qn_uint G, p_qn_uint B);
int64_t qn_sys_rgb_to_brightness(p_qn engine, uint64_t R, uint64_t G, uint64_t B, p_qn_real brightness);

// The engine's "Engine Library List" (in lib_table), made when missing, so
// that an install on an engine that was only populated finds one too.
// qn_lib_unload_all destroys it again: the table registry is process-wide
// and must not keep a table of a gone engine.
void* qn_lib_list_create(p_qn engine);

// The address of `symbol` in the library listed for `module` in the engine's
// library list, found through the handle the list holds; NULL when the
// engine, the row or the symbol is missing.
void* qn_lib_symbol(p_qn engine, p_qn_str module, p_qn_str symbol);

}  // namespace qn
