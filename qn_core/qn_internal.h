// Records and calls private to the engine core library. Nothing here crosses
// a library boundary; other libraries see only the control set.
#pragma once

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

// ------------------------------------ typed values, index lists, sessions ---

// Flags of f_qn_datum_assign. The parameter tree will need them outside the
// core too.
inline constexpr uint64_t QN_ASSIGN_CHECK_TYPE = 1;
inline constexpr uint64_t QN_ASSIGN_RAW = 2;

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
    s_qn_sess_uid** uids;  // in opening order
    int64_t uid_capacity;
    int64_t uid_count;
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

// ----------------------------------------------------------------- engine ---

struct s_qn_timer {
    void* handle;  // the slot's own address
    int64_t number;
    p_qn engine;
    uint64_t timer_id;  // 0: no timer running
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
    int32_t timers_shut_down;
    void* lib_table;
    s_qn_timer timers[QN_TIMER_SLOTS];
};

inline s_qn_engine_internal* qn_engine_internal(p_qn engine)
{
    return static_cast<s_qn_engine_internal*>(engine->internal);
}

// The core engine, or NULL before the first lib_init created it.
p_qn qn_core_engine();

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

// ------------------------------------------------------------- reporting ---

// Reports an error when possibly no engine exists yet.
void qn_error_fatal(int64_t code, p_qn_str msg, uint64_t exception_code);

// Shows a box through the platform sink.
void qn_platform_box_show(p_qn engine, p_qn_str msg, p_qn_str caption);

// Empties the process-wide popped-error record (core engine creation).
void qn_error_popped_setup();

// Hands msg to every installed log procedure; engine may be NULL.
void qn_log_dispatch(p_qn engine, uint64_t flags, p_qn_str msg);

void qn_populate_errors(p_qn engine);

// ---------------------------------------------------------------- strings ---

void qn_populate_strings(p_qn engine);

// UTF-8 and UTF-16 without an engine. size comes in as the output's capacity
// in bytes and goes out as what was written with the terminator, in units of
// the output (output NULL: what would be needed). -100006 when it does not fit.
int64_t qn_sys_utf8_to_wide(p_qn_str input, char16_t* output, int64_t* size);
int64_t qn_sys_wide_to_utf8(p_sysstr input, char* output, int64_t* size);

}  // namespace qn
