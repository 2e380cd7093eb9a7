// The module registry: registration, dependencies and levels, the life-cycle
// walks, deregistration, pads and installing a module by name, on a caller's
// engine that runs no module library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "module_fake.h"
#include "test_engine.h"

namespace qn::test {
namespace {

using ::testing::ElementsAre;
using Events = std::vector<std::string>;

// Builds the text the notify hook records, such as note(9, "x") giving "note 9 x", so expected
// events can be written with the flags as in the log.
std::string note(uint64_t flags, const std::string& text) { return "note " + std::to_string(flags) + " " + text; }

// Requested and physical byte sums per owning module. They are kept in a static because sum_block
// is a plain callback with no user argument.
std::map<void*, std::pair<int64_t, int64_t>>& owner_sums()
{
    static std::map<void*, std::pair<int64_t, int64_t>> sums;
    return sums;
}

// Called by mem.enum_ once per block. Adds that block's requested and physical bytes to its
// owner's sums and returns QN_OK to go on.
int64_t sum_block(p_qn, p_qn_str, void* owner, int64_t reqst, int64_t phys)
{
    owner_sums()[owner].first += reqst;
    owner_sums()[owner].second += phys;
    return QN_OK;
}

// Every block names a live module (or none) as its owner, and each module's
// counters are the sums of the blocks it owns.
void expect_owner_counts(p_qn e)
{
    // Sums from an earlier call would add to this walk's, so they are cleared first.
    owner_sums().clear();
    e->mem.enum_(e, sum_block);
    std::set<void*> live;
    for (int64_t i = 0; i < e->mod.count(e); ++i) {
        auto* m = static_cast<s_qn_module*>(e->mod.from_index(e, i));
        live.insert(m);
        // Indexing inserts a zero pair for a module that owns no blocks, so such a module must
        // show zero counters.
        auto sums = owner_sums()[m];
        EXPECT_EQ(m->requested_bytes, sums.first) << m->name;
        EXPECT_EQ(m->physical_bytes, sums.second) << m->name;
    }
    // Any owner left over must be null or a module still registered. A freed module record as an
    // owner fails here.
    for (auto& [owner, sums] : owner_sums())
        EXPECT_TRUE(owner == nullptr || live.count(owner)) << "a block names a freed module record";
}

// Fixture over a caller's engine record run by the registry alone. SetUp zeroes the record,
// populates and initiates through module_control with no module, starts the own module and routes
// notifications into events(). TearDown checks the byte counts, that every pushed error was
// popped, and then terminates the engine.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fake module behaviour and recorded events from earlier tests would otherwise carry over.
        reset_fakes();
        p_qn core = nullptr;
        ASSERT_EQ(lib_init(&core), QN_OK);
        pop_errors(core);
        // The record is zeroed before its version and name are set, so every slot not filled by
        // populate starts null.
        std::memset(static_cast<void*>(record_.get()), 0, sizeof(_s_qn_ctrl_set_1_1));
        record_->version = QN_CTRL_SET_VERSION;
        record_->name = "registry engine";
        e = record_.get();
        ASSERT_EQ(module_control(e, nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0), QN_OK);
        // The registry on its own: no module library is installed here.
        e->local.lib_install = install_nothing;
        ASSERT_EQ(module_control(e, nullptr, QN_MOD_CMD_INITIATE, nullptr, 0, 0), QN_OK);
        ASSERT_EQ(e->mod.start(e, e->module), QN_OK);
        ASSERT_TRUE(pop_errors(e).empty());
        // The notify hook is installed only after setup, so setup's own notes never reach
        // events().
        ASSERT_EQ(e->local.notify_install(e, record_notify), QN_OK);
        events().clear();
    }
    void TearDown() override
    {
        expect_owner_counts(e);
        EXPECT_EQ(pop_errors(e), std::vector<popped_error>{}) << "errors not checked";
        term_caller_engine(e);
    }

    // Text of a resource string for a code, or an empty string when there is none. Used to build
    // expected error messages.
    std::string res(uint64_t code)
    {
        p_qn_str text = e->local.string_resource(e, code);
        return text ? text : "";
    }
    void* own() const { return e->module; }
    int64_t state(void* m) { return e->mod.state(e, m); }

    // Owns the engine record, and e points into it, so the record lives exactly as long as the
    // fixture.
    std::unique_ptr<_s_qn_ctrl_set_1_1> record_ = std::make_unique<_s_qn_ctrl_set_1_1>();
    p_qn e = nullptr;
};

// ------------------------------------------------------------ registration ---

TEST_F(Registry, OwnModuleIsCoreAtLevelZeroAndOwnsItself)
{
    void* core = own();
    ASSERT_NE(core, nullptr);
    auto* m = static_cast<s_qn_module*>(core);
    EXPECT_STREQ(e->mod.name(e, core), "core");
    EXPECT_EQ(m->call, &module_control);
    EXPECT_EQ(m->level, 0);
    // The own module's handle is its own record, and that record and its name block are owned by
    // the module itself.
    EXPECT_EQ(m->handle, core);
    EXPECT_EQ(m->engine, e);
    EXPECT_EQ(e->mod.count(e), 1);
    EXPECT_EQ(e->mod.from_index(e, 0), core);
    EXPECT_EQ(e->mod.from_name(e, "core"), core);
    EXPECT_EQ(state(core), QN_RUNNING);
    EXPECT_STREQ(e->sess.collection_name(e, e->module_collection), "Core Engine Module Session Collection.");
    EXPECT_EQ(e->sess.uid_uid_from_name(e, e->module_collection, "core"), m->uid);
    EXPECT_EQ(e->sess.uid_is_name_open(e, e->module_collection, "core"), QN_TRUE);
    EXPECT_EQ(e->sess.uid_datum_from_uid(e, e->module_collection, m->uid)->value.ptr, core);
    EXPECT_EQ(e->mem.owner_module(e, core), core);
    EXPECT_EQ(e->mem.owner_module(e, const_cast<char*>(m->name)), core);
    EXPECT_EQ(qn_mem_use_id(e, core), QN_MEM_MODULE);
    EXPECT_EQ(qn_mem_use_id(e, const_cast<char*>(m->name)), QN_MEM_MODULE_NAME);
    EXPECT_EQ(qn_mem_use_id(e, qn_engine_internal(e)->modules), QN_MEM_MODULE_ARRAY);
}

TEST_F(Registry, RegisteredModuleDependsOnTheOwnModule)
{
    // The name is held in a string that is overwritten after registration, so a registry that kept
    // the pointer would report "overwritten".
    std::string name = "alpha";
    // Registering without an initiate argument sends only the test command. It also adds a
    // dependency on core, reported as note 9, which puts alpha at level 1, one above core's 0.
    void* a = register_fake(e, 0, name.c_str());
    ASSERT_NE(a, nullptr);
    name = "overwritten";
    EXPECT_STREQ(e->mod.name(e, a), "alpha") << "the registry keeps its own copy of the name";
    EXPECT_EQ(take_events(), (Events{"alpha test", note(9, "Module 'alpha' now depends on module 'core'.")}))
        << "initiate 0: neither populated nor initiated";
    EXPECT_EQ(level_of(a), 1);
    EXPECT_EQ(state(a), QN_UNINITIATED);
    EXPECT_THAT(providers_of(e, a), ElementsAre("core"));
    EXPECT_THAT(consumers_of(e, own()), ElementsAre("alpha"));
    EXPECT_EQ(e->mod.count(e), 2);
    EXPECT_EQ(e->mod.from_index(e, 1), a);
    // Index 2 equals the count, so it is past the end and gives null rather than failing.
    EXPECT_EQ(e->mod.from_index(e, 2), nullptr);
    EXPECT_EQ(e->mod.from_name(e, "alpha"), a);
    EXPECT_EQ(e->mod.from_name(e, "beta"), nullptr);
    EXPECT_EQ(e->mem.owner_module(e, a), own());
    EXPECT_EQ(qn_engine_internal(e)->max_level, 1);
}

TEST_F(Registry, RegisterWithInitiatePopulatesThenInitiates)
{
    // An initiate argument of 1 makes registration populate with the engine and then initiate with
    // a null argument, leaving the module QN_INITIATED.
    void* a = register_fake(e, 0, "alpha", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(take_commands(), (Events{"alpha test", "alpha populate(engine)", "alpha initiate(null)"}));
    EXPECT_EQ(state(a), QN_INITIATED);
}

TEST_F(Registry, RefusedRegistrationsLeaveNoTrace)
{
    ASSERT_NE(register_fake(e, 0, "alpha"), nullptr);
    events().clear();
    struct Case {
        const char* what;
        const char* name;
        uint64_t failing;  // 0: none
        int64_t initiate;
        Events commands;
        std::string error;
    };
    const Case cases[] = {
        {"name taken", "alpha", 0, 1, {}, res(QN_RES_MOD_DUPLICATE) + "alpha"},
        {"test refused", "beta", QN_MOD_CMD_TEST, 1, {"beta test"}, res(QN_RES_MOD_TEST) + ", module:beta"},
        {"populate refused", "beta", QN_MOD_CMD_POPULATE, 1,
         {"beta test", "beta populate(engine)", "beta terminate(null)"},
         res(QN_RES_MOD_POPULATE) + ", module:beta"},
        {"initiate refused", "beta", QN_MOD_CMD_INITIATE, 1,
         {"beta test", "beta populate(engine)", "beta initiate(null)", "beta terminate(null)"},
         res(QN_RES_MOD_INITIATE) + ", module:beta"},
    };
    // Fake 0 belongs to alpha, so each refused case gets its own fresh fake starting at 1.
    size_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A zero failing command means no fake is told to fail, which is the duplicate-name case.
        // That case is refused before any command reaches the module.
        if (c.failing) fakes()[n].fail[c.failing] = QN_ERROR;
        EXPECT_EQ(register_fake(e, n, c.name, c.initiate), nullptr);
        EXPECT_EQ(take_commands(), c.commands);
        // Every refusal pops exactly one QN_CONFLICT with the abort flag. A populate or initiate
        // refusal is followed by a terminate to the module.
        EXPECT_EQ(pop_errors(e), (std::vector<popped_error>{{QN_CONFLICT, QN_NOTIFY_ERROR_ABORT, c.error}}));
        // Count, name lookup, uid collection, core's consumer list and the byte owners all look as
        // before, so a refused registration leaves nothing behind.
        EXPECT_EQ(e->mod.count(e), 2);
        EXPECT_EQ(e->mod.from_name(e, "beta"), nullptr);
        EXPECT_EQ(e->sess.uid_is_name_open(e, e->module_collection, "beta"), QN_FALSE);
        EXPECT_THAT(consumers_of(e, own()), ElementsAre("alpha"));
        expect_owner_counts(e);
        ++n;
    }
}

TEST_F(Registry, FailedRegistrationThenWalksFromCoreReachOnlyLiveModules)
{
    void* a = register_fake(e, 0, "alpha");
    // Beta fails to initiate during registration and so is refused. Its errors are popped
    // unchecked.
    fakes()[1].fail[QN_MOD_CMD_INITIATE] = QN_ERROR;
    ASSERT_EQ(register_fake(e, 1, "beta", 1), nullptr);
    pop_errors(e);
    ASSERT_EQ(e->mod.start(e, a), QN_OK);
    events().clear();

    // Stopping core stops alpha. Terminating core stops its consumers again before terminating
    // them, so alpha hears stop twice, and beta is never reached.
    EXPECT_EQ(e->mod.stop(e, own()), QN_OK);
    EXPECT_EQ(e->mod.terminate(e, own()), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"alpha stop", "alpha stop", "alpha terminate"}));
    EXPECT_EQ(state(own()), QN_UNINITIATED);
    EXPECT_EQ(state(a), QN_UNINITIATED);
}

TEST_F(Registry, NamesAndIndexes)
{
    EXPECT_EQ(e->mod.name(e, nullptr), nullptr);
    void* a = register_fake(e, 0, "alpha");
    // Any index at or past the count gives null.
    EXPECT_EQ(e->mod.from_index(e, e->mod.count(e)), nullptr);
    EXPECT_EQ(e->mod.from_index(e, 1000), nullptr);
    // Core holds index 0, so the first registered module has index 1.
    EXPECT_EQ(static_cast<s_qn_module*>(a)->index, 1);
}

// --------------------------------------------------- dependencies, walks ---

TEST_F(Registry, StartSendsProvidersFirstAndStopConsumersFirst)
{
    void* p = register_fake(e, 0, "P");
    void* c = register_fake(e, 1, "C");
    events().clear();
    // The first module given is the provider and the second the consumer. C now stands at 2, one
    // above P.
    ASSERT_EQ(e->mod.dependency_add(e, p, c), QN_OK);
    EXPECT_EQ(level_of(c), 2);
    EXPECT_EQ(take_events(), (Events{note(9, "Module 'C' now depends on module 'P'.")}));

    // Start first initiates providers and then the module, and then starts providers and then the
    // module. It leaves a note 17 before each step.
    ASSERT_EQ(e->mod.start(e, c), QN_OK);
    EXPECT_EQ(take_events(), (Events{
                                 note(17, "Attempting to initiate module 'P'."),
                                 "P initiate",
                                 note(17, "Attempting to initiate module 'C'."),
                                 "C initiate",
                                 note(17, "Starting provider modules requested by 'C'."),
                                 note(17, "Attempting to start module 'P'."),
                                 "P start",
                                 note(17, "Attempting to start module 'C'."),
                                 "C start",
                             }));
    // A module already running is neither initiated nor started again, and no notes are written.
    EXPECT_EQ(e->mod.start(e, c), QN_OK);
    EXPECT_TRUE(take_events().empty()) << "a running module is left alone";

    // Stopping a provider first stops its consumers, here C before P.
    ASSERT_EQ(e->mod.stop(e, p), QN_OK);
    EXPECT_EQ(take_events(), (Events{
                                 note(17, "Attempting to stop module 'C'."),
                                 "C stop",
                                 note(17, "Attempting to stop module 'P'."),
                                 "P stop",
                             }));

    // Initiating a module past the uninitiated state fails with QN_NOT_READY, a note 41 and a
    // popped abort error.
    EXPECT_EQ(e->mod.initiate(e, c), QN_NOT_READY) << "C is initiated already";
    EXPECT_EQ(take_events(), (Events{note(41, "Can't initiate module: C")}));
    EXPECT_EQ(pop_errors(e), (std::vector<popped_error>{{QN_NOT_READY, QN_NOTIFY_ERROR_ABORT, "Can't initiate module: C"}}));

    // Terminate first stops every module it will terminate, consumers first, even ones already
    // stopped. It then terminates C before P.
    ASSERT_EQ(e->mod.terminate(e, p), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"C stop", "P stop", "C terminate", "P terminate"}));
    // After terminate, initiating C first initiates its provider P and then C, noting the attempt.
    EXPECT_EQ(e->mod.initiate(e, c), QN_OK);
    EXPECT_EQ(take_events(), (Events{
                                 note(17, "Attempting to initiate module 'C' after initiating all of its provider modules."),
                                 note(17, "Attempting to initiate module 'P'."),
                                 "P initiate",
                                 note(17, "Attempting to initiate module 'C'."),
                                 "C initiate",
                             }));
}

TEST_F(Registry, LevelsRiseThroughConsumersSoWalksReachEveryProvider)
{
    // S -> R, Q -> P, then R -> Q: P must end above Q, or starting P
    // would pass Q by.
    void* s = register_fake(e, 0, "S");
    void* r = register_fake(e, 1, "R");
    void* q = register_fake(e, 2, "Q");
    void* p = register_fake(e, 3, "P");
    // A consumer stands one above its highest provider. S is 1 and R is 2; Q -> P puts Q at 1 and
    // P at 2. Adding R -> Q lifts Q to 3, and P must then rise to 4.
    e->mod.dependency_add(e, s, r);
    e->mod.dependency_add(e, q, p);
    e->mod.dependency_add(e, r, q);
    EXPECT_EQ(level_of(s), 1);
    EXPECT_EQ(level_of(r), 2);
    EXPECT_EQ(level_of(q), 3);
    EXPECT_EQ(level_of(p), 4);
    EXPECT_EQ(qn_engine_internal(e)->max_level, 4);
    events().clear();

    // Walks go in level order, so starting P initiates and then starts S, R, Q and P. Stopping S
    // reverses that order.
    ASSERT_EQ(e->mod.start(e, p), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"S initiate", "R initiate", "Q initiate", "P initiate", "S start", "R start",
                                       "Q start", "P start"}));
    ASSERT_EQ(e->mod.stop(e, s), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"P stop", "Q stop", "R stop", "S stop"}));
}

TEST_F(Registry, AModuleOnSeveralPathsHearsOncePerPath)
{
    // D consumes B and C, both of which consume A.
    void* a = register_fake(e, 0, "A");
    void* b = register_fake(e, 1, "B");
    void* c = register_fake(e, 2, "C");
    void* d = register_fake(e, 3, "D");
    e->mod.dependency_add(e, a, b);
    e->mod.dependency_add(e, a, c);
    e->mod.dependency_add(e, b, d);
    e->mod.dependency_add(e, c, d);
    events().clear();
    // Stop goes down every path from A. D is reached once through B and once through C, so it
    // hears stop twice.
    ASSERT_EQ(e->mod.stop(e, a), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"D stop", "B stop", "D stop", "C stop", "A stop"}));
}

TEST_F(Registry, DependencyRemoveKeepsTheOtherEntriesInOrder)
{
    void* a = register_fake(e, 0, "A");
    void* b = register_fake(e, 1, "B");
    void* d = register_fake(e, 2, "D");
    void* c = register_fake(e, 3, "C");
    void* x = register_fake(e, 4, "X");
    // Every module depends on core from registration, so C's providers are core followed by A, B
    // and D in the order added.
    for (void* provider : {a, b, d}) e->mod.dependency_add(e, provider, c);
    // X below B lifts B to 2, and C follows to 3.
    e->mod.dependency_add(e, x, b);
    EXPECT_EQ(level_of(b), 2);
    EXPECT_EQ(level_of(c), 3);
    EXPECT_THAT(providers_of(e, c), ElementsAre("core", "A", "B", "D"));

    // Removal closes the gap in order. C drops to 2 because A and D are at 1, and max_level falls
    // to 2, B's level.
    EXPECT_EQ(e->mod.dependency_remove(e, b, c), QN_OK);
    EXPECT_THAT(providers_of(e, c), ElementsAre("core", "A", "D"));
    EXPECT_THAT(consumers_of(e, b), ElementsAre());
    EXPECT_EQ(level_of(c), 2);
    EXPECT_EQ(qn_engine_internal(e)->max_level, 2);

    EXPECT_EQ(e->mod.dependency_remove(e, b, c), QN_OK) << "removing what is not there changes nothing";
    EXPECT_THAT(providers_of(e, c), ElementsAre("core", "A", "D"));

    // With every provider removed, core included, C's list is empty and it stands at 1.
    e->mod.dependency_remove(e, own(), c);
    e->mod.dependency_remove(e, a, c);
    e->mod.dependency_remove(e, d, c);
    EXPECT_THAT(providers_of(e, c), ElementsAre());
    EXPECT_EQ(level_of(c), 1) << "a module without providers stands at 1";
    events().clear();
}

TEST_F(Registry, DependencyListsGrowByEight)
{
    void* p = register_fake(e, 0, "P");
    std::vector<std::string> names;
    // Ten consumers make P's consumer list grow twice by eight, to 16. Core's list holds P and the
    // ten Cs, 11 in all, so it too is at 16.
    for (size_t i = 1; i <= 10; ++i) {
        names.push_back("C" + std::to_string(i));
        void* c = register_fake(e, i, names.back().c_str());
        e->mod.dependency_add(e, p, c);
    }
    auto* pm = static_cast<s_qn_module*>(p);
    EXPECT_EQ(pm->consumer_capacity, 16);
    EXPECT_EQ(consumers_of(e, p), names);
    EXPECT_EQ(static_cast<s_qn_module*>(own())->consumer_capacity, 16);
    EXPECT_EQ(qn_mem_use_id(e, pm->consumers), QN_MEM_INDEX_LIST);
    events().clear();
    // Stopping P reaches its consumers in the order they were added and then P itself.
    ASSERT_EQ(e->mod.stop(e, p), QN_OK);
    Events expected;
    for (const std::string& n : names) expected.push_back(n + " stop");
    expected.push_back("P stop");
    EXPECT_EQ(take_commands(), expected);
}

TEST_F(Registry, WalkFailuresStopTheWalkAndReport)
{
    struct Case {
        const char* what;
        bool started;  // P and C running before the request
        // Which fake fails: 0 is P and 1 is C. Each case uses its own pair of fakes.
        size_t failing_fake;  // 0: P, 1: C
        uint64_t failing;
        int64_t (*request)(p_qn, void* p, void* c);
        Events commands;
        std::vector<popped_error> errors;
        Events notes41;
    };
    // These lambdas capture nothing, so they convert to the Case's plain function pointer.
    auto start_c = [](p_qn en, void*, void* c) { return en->mod.start(en, c); };
    auto stop_p = [](p_qn en, void* p, void*) { return en->mod.stop(en, p); };
    auto terminate_p = [](p_qn en, void* p, void*) { return en->mod.terminate(en, p); };
    const Case cases[] = {
        {"provider will not start", false, 0, QN_MOD_CMD_START, start_c,
         {"P initiate", "C initiate", "P start"},
         {{QN_ERROR, 289, "Quenor core failed to start module: P"}},
         {}},
        {"provider will not initiate", false, 0, QN_MOD_CMD_INITIATE, start_c,
         {"P initiate"},
         {{QN_ERROR, 289, "Quenor core failed to initiate module: P"},
          {QN_ERROR, 297, "Can't initiate module 'C' and its providers."}},
         {}},
        {"consumer will not stop", true, 1, QN_MOD_CMD_STOP, stop_p,
         {"C stop"},
         {{QN_ERROR, 289, "Quenor core failed to stop module: C"}, {QN_ERROR, QN_NOTIFY_ERROR_ABORT, "Can't stop module: P"}},
         {note(41, "Can't stop module: P")}},
        {"terminate of a consumer that will not stop", true, 1, QN_MOD_CMD_STOP, terminate_p,
         {"C stop"},
         {{QN_ERROR, 289, "Quenor core failed to stop module: C"},
          {QN_ERROR, QN_NOTIFY_ERROR_ABORT, "Can't stop module: P"},
          {QN_ERROR, QN_NOTIFY_ERROR_ABORT, "Terminate request for module 'P' filed to ensure stopped."}},
         {note(41, "Can't stop module: P"), note(41, "Terminate request for module 'P' filed to ensure stopped.")}},
        {"consumer will not terminate", true, 1, QN_MOD_CMD_TERMINATE, terminate_p,
         {"C stop", "P stop", "C terminate"},
         {{QN_ERROR, 289, "Quenor core failed to terminate module: C"},
          {QN_ERROR, QN_NOTIFY_ERROR_ABORT, "Can't terminate module: P"}},
         {note(41, "Can't terminate module: P")}},
    };
    // Fakes are used two per case, so n advances by two and each case starts with fakes that have
    // never failed.
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* p = register_fake(e, n, "P");
        void* con = register_fake(e, n + 1, "C");
        e->mod.dependency_add(e, p, con);
        if (c.started) {
            ASSERT_EQ(e->mod.start(e, con), QN_OK);
        }
        events().clear();
        // The failure is set only after registration and any start, so those steps succeed.
        fakes()[n + c.failing_fake].fail[c.failing] = QN_ERROR;

        // Each request returns QN_ERROR, and the walk stops at the failing command. A failed
        // provider start leaves C unstarted, a failed provider initiate leaves C uninitiated, and
        // a consumer that will not stop leaves P running.
        EXPECT_EQ(c.request(e, p, con), QN_ERROR);
        EXPECT_EQ(commands(), c.commands);
        Events notes41;
        // rfind with position 0 tests for the prefix, so only note 41 events are kept.
        for (const std::string& ev : take_events())
            if (ev.rfind("note 41 ", 0) == 0) notes41.push_back(ev);
        EXPECT_EQ(notes41, c.notes41);
        EXPECT_EQ(pop_errors(e), c.errors);

        // Both modules are deregistered so the next case can register new "P" and "C" under the
        // same names.
        fakes()[n + c.failing_fake].fail.clear();
        e->mod.deregister(e, p);
        e->mod.deregister(e, con);
        events().clear();
        n += 2;
    }
}

// ---------------------------------------------------------- deregistration ---

TEST_F(Registry, DeregisterMovesLaterModulesDown)
{
    void* a = register_fake(e, 0, "A");
    void* b = register_fake(e, 1, "B");
    void* c = register_fake(e, 2, "C");
    events().clear();
    // Deregistering stops and then terminates the module. Later modules move down one index, and
    // its uid name is closed.
    EXPECT_EQ(e->mod.deregister(e, a), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"A stop", "A terminate"}));
    EXPECT_EQ(e->mod.count(e), 3);
    EXPECT_EQ(e->mod.from_index(e, 1), b);
    EXPECT_EQ(e->mod.from_index(e, 2), c);
    EXPECT_EQ(e->mod.from_index(e, 3), nullptr);
    EXPECT_EQ(static_cast<s_qn_module*>(b)->index, 1);
    EXPECT_EQ(static_cast<s_qn_module*>(c)->index, 2);
    EXPECT_EQ(e->sess.uid_is_name_open(e, e->module_collection, "A"), QN_FALSE);
    EXPECT_THAT(consumers_of(e, own()), ElementsAre("B", "C"));

    // The name is free again.
    void* again = register_fake(e, 3, "A");
    // The re-registered "A" takes the next index, 3, and is appended last to core's consumers.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<s_qn_module*>(again)->index, 3);
    EXPECT_THAT(consumers_of(e, own()), ElementsAre("B", "C", "A"));
    events().clear();
}

TEST_F(Registry, DeregisteredProviderIsNeverReachedAgain)
{
    void* p = register_fake(e, 0, "P");
    void* c = register_fake(e, 1, "C");
    e->mod.dependency_add(e, p, c);
    ASSERT_EQ(e->mod.start(e, c), QN_OK);
    events().clear();

    // Deregistering a provider stops and terminates its consumer along with it, consumer first,
    // and removes it from C's providers, so C falls back to level 1.
    EXPECT_EQ(e->mod.deregister(e, p), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"C stop", "P stop", "C terminate", "P terminate"}));
    EXPECT_THAT(providers_of(e, c), ElementsAre("core"));
    EXPECT_EQ(level_of(c), 1);
    EXPECT_EQ(qn_engine_internal(e)->max_level, 1);

    // Only C is initiated and started now, and stopping core reaches C alone, so P's record is
    // never reached.
    ASSERT_EQ(e->mod.start(e, c), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"C initiate", "C start"}));
    ASSERT_EQ(e->mod.stop(e, own()), QN_OK);
    EXPECT_EQ(take_commands(), (Events{"C stop"}));
}

TEST_F(Registry, BlocksOfADestroyedModuleGoToTheOwnModule)
{
    void* p = register_fake(e, 0, "P");
    void* c = register_fake(e, 1, "C");
    e->mod.dependency_add(e, p, c);
    auto* pm = static_cast<s_qn_module*>(p);
    // P's consumer list grew while C's uid was added, so that block is charged to C.
    ASSERT_EQ(e->mem.owner_module(e, pm->consumers), c) << "a list grows for the module whose uid is added";
    void* kept = e->mem.allocate(e, c, QN_MEM_CHANNEL, 100);
    void* pad = nullptr;
    ASSERT_EQ(e->mod.pad_create(e, c, 64, &pad), QN_OK);

    // The blocks C owned, its list block and its channel block, now belong to core and keep their
    // use id. The owner sums still match.
    e->mod.deregister(e, c);
    EXPECT_EQ(e->mem.owner_module(e, pm->consumers), own());
    EXPECT_EQ(e->mem.owner_module(e, kept), own());
    EXPECT_EQ(qn_mem_use_id(e, kept), QN_MEM_CHANNEL);
    expect_owner_counts(e);
    // The channel block was never freed by deregistration, so it is freed here for TearDown's
    // counts.
    e->mem.deallocate(e, kept);
    events().clear();
}

TEST_F(Registry, DeregisteringTheOwnModuleIsRefused)
{
    void* a = register_fake(e, 0, "A");
    events().clear();
    // The own module is refused before any command or note, and the module array stays as it was.
    EXPECT_EQ(e->mod.deregister(e, own()), QN_CONFLICT);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(pop_errors(e),
              (std::vector<popped_error>{
                  {QN_CONFLICT, QN_NOTIFY_ERROR_ABORT, "The engine's own module 'core' cannot be deregistered."}}));
    EXPECT_EQ(e->mod.count(e), 2);
    EXPECT_EQ(e->mod.from_index(e, 0), own());
    EXPECT_EQ(e->mod.from_index(e, 1), a);
}

TEST_F(Registry, RegisterAndDeregisterLeaveNoBlocks)
{
    // What stays after the first round: the own module's grown consumer list
    // and the closed uids, which open again under the same names.
    auto round = [&] {
        void* a = register_fake(e, 1, "A", 1);
        void* b = register_fake(e, 2, "B");
        e->mod.dependency_add(e, a, b);
        void* pad = nullptr;
        e->mod.pad_create(e, b, 10, &pad);
        e->mod.start(e, b);
        e->mod.deregister(e, a);
        e->mod.deregister(e, b);
    };
    // The first round leaves core's grown consumer list and the closed uids. Those open again
    // under the same names, so later rounds must not add blocks.
    round();
    int64_t baseline = qn_mem_allocated_count(e);
    for (int i = 0; i < 3; ++i) {
        round();
        EXPECT_EQ(qn_mem_allocated_count(e), baseline) << i;
    }
    events().clear();
}

// ------------------------------------------------------------ other slots ---

TEST_F(Registry, Pads)
{
    void* a = register_fake(e, 0, "A");
    void* pad = nullptr;
    // With no pad, retrieve gives QN_ERR_NULL and writes null to the out value.
    EXPECT_EQ(e->mod.pad_retrieve(e, a, &pad), QN_ERR_NULL);
    EXPECT_EQ(pad, nullptr);

    // A non-null sentinel, so a failed create that wrote to the out value would be seen.
    void* untouched = &pad;
    pad = untouched;
    // 100000 bytes, a negative size and INT64_MIN are refused with QN_RESOURCES, while 99999 below
    // is accepted.
    for (int64_t bytes : {int64_t{100000}, int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(e->mod.pad_create(e, a, bytes, &pad), QN_RESOURCES) << bytes;
        EXPECT_EQ(pad, untouched);
    }

    ASSERT_EQ(e->mod.pad_create(e, a, 99999, &pad), QN_OK);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(e->mem.size(e, pad), 99999);
    EXPECT_EQ(e->mem.owner_module(e, pad), a);
    EXPECT_EQ(qn_mem_use_id(e, pad), QN_MEM_MODULE_PAD);
    void* second = nullptr;
    // A module has at most one pad. A second create returns QN_ALREADY and hands back the existing
    // pad.
    EXPECT_EQ(e->mod.pad_create(e, a, 10, &second), QN_ALREADY);
    EXPECT_EQ(second, pad);
    void* found = nullptr;
    EXPECT_EQ(e->mod.pad_retrieve(e, a, &found), QN_OK);
    EXPECT_EQ(found, pad);

    EXPECT_EQ(e->mod.pad_destroy(e, a), QN_OK);
    EXPECT_EQ(e->mod.pad_retrieve(e, a, &found), QN_ERR_NULL);
    EXPECT_EQ(found, nullptr);
    // Destroy with no pad still returns QN_OK, and a zero-byte pad can be created afterwards.
    EXPECT_EQ(e->mod.pad_destroy(e, a), QN_OK) << "no pad: nothing to free";
    EXPECT_EQ(e->mod.pad_create(e, a, 0, &pad), QN_OK);
    events().clear();
}

TEST_F(Registry, NullModuleIsABadHandle)
{
    void* out = nullptr;
    // Every slot is called with a null module while the array is built. Each must give
    // QN_ERR_HANDLE, and no out value may be written.
    const std::pair<const char*, int64_t> answers[] = {
        {"state", e->mod.state(e, nullptr)},
        {"message", e->mod.message(e, QN_MOD_MSG_FIRST, nullptr, 0, 0, nullptr)},
        {"populate", e->mod.populate(e, nullptr)},
        {"initiate", e->mod.initiate(e, nullptr)},
        {"start", e->mod.start(e, nullptr)},
        {"stop", e->mod.stop(e, nullptr)},
        {"terminate", e->mod.terminate(e, nullptr)},
        {"pad_create", e->mod.pad_create(e, nullptr, 10, &out)},
        {"pad_retrieve", e->mod.pad_retrieve(e, nullptr, &out)},
        {"pad_destroy", e->mod.pad_destroy(e, nullptr)},
    };
    for (auto [slot, result] : answers) EXPECT_EQ(result, QN_ERR_HANDLE) << slot;
    EXPECT_EQ(out, nullptr);
}

TEST_F(Registry, MessagePopulateAndStateGoToTheModule)
{
    void* a = register_fake(e, 0, "A");
    events().clear();
    // Message, populate and state go straight to the module's call. A failure such as QN_INVALID
    // comes back unchanged.
    EXPECT_EQ(e->mod.message(e, QN_MOD_MSG_FIRST + 5, a, 0, 0, a), QN_UNSUPPORTED);
    EXPECT_EQ(e->mod.populate(e, a), QN_OK);
    fakes()[0].fail[QN_MOD_CMD_POPULATE] = QN_INVALID;
    EXPECT_EQ(e->mod.populate(e, a), QN_INVALID);
    EXPECT_EQ(take_commands(), (Events{"A message", "A populate", "A populate"}));
    fakes()[0].state = QN_RUNNING;
    EXPECT_EQ(e->mod.state(e, a), QN_RUNNING);
}

TEST_F(Registry, EnumerateReportsEveryModuleInArrayOrder)
{
    void* a = register_fake(e, 0, "A");
    auto* am = static_cast<s_qn_module*>(a);
    int64_t requested = am->requested_bytes;
    int64_t physical = am->physical_bytes;
    void* pad = nullptr;
    // A 40-byte pad adds 40 to the requested count and 40 plus one block header to the physical
    // count.
    e->mod.pad_create(e, a, 40, &pad);
    EXPECT_EQ(am->requested_bytes, requested + 40);
    EXPECT_EQ(am->physical_bytes, physical + 40 + static_cast<int64_t>(sizeof(s_qn_mem_header)));

    // Static because the capture-less callback must be a plain function pointer and cannot reach
    // locals.
    static std::vector<std::tuple<void*, std::string, int64_t, int64_t>> seen;
    seen.clear();
    e->mod.enumerate(e, [](p_qn, void* id, p_qn_str name, int64_t req, int64_t phys) -> void* {
        seen.emplace_back(id, name, req, phys);
        return nullptr;
    });
    auto* core = static_cast<s_qn_module*>(own());
    // Enumerate reports core and then A, in array order, each with its current byte counters.
    EXPECT_THAT(seen, ElementsAre(std::make_tuple(own(), std::string("core"), core->requested_bytes, core->physical_bytes),
                                  std::make_tuple(a, std::string("A"), am->requested_bytes, am->physical_bytes)));
    events().clear();
}

// -------------------------------------------------------- install by name ---

struct install_stub {
    // Records each name asked for, returns result, and when registers is set registers fake 5
    // under that name. The members are static so install can serve as the engine's plain
    // lib_install pointer.
    static inline std::vector<std::string> asked;
    static inline int64_t result = QN_OK;
    static inline bool registers = false;
    static int64_t install(p_qn engine, p_qn_str name)
    {
        asked.push_back(name);
        if (registers) register_fake(engine, 5, name);
        return result;
    }
};

TEST_F(Registry, InstallFindsOrLoadsAModule)
{
    install_stub::asked.clear();
    e->local.lib_install = install_stub::install;
    void* a = register_fake(e, 0, "A");
    events().clear();
    void* got = nullptr;

    // Registered and uninitiated: populated and initiated, nothing loaded.
    ASSERT_EQ(e->mod.install(e, "A", &got), QN_OK);
    // Installing a registered, uninitiated module populates and initiates it without asking the
    // library installer.
    EXPECT_EQ(got, a);
    EXPECT_EQ(take_commands(), (Events{"A populate", "A initiate"}));
    // Initiated already: only found.
    ASSERT_EQ(e->mod.install(e, "A", &got), QN_OK);
    EXPECT_TRUE(take_commands().empty());
    EXPECT_TRUE(install_stub::asked.empty());

    // Unknown: its library is installed, which registers it.
    install_stub::registers = true;
    // An unknown name goes to lib_install. Once the stub registers it, install tests, populates
    // and initiates it.
    ASSERT_EQ(e->mod.install(e, "L", &got), QN_OK);
    EXPECT_EQ(got, e->mod.from_name(e, "L"));
    EXPECT_EQ(install_stub::asked, (std::vector<std::string>{"L"}));
    EXPECT_EQ(take_commands(), (Events{"L test", "L populate", "L initiate"}));

    // The install's failure comes back unchanged.
    install_stub::registers = false;
    install_stub::result = QN_ERR_OPEN;
    // The out value is preset so the test can see that a failed install clears it to null.
    got = a;
    EXPECT_EQ(e->mod.install(e, "M", &got), QN_ERR_OPEN);
    EXPECT_EQ(got, nullptr);

    // Installed, but no module of that name came with it.
    install_stub::result = QN_OK;
    // lib_install succeeded, but no module named "M" appeared, so install gives QN_NOT_FOUND and
    // pops one error.
    EXPECT_EQ(e->mod.install(e, "M", &got), QN_NOT_FOUND);
    EXPECT_EQ(pop_errors(e), (std::vector<popped_error>{{QN_NOT_FOUND, 297, "Failed to load and install module 'M'."}}));
    events().clear();
}

TEST_F(Registry, InstallReportsAFailedPopulateOrInitiateOnlyAsNotes)
{
    void* a = register_fake(e, 0, "A");
    fakes()[0].fail[QN_MOD_CMD_POPULATE] = QN_ERROR;
    fakes()[0].fail[QN_MOD_CMD_INITIATE] = QN_ERROR;
    events().clear();
    void* got = nullptr;
    // Install still returns QN_OK and the module. Each failure is left as a note 297, and only the
    // initiate failure pops an error.
    ASSERT_EQ(e->mod.install(e, "A", &got), QN_OK);
    EXPECT_EQ(got, a);
    Events notes;
    for (const std::string& ev : take_events())
        if (ev.rfind("note 297 ", 0) == 0) notes.push_back(ev);
    EXPECT_EQ(notes, (Events{note(297, "Library 'A' failed to populate the engine during module install request."),
                             note(297, "Library 'A' failed to initiate the engine during module install request.")}));
    EXPECT_EQ(pop_errors(e), (std::vector<popped_error>{{QN_ERROR, 289, "Quenor core failed to initiate module: A"}}));
}

TEST_F(Registry, ProviderInstallMakesTheConsumerDependOnIt)
{
    // No library can be loaded, so only registered names can be installed as providers.
    e->local.lib_install = install_nothing;
    void* p = register_fake(e, 0, "P");
    void* c = register_fake(e, 1, "C");
    void* got = nullptr;
    // The found provider is added to C's providers, lifting C to 2.
    ASSERT_EQ(e->mod.provider_install(e, "P", c, &got), QN_OK);
    EXPECT_EQ(got, p);
    EXPECT_THAT(providers_of(e, c), ElementsAre("core", "P"));
    EXPECT_EQ(level_of(c), 2);

    // Unlike install, a failed provider install leaves the out value as it was. Both the install
    // and the provider request pop an error.
    got = c;
    EXPECT_EQ(e->mod.provider_install(e, "Nothing", c, &got), QN_NOT_FOUND);
    EXPECT_EQ(got, c) << "untouched on failure";
    EXPECT_EQ(pop_errors(e),
              (std::vector<popped_error>{
                  {QN_NOT_FOUND, 297, "Failed to load and install module 'Nothing'."},
                  {QN_NOT_FOUND, 297, "Failed to install module 'Nothing' in module install provider request."}}));
    events().clear();
}

// -------------------------------------------------------------- misuse ---

TEST(RegistryDeath, Preconditions)
{
    // An engine with no module setup. register_ dies first on its missing module collection, and
    // each other slot dies on its own precondition inside EXPECT_DEATH's child process.
    TestEngine e;
    EXPECT_DEATH(e->mod.register_(e.get(), "A", kFakeCalls[0], 0), "NULL != engine->module_collection");
    EXPECT_DEATH(e->mod.from_index(e.get(), -1), "index > -1");
    EXPECT_DEATH(e->mod.register_(e.get(), nullptr, kFakeCalls[0], 0), "NULL != name");
    EXPECT_DEATH(e->mod.register_(e.get(), "A", nullptr, 0), "NULL != call");
    EXPECT_DEATH(e->mod.deregister(e.get(), nullptr), "module != QN_INVALID_AS_HANDLE");
    EXPECT_DEATH(e->mod.from_name(e.get(), nullptr), "NULL != name");
    EXPECT_DEATH(e->mod.enumerate(e.get(), nullptr), "callback");
    EXPECT_DEATH(e->mod.count(nullptr), "NULL != engine");
}

}  // namespace
}  // namespace qn::test
