// Session collections and their uids through the slots, against a list of
// uids in opening order; the registry, placeholder times and stale handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "test_engine.h"

namespace qn::test {
namespace {

double g_now = 0;
double stub_clock(p_qn) { return g_now; }

// Builds a datum marked as set, with the given type and a zeroed value union, then stores the raw
// bits. Callers that want a real or a string overwrite that union member afterwards, as value_pool
// does.
_s_qn_typed_datum value(uint64_t type, uint64_t bits)
{
    _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_SET, type), {}};
    d.value.uint = bits;
    return d;
}

// Handles are the engine's records themselves. These casts let the tests read index, times, the
// uid array and names directly.
s_qn_sess_uid* uid_record(void* uid) { return static_cast<s_qn_sess_uid*>(uid); }
s_qn_sess_collection* collection_record(void* c) { return static_cast<s_qn_sess_collection*>(c); }

// Opening a name that is already open is expected to push two QN_CONFLICT entries: first one coded
// QN_RES_SESS_OPEN with no text, then one with no code and a message naming the session.
std::vector<pushed> already_open(const std::string& name)
{
    return {{QN_CONFLICT, 0, QN_RES_SESS_OPEN, ""}, {QN_CONFLICT, 0, 0, "Session already open: " + name}};
}

// One QN_ERR_HANDLE push coded QN_RES_SESS_BAD_COLLECTION; the stale-handle tests expect it once
// per refused call.
std::vector<pushed> bad_collection() { return {{QN_ERR_HANDLE, 0, QN_RES_SESS_BAD_COLLECTION, ""}}; }

// Collections are process-wide; what a case leaves registered leaves the
// registry with its engine's memory.
using Sessions = EngineCase;

// ---------------------------------------------------------------- model ---

struct ref_uid {
    // One model entry per distinct name, kept in the order names were first opened, which must
    // match the uids' indexes. handle is what the first opening returned, and the name must keep
    // it.
    void* handle;
    std::string name;
    _s_qn_typed_datum datum;
    // Whether the uid is open now; closing leaves the entry, its name and its value in place.
    bool open;
    // first is the clock at the first opening and never moves; last follows each later successful
    // opening.
    double first, last;
};

// The values a model run opens with: equal texts in different buffers,
// equal bits under different types, and types that never compare equal.
struct value_pool {
    // text_a1 and text_a2 hold equal text in different buffers, so a value lookup has to compare
    // contents, not pointers.
    char text_a1[4] = "abc", text_a2[4] = "abc", text_b[4] = "xyz";
    std::vector<_s_qn_typed_datum> values;
    value_pool()
    {
        // Bits 1 and 2 under three integer-like types give six values that share bits across types
        // yet must stay distinct.
        for (uint64_t bits : {1, 2}) {
            values.push_back(value(QN_TYPE_SINT, bits));
            values.push_back(value(QN_TYPE_UINT, bits));
            values.push_back(value(QN_TYPE_POINTER, bits));
        }
        _s_qn_typed_datum r = value(QN_TYPE_REAL, 0);
        r.value.real = 1.5;
        values.push_back(r);
        // A NaN never equals itself, so a uid opened with it is never found again by value.
        r.value.real = std::nan("");
        values.push_back(r);
        for (char* t : {text_a1, text_a2, text_b}) {
            _s_qn_typed_datum s = value(QN_TYPE_STR, 0);
            s.value.str = t;
            values.push_back(s);
        }
        // ref_same treats NONE and SYSSTR as matching nothing, so these two never find a uid by
        // value either.
        values.push_back(value(QN_TYPE_NONE, 0));
        values.push_back(value(QN_TYPE_SYSSTR, 0x1000));
    }
};

// Same value as the engine must see it, for the pool's types.
bool ref_same(const _s_qn_typed_datum& a, const _s_qn_typed_datum& b)
{
    uint64_t t = qn_datum_type(a.info);
    // Types must agree first: SINT 1 against UINT 1 returns false here even though the bits are
    // equal.
    if (t != qn_datum_type(b.info) || t == QN_TYPE_NONE || t == QN_TYPE_SYSSTR) return false;
    // Reals compare as doubles, so 1.5 matches 1.5 and NaN matches nothing.
    if (t == QN_TYPE_REAL) return a.value.real == b.value.real;
    // Strings compare by content: text_a1 and text_a2 match each other, text_b matches neither.
    if (t == QN_TYPE_STR) return std::string(a.value.str) == b.value.str;
    return a.value.uint == b.value.uint;
}

TEST_F(Sessions, RandomSequencesAgainstReference)
{
    // Each step advances g_now, so every opening gets a distinct time that the final checks can
    // compare exactly.
    e->sys.time_now = stub_clock;
    value_pool pool;
    // Each seed is an independent run with fresh collections; the pool is shared because its
    // values are only copied out.
    for (unsigned seed : {1u, 2u, 3u, 20240611u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        // Start value for every seed; after 2000 steps of 0.25 the clock stands at 45500.0.
        g_now = 45000.0;

        void* c = e->sess.collection_create(e.get(), "model");
        // Used only to close uids through the wrong collection.
        void* other = e->sess.collection_create(e.get(), "other");
        std::vector<ref_uid> ref;
        int next_new_name = 0;
        auto find_name = [&](const std::string& n) -> ref_uid* {
            for (ref_uid& u : ref)
                if (u.name == n) return &u;
            return nullptr;
        };
        // Returns the first match in ref, the earliest opened. So the lookups below expect the
        // engine to answer with the earliest-opened uid holding an equal value, whether open or
        // closed.
        auto find_value = [&](const _s_qn_typed_datum& d) -> ref_uid* {
            for (ref_uid& u : ref)
                if (ref_same(u.datum, d)) return &u;
            return nullptr;
        };

        for (int step = 0; step < 2000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            g_now += 0.25;
            // A few names recur; now and then a new one, so the uid array grows.
            std::string name = pick(4) == 0 ? "new " + std::to_string(next_new_name++) : "n" + std::to_string(pick(10));
            // Copied, so a later opening can store it while the pool stays unchanged.
            _s_qn_typed_datum d = pool.values[pick(pool.values.size())];
            // Two picks in six open, one closes and three look up.
            switch (pick(6)) {
            case 0:
            case 1: {
                void* uid = e->sess.uid_open(e.get(), c, &d, name.c_str());
                ref_uid* u = find_name(name);
                // An open name must be refused with nothing changed, so the model stays as it is.
                if (u && u->open) {
                    EXPECT_EQ(uid, nullptr);
                    EXPECT_EQ(take_pushes(), already_open(name));
                    break;
                }
                ASSERT_NE(uid, nullptr);
                // A name never seen gets a new entry with both times at now. A closed name found
                // here keeps its first time, and only last moves below.
                if (!u) {
                    ref.push_back({uid, name, d, true, g_now, g_now});
                    // push_back may reallocate, so u is taken from back() afterwards.
                    u = &ref.back();
                }
                EXPECT_EQ(uid, u->handle) << "a name keeps its uid";
                // Reopening replaces the stored value with the new one.
                u->datum = d;
                u->open = true;
                u->last = g_now;
                break;
            }
            case 2:
                if (!ref.empty()) {
                    // May pick a uid that is already closed; closing it again through c must push
                    // nothing, as the leftover check after the run requires.
                    ref_uid& u = ref[pick(ref.size())];
                    // A quarter of the closes go through the other collection. The engine reports
                    // that with a push but still closes the uid, so the model marks it closed
                    // either way.
                    bool elsewhere = pick(4) == 0;
                    e->sess.uid_close(e.get(), elsewhere ? other : c, u.handle);
                    if (elsewhere) {
                        EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_HANDLE, 0, QN_RES_SESS_UID_CLOSE, ""}}));
                    }
                    u.open = false;
                }
                break;
            default: {
                // Name and value are checked against separate entries, because the picked value
                // may belong to a different name than the picked one.
                ref_uid* by_name = find_name(name);
                ref_uid* by_value = find_value(d);
                void* name_uid = by_name ? by_name->handle : nullptr;
                void* value_uid = by_value ? by_value->handle : nullptr;
                EXPECT_EQ(e->sess.uid_uid_from_name(e.get(), c, name.c_str()), name_uid);
                // The datum pointer returned by name is expected to equal the uid handle, so it is
                // null exactly when the name is unknown.
                EXPECT_EQ(static_cast<void*>(e->sess.uid_datum_from_name(e.get(), c, name.c_str())), name_uid);
                EXPECT_EQ(e->sess.uid_is_name_open(e.get(), c, name.c_str()), by_name && by_name->open ? 1 : 0);
                EXPECT_EQ(e->sess.uid_uid_from_datum(e.get(), c, &d), value_uid);
                EXPECT_EQ(e->sess.uid_is_datum_open(e.get(), c, &d), by_value && by_value->open ? 1 : 0);
                p_qn_str value_name = e->sess.uid_name_from_datum(e.get(), c, &d);
                // A null name is shown as "(none)" so that a mismatch prints readably.
                EXPECT_EQ(value_name ? std::string(value_name) : "(none)", by_value ? by_value->name : "(none)");
            }
            }
            if (HasFatalFailure()) return;
        }

        // Only openings add entries: about 2000 × 1/3 × 1/4 ≈ 167 new names plus up to ten
        // recurring ones, past the 128 places of the first array.
        EXPECT_GT(ref.size(), 128u) << "the run should outgrow the first uid array";
        // Every uid, in opening order, as the reference holds it.
        int64_t places = 128;
        while (places < static_cast<int64_t>(ref.size())) places += 64;
        // The uid array starts at 128 places and grows by 64. For 177 entries the loop goes 128 →
        // 192 and stops, expecting 192.
        EXPECT_EQ(e->sess.collection_size(e.get(), c), places);
        for (size_t i = 0; i < ref.size(); ++i) {
            SCOPED_TRACE(ref[i].name);
            s_qn_sess_uid* u = uid_record(ref[i].handle);
            // The collection's uids array holds pointers to the records in opening order, and each
            // record knows its index and its owner.
            EXPECT_EQ(collection_record(c)->uids[i], u);
            EXPECT_EQ(u->index, static_cast<int64_t>(i));
            EXPECT_EQ(u->collection, c);
            EXPECT_EQ(e->sess.uid_is_uid_open(e.get(), c, u), ref[i].open ? 1 : 0);
            // The datum comes back as a pointer into the record, not as a copy.
            EXPECT_EQ(e->sess.uid_datum_from_uid(e.get(), c, u), &u->datum);
            EXPECT_STREQ(e->sess.uid_name_from_uid(e.get(), c, u), ref[i].name.c_str());
            // Info and raw bits are compared rather than using ref_same, so the stored value must
            // be bit for bit the last one opened with, NaN and NONE included.
            EXPECT_EQ(u->datum.info, ref[i].datum.info);
            EXPECT_EQ(u->datum.value.uint, ref[i].datum.value.uint);
            EXPECT_EQ(u->opened_first, ref[i].first);
            EXPECT_EQ(u->opened_last, ref[i].last);
        }
        // Every expected push was taken at its step, so any other push fails here.
        EXPECT_EQ(take_pushes(), std::vector<pushed>{});
        e->sess.collection_destroy(e.get(), c);
        e->sess.collection_destroy(e.get(), other);
        // Destroying both collections has to release everything they allocated for the block count
        // to read zero.
        ASSERT_EQ(blocks(), 0);
    }
}

// ------------------------------------------------------------ edge cases ---

TEST_F(Sessions, ReopeningKeepsTheUidAndItsFirstOpening)
{
    e->sys.time_now = stub_clock;
    g_now = 45000.25;
    void* c = e->sess.collection_create(e.get(), "reopen");
    // The creation time is read from the clock when the collection is created.
    EXPECT_EQ(e->sess.collection_created(e.get(), c), 45000.25);
    _s_qn_typed_datum first = value(QN_TYPE_SINT, 1), second = value(QN_TYPE_SINT, 2);
    void* uid = e->sess.uid_open(e.get(), c, &first, "a");
    ASSERT_NE(uid, nullptr);
    EXPECT_EQ(uid_record(uid)->index, 0);
    EXPECT_EQ(e->sess.uid_is_uid_open(e.get(), c, uid), 1);

    e->sess.uid_close(e.get(), c, uid);
    EXPECT_EQ(e->sess.uid_is_name_open(e.get(), c, "a"), 0);
    EXPECT_EQ(e->sess.uid_datum_from_uid(e.get(), c, uid)->value.sint, 1) << "a closed uid keeps its value";

    g_now = 45001.5;
    // Reopening the same name hands back the same handle and takes the new value. Only opened_last
    // moves.
    EXPECT_EQ(e->sess.uid_open(e.get(), c, &second, "a"), uid);
    EXPECT_EQ(uid_record(uid)->datum.value.sint, 2);
    EXPECT_EQ(uid_record(uid)->opened_first, 45000.25);
    EXPECT_EQ(uid_record(uid)->opened_last, 45001.5);
    e->sess.collection_destroy(e.get(), c);
}

TEST_F(Sessions, OpeningAnOpenNameIsRefusedWithTwoErrors)
{
    void* c = e->sess.collection_create(e.get(), "twice");
    _s_qn_typed_datum first = value(QN_TYPE_SINT, 1), second = value(QN_TYPE_SINT, 2);
    void* uid = e->sess.uid_open(e.get(), c, &first, "a");
    // The refusal leaves the open uid's value and the collection's count untouched.
    EXPECT_EQ(e->sess.uid_open(e.get(), c, &second, "a"), nullptr);
    EXPECT_EQ(take_pushes(), already_open("a"));
    EXPECT_EQ(uid_record(uid)->datum.value.sint, 1) << "nothing changes";
    EXPECT_EQ(collection_record(c)->uid_count, 1);
    e->sess.collection_destroy(e.get(), c);
}

TEST_F(Sessions, TheHundredAndTwentyNinthNameGrowsTheUidArray)
{
    void* c = e->sess.collection_create(e.get(), "many");
    std::vector<void*> uids;
    // The first 128 openings fit the initial array. The 129th grows it to 192 places, which
    // collection_size reports.
    for (int i = 0; i < 129; ++i) {
        _s_qn_typed_datum d = value(QN_TYPE_SINT, static_cast<uint64_t>(i));
        uids.push_back(e->sess.uid_open(e.get(), c, &d, ("name " + std::to_string(i)).c_str()));
        EXPECT_EQ(e->sess.collection_size(e.get(), c), i < 128 ? 128 : 192);
    }
    // The grown array is expected under QN_MEM_SESSION_UIDS in the engine's memory use.
    EXPECT_EQ(qn_mem_use_id(e.get(), collection_record(c)->uids), QN_MEM_SESSION_UIDS);
    for (int i = 0; i < 129; ++i) {
        _s_qn_typed_datum d = value(QN_TYPE_SINT, static_cast<uint64_t>(i));
        // The array holds pointers, so growing it moves only pointers, and handles given out
        // earlier stay valid.
        EXPECT_EQ(e->sess.uid_uid_from_datum(e.get(), c, &d), uids[i]) << "handles survive the growth";
    }
    e->sess.collection_destroy(e.get(), c);
}

TEST_F(Sessions, ValueLookupFindsClosedUidsButNotOtherTypes)
{
    void* c = e->sess.collection_create(e.get(), "values");
    // Same bits under different types: the value lookup must tell them apart.
    _s_qn_typed_datum pointer = value(QN_TYPE_POINTER, 0x1234), handle = value(QN_TYPE_HANDLE, 0x1234);
    void* uid = e->sess.uid_open(e.get(), c, &pointer, "p");
    e->sess.uid_close(e.get(), c, uid);
    // Closed uids still answer value lookups; only the open check sees the close.
    EXPECT_EQ(e->sess.uid_uid_from_datum(e.get(), c, &pointer), uid);
    EXPECT_STREQ(e->sess.uid_name_from_datum(e.get(), c, &pointer), "p");
    EXPECT_EQ(e->sess.uid_is_datum_open(e.get(), c, &pointer), 0);
    EXPECT_EQ(e->sess.uid_uid_from_datum(e.get(), c, &handle), nullptr);
    EXPECT_EQ(e->sess.uid_name_from_datum(e.get(), c, &handle), nullptr);
    e->sess.collection_destroy(e.get(), c);
}

TEST_F(Sessions, UidOfAnotherCollectionIsReportedButServed)
{
    void* c = e->sess.collection_create(e.get(), "home");
    void* elsewhere = e->sess.collection_create(e.get(), "elsewhere");
    _s_qn_typed_datum d = value(QN_TYPE_SINT, 9);
    void* uid = e->sess.uid_open(e.get(), c, &d, "u");

    // A uid reached through a collection that is not its own is still served. Each such call
    // pushes one QN_ERR_HANDLE, coded for the call that saw it.
    EXPECT_EQ(e->sess.uid_datum_from_uid(e.get(), elsewhere, uid), &uid_record(uid)->datum);
    EXPECT_STREQ(e->sess.uid_name_from_uid(e.get(), elsewhere, uid), "u");
    // The close through the wrong collection still closes the uid in its own collection.
    e->sess.uid_close(e.get(), elsewhere, uid);
    EXPECT_EQ(e->sess.uid_is_uid_open(e.get(), c, uid), 0);
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_HANDLE, 0, QN_RES_SESS_UID_DATUM, ""},
                                                  {QN_ERR_HANDLE, 0, QN_RES_SESS_UID_NAME, ""},
                                                  {QN_ERR_HANDLE, 0, QN_RES_SESS_UID_CLOSE, ""}}));
    e->sess.collection_destroy(e.get(), c);
    e->sess.collection_destroy(e.get(), elsewhere);
}

TEST_F(Sessions, MissingArgumentsAndEmptyCollectionsFindNothing)
{
    void* c = e->sess.collection_create(e.get(), "empty");
    _s_qn_typed_datum d = value(QN_TYPE_SINT, 1);
    // An empty collection finds nothing and pushes nothing.
    EXPECT_EQ(e->sess.uid_uid_from_name(e.get(), c, "a"), nullptr);
    EXPECT_EQ(e->sess.uid_uid_from_datum(e.get(), c, &d), nullptr);
    void* uid = e->sess.uid_open(e.get(), c, &d, "a");

    // Null collections or keys make these queries answer none without pushing or dying. By
    // contrast, uid_uid_from_datum with a null datum asserts, as the death test shows.
    EXPECT_EQ(e->sess.uid_is_name_open(e.get(), nullptr, "a"), 0);
    EXPECT_EQ(e->sess.uid_is_name_open(e.get(), c, nullptr), 0);
    EXPECT_EQ(e->sess.uid_is_datum_open(e.get(), nullptr, &d), 0);
    EXPECT_EQ(e->sess.uid_is_datum_open(e.get(), c, nullptr), 0);
    EXPECT_EQ(e->sess.uid_is_uid_open(e.get(), nullptr, uid), 0);
    EXPECT_EQ(e->sess.uid_is_uid_open(e.get(), c, nullptr), 0);
    EXPECT_EQ(e->sess.uid_datum_from_name(e.get(), nullptr, "a"), nullptr);
    EXPECT_EQ(e->sess.uid_datum_from_name(e.get(), c, nullptr), nullptr);
    EXPECT_EQ(e->sess.uid_datum_from_uid(e.get(), nullptr, uid), nullptr);
    EXPECT_EQ(e->sess.uid_datum_from_uid(e.get(), c, nullptr), nullptr);
    EXPECT_EQ(e->sess.uid_uid_from_name(e.get(), nullptr, "a"), nullptr);
    EXPECT_EQ(e->sess.uid_uid_from_name(e.get(), c, nullptr), nullptr);
    EXPECT_EQ(take_pushes(), std::vector<pushed>{});
    e->sess.collection_destroy(e.get(), c);
}

TEST_F(Sessions, NamesAreTheCollectionsOwnCopies)
{
    // Both strings are overwritten after the calls, so the engine must have kept copies of its
    // own.
    std::string collection_name = "copied collection", uid_name = "copied uid";
    void* c = e->sess.collection_create(e.get(), collection_name.c_str());
    _s_qn_typed_datum d = value(QN_TYPE_SINT, 1);
    void* uid = e->sess.uid_open(e.get(), c, &d, uid_name.c_str());
    collection_name.assign("overwritten......");
    uid_name.assign("overwritten......");
    EXPECT_STREQ(e->sess.collection_name(e.get(), c), "copied collection");
    EXPECT_STREQ(e->sess.uid_name_from_uid(e.get(), c, uid), "copied uid");
    // The two names, the uid record and the collection record are each expected under their own
    // memory-use id.
    EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char*>(e->sess.collection_name(e.get(), c))), QN_MEM_COLLECTION_NAME);
    EXPECT_EQ(qn_mem_use_id(e.get(), const_cast<char*>(uid_record(uid)->uid_name)), QN_MEM_UID_NAME);
    EXPECT_EQ(qn_mem_use_id(e.get(), uid), QN_MEM_SESSION_UID);
    EXPECT_EQ(qn_mem_use_id(e.get(), c), QN_MEM_SESSION_COLLECTION);
    e->sess.collection_destroy(e.get(), c);
}

// ------------------------------------------------------------- registry ---

TEST_F(Sessions, FindSearchesEveryEngineInPlaceOrder)
{
    // A second engine in the same process; the registry is shared between engines.
    TestEngine other;
    void* first = e->sess.collection_create(e.get(), "shared name");
    void* second = e->sess.collection_create(e.get(), "shared name");
    void* foreign = other->sess.collection_create(other.get(), "made elsewhere");
    // With two equal names the earlier place wins; once it is destroyed, the later one is found.
    EXPECT_EQ(e->sess.collection_find(e.get(), "shared name"), first);
    EXPECT_EQ(e->sess.collection_find(e.get(), "made elsewhere"), foreign);
    EXPECT_EQ(e->sess.collection_find(e.get(), "no such name"), nullptr);
    e->sess.collection_destroy(e.get(), first);
    EXPECT_EQ(e->sess.collection_find(e.get(), "shared name"), second);
    e->sess.collection_destroy(e.get(), second);
    other->sess.collection_destroy(other.get(), foreign);
}

TEST_F(Sessions, ADestroyedPlaceIsTakenByTheNextCollection)
{
    void* a = e->sess.collection_create(e.get(), "a");
    void* b = e->sess.collection_create(e.get(), "b");
    // index is the collection's place in the process-wide registry.
    int64_t place = collection_record(a)->index;
    EXPECT_NE(collection_record(b)->index, place);
    e->sess.collection_destroy(e.get(), a);
    void* c = e->sess.collection_create(e.get(), "c");
    // The freed place is reused before any new one.
    EXPECT_EQ(collection_record(c)->index, place);
    e->sess.collection_destroy(e.get(), b);
    e->sess.collection_destroy(e.get(), c);
}

TEST_F(Sessions, EnumerationVisitsEveryCollectionInPlaceOrder)
{
    // More than one growth of the registry.
    std::vector<void*> made;
    // Forty collections all named "bulk"; names need not be unique.
    for (int i = 0; i < 40; ++i) made.push_back(e->sess.collection_create(e.get(), "bulk"));
    // The callback is a captureless lambda passed as a function pointer, so what it records has to
    // be static. Clearing first drops entries from any earlier run.
    static std::vector<void*> seen;
    static std::vector<int64_t> places;
    seen.clear();
    places.clear();
    e->sess.collection_enum(e.get(), [](p_qn, void* c, int64_t place, p_qn_str name) -> int64_t {
        // The place passed in must be the collection's own index, and the name its own copy.
        EXPECT_EQ(collection_record(c)->index, place);
        EXPECT_STREQ(collection_record(c)->name, name);
        seen.push_back(c);
        places.push_back(place);
        return 1;
    });
    // Sorted with no adjacent duplicates means strictly increasing places. The registry is
    // process-wide, so the test only checks that the made collections are included.
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
    EXPECT_EQ(std::adjacent_find(places.begin(), places.end()), places.end());
    for (void* c : made) EXPECT_NE(std::find(seen.begin(), seen.end(), c), seen.end());
    for (void* c : made) e->sess.collection_destroy(e.get(), c);
}

TEST_F(Sessions, EnumerationStopsWhenTheCallbackSaysSo)
{
    void* a = e->sess.collection_create(e.get(), "a");
    void* b = e->sess.collection_create(e.get(), "b");
    static int calls;
    calls = 0;
    // Returning zero stops the walk: with a and b both registered, the callback runs once.
    e->sess.collection_enum(e.get(), [](p_qn, void*, int64_t, p_qn_str) -> int64_t { return ++calls, 0; });
    EXPECT_EQ(calls, 1);

    // A callback may destroy what it is given.
    e->sess.collection_enum(e.get(), [](p_qn engine, void* c, int64_t, p_qn_str name) -> int64_t {
        // Destroying the visited collection from inside the callback must not derail the walk, and
        // b is still found afterwards.
        if (std::string(name) == "a") engine->sess.collection_destroy(engine, c);
        return 1;
    });
    EXPECT_EQ(e->sess.collection_find(e.get(), "a"), nullptr);
    EXPECT_EQ(e->sess.collection_find(e.get(), "b"), b);
    e->sess.collection_destroy(e.get(), b);
    (void)a;
}

// A handle that is not in the registry is never read through: a destroyed
// collection's memory is gone, and a made-up handle may point anywhere.
TEST_F(Sessions, UnregisteredHandlesAreRefusedWithoutBeingRead)
{
    void* kept = e->sess.collection_create(e.get(), "kept");
    void* gone = e->sess.collection_create(e.get(), "gone");
    // gone's record is released here, so any read through it would touch freed memory.
    e->sess.collection_destroy(e.get(), gone);
    // Looks like a collection whose place holds another.
    s_qn_sess_collection lookalike = *collection_record(kept);

    // Each handle goes through every call that takes a collection.
    for (void* handle : {gone, static_cast<void*>(&lookalike)}) {
        SCOPED_TRACE(handle == gone ? "destroyed" : "lookalike");
        // Compared as its bit pattern, so the exact value returned for a refused handle is
        // checked.
        uint64_t created = std::bit_cast<uint64_t>(e->sess.collection_created(e.get(), handle));
        EXPECT_EQ(created, 0x7FF8000000000000ULL);
        EXPECT_EQ(e->sess.collection_name(e.get(), handle), nullptr);
        // -1 marks a refused handle and cannot be a real size, which starts at 128.
        EXPECT_EQ(e->sess.collection_size(e.get(), handle), -1);
        e->sess.collection_destroy(e.get(), handle);
        _s_qn_typed_datum d = value(QN_TYPE_SINT, 1);
        EXPECT_EQ(e->sess.uid_open(e.get(), handle, &d, "x"), nullptr);
        // created, name, size, destroy and uid_open each push one bad-collection entry, five in
        // all.
        EXPECT_EQ(take_pushes(), std::vector<pushed>(5, bad_collection()[0]));

        // Lookups answer "none" and push nothing.
        EXPECT_EQ(e->sess.uid_uid_from_name(e.get(), handle, "x"), nullptr);
        EXPECT_EQ(e->sess.uid_datum_from_name(e.get(), handle, "x"), nullptr);
        EXPECT_EQ(e->sess.uid_is_name_open(e.get(), handle, "x"), 0);
        EXPECT_EQ(e->sess.uid_uid_from_datum(e.get(), handle, &d), nullptr);
        EXPECT_EQ(e->sess.uid_name_from_datum(e.get(), handle, &d), nullptr);
        EXPECT_EQ(e->sess.uid_is_datum_open(e.get(), handle, &d), 0);
        EXPECT_EQ(take_pushes(), std::vector<pushed>{});
    }
    // The refused calls, including destroy through a lookalike of kept, leave kept intact.
    EXPECT_EQ(e->sess.collection_size(e.get(), kept), 128);
    e->sess.collection_destroy(e.get(), kept);
}

// --------------------------------------------------------------- times ---

TEST_F(Sessions, PlaceholderTimesUntilTheFix)
{
    // No clock is installed, so times fall back to QN_PLACEHOLDER_TIME.
    ASSERT_EQ(e->sys.time_now, nullptr);
    void* c = e->sess.collection_create(e.get(), "early");
    _s_qn_typed_datum d = value(QN_TYPE_SINT, 1);
    void* uid = e->sess.uid_open(e.get(), c, &d, "early uid");
    EXPECT_EQ(e->sess.collection_created(e.get(), c), QN_PLACEHOLDER_TIME);
    EXPECT_EQ(uid_record(uid)->opened_first, QN_PLACEHOLDER_TIME);
    EXPECT_EQ(uid_record(uid)->opened_last, QN_PLACEHOLDER_TIME);

    // Only values strictly between 0 and 1 are placeholders.
    struct Case {
        double before, after;
    };
    const double now = 45123.5;
    // Worked cases: 0.5, 1e-9 and 0.999 lie strictly inside (0, 1) and become now. 0.0, 1.0, -0.5
    // and a real time stay as they are.
    const Case cases[] = {{0.5, now},       {1e-9, now},   {0.999, now},  {0.0, 0.0},
                          {1.0, 1.0},       {-0.5, -0.5},  {45000.5, 45000.5}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.before);
        // The three times are set directly, so each case starts from a known value.
        collection_record(c)->created = k.before;
        uid_record(uid)->opened_first = k.before;
        uid_record(uid)->opened_last = k.before;
        qn_sess_collections_time_fix(e.get(), now);
        EXPECT_EQ(e->sess.collection_created(e.get(), c), k.after);
        EXPECT_EQ(uid_record(uid)->opened_first, k.after);
        EXPECT_EQ(uid_record(uid)->opened_last, k.after);
    }
    e->sess.collection_destroy(e.get(), c);
}

// The registry is the process's, an engine's memory is not: once an
// engine's memory term ran, nothing may reach the collections it held
// (under ASan a lookup that does reads freed memory).
TEST_F(Sessions, AnEnginesMemoryTermTakesItsCollectionsOutOfTheRegistry)
{
    void* before = e->sess.collection_create(e.get(), "kept before");
    int64_t gone_place = -1;
    void* gone = nullptr;
    {
        // Its scope ends before the checks below. Its destructor runs the memory term, which must
        // take gone out of the registry.
        TestEngine other("other");
        ASSERT_EQ(other->str.init(other.get()), QN_OK);
        gone = other->sess.collection_create(other.get(), "gone with its engine");
        gone_place = collection_record(gone)->index;
        _s_qn_typed_datum d = value(QN_TYPE_SINT, 3);
        ASSERT_NE(other->sess.uid_open(other.get(), gone, &d, "its uid"), nullptr);
    }
    // find, enum and qn_sess_collections_time_fix each walk the registry, so each is checked not
    // to reach gone.
    EXPECT_EQ(e->sess.collection_find(e.get(), "gone with its engine"), nullptr);
    static std::vector<std::string> names;
    names.clear();
    e->sess.collection_enum(e.get(), [](p_qn, void*, int64_t, p_qn_str name) -> int64_t {
        names.emplace_back(name);
        return 1;
    });
    EXPECT_EQ(std::count(names.begin(), names.end(), "gone with its engine"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "kept before"), 1);
    qn_sess_collections_time_fix(e.get(), 45000.5);
    EXPECT_EQ(e->sess.collection_created(e.get(), before), 45000.5);
    // gone is now unregistered: it is refused with one bad-collection push and not read.
    EXPECT_EQ(e->sess.collection_name(e.get(), gone), nullptr);
    EXPECT_EQ(take_pushes(), bad_collection());

    void* after = e->sess.collection_create(e.get(), "kept after");
    // The place freed when the other engine ended is reused.
    EXPECT_EQ(collection_record(after)->index, gone_place) << "its place is free again";
    e->sess.collection_destroy(e.get(), after);
    e->sess.collection_destroy(e.get(), before);
}

TEST(SessionsDeath, Preconditions)
{
    TestEngine e;
    void* c = e->sess.collection_create(e.get(), "death");
    // A zeroed datum; only its address matters here.
    _s_qn_typed_datum d{};
    // Each call must stop on an assertion whose message contains the quoted condition. Death tests
    // run the call in a child process, so c is still there for cleanup.
    EXPECT_DEATH(e->sess.collection_create(e.get(), nullptr), "NULL != name");
    EXPECT_DEATH(e->sess.collection_find(e.get(), nullptr), "NULL != name");
    EXPECT_DEATH(e->sess.collection_destroy(e.get(), nullptr), "QN_INVALID_AS_HANDLE != collection");
    EXPECT_DEATH(e->sess.collection_enum(e.get(), nullptr), "NULL != callback");
    EXPECT_DEATH(e->sess.uid_open(e.get(), c, &d, nullptr), "NULL != name");
    EXPECT_DEATH(e->sess.uid_open(e.get(), c, nullptr, "n"), "NULL != datum");
    EXPECT_DEATH(e->sess.uid_open(e.get(), nullptr, &d, "n"), "NULL != collection");
    EXPECT_DEATH(e->sess.uid_close(e.get(), c, nullptr), "NULL != uid");
    EXPECT_DEATH(e->sess.uid_uid_from_datum(e.get(), c, nullptr), "NULL != datum");
    EXPECT_DEATH(e->sess.uid_name_from_uid(e.get(), c, nullptr), "NULL != uid");
    e->sess.collection_destroy(e.get(), c);
}

}  // namespace
}  // namespace qn::test
