// Engine strings: the result rings every text-returning service hands out
// from, UTF-8/UTF-16 conversion, caller-owned copies, counts, and numbers to
// and from text.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qn_internal.h"
#include "qn_utf8.h"

namespace qn {
namespace {

// Each thread's ring for one engine holds this many UTF-8 buffers, handed out in turn. A text
// stays valid until the ring comes round to its slot again, 20 calls of ring_next later.
constexpr int64_t kStrRing = 20;
// The UTF-16 ring is half as long: the tenth sysstr buffer taken after this one reuses its slot.
constexpr int64_t kSysstrRing = 10;
// Byte size of every buffer a ring starts with or gets back after a release. For char16_t this is
// 64 units, terminator included. A buffer grows past this only through ring_size or a direct
// reallocate of its slot.
constexpr int64_t kFreshBuffer = 128;

// One per engine, in str.internal, fields in the order the engine lays out.
struct thread_ring;

// One ring's state: the slot array, count and last-used index for each unit type, and the engine
// that owns it.
struct s_qn_str_internal {
    p_qn owner;
    int64_t str_count;
    int64_t sysstr_count;
    p_qn_str* str_slots;
    // -1 until the first buffer is taken, so ring_next's increment starts at slot 0.
    int64_t str_index;
    p_sysstr* sysstr_slots;
    int64_t sysstr_index;
    // The rings of other threads using this engine (only in the record that
    // str.internal holds); guarded by the process lock.
    std::vector<std::shared_ptr<thread_ring>>* others;
};

// One thread's ring of one engine. A text handed out on a thread stays valid
// until that thread took 20 further buffers, whatever other threads do.
struct thread_ring {
    // The key ring_of matches when it searches this thread's list for an engine.
    p_qn engine;
    s_qn_str_internal* ring;  // NULL once freed; changed under the process lock
    bool engine_owned;        // str.internal's own ring: only str term frees it
};

s_qn_str_internal* make_ring(p_qn engine);
void free_ring(p_qn engine, s_qn_str_internal* r);

// The calling thread's rings; those it made are freed when it ends, unless
// the engine's str term came first.
struct thread_rings {
    // Shared with the engine's others list. The entry survives whichever of str_term or thread
    // exit comes first, and the second one sees ring set to NULL.
    std::vector<std::shared_ptr<thread_ring>> rings;
    ~thread_rings()
    {
        // The lock orders this against str_term: whichever runs first frees the ring and clears
        // the pointer, and the other skips it.
        qn_process_guard guard = qn_lock_process();
        for (auto& tr : rings) {
            if (tr->ring == nullptr || tr->engine_owned) continue;
            auto* main = static_cast<s_qn_str_internal*>(tr->engine->str.internal);
            // Removed from the engine's list so str_term will not free this ring a second time.
            if (main != nullptr && main->others != nullptr) std::erase(*main->others, tr);
            free_ring(tr->engine, tr->ring);
            tr->ring = nullptr;
        }
    }
};

// Destroyed at thread exit, which runs the destructor above for every ring this thread made.
thread_local thread_rings t_rings;

// Every ring service reaches the rings through here and nowhere else. A
// thread finds its ring without a lock or an allocation once it has one.
s_qn_str_internal* ring_of(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    // Fast path: only this thread's own list is read, with no lock.
    for (auto& tr : t_rings.rings)
        if (tr->engine == engine && tr->ring != nullptr) return tr->ring;
    // Slow path, taken the first time a thread uses an engine, or after its ring was freed. The
    // lock guards main->others and str.internal.
    qn_process_guard guard = qn_lock_process();
    auto* main = static_cast<s_qn_str_internal*>(engine->str.internal);
    QN_ASSERT(main != nullptr, "NULL != engine->str.internal");
    // Entries of engines whose service ended are of no further use.
    std::erase_if(t_rings.rings, [](const std::shared_ptr<thread_ring>& tr) { return tr->ring == nullptr; });
    // The new ring is not engine_owned, so this thread's exit frees it.
    auto tr = std::make_shared<thread_ring>(thread_ring{engine, make_ring(engine), false});
    main->others->push_back(tr);
    t_rings.rings.push_back(tr);
    return tr->ring;
}

// The two rings differ only in unit type, length and buffer purpose.
template <class C>
struct ring_view {
    // Points at the ring's own fields, so writes through index and slots change the ring itself.
    const C** slots;
    int64_t* index;
    int64_t count;
    uint64_t use_id;
};

template <class C>
ring_view<C> view(s_qn_str_internal* r);
template <>
ring_view<char> view<char>(s_qn_str_internal* r)
{
    // UTF-8 view. Its buffers get QN_MEM_STR_BUFFER as their use id when allocated or grown.
    return {r->str_slots, &r->str_index, r->str_count, QN_MEM_STR_BUFFER};
}
template <>
ring_view<char16_t> view<char16_t>(s_qn_str_internal* r)
{
    return {r->sysstr_slots, &r->sysstr_index, r->sysstr_count, QN_MEM_SYSSTR_BUFFER};
}

template <class C>
const C* fresh_buffer(p_qn engine, uint64_t use_id)
{
    // Always kFreshBuffer bytes, whatever C is.
    return static_cast<const C*>(engine->mem.allocate(engine, engine->module, use_id, kFreshBuffer));
}

template <class C>
const C** ring_next(p_qn engine, int64_t* sz)
{
    ring_view<C> v = view<C>(ring_of(engine));
    // Advances with wraparound. With count 20, index 19 goes to 0, and a new ring's -1 also gives
    // 0.
    int64_t i = *v.index + 1;
    if (i >= v.count) i = 0;
    *v.index = i;
    // A slot that holds NULL gets a new block before it is handed out.
    if (v.slots[i] == nullptr) v.slots[i] = fresh_buffer<C>(engine, v.use_id);
    // sz reports the block's real size, which is more than 128 if an earlier use grew it.
    if (sz != nullptr) *sz = engine->mem.size(engine, const_cast<C*>(v.slots[i]));
    // Returns the slot's address, not the buffer, so a grown block can be stored back into the
    // ring through it.
    return &v.slots[i];
}

template <class C>
int64_t ring_find(const ring_view<C>& v, const C* buffer)
{
    // Searches only the calling thread's ring for this engine. A buffer from another thread's
    // ring, or the caller's own memory, gives -1.
    for (int64_t i = 0; i < v.count; ++i)
        if (v.slots[i] == buffer) return i;
    return -1;
}

template <class C>
int64_t ring_size(p_qn engine, const C** buffer, int64_t min_size)
{
    ring_view<C> v = view<C>(ring_of(engine));
    QN_ASSERT(buffer != nullptr, "NULL != buffer");
    QN_ASSERT(*buffer != nullptr, "NULL != *buffer");
    int64_t i = ring_find(v, *buffer);
    // A block not in the ring is refused with QN_ERR_STRING and left unchanged.
    if (i < 0) return QN_ERR_STRING;
    C* mem = const_cast<C*>(*buffer);
    // Never shrinks: a buffer that already has min_size bytes is kept as it is.
    if (engine->mem.size(engine, mem) >= min_size) return QN_OK;
    auto* grown = static_cast<const C*>(engine->mem.reallocate(engine, engine->module, v.use_id, mem, min_size, 0));
    // Both the ring slot and the caller's pointer get the new block, since reallocate may move it.
    v.slots[i] = grown;
    *buffer = grown;
    return QN_OK;
}

template <class C>
int64_t ring_release(p_qn engine, const C* input)
{
    ring_view<C> v = view<C>(ring_of(engine));
    QN_ASSERT(input != nullptr, "NULL != input");
    int64_t i = ring_find(v, input);
    // QN_FALSE when input is not one of this thread's ring buffers.
    if (i < 0) return QN_FALSE;
    // The ring forgets the caller's buffer by putting a new one in its slot. From then on the
    // caller holds the old block and the ring never writes it again.
    v.slots[i] = fresh_buffer<C>(engine, v.use_id);
    return QN_TRUE;
}

// True when [p, p + n) shares a byte with the block at buf.
bool overlaps(p_qn engine, const void* p, size_t n, const void* buf)
{
    if (p == nullptr || buf == nullptr) return false;
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(buf);
    // The block's extent comes from the memory service, so buf must be a block that service
    // allocated.
    auto size = static_cast<uintptr_t>(engine->mem.size(engine, const_cast<void*>(buf)));
    // Tests whether two half-open ranges intersect. With p at 100, n 10 and a 128-byte block at
    // 105, 100 < 233 and 105 < 110, so true. A block starting at 110 gives false.
    return a < b + size && b < a + n;
}

// ------------------------------------------------------------ UTF-8/16 ---

// Measuring and converting are one routine, so what was measured is what
// gets written. out NULL: count only. Returns units without the terminator;
// with out, writes the terminator too.
size_t utf8_to_utf16(p_qn_str in, char16_t* out)
{
    auto* s = reinterpret_cast<const unsigned char*>(in);
    size_t n = 0;
    char32_t cp;
    // Decoding ends when qn_utf8_decode consumes no bytes. Each code point becomes one or two
    // UTF-16 units.
    while (size_t used = qn_utf8_decode(s, &cp)) {
        s += used;
        char16_t units[2];
        size_t k = qn_utf16_encode(cp, units);
        // With out NULL the same loop only counts, which is how callers size the output before
        // writing.
        if (out) std::memcpy(out + n, units, k * sizeof(char16_t));
        n += k;
    }
    // The terminator is written at out[n] but not counted, so callers size the buffer as the
    // return value plus one.
    if (out) out[n] = 0;
    return n;
}

size_t utf16_to_utf8(p_sysstr in, char* out)
{
    size_t n = 0;
    for (const char16_t* s = in; *s != 0; ++s) {
        char32_t cp = *s;
        // A high surrogate followed by a low one forms one code point. A terminator in s[1] fails
        // the low-range test, so the pair check never steps past the end.
        if (cp >= 0xD800 && cp <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        // An unpaired surrogate is written as U+FFFD.
        char bytes[4];
        size_t k = qn_utf8_encode(cp, bytes);
        if (out) std::memcpy(out + n, bytes, k);
        n += k;
    }
    if (out) out[n] = 0;
    return n;
}

// Counts the units before the terminator; NULL counts as 0.
size_t sysstr_units(p_sysstr s)
{
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0) ++n;
    return n;
}

// -------------------------------------------------------- ring services ---

// Rings are made and freed under the process lock, so through the memory
// service's own calls rather than its slots.
s_qn_str_internal* make_ring(p_qn engine)
{
    auto alloc = [&](uint64_t id, int64_t sz) { return qn_mem_allocate(engine, engine->module, id, sz); };
    auto* r = static_cast<s_qn_str_internal*>(alloc(QN_MEM_STR_SERVICE, sizeof(s_qn_str_internal)));
    r->owner = engine;
    r->str_count = kStrRing;
    r->sysstr_count = kSysstrRing;
    r->str_slots = static_cast<p_qn_str*>(alloc(QN_MEM_STR_BUFFER, kStrRing * sizeof(p_qn_str)));
    r->sysstr_slots = static_cast<p_sysstr*>(alloc(QN_MEM_STR_BUFFER, kSysstrRing * sizeof(p_sysstr)));
    // -1 so each ring's first ring_next hands out slot 0.
    r->str_index = -1;
    r->sysstr_index = -1;
    // Every slot is filled up front, so a thread's first round of buffers needs no allocation in
    // ring_next.
    for (int64_t i = 0; i < kStrRing; ++i)
        r->str_slots[i] = static_cast<p_qn_str>(alloc(QN_MEM_STR_BUFFER, kFreshBuffer));
    for (int64_t i = 0; i < kSysstrRing; ++i)
        r->sysstr_slots[i] = static_cast<p_sysstr>(alloc(QN_MEM_SYSSTR_BUFFER, kFreshBuffer));
    // Only the record made by str_init gets an others list; rings made by ring_of leave it NULL.
    r->others = nullptr;
    return r;
}

void free_ring(p_qn engine, s_qn_str_internal* r)
{
    auto release = [&](const void* p) { qn_mem_deallocate(engine, const_cast<void*>(p)); };
    // Frees the slots first, then the two arrays that held them, then the record, because the
    // arrays are read while the slots are freed.
    for (int64_t i = 0; i < r->str_count; ++i) release(r->str_slots[i]);
    for (int64_t i = 0; i < r->sysstr_count; ++i) release(r->sysstr_slots[i]);
    release(r->str_slots);
    release(r->sysstr_slots);
    release(r);
}

int64_t str_init(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    qn_process_guard guard = qn_lock_process();
    // A second init on the same engine does nothing and returns QN_OK.
    if (engine->str.internal != nullptr) return QN_OK;
    s_qn_str_internal* r = make_ring(engine);
    r->others = new std::vector<std::shared_ptr<thread_ring>>;
    // Marked engine_owned, so the initializing thread's exit leaves this ring alone and only
    // str_term frees it.
    auto tr = std::make_shared<thread_ring>(thread_ring{engine, r, true});
    // The engine's own ring is in others too, so str_term clears its entry along with every
    // thread's.
    r->others->push_back(tr);
    t_rings.rings.push_back(tr);
    engine->str.internal = r;
    return QN_OK;
}

// Frees every thread's ring of the engine; threads that outlive it find
// their entries empty.
int64_t str_term(p_qn engine)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    qn_process_guard guard = qn_lock_process();
    auto* r = static_cast<s_qn_str_internal*>(engine->str.internal);
    // Term without init, or a second term, returns QN_OK and does nothing.
    if (r == nullptr) return QN_OK;
    // Cleared first, so a later ring_of on this engine fails its assertion instead of using a
    // freed record.
    engine->str.internal = nullptr;
    // The list is deleted when the function returns, after every entry in it has been cleared.
    std::unique_ptr<std::vector<std::shared_ptr<thread_ring>>> others(r->others);
    for (auto& tr : *others) {
        // The engine's own ring is skipped here and freed once below, after the loop.
        if (tr->ring != nullptr && tr->ring != r) free_ring(engine, tr->ring);
        // A thread still holding this entry sees NULL: its fast path skips it, its exit frees
        // nothing, and its next ring_of erases it.
        tr->ring = nullptr;
    }
    free_ring(engine, r);
    return QN_OK;
}

// Both return the address of a ring slot. The buffer in it stays valid for kStrRing or kSysstrRing
// more calls on this thread.
pp_qn_str str_next_buffer(p_qn engine, p_qn_sint sz) { return ring_next<char>(engine, sz); }
pp_sysstr sysstr_buffer_next(p_qn engine, p_qn_sint sz) { return ring_next<char16_t>(engine, sz); }

int64_t str_buffer_size(p_qn engine, pp_qn_str buffer, int64_t min_size)
{
    return ring_size<char>(engine, buffer, min_size);
}

int64_t sysstr_buffer_size(p_qn engine, pp_sysstr buffer, int64_t min_size)
{
    return ring_size<char16_t>(engine, buffer, min_size);
}

int64_t str_release_buffer(p_qn engine, p_qn_str input)
{
    int64_t res = ring_release<char>(engine, input);
    if (res == QN_TRUE)
        engine->mem.change_owner_module(engine, const_cast<char*>(input), engine->module, QN_MEM_RELEASED_STR);
    return res;
}

// Unlike the UTF-8 release, the released block keeps its ring use id.
int64_t sysstr_buffer_release(p_qn engine, p_sysstr input) { return ring_release<char16_t>(engine, input); }

// A text in the very slot a service is about to grow or write would be read
// from freed or overwritten memory: such input is copied out first.
p_qn_str keep_clear_of(p_qn engine, p_qn_str text, const void* slot_buffer, std::string& keep)
{
    // Overlap is measured over the whole text, terminator included. The returned pointer stays
    // valid only while keep lives.
    if (text == nullptr || !overlaps(engine, text, std::strlen(text) + 1, slot_buffer)) return text;
    keep = text;
    return keep.c_str();
}

// -------------------------------------------------- conversions, copies ---

int64_t str_to_sysstr(p_qn engine, p_qn_str input, pp_sysstr output)
{
    QN_ASSERT(output != nullptr, "NULL != output");
    if (input == nullptr) {
        *output = nullptr;
        return QN_FALSE;
    }
    // A non-NULL *output names a buffer to reuse; otherwise the next ring buffer is taken.
    p_sysstr buffer = *output != nullptr ? *output : *ring_next<char16_t>(engine, nullptr);
    // A buffer of the caller's own cannot be grown: refuse before writing.
    if (ring_find(view<char16_t>(ring_of(engine)), buffer) < 0) return QN_ERR_STRING;
    std::string keep;
    // Input lying in the buffer is copied before the buffer grows, since reallocate may move or
    // free the block.
    input = keep_clear_of(engine, input, buffer, keep);
    // Measures units plus the terminator, then converts to bytes: "aé" is 2 units, so 3 × 2 = 6
    // bytes.
    int64_t units = static_cast<int64_t>(utf8_to_utf16(input, nullptr)) + 1;
    sysstr_buffer_size(engine, &buffer, units * static_cast<int64_t>(sizeof(char16_t)));
    // Writes only after the buffer has grown to the measured size, using the same routine that
    // measured.
    utf8_to_utf16(input, const_cast<char16_t*>(buffer));
    *output = buffer;
    return QN_OK;
}

int64_t sysstr_to_str(p_qn engine, p_sysstr input, pp_qn_str output)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(output != nullptr, "NULL != output");
    if (input == nullptr) {
        *output = nullptr;
        return QN_FALSE;
    }
    p_qn_str buffer = *output != nullptr ? *output : *ring_next<char>(engine, nullptr);
    if (ring_find(view<char>(ring_of(engine)), buffer) < 0) return QN_ERR_STRING;
    std::u16string keep;
    // The same check keep_clear_of makes, in UTF-16: the length plus the terminator, at two bytes
    // per unit.
    if (overlaps(engine, input, (sysstr_units(input) + 1) * sizeof(char16_t), buffer)) {
        keep = input;
        input = keep.c_str();
    }
    // Bytes including the terminator. "é" as the single unit 0x00E9 gives 2 bytes plus 1.
    int64_t bytes = static_cast<int64_t>(utf16_to_utf8(input, nullptr)) + 1;
    str_buffer_size(engine, &buffer, bytes);
    utf16_to_utf8(input, const_cast<char*>(buffer));
    *output = buffer;
    return QN_OK;
}

// NULL counts as the empty text and gives 1 for its terminator; "abc" gives 4.
int64_t str_byte_count(p_qn, p_qn_str str)
{
    // Every byte belongs to exactly one unit of the counting rule, so the
    // byte count is the plain length.
    return str ? static_cast<int64_t>(std::strlen(str)) + 1 : 1;
}

int64_t str_code_count(p_qn, p_qn_str str)
{
    // Starts at 1 so the terminator counts as a unit, as in str_byte_count.
    int64_t units = 1;
    if (str == nullptr) return units;
    auto* s = reinterpret_cast<const unsigned char*>(str);
    while (*s != 0) {
        unsigned char b = *s;
        // The lead byte's form sets how many continuation bytes to expect: 0xC0–0xDF one,
        // 0xE0–0xEF two, 0xF0–0xF7 three, any other byte none.
        size_t follow = b >= 0xC0 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF7 ? 3 : 0;
        size_t have = 0;
        while (have < follow && s[1 + have] >= 0x80 && s[1 + have] <= 0xBF) ++have;
        // A complete sequence counts as one unit. When continuation bytes run short, only the lead
        // byte is stepped over. C3 A9 is one unit, so "é" gives 2 with the terminator.
        s += have == follow ? follow + 1 : 1;
        ++units;
    }
    return units;
}

int64_t sysstr_code_count(p_qn, p_sysstr sstr) { return static_cast<int64_t>(sysstr_units(sstr)); }

int64_t sysstr_byte_count(p_qn, p_sysstr sstr)
{
    size_t n = sysstr_units(sstr);
    // NULL and the empty text both give 0. Otherwise the terminator is included, so "ab" gives 6.
    return n == 0 ? 0 : static_cast<int64_t>((n + 1) * sizeof(char16_t));
}

p_qn_str str_unmanaged_str(p_qn engine, p_qn_str input)
{
    if (input == nullptr) return nullptr;
    // n includes the terminator, so the copy is a complete text. It is the caller's block, not a
    // ring buffer.
    int64_t n = str_byte_count(engine, input);
    auto* copy = static_cast<char*>(engine->mem.allocate(engine, engine->module, QN_MEM_UNMANAGED_STR, n));
    std::memcpy(copy, input, static_cast<size_t>(n));
    return copy;
}

p_sysstr str_unmanaged_sysstr(p_qn engine, p_sysstr input)
{
    if (input == nullptr) return nullptr;
    // An empty text still needs its terminator to be a text.
    int64_t n = static_cast<int64_t>((sysstr_units(input) + 1) * sizeof(char16_t));
    auto* copy = static_cast<char16_t*>(engine->mem.allocate(engine, engine->module, QN_MEM_UNMANAGED_STR, n));
    std::memcpy(copy, input, static_cast<size_t>(n));
    return copy;
}

p_qn_str str_concatenate(p_qn engine, p_qn_str first, p_qn_str second)
{
    QN_ASSERT(engine != nullptr, "NULL != engine");
    QN_ASSERT(first != nullptr, "NULL != first");
    // The output slot is taken first. An input lying in that slot, handed out kStrRing calls ago,
    // is then detected and copied before the slot is grown and written.
    pp_qn_str slot = ring_next<char>(engine, nullptr);
    std::string keep_first, keep_second;
    first = keep_clear_of(engine, first, *slot, keep_first);
    second = keep_clear_of(engine, second, *slot, keep_second);
    size_t n1 = std::strlen(first);
    // second may be NULL and then adds nothing; first may not.
    size_t n2 = second ? std::strlen(second) : 0;
    // Grows the slot to hold both parts and the terminator: "ab" and "cd" need 5 bytes.
    str_buffer_size(engine, slot, static_cast<int64_t>(n1 + n2 + 1));
    auto* out = const_cast<char*>(*slot);
    std::memcpy(out, first, n1);
    if (n2) std::memcpy(out + n1, second, n2);
    out[n1 + n2] = '\0';
    return out;
}

int64_t str_into_buffer(p_qn engine, p_qn_str input, pp_qn_str output, p_qn_uint buffer_size, int64_t can_re_alloc,
                        int64_t can_trunc)
{
    QN_ASSERT(output != nullptr, "NULL != output");
    QN_ASSERT(input != nullptr, "NULL != input");
    QN_ASSERT(buffer_size != nullptr, "NULL != buffer_size");
    // n includes the terminator.
    uint64_t n = std::strlen(input) + 1;
    uint64_t capacity = *buffer_size;
    auto* out = const_cast<char*>(*output);
    // memmove, because input may lie inside the caller's own buffer.
    if (n <= capacity) {
        std::memmove(out, input, n);
        return QN_OK;
    }
    // Only the value 1 allows growth. The caller's block goes through the memory service's
    // reallocate, so it must be a block that service allocated.
    if (can_re_alloc == 1) {
        // The caller's block may move: a text inside it is read first.
        std::string keep;
        if (out != nullptr && reinterpret_cast<uintptr_t>(input) >= reinterpret_cast<uintptr_t>(out) &&
            reinterpret_cast<uintptr_t>(input) < reinterpret_cast<uintptr_t>(out) + capacity) {
            keep = input;
            input = keep.c_str();
        }
        out = static_cast<char*>(
            engine->mem.reallocate(engine, engine->module, QN_MEM_STR_INTO_BUFFER, out, static_cast<int64_t>(n), 0));
        std::memcpy(out, input, n);
        *output = out;
        *buffer_size = n;
        return QN_OK;
    }
    // Truncation keeps capacity - 4 bytes, then "..." and its terminator: capacity 10 keeps 6
    // bytes and ends in "...\0". Below 4 bytes no truncation is tried.
    if (can_trunc == 1 && capacity >= 4) {
        std::memmove(out, input, capacity - 4);
        std::memcpy(out + capacity - 4, "...", 4);
        return QN_OK;
    }
    // The text is too long and neither growth nor truncation is allowed, so the output is
    // untouched.
    return QN_ABORT;
}

int64_t str_compare_str(p_qn, p_qn_str first, p_qn_str second)
{
    // Tests equality only: 0 for equal texts, -1 for any difference or a NULL. No ordering is
    // reported.
    if (first == nullptr || second == nullptr) return -1;
    return std::strcmp(first, second) == 0 ? 0 : -1;
}

int64_t str_byte_pos(p_qn, p_qn_str str, p_qn_str srch)
{
    if (str == nullptr || srch == nullptr || *srch == '\0') return 0;
    const char* hit = std::strstr(str, srch);
    // Returns the 1-based byte offset of the first match, or 0 for none: "abcd" and "cd" give 3.
    return hit ? static_cast<int64_t>(hit - str) + 1 : 0;
}

// ------------------------------------------------------ numbers, text ---

int hex_digit(unsigned char c)
{
    // Returns -1 for any character outside 0-9, A-F and a-f.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int64_t str_try_str_to_sint(p_qn, p_qn_str str, p_qn_sint val)
{
    QN_ASSERT(str != nullptr, "NULL != str");
    auto* s = reinterpret_cast<const unsigned char*>(str);
    // One leading minus is allowed, then only a lowercase "0x" switches to base 16. "-0x1F" parses
    // as 31 and is then negated to -31.
    bool negative = *s == '-';
    if (negative) ++s;
    unsigned base = 10;
    if (s[0] == '0' && s[1] == 'x') {
        base = 16;
        s += 2;
    }
    // An empty digit string fails: "", "-" and "0x" all return QN_FALSE.
    if (*s == '\0') return QN_FALSE;
    uint64_t sum = 0;  // wraps without a range check
    for (; *s != '\0'; ++s) {
        int d = hex_digit(*s);
        // hex_digit serves both bases. In base 10 a letter gives a digit of 10 or more and fails
        // here.
        if (d < 0 || static_cast<unsigned>(d) >= base) return QN_FALSE;
        sum = sum * base + static_cast<unsigned>(d);
    }
    // Negating in unsigned arithmetic and then casting gives the two's-complement value.
    if (negative) sum = 0 - sum;
    *val = static_cast<int64_t>(sum);
    return QN_TRUE;
}

int64_t str_try_sysstr_to_sint(p_qn engine, p_sysstr str, p_qn_sint val)
{
    // text starts NULL, so sysstr_to_str writes into a new ring buffer, which the parse then
    // reads.
    p_qn_str text = nullptr;
    // A NULL str makes sysstr_to_str return QN_FALSE, so this fails too.
    if (sysstr_to_str(engine, str, &text) != QN_OK) return QN_FALSE;
    return str_try_str_to_sint(engine, text, val);
}

uint64_t str_hex_to_uint(p_qn, p_qn_str hex)
{
    QN_ASSERT(hex != nullptr, "NULL != hex");
    uint64_t sum = 0;
    for (auto* s = reinterpret_cast<const unsigned char*>(hex); *s != '\0'; ++s) {
        int d = hex_digit(*s);
        // Each digit is added, then the sum moves up one hex place unless it was the last digit:
        // "1A" gives 1, then 16, then 26. A character that is not a hex digit adds 0 but still
        // shifts.
        sum += d < 0 ? 0 : static_cast<unsigned>(d);
        if (s[1] != '\0') sum *= 16;
    }
    return sum;
}

// Up to 64 binary digits, a sign and the terminator.
constexpr size_t kNumberText = 66;

size_t format_number(char (&text)[kNumberText], uint64_t magnitude, bool negative, int base, bool upper)
{
    char digits[64];
    size_t n = 0;
    const char* alphabet = upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
    do {
        // Digits come out least significant first and are reversed into text. The do-while makes 0
        // give "0". 255 in base 16 upper case gives "FF".
        digits[n++] = alphabet[magnitude % static_cast<unsigned>(base)];
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
    size_t len = 0;
    if (negative) text[len++] = '-';
    while (n > 0) text[len++] = digits[--n];
    text[len] = '\0';
    return len;
}

p_qn_str ring_number(p_qn engine, uint64_t magnitude, bool negative)
{
    char text[kNumberText];
    size_t n = format_number(text, magnitude, negative, 10, false);
    pp_qn_str slot = ring_next<char>(engine, nullptr);
    // Ensures at least kFreshBuffer bytes, which holds the up to 66 bytes format_number writes.
    str_buffer_size(engine, slot, kFreshBuffer);
    std::memcpy(const_cast<char*>(*slot), text, n + 1);
    return *slot;
}

p_qn_str str_sint_to_str(p_qn engine, int64_t value)
{
    // INT64_MIN's magnitude, 9223372036854775808, does not fit in int64_t, so it is taken in
    // unsigned arithmetic.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return ring_number(engine, magnitude, value < 0);
}

p_qn_str str_uint_to_str(p_qn engine, uint64_t value) { return ring_number(engine, value, false); }

p_qn_str str_uint_to_hex(p_qn engine, uint64_t value)
{
    char text[kNumberText];
    size_t n = format_number(text, value, false, 16, true);
    // The slot is reallocated straight to kFreshBuffer bytes under QN_MEM_HEX_TEXT and stored back
    // in the ring, without going through ring_size.
    pp_qn_str slot = ring_next<char>(engine, nullptr);
    *slot = static_cast<p_qn_str>(engine->mem.reallocate(engine, engine->module, QN_MEM_HEX_TEXT,
                                                         const_cast<char*>(*slot), kFreshBuffer, 0));
    std::memcpy(const_cast<char*>(*slot), text, n + 1);
    return *slot;
}

int64_t write_number(char* buf, int32_t buf_sz, int32_t base, uint64_t magnitude, bool negative)
{
    // The base is checked before the buffer, so a bad base gives QN_ERR_VALUE even when there is
    // no buffer.
    if (base < 2 || base > 36) return QN_ERR_VALUE;
    if (buf == nullptr || buf_sz < 1) return QN_ERR_SIZE;
    char text[kNumberText];
    size_t n = format_number(text, magnitude, negative, base, false);
    // Needs the text plus its terminator: -123 in base 10 needs 5 bytes.
    if (n + 1 > static_cast<size_t>(buf_sz)) return QN_ERR_SIZE;
    std::memcpy(buf, text, n + 1);
    return QN_OK;
}

int64_t sys_sitoa(p_qn, int64_t val, char* buf, int32_t buf_sz, int32_t base)
{
    // Only base 10 shows a sign; elsewhere a negative value is its pattern.
    if (base == 10 && val < 0) return write_number(buf, buf_sz, base, 0 - static_cast<uint64_t>(val), true);
    // For example, -1 in base 16 gives ffffffffffffffff.
    return write_number(buf, buf_sz, base, static_cast<uint64_t>(val), false);
}

int64_t sys_uitoa(p_qn, uint64_t val, char* buf, int32_t buf_sz, int32_t base)
{
    return write_number(buf, buf_sz, base, val, false);
}

}  // namespace

int64_t qn_sys_utf8_to_wide(p_qn_str input, char16_t* output, int64_t* size)
{
    QN_ASSERT(input != nullptr, "NULL != input");
    QN_ASSERT(size != nullptr, "NULL != size");
    // Units including the terminator.
    int64_t units = static_cast<int64_t>(utf8_to_utf16(input, nullptr)) + 1;
    // Query form: *size becomes the number of units needed, terminator included.
    if (output == nullptr) {
        *size = units;
        return QN_OK;
    }
    // On input *size is read as bytes, two per unit: "ab" needs 3 units, so at least 6.
    if (*size < 0 || units > *size / 2) return QN_ERR_SIZE;
    utf8_to_utf16(input, output);
    *size = units;
    return QN_OK;
}

int64_t qn_sys_wide_to_utf8(p_sysstr input, char* output, int64_t* size)
{
    QN_ASSERT(input != nullptr, "NULL != input");
    QN_ASSERT(size != nullptr, "NULL != size");
    // Bytes including the terminator. Both the query result and the check below use bytes.
    int64_t bytes = static_cast<int64_t>(utf16_to_utf8(input, nullptr)) + 1;
    if (output == nullptr) {
        *size = bytes;
        return QN_OK;
    }
    if (bytes > *size) return QN_ERR_SIZE;
    utf16_to_utf8(input, output);
    *size = bytes;
    return QN_OK;
}

void qn_populate_strings(p_qn engine)
{
    auto& s = engine->str;
    // The ring services need init to have run: ring_of asserts str.internal on a thread's first
    // use of an engine.
    s.init = str_init;
    s.term = str_term;
    s.unmanaged_str = str_unmanaged_str;
    s.unmanaged_sysstr = str_unmanaged_sysstr;
    s.release_buffer = str_release_buffer;
    s.next_buffer = str_next_buffer;
    s.buffer_size = str_buffer_size;
    s.sysstr_buffer_release = sysstr_buffer_release;
    s.sysstr_buffer_next = sysstr_buffer_next;
    s.sysstr_buffer_size = sysstr_buffer_size;
    s.sysstr_byte_count = sysstr_byte_count;
    s.sysstr_code_count = sysstr_code_count;
    s.to_sysstr = str_to_sysstr;
    s.sysstr_to_str = sysstr_to_str;
    s.into_buffer = str_into_buffer;
    s.byte_count = str_byte_count;
    s.byte_pos = str_byte_pos;
    s.code_count = str_code_count;
    s.concatenate = str_concatenate;
    s.compare_str = str_compare_str;
    s.sint_to_str = str_sint_to_str;
    s.try_str_to_sint = str_try_str_to_sint;
    s.try_sysstr_to_sint = str_try_sysstr_to_sint;
    s.uint_to_str = str_uint_to_str;
    s.uint_to_hex = str_uint_to_hex;
    s.hex_to_uint = str_hex_to_uint;
    // These write into the caller's buffer and use no ring, but they are set here along with the
    // string services.
    engine->sys.sitoa = sys_sitoa;
    engine->sys.uitoa = sys_uitoa;
}

}  // namespace qn
