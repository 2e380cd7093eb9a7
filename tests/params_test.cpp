// The parameter tree through its slots over a CALL and an IPC channel of the
// engine and from another process: one table of requests (refusals of peer
// values over IPC only), the server's size and name checks, notifications
// with all 48 bytes, handles that are not live, counts past 16 bits and the
// tree's stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "msg_peer_process.h"
#include "msg_target.h"
#include "msg_test_support.h"
#include "qn_messages_internal.h"
#include "qn_params_internal.h"
#include "qn_system_internal.h"
#include "system_engine.h"

namespace qn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace pm = sys::params;

// Channel types given to chan_open and trgt_create. They also serve as the test parameter, which
// conn_of turns into a connection.
constexpr uint8_t CALL = 1, IPC = 2;
// The requests come from msg_peer: our slots send them to its target, which
// sends them on to the tree's IPC target over a connection of its own.
constexpr uint8_t PEER = 3;
// The tree's IPC target as another process finds it by its window's title.
const std::string kParamsTitle = "0:0:0:test engine_params";

// Builds a datum whose info word is the type with QN_DATUM_SET added and whose value holds the
// number in its first member. For example, datum(QN_TYPE_UINT, 7) is the natural 7 the write cases
// send, and its info word is what info and read are expected to give back.
_s_qn_typed_datum datum(uint64_t type, uint64_t value)
{
    return _s_qn_typed_datum{qn_datum_with_type(QN_DATUM_SET, type), {value}};
}

// num and handle_of convert between the opaque handles the slots return and the 64-bit words laid
// into raw requests. So words({0, num(p), 2}) carries p as its second word.
uint64_t num(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
void* handle_of(uint64_t n) { return reinterpret_cast<void*>(n); }

// Actions that record their calls.
struct action_log {
    // Each call of recording_action appends one line here, in order, so a case can check which
    // calls happened and how many.
    std::vector<std::string> calls;
    // What recording_action gives back on a test call. Cases set it to QN_ERROR to make a new
    // action fail its test.
    int64_t test_result = QN_OK;
};
// Global, because recording_action is passed to the engine as a plain function pointer and has no
// other way back to the test. before_start resets it for each test.
action_log g_actions;

// A null parameter marks the test call: it logs the user number and returns test_result. Any other
// call is a run: it logs the value it got, or 0 when d is null, and returns 77. The action-node
// case expects 77 as the code of the write's push.
int64_t recording_action(p_qn, void*, void* parameter, p_qn_typed_datum d, uint64_t user)
{
    if (parameter == nullptr) {
        g_actions.calls.push_back("test user " + std::to_string(user));
        return g_actions.test_result;
    }
    g_actions.calls.push_back("run " + std::to_string(d != nullptr ? d->value.uint : 0));
    return 77;
}

// Fixture for every test here. SetUp opens one CALL and one IPC channel to the tree's target "test
// engine_params". TearDown closes them, puts the message-window timing back to its defaults, and
// after the base tear down expects no message box to have been recorded.
class Tree : public SystemEngineCase {
public:
    // The engine the cases and lambdas reach the param and msg slots through.
    p_qn en() { return e.get(); }
    // Takes the pushes recorded so far. Each one is removed, so the next call sees only newer
    // ones.
    std::vector<pushed> pushes() { return take_pushes(); }
    // Started only by through_peer. It is reset in TearDown after its relay channel is closed.
    std::unique_ptr<Peer> peer;
    void* relay = nullptr;

protected:
    // Runs before the engine starts, so an action logged by an earlier test can never show up in
    // this one.
    void before_start() override { g_actions = {}; }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SystemEngineCase::SetUp());
        // Starting the engine must push nothing. Otherwise every later check of take_pushes would
        // see its leftovers.
        ASSERT_THAT(take_pushes(), IsEmpty());
        call = e->msg.chan_open(e.get(), "test engine_params", "tree test", CALL, 0);
        ipc = e->msg.chan_open(e.get(), "test engine_params", "tree test", IPC, 0);
        ASSERT_NE(call, nullptr);
        ASSERT_NE(ipc, nullptr);
    }
    void TearDown() override
    {
        // The relay channel is closed first, while the peer process it leads to still runs, and
        // only then is the peer ended.
        if (relay != nullptr) e->msg.chan_close(e.get(), relay);
        peer.reset();
        if (call != nullptr) e->msg.chan_close(e.get(), call);
        if (ipc != nullptr) e->msg.chan_close(e.get(), ipc);
        // Some tests shorten the send deadline or change the waits. These three calls give the
        // next test the defaults again.
        platform::msgwin::set_send_deadline_ms(5000);
        platform::msgwin::set_not_responding_ms(0);
        platform::msgwin::set_wait_budget_ms(0);
        SystemEngineCase::TearDown();
        // Checked after the base tear down, so any message box shown during the tree's stop is
        // caught as well.
        EXPECT_THAT(boxes.boxes(), IsEmpty());
    }

public:
    // The tree module record inside the engine. StopLeavesNoNodeEntryOrChannel expects nullptr
    // once system_term has run.
    pm::r_params_module* tree() { return pm::tree_of(e.get()); }

    // A connection whose requests reach the tree from msg_peer: the peer's
    // target sends each on to the tree's IPC target, found by its title.
    void* through_peer()
    {
        // The peer is started with QN_MSG_PEER as its argument. Each call replaces the peer held
        // before.
        peer = std::make_unique<Peer>(std::vector<std::string>{QN_MSG_PEER});
        // The title is sent hex-encoded. The peer answers "relaying" once its target forwards
        // requests to that title.
        EXPECT_EQ(peer->ask("relay " + to_hex(kParamsTitle)), "relaying");
        // The relay is an IPC channel to the peer's ":peer" target. It is kept in relay so
        // TearDown closes it.
        relay = e->msg.chan_open(e.get(), (peer->prefix + ":peer").c_str(), "tree test", IPC, 0);
        EXPECT_NE(relay, nullptr);
        return relay;
    }
    // Any type other than CALL or IPC starts a new peer. So PEER, and only PEER, gets a relayed
    // connection.
    void* conn_of(uint8_t type) { return type == CALL ? call : type == IPC ? ipc : through_peer(); }
    // Whether the tree's requests went through msg_peer.
    void expect_relayed()
    {
        // The peer's list of calls must contain ",10488". The test takes that as its evidence that
        // a request went through msg_peer rather than straight to the tree.
        EXPECT_THAT(peer->ask("calls"), ::testing::HasSubstr(",10488")) << "no request of the tree went through msg_peer";
    }

    // Made through the CALL channel, whatever the case's channel is.
    void* make(p_qn_str name, void* parent = nullptr, _s_qn_typed_datum init = datum(QN_TYPE_UINT, 0), uint64_t user = 0)
    {
        // Fills the slot that the request cases leave null with the fixed non-null
        // handle_of(0xB0). init is a by-value copy so its address can be passed. The defaults are
        // a natural 0 and user 0.
        return e->param.create(e.get(), call, name, parent, handle_of(0xB0), &init, user);
    }
    // Always asks through the CALL channel, whatever connection the case runs on.
    void* child(void* parent, p_qn_str name) { return e->param.child_from_name(e.get(), call, parent, name); }
    std::string name_of(void* conn, void* param)
    {
        p_qn_str n = nullptr;
        return e->param.name(e.get(), conn, param, &n) == QN_OK ? n : "<none>";
    }
    // A request as the server sees it; the reply size comes back in size.
    int64_t raw(void* conn, uint64_t msg, std::string data, uint64_t* size = nullptr, std::string* reply = nullptr)
    {
        // chan_send takes the size and packet by pointer and puts the reply's size and bytes in
        // their place. data is a by-value copy, so anything done to that buffer stays inside this
        // function.
        uint64_t n = data.size();
        void* packet = data.data();
        int64_t r = e->msg.chan_send(e.get(), &n, &packet, msg, conn);
        if (size != nullptr) *size = n;
        // The reply is copied only when a packet came back. A failed request may leave packet null
        // with any size.
        if (reply != nullptr && packet != nullptr) reply->assign(static_cast<const char*>(packet), n);
        return r;
    }

    RuntimeFolder run;
    BoxRecorder boxes;
    void* call = nullptr;
    void* ipc = nullptr;
};

// Appends each word's 8 bytes in host order. For example, words({0, num(p), 2}) is 24 bytes: a
// zero word, p, then the index 2, which is how the child-from-index case lays out its request.
std::string words(std::initializer_list<uint64_t> ws)
{
    std::string s;
    for (uint64_t w : ws) s.append(reinterpret_cast<const char*>(&w), 8);
    return s;
}

// ------------------------------------------------------- request table ---

struct request_case {
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* what;
    // The answer through the slots on `conn`; may check state and pushes.
    std::function<int64_t(Tree&, void* conn, bool over_ipc)> run;
    // Expected answer over CALL. Both IPC and PEER runs are compared with over_ipc.
    int64_t over_call;
    int64_t over_ipc;
};

// Its third field is always 0 in these tests.
pushed push_of(int64_t code, uint64_t flags, const std::string& text) { return {code, flags, 0, text}; }

const std::vector<request_case>& request_cases()
{
    // Built once and kept. INSTANTIATE_TEST_SUITE_P sizes its range from this vector, and every
    // test takes its case from it by index.
    static const std::vector<request_case> cases = {
        {"create under the root and find it by name",
         [](Tree& t, void* c, bool) -> int64_t {
             // Created under the root (null parent), with no init datum and no user.
             void* a = t.en()->param.create(t.en(), c, "A", nullptr, nullptr, nullptr, 0);
             if (a == nullptr) return QN_ERROR;
             // Looked up through CALL even on other channels, so the node made over IPC must be
             // visible to the CALL channel too.
             EXPECT_EQ(t.child(nullptr, "A"), a);
             EXPECT_EQ(t.name_of(c, a), "A");
             return QN_OK;
         },
         QN_OK, QN_OK},
        {"a second A under one parent gives NULL and pushes nothing",
         [](Tree& t, void* c, bool) -> int64_t {
             // A is made first through CALL, so the create on c is the duplicate whatever channel
             // c is.
             t.make("A");
             _s_qn_typed_datum d = datum(QN_TYPE_UINT, 1);
             void* again = t.en()->param.create(t.en(), c, "A", nullptr, nullptr, &d, 0);
             int64_t n = -1;
             EXPECT_EQ(t.en()->param.child_count(t.en(), c, nullptr, &n), QN_OK);
             // 5 is the root's four built-ins (Channels, Devices, Libraries, System) plus the one
             // A, so the refused duplicate added nothing.
             EXPECT_EQ(n, 5);
             EXPECT_THAT(t.pushes(), IsEmpty());
             // The raw create is six words with the datum's info fourth and its value fifth, then
             // the name with its zero byte: "A" plus '\0' makes 2 bytes, 50 bytes in all.
             std::string create = words({0, 0, 0, d.info, 1, 0}) + std::string("A", 2);
             EXPECT_EQ(t.raw(c, pm::QN_MSG_PARAM_CREATE, create), QN_DUPLICATE);
             // QN_DUPLICATE only when the slot gave NULL, so the slot's answer and the raw answer
             // are both checked against the case's expectation.
             return again == nullptr ? QN_DUPLICATE : QN_OK;
         },
         QN_DUPLICATE, QN_DUPLICATE},
        {"names of 47, 48 and 3000 bytes are stored whole and found",
         [](Tree& t, void* c, bool) -> int64_t {
             // 47 and 48 bracket the 48 bytes of words in front of a create's name, where
             // SizeRules finds that 48 bytes alone are refused. 3000 checks that a long name is
             // not cut.
             for (size_t n : {size_t{47}, size_t{48}, size_t{3000}}) {
                 const std::string name(n, 'n');
                 void* h = t.en()->param.create(t.en(), c, name.c_str(), nullptr, nullptr, nullptr, 0);
                 if (h == nullptr) return QN_ERROR;
                 EXPECT_EQ(t.name_of(c, h), name);
                 EXPECT_EQ(t.en()->param.child_from_name(t.en(), c, nullptr, name.c_str()), h);
             }
             return QN_OK;
         },
         QN_OK, QN_OK},
        {"an empty name is a name",
         [](Tree& t, void* c, bool) -> int64_t {
             void* h = t.en()->param.create(t.en(), c, "", nullptr, nullptr, nullptr, 0);
             EXPECT_EQ(t.name_of(c, h), "");
             return h != nullptr ? QN_OK : QN_ERROR;
         },
         QN_OK, QN_OK},
        {"create under a parent that is not live",
         [](Tree& t, void* c, bool) -> int64_t {
             // 0x1234567 in the parent word is not a handle the tree gave out, so the answer is
             // QN_ERR_HANDLE over every channel.
             std::string create = words({0, 0x1234567, 0, 0, 0, 0}) + std::string("A", 2);
             return t.raw(c, pm::QN_MSG_PARAM_CREATE, create);
         },
         QN_ERR_HANDLE, QN_ERR_HANDLE},
        {"create with a string value: peer values are refused",
         [](Tree& t, void* c, bool) -> int64_t {
             _s_qn_typed_datum d = datum(QN_TYPE_STR, 0);
             d.value.str = "text";
             void* h = t.en()->param.create(t.en(), c, "S", nullptr, nullptr, &d, 0);
             if (h == nullptr) {
                 // A refused create must leave no node named S behind.
                 EXPECT_EQ(t.child(nullptr, "S"), nullptr);
                 return QN_ERR_TYPE;
             }
             _s_qn_typed_datum back{};
             // Read through CALL, then the stored string is compared with the sender's text and
             // its address.
             EXPECT_EQ(t.en()->param.read(t.en(), t.call, h, &back), QN_OK);
             EXPECT_STREQ(back.value.str, "text");
             EXPECT_NE(back.value.str, d.value.str) << "the node keeps a copy";
             return QN_OK;
         },
         QN_OK, QN_ERR_TYPE},
        {"create with values of types 6, 7, 8 and 12: refused from a peer",
         [](Tree& t, void* c, bool) -> int64_t {
             int64_t answer = QN_OK;
             // The case title numbers these types 6, 7, 8 and 12. Only CALL accepts all four; from
             // a peer any of them gives QN_ERR_TYPE.
             for (uint64_t type : {QN_TYPE_SYSSTR, QN_TYPE_POINTER, QN_TYPE_HANDLE, QN_TYPE_ACTION}) {
                 _s_qn_typed_datum d = datum(type, 0);
                 // The node takes a block over: one of the engine's.
                 if (type == QN_TYPE_SYSSTR || type == QN_TYPE_POINTER)
                     d.value.ptr = t.en()->mem.allocate(t.en(), nullptr, QN_MEM_PARAM_NODE, 8);
                 // The action value is recording_action itself, so creating the node over CALL
                 // runs its test call once.
                 if (type == QN_TYPE_ACTION) d.value.ptr = reinterpret_cast<void*>(recording_action);
                 const std::string name = "T" + std::to_string(type);
                 void* h = t.en()->param.create(t.en(), c, name.c_str(), nullptr, nullptr, &d, 0);
                 if (h == nullptr) {
                     answer = QN_ERR_TYPE;
                     // On refusal the test still owns the block it allocated and frees it here, or
                     // TearDown would find it left over. The action's pointer is a function and
                     // the handle's is null, so both are skipped.
                     if (d.value.ptr != nullptr && type != QN_TYPE_ACTION) t.en()->mem.deallocate(t.en(), d.value.ptr);
                 }
             }
             // One logged call over CALL: the action node's creation test. None when refused,
             // because no action node was made.
             EXPECT_EQ(g_actions.calls.size(), answer == QN_OK ? 1u : 0u);
             return answer;
         },
         QN_OK, QN_ERR_TYPE},
        {"children newest first; index 0 and below name the first, past the end nothing",
         [](Tree& t, void* c, bool) -> int64_t {
             // Built through CALL, so c only answers the lookups.
             void* p = t.make("P");
             void* a = t.make("A", p);
             void* b = t.make("B", p);
             // B, created after A, is index 0: the newest child comes first.
             EXPECT_EQ(t.en()->param.child_from_index(t.en(), c, p, 0), b);
             // A negative index names the first child, like 0.
             EXPECT_EQ(t.en()->param.child_from_index(t.en(), c, p, -7), b);
             EXPECT_EQ(t.en()->param.child_from_index(t.en(), c, p, 1), a);
             EXPECT_EQ(t.en()->param.child_from_index(t.en(), c, p, 2), nullptr);
             // 65536 is past the end like 2, so an index past 16 bits gets no wrapped match.
             EXPECT_EQ(t.en()->param.child_from_index(t.en(), c, p, 65536), nullptr);
             std::string req = words({0, num(p), 2});
             // The raw request for index 2 answers QN_ERR_RANGE, the case's answer, while the slot
             // above gave NULL.
             return t.raw(c, pm::QN_MSG_PARAM_CHILD_FROM_INDEX, req);
         },
         QN_ERR_RANGE, QN_ERR_RANGE},
        {"the root's built-in children",
         [](Tree& t, void* c, bool) -> int64_t {
             std::vector<std::string> names;
             // The first four children of the root, by index, are the built-ins in this order.
             for (int64_t i = 0; i < 4; ++i) names.push_back(t.name_of(c, t.en()->param.child_from_index(t.en(), c, nullptr, i)));
             EXPECT_THAT(names, ElementsAre("Channels", "Devices", "Libraries", "System"));
             // The null handle stands for the root, whose name is "Quenor".
             EXPECT_EQ(t.name_of(c, nullptr), "Quenor");
             return QN_OK;
         },
         QN_OK, QN_OK},
        {"child from name: none gives 0 and no push; two after a rename give NULL and a push",
         [](Tree& t, void* c, bool) -> int64_t {
             t.make("A");
             void* b = t.make("B");
             // A name with no match gives NULL and pushes nothing.
             EXPECT_EQ(t.en()->param.child_from_name(t.en(), c, nullptr, "Z"), nullptr);
             EXPECT_THAT(t.pushes(), IsEmpty());
             // After the rename two root children are named A.
             EXPECT_EQ(t.en()->param.rename(t.en(), c, b, "A"), QN_OK);
             EXPECT_EQ(t.en()->param.child_from_name(t.en(), c, nullptr, "A"), nullptr);
             // An ambiguous lookup gives NULL and pushes QN_ERR_DUPLICATE with flags 9.
             EXPECT_THAT(t.pushes(), ElementsAre(push_of(QN_ERR_DUPLICATE, 9, "Failed to find child parameter from name A")));
             // The raw request is a zero word, the root's 0, then "A" with its zero byte.
             std::string req = words({0, 0}) + std::string("A", 2);
             return t.raw(c, pm::QN_MSG_PARAM_CHILD_FROM_NAME, req);
         },
         QN_ERR_DUPLICATE, QN_ERR_DUPLICATE},
        {"child count; a failed one gives 0 and names the parent",
         [](Tree& t, void* c, bool) -> int64_t {
             // Parent has just the one child, x.
             void* p = t.make("Parent");
             t.make("x", p);
             int64_t n = -1;
             EXPECT_EQ(t.en()->param.child_count(t.en(), c, p, &n), QN_OK);
             EXPECT_EQ(n, 1);
             n = -1;
             // 0xABC is not live. The count is still set to 0, and the push names the handle in
             // hex, "ABC".
             int64_t r = t.en()->param.child_count(t.en(), c, handle_of(0xABC), &n);
             EXPECT_EQ(n, 0);
             EXPECT_THAT(t.pushes(), ElementsAre(push_of(QN_ERR_HANDLE, 0, "Parameter ABC child count retrieve failed.")));
             return r;
         },
         QN_ERR_HANDLE, QN_ERR_HANDLE},
        {"info, read and user of a natural node",
         [](Tree& t, void* c, bool) -> int64_t {
             _s_qn_typed_datum d = datum(QN_TYPE_UINT, 42);
             // Made with value 42 and user 99, both read back below.
             void* h = t.make("N", nullptr, d, 99);
             uint64_t info = 0, user = 0;
             _s_qn_typed_datum back{};
             EXPECT_EQ(t.en()->param.info(t.en(), c, h, &info), QN_OK);
             // The info slot gives back the whole info word that was sent, type and set flag
             // together.
             EXPECT_EQ(info, d.info);
             EXPECT_EQ(t.en()->param.read(t.en(), c, h, &back), QN_OK);
             EXPECT_EQ(back.value.uint, 42u);
             EXPECT_EQ(t.en()->param.user(t.en(), c, h, &user), QN_OK);
             EXPECT_EQ(user, 99u);
             return QN_OK;
         },
         QN_OK, QN_OK},
        {"a built-in and a type-none node read as 0",
         [](Tree& t, void* c, bool) -> int64_t {
             // An all-zero datum makes a node of type none.
             void* h = t.make("none", nullptr, _s_qn_typed_datum{});
             for (void* p : {h, t.child(nullptr, "System")}) {
                 // back starts as {1,{1}}, so a read that left it untouched would fail the zero
                 // checks.
                 _s_qn_typed_datum back{1, {1}};
                 EXPECT_EQ(t.en()->param.read(t.en(), c, p, &back), QN_OK);
                 EXPECT_EQ(back.info, 0u);
                 EXPECT_EQ(back.value.uint, 0u);
             }
             return QN_OK;
         },
         QN_OK, QN_OK},
        {"write a natural number, then a real to the natural node",
         [](Tree& t, void* c, bool) -> int64_t {
             void* h = t.make("N");
             _s_qn_typed_datum d = datum(QN_TYPE_UINT, 7);
             // A natural written to a natural node succeeds.
             EXPECT_EQ(t.en()->param.write(t.en(), c, h, &d), QN_OK);
             _s_qn_typed_datum real = datum(QN_TYPE_REAL, 0);
             real.value.real = 1.5;
             // Size first: a failed write has no 16-byte reply.
             EXPECT_EQ(t.en()->param.write(t.en(), c, h, &real), QN_ERR_SIZE);
             // The push carries QN_ERR_TYPE even though the slot answered the size error.
             EXPECT_THAT(t.pushes(), ElementsAre(push_of(QN_ERR_TYPE, 0, "Parameter N error on write.")));
             _s_qn_typed_datum back{};
             t.en()->param.read(t.en(), c, h, &back);
             // The refused write left the node's 7 in place.
             EXPECT_EQ(back.value.uint, 7u);
             // The raw write is a zero word, the node, the info word and the value's 64 bits.
             std::string req = words({0, num(h), real.info, real.value.uint});
             int64_t r = t.raw(c, pm::QN_MSG_PARAM_WRITE, req);
             // Discards the raw write's push, so the case ends with none left.
             t.pushes();
             return r;
         },
         QN_ERR_TYPE, QN_ERR_TYPE},
        {"write anything to a node of type none",
         [](Tree& t, void* c, bool) -> int64_t {
             void* h = t.make("none", nullptr, _s_qn_typed_datum{});
             _s_qn_typed_datum d = datum(QN_TYPE_REAL, 3);
             // A node of type none takes a real, or any value, with QN_OK.
             return t.en()->param.write(t.en(), c, h, &d);
         },
         QN_OK, QN_OK},
        {"write a string twice: the old copy is freed; a peer's string is refused",
         [](Tree& t, void* c, bool) -> int64_t {
             _s_qn_typed_datum d = datum(QN_TYPE_STR, 0);
             d.value.str = "first";
             void* h = t.make("S", nullptr, d);
             d.value.str = "second";
             // Over CALL this write succeeds. Over IPC the slot answers QN_ERR_SIZE.
             int64_t r = t.en()->param.write(t.en(), c, h, &d);
             d.value.str = "third";
             t.en()->param.write(t.en(), c, h, &d);
             _s_qn_typed_datum back{};
             t.en()->param.read(t.en(), t.call, h, &back);
             // "third" only over CALL. Over IPC both writes were refused and the node still holds
             // the "first" it was made with.
             EXPECT_STREQ(back.value.str, r == QN_OK ? "third" : "first");
             return r;
         },
         QN_OK, QN_ERR_SIZE},
        {"write a pointer: the node takes the new block over and frees the old",
         [](Tree& t, void* c, bool ipc) -> int64_t {
             _s_qn_typed_datum d = datum(QN_TYPE_POINTER, 0);
             d.value.ptr = t.en()->mem.allocate(t.en(), nullptr, QN_MEM_PARAM_NODE, 8);
             void* h = t.make("P", nullptr, d);
             // A second block for the write. Over CALL the node takes it over and frees the first
             // one.
             d.value.ptr = t.en()->mem.allocate(t.en(), nullptr, QN_MEM_PARAM_NODE, 8);
             void* mine = d.value.ptr;
             int64_t r = t.en()->param.write(t.en(), c, h, &d);
             // A refused write leaves the block with the test, which frees it. Otherwise
             // TearDown's check of boxes would fail.
             if (r != QN_OK) t.en()->mem.deallocate(t.en(), mine);
             return r;
         },
         QN_OK, QN_ERR_SIZE},
        {"an action node runs its action on a number; a new action is tested first",
         [](Tree& t, void* c, bool ipc) -> int64_t {
             _s_qn_typed_datum a = datum(QN_TYPE_ACTION, 0);
             a.value.ptr = reinterpret_cast<void*>(recording_action);
             // Created with user 5, so the action's test call logs "test user 5".
             void* h = t.make("act", nullptr, a, 5);
             _s_qn_typed_datum d = datum(QN_TYPE_UINT, 3);
             // Writing 3 runs the action, which returns 77. The slot answers QN_ERR_SIZE, and the
             // push carries 77.
             int64_t r = t.en()->param.write(t.en(), c, h, &d);
             EXPECT_THAT(t.pushes(), ElementsAre(push_of(77, 0, "Parameter act error on write.")));
             // The new action's test now fails. Only over CALL is that test called, so only there
             // is a third line logged.
             g_actions.test_result = QN_ERROR;
             t.en()->param.write(t.en(), c, h, &a);
             t.pushes();
             if (ipc) EXPECT_THAT(g_actions.calls, ElementsAre("test user 5", "run 3")) << "a peer's action is never tested";
             else EXPECT_THAT(g_actions.calls, ElementsAre("test user 5", "run 3", "test user 5"));
             return r;
         },
         QN_ERR_SIZE, QN_ERR_SIZE},
        {"no stored action, the execute value, a new action of 0: nothing is called",
         [](Tree& t, void* c, bool) -> int64_t {
             // Set before the create, so the "failed" node's action fails its test.
             g_actions.test_result = QN_ERROR;
             _s_qn_typed_datum a = datum(QN_TYPE_ACTION, 0);
             a.value.ptr = reinterpret_cast<void*>(recording_action);
             void* failed = t.make("failed", nullptr, a);
             // Flags 553 go with the failed test of a created action.
             EXPECT_THAT(t.pushes(),
                         ElementsAre(push_of(QN_ERROR, 553, "Error test executing action parameter failed")));
             // The other node holds QN_ACTION_EXECUTE as its value rather than an action.
             _s_qn_typed_datum exec = datum(QN_TYPE_ACTION, QN_ACTION_EXECUTE);
             void* executed = t.make("executed", nullptr, exec);
             // Clears the creation test's log, so the IsEmpty check below covers only these
             // writes.
             g_actions.calls.clear();
             _s_qn_typed_datum n = datum(QN_TYPE_UINT, 1);
             std::string write_failed = words({0, num(failed), n.info, 1});
             std::string write_executed = words({0, num(executed), n.info, 1});
             // Numbers written to either node answer QN_ERR_VALUE, and each push names its node.
             EXPECT_EQ(t.raw(c, pm::QN_MSG_PARAM_WRITE, write_failed), QN_ERR_VALUE);
             EXPECT_EQ(t.raw(c, pm::QN_MSG_PARAM_WRITE, write_executed), QN_ERR_VALUE);
             EXPECT_THAT(t.pushes(), ElementsAre(push_of(QN_ERR_VALUE, 0, "Parameter failed error on write."),
                                                      push_of(QN_ERR_VALUE, 0, "Parameter executed error on write.")));
             _s_qn_typed_datum zero = datum(QN_TYPE_ACTION, 0);
             std::string write_zero = words({0, num(executed), zero.info, 0});
             // An action of 0 written through CALL is refused the same way, and nothing is called.
             int64_t r = t.raw(t.call, pm::QN_MSG_PARAM_WRITE, write_zero);
             EXPECT_THAT(t.pushes(), ElementsAre(push_of(QN_ERR_VALUE, 0, "Parameter executed error on write.")));
             EXPECT_THAT(g_actions.calls, IsEmpty());
             return r;
         },
         QN_ERR_VALUE, QN_ERR_VALUE},
        {"parents: the root's is the root, a built-in's the root, a child's as given",
         [](Tree& t, void* c, bool) -> int64_t {
             void* root = nullptr;
             void* of_system = nullptr;
             // of_a starts as handle_of(1), so a parent slot that left it untouched would fail the
             // null check.
             void* of_a = handle_of(1);
             void* a = t.make("A");
             void* b = t.make("B", a);
             void* of_b = nullptr;
             EXPECT_EQ(t.en()->param.parent(t.en(), c, nullptr, &root), QN_OK);
             EXPECT_NE(root, nullptr);
             // The root's parent is written back into root. The comparison with of_system then
             // shows it was the root itself.
             EXPECT_EQ(t.en()->param.parent(t.en(), c, root, &root), QN_OK);
             EXPECT_EQ(t.en()->param.parent(t.en(), c, t.child(nullptr, "System"), &of_system), QN_OK);
             EXPECT_EQ(t.en()->param.parent(t.en(), c, a, &of_a), QN_OK);
             EXPECT_EQ(t.en()->param.parent(t.en(), c, b, &of_b), QN_OK);
             EXPECT_EQ(of_system, root);
             // A node made with the NULL parent reports NULL as its parent, not the root's handle.
             EXPECT_EQ(of_a, nullptr) << "created with the NULL parent";
             EXPECT_EQ(of_b, a);
             EXPECT_EQ(t.name_of(c, root), "Quenor");
             return QN_OK;
         },
         QN_OK, QN_OK},
        {"rename, and a name that is not UTF-8",
         [](Tree& t, void* c, bool) -> int64_t {
             void* h = t.make("old");
             EXPECT_EQ(t.en()->param.rename(t.en(), c, h, "new"), QN_OK);
             // "\xff" is not UTF-8. The rename is refused with QN_ERR_NAME and flags 9, and the
             // old name stays.
             int64_t r = t.en()->param.rename(t.en(), c, h, "\xff");
             EXPECT_THAT(t.pushes(), ElementsAre(push_of(QN_ERR_NAME, 9, "Failed to rename parameter \xff")));
             EXPECT_EQ(t.name_of(c, h), "new");
             return r;
         },
         QN_ERR_NAME, QN_ERR_NAME},
        {"notify install and remove; a CALL entry is refused from a peer",
         [](Tree& t, void* c, bool) -> int64_t {
             target_log log;
             // A CALL target named "watch" for the entry. Its log sees the entry's messages.
             void* w = t.en()->msg.trgt_create(t.en(), "watch", CALL, log.user(), logging_target);
             void* h = t.make("N");
             // Starts non-null, so the refusal branch can show that a failed install writes
             // nothing.
             void* entry = handle_of(1);
             int64_t r = t.en()->param.notify_install(t.en(), c, h, "watch", CALL, 3, &entry);
             if (r == QN_OK) {
                 EXPECT_NE(entry, nullptr);
                 EXPECT_EQ(t.en()->param.notify_remove(t.en(), c, entry), QN_OK);
                 // A second remove of the same entry finds it gone.
                 EXPECT_EQ(t.en()->param.notify_remove(t.en(), c, entry), QN_ERR_HANDLE);
             } else {
                 EXPECT_EQ(entry, handle_of(1));
             }
             t.en()->msg.trgt_destroy(t.en(), w);
             return r;
         },
         QN_OK, QN_ERR_VALUE},
        {"notify install to a target that is not there",
         [](Tree& t, void* c, bool) -> int64_t {
             void* h = t.make("N");
             void* entry = handle_of(1);
             // No target "nobody" exists, so the install fails and leaves entry as it was.
             int64_t r = t.en()->param.notify_install(t.en(), c, h, "nobody", CALL, 3, &entry);
             EXPECT_EQ(entry, handle_of(1));
             std::vector<pushed> pushes = t.pushes();
             // The push is checked only when there is one. When it comes, it must be the failed
             // open of the target's channel.
             if (!pushes.empty()) {
                 EXPECT_EQ(pushes.back(), push_of(QN_NOT_OPEN, 0,
                                                  "Can't install parameter notify, message target channel open failed."));
             }
             return r;
         },
         QN_ERR_VALUE, QN_ERR_VALUE},
        {"notify install with a channel type neither CALL nor IPC opens nothing",
         [](Tree& t, void* c, bool ipc) -> int64_t {
             target_log log;
             void* w = t.en()->msg.trgt_create(t.en(), "watch", CALL, log.user(), logging_target);
             void* h = t.make("N");
             const size_t heard = log.calls.size();
             int64_t answer = QN_ERR_VALUE;
             // 0, 3 and 200 are none of CALL or IPC. answer keeps QN_ERR_VALUE unless some install
             // answers otherwise.
             for (uint8_t type : {uint8_t{0}, uint8_t{3}, uint8_t{200}}) {
                 void* entry = handle_of(1);
                 int64_t r = t.en()->param.notify_install(t.en(), c, h, "watch", type, 3, &entry);
                 EXPECT_EQ(entry, handle_of(1));
                 if (r != QN_ERR_VALUE) answer = r;
             }
             const pushed failed = push_of(QN_NOT_OPEN, 0, "Can't install parameter notify, message target channel open failed.");
             if (ipc) EXPECT_THAT(t.pushes(), IsEmpty()) << "refused before any open";
             else EXPECT_THAT(t.pushes(), ElementsAre(failed, failed, failed));
             // The target's log did not grow, so no channel ever reached it.
             EXPECT_EQ(log.calls.size(), heard) << "a channel was opened to the target";
             t.en()->msg.trgt_destroy(t.en(), w);
             return answer;
         },
         QN_ERR_VALUE, QN_ERR_VALUE},
        {"destroy a node; the root and the built-ins are refused",
         [](Tree& t, void* c, bool) -> int64_t {
             void* h = t.make("N");
             t.make("kid", h);
             // The root (null) and the built-ins are refused with QN_UNSUPPORTED.
             EXPECT_EQ(t.en()->param.destroy(t.en(), c, nullptr), QN_UNSUPPORTED);
             EXPECT_EQ(t.en()->param.destroy(t.en(), c, t.child(nullptr, "Libraries")), QN_UNSUPPORTED);
             EXPECT_EQ(t.en()->param.destroy(t.en(), c, h), QN_OK);
             // The child kid went with N. Only N's absence is checked here, by name.
             EXPECT_EQ(t.child(nullptr, "N"), nullptr);
             EXPECT_EQ(t.child(nullptr, "Libraries") != nullptr, true);
             // A second destroy of the same node is QN_ERR_HANDLE, the case's answer.
             return t.en()->param.destroy(t.en(), c, h);
         },
         QN_ERR_HANDLE, QN_ERR_HANDLE},
        {"a message the tree does not know",
         [](Tree& t, void* c, bool) -> int64_t { return t.raw(c, 0x100102, words({0})); }, QN_UNSUPPORTED,
         QN_UNSUPPORTED},
    };
    return cases;
}

// Parameterised by the index into request_cases and a channel type.
class Requests : public Tree, public ::testing::WithParamInterface<std::tuple<size_t, uint8_t>> {};

TEST_P(Requests, GiveTheirAnswer)
{
    const auto [index, type] = GetParam();
    const request_case& c = request_cases()[index];
    SCOPED_TRACE(c.what);
    // PEER counts as over IPC, since its requests reach the tree's IPC target.
    const bool over_ipc = type != CALL;
    void* conn = conn_of(type);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(c.run(*this, conn, over_ipc), over_ipc ? c.over_ipc : c.over_call);
    // Each case must take its own pushes. Any left over fails the test here.
    EXPECT_THAT(take_pushes(), IsEmpty());
    // Only a peer run has to prove that the peer carried the requests.
    if (type == PEER) expect_relayed();
}

// Every case runs over CALL, IPC and PEER, and is named like "case7_peer".
INSTANTIATE_TEST_SUITE_P(Slots, Requests,
                         ::testing::Combine(::testing::Range(size_t{0}, request_cases().size()),
                                            ::testing::Values(CALL, IPC, PEER)),
                         [](const auto& info) {
                             const uint8_t type = std::get<1>(info.param);
                             return "case" + std::to_string(std::get<0>(info.param)) +
                                    (type == CALL ? "_call" : type == IPC ? "_ipc" : "_peer");
                         });

// ---------------------------------------------------- the server's checks ---

TEST_F(Tree, SizeRulesAndNamesWithoutTheirZeroByte)
{
    struct size_case {
        uint64_t msg;
        size_t bytes;
        int64_t answer;
    };
    // Every size here is refused with QN_ERR_SIZE. For example, a create of 48 bytes holds the six
    // words and no name, and destroy is refused at 7 and 9 bytes, either side of one word.
    const size_case cases[] = {
        {pm::QN_MSG_PARAM_CREATE, 48, QN_ERR_SIZE},          {pm::QN_MSG_PARAM_DESTROY, 7, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_DESTROY, 9, QN_ERR_SIZE},          {pm::QN_MSG_PARAM_CHILD_FROM_INDEX, 16, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_CHILD_FROM_NAME, 16, QN_ERR_SIZE}, {pm::QN_MSG_PARAM_CHILD_COUNT, 16, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_NAME, 0, QN_ERR_SIZE},             {pm::QN_MSG_PARAM_INFO, 4, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_READ, 9, QN_ERR_SIZE},             {pm::QN_MSG_PARAM_WRITE, 24, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_PARENT, 16, QN_ERR_SIZE},          {pm::QN_MSG_PARAM_RENAME, 16, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_NOTIFY_INSTALL, 17, QN_ERR_SIZE},  {pm::QN_MSG_PARAM_NOTIFY_REMOVE, 16, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_USER, 0, QN_ERR_SIZE},
        // Names with no zero byte inside the payload.
        {pm::QN_MSG_PARAM_CREATE, 60, QN_ERR_SIZE},          {pm::QN_MSG_PARAM_CHILD_FROM_NAME, 30, QN_ERR_SIZE},
        {pm::QN_MSG_PARAM_RENAME, 30, QN_ERR_SIZE},          {pm::QN_MSG_PARAM_NOTIFY_INSTALL, 30, QN_ERR_SIZE},
    };
    // Both channels must refuse the same sizes.
    for (void* conn : {call, ipc}) {
        for (const size_case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.msg << std::dec << " of " << c.bytes << " bytes");
            uint64_t size = 99;
            // 0xAA everywhere: no zero byte, and no live handle.
            EXPECT_EQ(raw(conn, c.msg, std::string(c.bytes, '\xAA'), &size), c.answer);
            if (conn == call) {
                // Over CALL a refused request replies with size 0. The IPC reply size is not
                // checked.
                EXPECT_EQ(size, 0u);
            }
        }
    }
    // A create of 49 bytes is an empty name.
    std::string create = words({0, 0, 0, 0, 0, 0}) + std::string(1, '\0');
    uint64_t size = 0;
    EXPECT_EQ(raw(call, pm::QN_MSG_PARAM_CREATE, create, &size), QN_OK);
    EXPECT_EQ(size, 8u);
    uint64_t test_size = 5;
    // qn_param_msg_proc is called directly with no packet for 4096, 4098 and 4116. Each answers
    // QN_OK and sets the size to 0.
    EXPECT_EQ(pm::qn_param_msg_proc(e.get(), &test_size, nullptr, 4096, 0), QN_OK);
    EXPECT_EQ(test_size, 0u);
    // A null size pointer is accepted too.
    EXPECT_EQ(pm::qn_param_msg_proc(e.get(), nullptr, nullptr, 4096, 0), QN_OK);
    test_size = 5;
    EXPECT_EQ(pm::qn_param_msg_proc(e.get(), &test_size, nullptr, 4116, 1), QN_OK);
    EXPECT_EQ(test_size, 0u);
    test_size = 5;
    EXPECT_EQ(pm::qn_param_msg_proc(e.get(), &test_size, nullptr, 4098, 1), QN_OK);
    EXPECT_EQ(test_size, 0u);
}

// A notifier creating a node in its 4110, and one asking for a count in its
// 4112: each outer request still gets its own reply.
TEST_F(Tree, NestedRequestsKeepTheirReplies)
{
    // The target's answer is replaced below, so nested requests run inside its handling of the
    // tree's notifications.
    target_log log;
    void* inner = nullptr;
    bool made = false;
    int64_t nested_count = -1;
    log.answer = [&](p_qn engine, p_qn_msg_size, pp_qn_msg_pkt, uint64_t msg) -> int64_t {
        // made guards the creation, so the create of inner, which notifies the root's entry again,
        // cannot start another.
        if (msg == pm::QN_MSG_PARAM_ADDED && !made) {
            made = true;
            inner = make("inner");
        }
        // Each CHANGED runs a nested child-count request on the same CALL channel.
        if (msg == pm::QN_MSG_PARAM_CHANGED) engine->param.child_count(engine, call, nullptr, &nested_count);
        return QN_OK;
    };
    void* w = e->msg.trgt_create(e.get(), "watch", CALL, log.user(), logging_target);
    void* entry = nullptr;
    ASSERT_EQ(e->param.notify_install(e.get(), call, nullptr, "watch", CALL, 1, &entry), QN_OK);
    EXPECT_NE(entry, nullptr);
    // The install already sent a CHANGED. At that point the root had only its four built-ins.
    EXPECT_EQ(nested_count, 4);
    void* outer = make("outer");
    ASSERT_NE(inner, nullptr);
    // The nested create's reply did not become the outer create's, so the two handles differ and
    // keep their names.
    EXPECT_NE(outer, inner);
    EXPECT_EQ(name_of(call, outer), "outer");
    EXPECT_EQ(name_of(call, inner), "inner");
    EXPECT_EQ(e->param.notify_remove(e.get(), call, entry), QN_OK);
    e->msg.trgt_destroy(e.get(), w);
}

// ------------------------------------------- replies the client distrusts ---

// A "_params" target of this test's own that answers every request with
// QN_OK and reply bytes that end where readable memory ends.
struct short_replies {
    // Set to the first of two mapped pages. The constructor leaves only this one readable.
    unsigned char* page = nullptr;  // followed by a page that cannot be read
    // The reply given to every request. Tests put it here before sending.
    std::string bytes;

    short_replies()
    {
        // Maps two pages and makes the second unreadable. end marks where it starts, so reply
        // bytes placed just before it end at the edge of readable memory.
        const long size = sysconf(_SC_PAGESIZE);
        page = static_cast<unsigned char*>(mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(page + size, size, PROT_NONE);
        end = page + size;
    }
    // Unmaps both pages, recomputing the same size.
    ~short_replies() { munmap(page, 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE))); }
    unsigned char* end = nullptr;
};
// Global, because short_reply_target is a plain function pointer.
short_replies* g_short = nullptr;

int64_t short_reply_target(p_qn, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, uint64_t)
{
    // Messages numbered below the first param request get a plain QN_OK with no reply.
    if (msg < pm::QN_MSG_PARAM_CREATE) return QN_OK;
    // The bytes are copied to end there, so any read of even one byte past the reply touches the
    // unreadable page.
    unsigned char* at = g_short->end - g_short->bytes.size();
    std::memcpy(at, g_short->bytes.data(), g_short->bytes.size());
    *size = g_short->bytes.size();
    *packet = at;
    return QN_OK;
}

// Every slot that reads a reply refuses one of QN_OK that is empty, shorter
// than its answer or a name without its zero byte, with the size error, and
// reads nothing past it.
TEST_F(Tree, SlotsRefuseRepliesShorterThanTheirAnswer)
{
    // Pointed to by g_short only for this test, and reset at its end.
    short_replies replies;
    g_short = &replies;
    target_log unused;
    // A CALL target named "fake_params" answers every param request with short_reply_target.
    void* fake = e->msg.trgt_create(e.get(), "fake_params", CALL, unused.user(), short_reply_target);
    void* conn = e->msg.chan_open(e.get(), "fake_params", "tree test", CALL, 0);
    ASSERT_NE(conn, nullptr);
    // A value no slot would produce, so an output that stayed equal to it was never written.
    void* const untouched = handle_of(0x5EED);
    struct slot_case {
        const char* what;
        std::function<void(p_qn e, void* conn)> run;
        std::vector<pushed> pushes;
    } slots[] = {
        {"create",
         [](p_qn e, void* c) {
             _s_qn_typed_datum d = datum(QN_TYPE_UINT, 1);
             // A refused create gives NULL and pushes nothing.
             EXPECT_EQ(e->param.create(e, c, "A", nullptr, nullptr, &d, 0), nullptr);
         },
         {}},
        {"child count",
         [](p_qn e, void* c) {
             int64_t n = 7;
             EXPECT_EQ(e->param.child_count(e, c, nullptr, &n), QN_ERR_SIZE);
             // child count still sets the count to 0 and pushes. The push names the root, Quenor,
             // whose name here comes from the engine and not from the short reply.
             EXPECT_EQ(n, 0);
         },
         {push_of(QN_ERR_SIZE, 0, "Parameter Quenor child count retrieve failed.")}},
        {"child from index", [](p_qn e, void* c) { EXPECT_EQ(e->param.child_from_index(e, c, nullptr, 0), nullptr); }, {}},
        {"child from name", [](p_qn e, void* c) { EXPECT_EQ(e->param.child_from_name(e, c, nullptr, "A"), nullptr); },
         {push_of(QN_ERR_SIZE, QN_NOTIFY_INFORMATION, "Failed to find child parameter from name A")}},
        {"name",
         [untouched](p_qn e, void* c) {
             p_qn_str n = static_cast<p_qn_str>(untouched);
             EXPECT_EQ(e->param.name(e, c, nullptr, &n), QN_ERR_SIZE);
             // name leaves its output as it was.
             EXPECT_EQ(n, untouched);
         },
         {}},
        {"user",
         [](p_qn e, void* c) {
             uint64_t u = 7;
             EXPECT_EQ(e->param.user(e, c, nullptr, &u), QN_ERR_SIZE);
             EXPECT_EQ(u, 7u);
         },
         {}},
        {"parent",
         [untouched](p_qn e, void* c) {
             void* parent = untouched;
             EXPECT_EQ(e->param.parent(e, c, nullptr, &parent), QN_ERR_SIZE);
             EXPECT_EQ(parent, untouched);
         },
         {}},
        {"info",
         [](p_qn e, void* c) {
             s_qn_datum_info info = 7;
             EXPECT_EQ(e->param.info(e, c, nullptr, &info), QN_ERR_SIZE);
             EXPECT_EQ(info, 7u);
         },
         {}},
        {"read",
         [](p_qn e, void* c) {
             _s_qn_typed_datum d = datum(QN_TYPE_UINT, 7);
             EXPECT_EQ(e->param.read(e, c, nullptr, &d), QN_ERR_SIZE);
             EXPECT_EQ(d.value.uint, 7u);
         },
         {}},
        {"write",
         [](p_qn e, void* c) {
             _s_qn_typed_datum d = datum(QN_TYPE_UINT, 7);
             EXPECT_EQ(e->param.write(e, c, nullptr, &d), QN_ERR_SIZE);
             EXPECT_EQ(d.value.uint, 7u);
         },
         {}},
        {"notify install",
         [untouched](p_qn e, void* c) {
             void* entry = untouched;
             EXPECT_EQ(e->param.notify_install(e, c, nullptr, "watch", IPC, 1, &entry), QN_ERR_SIZE);
             EXPECT_EQ(entry, untouched);
         },
         {}},
    };
    // An empty reply, then "abcd": four bytes, shorter than any word answer, with no zero byte for
    // a name.
    for (const std::string& reply : {std::string(), std::string("abcd")}) {
        replies.bytes = reply;
        for (const slot_case& c : slots) {
            SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(reply.size()) + " bytes");
            c.run(e.get(), conn);
            // Each slot's pushes are taken and compared right after it, so none can be credited to
            // another slot.
            EXPECT_EQ(take_pushes(), c.pushes);
        }
    }
    // The fake target's own connection is closed before the target is destroyed.
    e->msg.chan_close(e.get(), conn);
    e->msg.trgt_destroy(e.get(), fake);
    g_short = nullptr;
}

// ----------------------------------------------- peers that hold on ---

// "timed <round trips> <longest ms> <failures>" from msg_peer.
struct timed {
    // -1 stays in any field the line did not supply.
    int64_t count = -1, longest = -1, failures = -1;
};

timed timed_of(const std::string& line)
{
    timed t;
    std::istringstream words(line);
    std::string word;
    // Reads the words in order: the word "timed", then round trips, longest in ms, and failures.
    words >> word >> t.count >> t.longest >> t.failures;
    EXPECT_EQ(word, "timed") << line;
    return t;
}

// A notifier in another process that answers every "changed" with a new
// write of its node, inside its handling, nests without end: the write that
// would take this thread past 16 levels is refused at once, the tree answers
// at once afterwards, and the connections the levels took close when idle.
TEST_F(Tree, ANotifierThatWritesInsideEveryChangeIsStoppedAtTheNestingLimit)
{
    // Kept for the whole test.
    IdleClose idle(300);
    Peer nesting({QN_MSG_PEER});
    // Those of the connections: the peer's process stays watched while it
    // lives, as its relay's connection is kept here.
    auto connections = [] { return open_descriptors() - process_descriptors(); };
    const int before = connections();
    // The peer relays to the tree's IPC target, found by its title.
    ASSERT_EQ(nesting.ask("relay " + to_hex(kParamsTitle)), "relaying");
    // 16 levels of "changed" reached it; the write of the 16th was refused.
    EXPECT_EQ(nesting.ask("nest"), "nested 16 " + std::to_string(QN_RESOURCES));
    // Once the nesting is over, 200 ms of round trips must all succeed, each in under 1 s.
    const timed after = timed_of(nesting.ask("time 200"));
    EXPECT_GT(after.count, 0);
    EXPECT_LT(after.longest, 1000);
    EXPECT_EQ(after.failures, 0);
    // What earlier tests of the process left goes too.
    EXPECT_TRUE(pump_until([&] { return connections() <= before; })) << connections() << " descriptors, "
                                                                          << before << " before";
    // The 16th level's own notifications came back with reply data while
    // this thread was at the limit: taken, as the notifier handled them, so
    // none is reported as failed.
    EXPECT_THAT(take_pushes(), ::testing::IsEmpty());
}

// A peer that sends record after record and never reads an answer, for 10 s,
// while another peer's round trips to the tree each take less than 1 s: the
// answers it does not take close its connections instead of holding this
// thread.
TEST_F(Tree, APeerThatNeverReadsItsAnswersDelaysNobodysRoundTrips)
{
    Peer flooder({QN_MSG_PEER});
    Peer timer({QN_MSG_PEER});
    ASSERT_EQ(timer.ask("relay " + to_hex(kParamsTitle)), "relaying");
    // The window handle of the tree's IPC target, which the flooder is told to send to directly.
    const uint64_t params_window = static_cast<sys::msg::r_msg_target*>(tree()->ipc_target)->window_handle;
    // 16 hex digits at most for 64 bits, plus the terminating zero.
    char window[17];
    snprintf(window, sizeof window, "%llX", static_cast<unsigned long long>(params_window));
    // say does not wait for an answer, so the flood runs while the timer measures.
    flooder.say(std::string("flood ") + window + " 10000");
    // Ten seconds of round trips by the other peer, through its relay.
    const timed t = timed_of(timer.ask("time 10000"));
    EXPECT_GT(t.count, 0);
    EXPECT_LT(t.longest, 1000);
    EXPECT_EQ(t.failures, 0);
    const std::string flooded = flooder.line().value_or("(no answer)");
    std::istringstream words(flooded);
    std::string word;
    uint64_t records = 0, connections = 0;
    // The line is the word "flooded", then records sent, then connections used.
    words >> word >> records >> connections;
    EXPECT_EQ(word, "flooded") << flooded;
    // More than one connection means the flood had to open a new one after one was closed.
    EXPECT_GT(connections, 1u) << "no connection of the flood was closed";
}

int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    // Milliseconds since start, on the steady clock so wall-clock changes cannot skew the limits
    // below.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A watcher in another process that stops answering costs the tree one
// send's deadline: its process is not responding then, and every other
// notification to it, of this write, of the next and of the node's end,
// fails at once.
TEST_F(Tree, AWatcherThatStopsAnsweringCostsOneWait)
{
    // One send may wait 1000 ms, so the timings below are measured against that.
    platform::msgwin::set_send_deadline_ms(1000);
    Peer watcher({QN_MSG_PEER});
    void* p = make("P");
    void* entry = nullptr;
    ASSERT_EQ(e->param.notify_install(e.get(), call, p, (watcher.prefix + ":peer").c_str(), IPC, 1, &entry), QN_OK);
    // The watcher's process is stopped, so its target cannot answer.
    watcher.signal(SIGSTOP);
    watcher.wait_stopped();
    _s_qn_typed_datum w = datum(QN_TYPE_UINT, 11);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(e->param.write(e.get(), call, p, &w), QN_OK);
    const int64_t first = ms_since(started);
    // At least one deadline was waited out, but less than two: the second notification of the
    // write failed at once.
    EXPECT_GE(first, 1000);
    EXPECT_LT(first, 2000) << "both notifications of the write waited";
    started = std::chrono::steady_clock::now();
    // The second write and the destroy must together take less than one deadline.
    EXPECT_EQ(e->param.write(e.get(), call, p, &w), QN_OK);
    EXPECT_EQ(e->param.destroy(e.get(), call, p), QN_OK);
    EXPECT_LT(ms_since(started), 1000) << "waited again for a watcher not responding";
    const std::vector<pushed> failed = {push_of(0, 0, "Parameter \"P\" notify changing message returned an error."),
                                        push_of(0, 0, "Parameter \"P\" notify changed message returned an error.")};
    // Changing and changed failed for each of the two writes, then the removing message failed at
    // the destroy.
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{failed[0], failed[1], failed[0], failed[1],
                                                  push_of(0, 0, "Parameter \"P\" removing notify message returned an error.")}));
    // Its late replies are taken (and refused) while it answers.
    watcher.signal(SIGCONT);
    EXPECT_THAT(watcher.ask("calls"), ::testing::StartsWith("calls "));
}

// A notify install aimed at a title whose window never answers: the channel
// to it fails after one wait; every later install aimed at that process,
// at that window or another, fails at once.
TEST_F(Tree, ANotifyInstallAimedAtAWindowThatNeverAnswersCostsOneWait)
{
    platform::msgwin::set_send_deadline_ms(1000);
    Peer holder({QN_MSG_PEER});
    // The peer makes a window with this title that never answers. Its answer starts with "deaf ".
    const std::string deaf = holder.ask("deaf " + to_hex(holder.prefix + ":silent:IPC"));
    ASSERT_EQ(deaf.rfind("deaf ", 0), 0u) << deaf;
    void* p = make("P");
    void* entry = nullptr;
    auto started = std::chrono::steady_clock::now();
    // The first install waits the 1000 ms deadline before failing.
    EXPECT_EQ(e->param.notify_install(e.get(), call, p, (holder.prefix + ":silent").c_str(), IPC, 1, &entry), QN_ERR_VALUE);
    EXPECT_GE(ms_since(started), 1000);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(e->param.notify_install(e.get(), call, p, (holder.prefix + ":silent").c_str(), IPC, 1, &entry), QN_ERR_VALUE);
    // The peer's own ":peer" target, in the same process, fails at once as well.
    EXPECT_EQ(e->param.notify_install(e.get(), call, p, (holder.prefix + ":peer").c_str(), IPC, 1, &entry), QN_ERR_VALUE);
    EXPECT_LT(ms_since(started), 1000) << "waited again for a process not responding";
    // None of the failed installs wrote an entry.
    EXPECT_EQ(entry, nullptr);
    take_pushes();
}

// Counts and indexes past 16 bits: 70000 children linked in by hand.
TEST_F(Tree, CountsAndIndexesAreNotCutTo16Bits)
{
    void* p = make("P");
    // The parent's node record, looked up in the live table by its handle number.
    auto* parent = static_cast<pm::r_param_node*>(tree()->live->at(num(p)).record);
    std::vector<pm::r_param_node> kids(70000);
    for (auto& k : kids) {
        // Each child is zeroed, then pushed onto the head of the parent's list. The first vector
        // element ends up last, at index 69999.
        std::memset(static_cast<void*>(&k), 0, sizeof k);
        k.handle = 0x77;
        k.next_sibling = parent->first_child;
        parent->first_child = &k;
    }
    // Only the last child has handle 0x78, so index 69999 naming it shows the index was not cut to
    // 16 bits. 69999 mod 65536 is 4464, whose child holds 0x77.
    kids.front().handle = 0x78;
    int64_t n = 0;
    EXPECT_EQ(e->param.child_count(e.get(), call, p, &n), QN_OK);
    EXPECT_EQ(n, 70000);
    EXPECT_EQ(e->param.child_from_index(e.get(), call, p, 69999), handle_of(0x78));
    EXPECT_EQ(e->param.child_from_index(e.get(), call, p, 70000), nullptr);
    // Unlinked before the vector is destroyed, so the tree never holds a pointer to those children
    // afterwards.
    parent->first_child = nullptr;
}

// ------------------------------------------------------------ notifications ---

struct note {
    // Followed by the five words of the payload.
    uint64_t msg;
    uint64_t param, parent, user_id, info, value;
    std::string tail;  // bytes 40 to 47
    // Equality field by field, so whole lists compare with EXPECT_EQ.
    bool operator==(const note&) const = default;
};

// Lets gtest print a note in failures: the handles and info in hex, and only the tail's length.
void PrintTo(const note& n, std::ostream* os)
{
    *os << "{" << n.msg << " param " << std::hex << n.param << " parent " << n.parent << std::dec << " id " << n.user_id
        << " info " << std::hex << n.info << " value " << n.value << std::dec << " tail " << n.tail.size() << "}";
}

std::vector<note> notes(const target_log& log)
{
    std::vector<note> all;
    for (const target_call& c : log.calls) {
        // Only messages 4101 to 4115 are kept, except 4109. Any others the target hears are left
        // out.
        if (c.msg < 4101 || c.msg > 4115 || c.msg == 4109) continue;
        // Every kept message must have all 48 bytes. A short one is recorded as a failure and
        // skipped.
        EXPECT_EQ(c.size, 48u);
        if (c.payload.size() != 48) continue;
        uint64_t w[5];
        std::memcpy(w, c.payload.data(), sizeof w);
        // Words 0 to 4 are the node, its parent, the entry's id, info and value. Bytes 40 to 47
        // are the tail.
        all.push_back({c.msg, w[0], w[1], w[2], w[3], w[4], c.payload.substr(40)});
    }
    return all;
}

// Every notification checked here has a zero tail.
const std::string kZeroTail(8, '\0');

class Notify : public Tree, public ::testing::WithParamInterface<uint8_t> {
protected:
    void SetUp() override
    {
        Tree::SetUp();
        // The watcher is a target of the same channel type as the test parameter.
        watcher = e->msg.trgt_create(e.get(), "watcher", GetParam(), log.user(), logging_target);
        ASSERT_NE(watcher, nullptr);
    }
    void TearDown() override
    {
        // The stop tells the watcher of the nodes it removes; the messages
        // part's stop destroys the watcher after.
        log.answer = nullptr;
        Tree::TearDown();
    }
    void* install(void* param, uint64_t id)
    {
        void* entry = nullptr;
        // Installs through CALL with a channel of the test's type. The given id comes back as the
        // third word of every notification.
        EXPECT_EQ(e->param.notify_install(e.get(), call, param, "watcher", GetParam(), id, &entry), QN_OK);
        return entry;
    }
    target_log log;
    void* watcher = nullptr;
};

TEST_P(Notify, EveryRequestTellsItsWatchers)
{
    const _s_qn_typed_datum d = datum(QN_TYPE_UINT, 10);
    // P holds 10, the value its entry reports at install.
    void* p = make("P", nullptr, d);
    void* entry = install(p, 31);
    // C is made after P's entry exists, so P's entry hears C added, as 4110 with id 31.
    void* c = make("C", p, datum(QN_TYPE_UINT, 4));
    void* g = make("G", c, datum(QN_TYPE_UINT, 5));
    void* centry = install(c, 32);
    void* gentry = install(g, 33);
    _s_qn_typed_datum w = datum(QN_TYPE_UINT, 11);
    EXPECT_EQ(e->param.write(e.get(), call, p, &w), QN_OK);
    EXPECT_EQ(e->param.rename(e.get(), call, p, "Q"), QN_OK);
    const uint64_t info = d.info;
    const uint64_t ci = datum(QN_TYPE_UINT, 4).info;
    // Install sends 4112 with the node's current value. The write sends 4111 and then 4112 with
    // 11. The rename sends 4115, with info and value zero.
    std::vector<note> expected = {
        {4112, num(p), 0, 31, info, 10, kZeroTail},  // at install
        {4110, num(c), num(p), 31, ci, 4, kZeroTail},
        {4112, num(c), num(p), 32, ci, 4, kZeroTail},
        {4112, num(g), num(c), 33, ci, 5, kZeroTail},
        {4111, num(p), 0, 31, info, 11, kZeroTail},
        {4112, num(p), 0, 31, info, 11, kZeroTail},
        {4115, num(p), 0, 31, 0, 0, kZeroTail},
    };
    EXPECT_EQ(notes(log), expected);
    (void)centry;
    (void)gentry;

    log.calls.clear();
    // Destroying C takes G first. Each entry hears 4113 and then 4101 for its own node, and each
    // parent's entry hears 4114.
    EXPECT_EQ(e->param.destroy(e.get(), call, c), QN_OK);
    expected = {
        {4113, num(g), num(c), 33, ci, 5, kZeroTail},
        {4101, num(g), num(c), 33, ci, 5, kZeroTail},
        {4113, num(c), num(p), 32, ci, 4, kZeroTail},
        {4101, num(c), num(p), 32, ci, 4, kZeroTail},
        {4114, num(c), num(p), 31, ci, 4, kZeroTail},
    };
    // 4114 of G went to C's entry, which was still there then.
    expected.insert(expected.begin() + 2, {4114, num(g), num(c), 32, ci, 5, kZeroTail});
    EXPECT_EQ(notes(log), expected);

    log.calls.clear();
    // Removing an entry sends its own 4101.
    EXPECT_EQ(e->param.notify_remove(e.get(), call, entry), QN_OK);
    EXPECT_EQ(notes(log), (std::vector<note>{{4101, num(p), 0, 31, info, 11, kZeroTail}}));
}

TEST_P(Notify, AChangingNotifierReplacesTheValueWritten)
{
    void* p = make("P");
    install(p, 1);
    // The changing notifier writes 500 into word 4, the value, of the 4111 payload.
    log.answer = [](p_qn, p_qn_msg_size, pp_qn_msg_pkt packet, uint64_t msg) -> int64_t {
        if (msg == 4111) {
            uint64_t v = 500;
            std::memcpy(static_cast<char*>(*packet) + 32, &v, 8);
        }
        return QN_OK;
    };
    _s_qn_typed_datum w = datum(QN_TYPE_UINT, 1);
    EXPECT_EQ(e->param.write(e.get(), call, p, &w), QN_OK);
    _s_qn_typed_datum back{};
    e->param.read(e.get(), call, p, &back);
    // Over CALL the notifier's change is the sender's; over IPC a copy.
    const uint64_t expected = GetParam() == CALL ? 500 : 1;
    EXPECT_EQ(w.value.uint, expected);
    EXPECT_EQ(back.value.uint, expected);
}

TEST_P(Notify, AFailingEntryEndsOnlyTheAddedPass)
{
    void* p = make("P");
    for (uint64_t id : {1, 2, 3}) install(p, id);
    log.calls.clear();
    // Reads the entry's id from word 2 and fails for id 1.
    log.answer = [](p_qn, p_qn_msg_size, pp_qn_msg_pkt packet, uint64_t) -> int64_t {
        uint64_t id = 0;
        std::memcpy(&id, static_cast<char*>(*packet) + 16, 8);
        return id == 1 ? QN_ERROR : QN_OK;
    };
    make("C", p);
    _s_qn_typed_datum w = datum(QN_TYPE_UINT, 1);
    EXPECT_EQ(e->param.write(e.get(), call, p, &w), QN_OK);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (const note& n : notes(log)) seen.push_back({n.msg, n.user_id});
    // id 1's failure ends the added pass at 4110, so 2 and 3 never hear it. The changing and
    // changed passes still reach all three entries.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{
                        {4110, 1}, {4111, 1}, {4111, 2}, {4111, 3}, {4112, 1}, {4112, 2}, {4112, 3}}));
    // One push for each failure of id 1, naming the node and the message.
    EXPECT_THAT(take_pushes(), ElementsAre(push_of(QN_ERROR, 0, "Parameter \"C\" added notify message returned an error."),
                                           push_of(QN_ERROR, 0, "Parameter \"P\" notify changing message returned an error."),
                                           push_of(QN_ERROR, 0, "Parameter \"P\" notify changed message returned an error.")));
}

// Each Notify test runs with a CALL and an IPC watcher.
INSTANTIATE_TEST_SUITE_P(Channels, Notify, ::testing::Values(CALL, IPC),
                         [](const auto& info) { return std::string(info.param == CALL ? "call" : "ipc"); });

// A watcher in another process: the notifications reach its target, found
// by its window's title, with all 48 bytes.
TEST_F(Tree, NotificationsReachAWatcherInAnotherProcess)
{
    Peer peer({QN_MSG_PEER});
    const _s_qn_typed_datum d = datum(QN_TYPE_UINT, 10);
    const _s_qn_typed_datum cd = datum(QN_TYPE_UINT, 4);
    void* p = make("P", nullptr, d);
    void* entry = nullptr;
    // The entry names the peer's ":peer" target, which the tree reaches over IPC.
    ASSERT_EQ(e->param.notify_install(e.get(), call, p, (peer.prefix + ":peer").c_str(), IPC, 31, &entry), QN_OK);
    void* c = make("C", p, cd);
    _s_qn_typed_datum w = datum(QN_TYPE_UINT, 11);
    EXPECT_EQ(e->param.write(e.get(), call, p, &w), QN_OK);
    EXPECT_EQ(e->param.rename(e.get(), call, p, "Q"), QN_OK);
    EXPECT_EQ(e->param.destroy(e.get(), call, c), QN_OK);
    EXPECT_EQ(e->param.notify_remove(e.get(), call, entry), QN_OK);

    // The answer is "payloads " followed by items "msg:hex", separated by commas.
    const std::string answer = peer.ask("payloads 0");
    ASSERT_EQ(answer.rfind("payloads ", 0), 0u) << answer;
    std::vector<note> got;
    std::istringstream list(answer.substr(9));
    for (std::string item; std::getline(list, item, ',');) {
        const uint64_t msg = std::stoull(item.substr(0, item.find(':')));
        // The same range as notes, but 4109 is kept here.
        if (msg < 4101 || msg > 4115) continue;
        const std::string bytes = from_hex(item.substr(item.find(':') + 1));
        EXPECT_EQ(bytes.size(), 48u) << msg;
        if (bytes.size() != 48) continue;
        uint64_t v[5];
        std::memcpy(v, bytes.data(), sizeof v);
        got.push_back({msg, v[0], v[1], v[2], v[3], v[4], bytes.substr(40)});
    }
    // Over IPC the destroy of C sends P's entry 4114 only. C had no entry of its own.
    EXPECT_EQ(got, (std::vector<note>{
                       {4112, num(p), 0, 31, d.info, 10, kZeroTail},  // at install
                       {4110, num(c), num(p), 31, cd.info, 4, kZeroTail},
                       {4111, num(p), 0, 31, d.info, 11, kZeroTail},
                       {4112, num(p), 0, 31, d.info, 11, kZeroTail},
                       {4115, num(p), 0, 31, 0, 0, kZeroTail},
                       {4114, num(c), num(p), 31, cd.info, 4, kZeroTail},
                       {4101, num(p), 0, 31, d.info, 11, kZeroTail},
                   }));
}

// What "repeat" reported: requests that gave 5, QN_RESOURCES and anything
// else.
std::string repeated_counts(const std::string& answer)
{
    std::istringstream words(answer);
    std::string word, ok, refused, other;
    // The first four words: the word "repeated", then the counts of 5, of QN_RESOURCES, and of
    // anything else.
    words >> word >> ok >> refused >> other;
    return word + " " + ok + " " + refused + " " + other;
}

// A process makes at most 256 nodes (names of 4000 bytes) and installs at
// most 64 notify entries here; the one past each bound is refused and keeps
// nothing. When the process ends, its entries and nodes go as its requests
// would have taken them, and the engine's blocks with them: a new process's
// flood of the same size ends where the first one did.
TEST_F(Tree, AProcessKeepsAtMost256NodesAnd64NotifiersAndTheyGoWithIt)
{
    // live and blocks are measured before any peer, so both can be compared after each round.
    const size_t live = tree()->live->size();
    const int64_t before = blocks();
    int64_t flooded = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer flooder({QN_MSG_PEER});
        ASSERT_EQ(flooder.ask("relay " + to_hex(kParamsTitle)), "relaying");
        // 257 creates with 4000-byte names: 256 kept and one refused with QN_RESOURCES.
        EXPECT_EQ(repeated_counts(flooder.ask("repeat relay create 257 0 4000")), "repeated 256 1 0");
        // 65 installs: 64 kept and one refused.
        EXPECT_EQ(repeated_counts(flooder.ask("repeat relay install 65 0")), "repeated 64 1 0");
        // 256 nodes plus 64 entries are live.
        EXPECT_EQ(tree()->live->size(), live + 256 + 64);
        if (round == 0) flooded = blocks();
        // The second round's process must end up with the same number of blocks as the first.
        EXPECT_EQ(blocks(), flooded);
        flooder.say("exit");
        EXPECT_EQ(flooder.end(), 0);
        // Once the process has ended, all 320 records go and the blocks return to their first
        // count.
        ASSERT_TRUE(pump_until([&] { return tree()->live->size() == live; })) << tree()->live->size() - live << " left";
        EXPECT_EQ(blocks(), before);
        EXPECT_THAT(take_pushes(), IsEmpty());
    }
}

// What a process made here counts against it until it goes, whichever
// thread takes it away: its nodes and notify entries removed on another
// thread of this process leave it its whole bound again.
TEST_F(Tree, WhatAnotherThreadRemovesGivesItsProcessTheCountBack)
{
    const size_t live = tree()->live->size();
    const int64_t before = blocks();
    Peer flooder({QN_MSG_PEER});
    ASSERT_EQ(flooder.ask("relay " + to_hex(kParamsTitle)), "relaying");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(repeated_counts(flooder.ask("repeat relay create 257 0")), "repeated 256 1 0");
        EXPECT_EQ(repeated_counts(flooder.ask("repeat relay install 65 0")), "repeated 64 1 0");
        std::vector<uint64_t> entries, nodes;
        // Collects this peer's nodes by their creator and its entries by their installer.
        for (const auto& [number, record] : *tree()->live) {
            if (record.is_node && static_cast<pm::r_param_node*>(record.record)->creator == flooder.process)
                nodes.push_back(number);
            if (!record.is_node && static_cast<pm::r_param_ntfy*>(record.record)->installer == flooder.process)
                entries.push_back(number);
        }
        // This thread takes the replies to the other's sends meanwhile.
        EXPECT_TRUE(pump_beside([&] {
            // Entries are removed before nodes, all on the other thread while this one pumps.
            for (uint64_t n : entries) EXPECT_EQ(e->param.notify_remove(e.get(), call, handle_of(n)), QN_OK);
            for (uint64_t n : nodes) EXPECT_EQ(e->param.destroy(e.get(), call, handle_of(n)), QN_OK);
        }));
        // Only the live count is checked. The second round shows the process's bound came back in
        // full.
        EXPECT_EQ(tree()->live->size(), live);
    }
    flooder.say("exit");
    EXPECT_EQ(flooder.end(), 0);
    // Blocks may still be freed after the peer exits, so this waits for them.
    EXPECT_TRUE(pump_until([&] { return blocks() == before; })) << blocks() - before << " blocks left";
    EXPECT_THAT(take_pushes(), IsEmpty());
}

// A request whose record cannot be made counts nothing against its process,
// which has its whole bound after it, and leaves nothing behind.
TEST_F(Tree, ARecordThatCannotBeMadeCountsNothing)
{
    struct unmade {
        const char* what;
        uint64_t use;
        const char* request;
        int bound;
    };
    // A node and a notify entry are each refused while their blocks are refused, then an entry
    // again while its channel's blocks are refused.
    const unmade cases[] = {
        {"node", QN_MEM_PARAM_NODE, "create", 256},
        {"notify entry", QN_MEM_PARAM_NODE, "install", 64},
        {"notify entry's channel", QN_MEM_CHANNEL, "install", 64},
    };
    const size_t live = tree()->live->size();
    const int64_t before = blocks();
    for (const unmade& c : cases) {
        SCOPED_TRACE(c.what);
        Peer flooder({QN_MSG_PEER});
        ASSERT_EQ(flooder.ask("relay " + to_hex(kParamsTitle)), "relaying");
        const std::string repeat = std::string("repeat relay ") + c.request + " ";
        {
            // refused ends with this block, so only the single request below runs under it.
            RefusedBlocks refused(e.get(), c.use);
            // The one request answered neither 5 nor QN_RESOURCES, and none was kept.
            EXPECT_EQ(repeated_counts(flooder.ask(repeat + "1 0")), "repeated 0 0 1");
        }
        EXPECT_EQ(tree()->live->size(), live);
        // After the refusal the whole bound is still free: bound requests succeed and the one past
        // it is refused.
        EXPECT_EQ(repeated_counts(flooder.ask(repeat + std::to_string(c.bound + 1) + " 0")),
                  "repeated " + std::to_string(c.bound) + " 1 0");
        take_pushes();
        flooder.say("exit");
        EXPECT_EQ(flooder.end(), 0);
        ASSERT_TRUE(pump_until([&] { return tree()->live->size() == live; })) << tree()->live->size() - live << " left";
        EXPECT_EQ(blocks(), before);
    }
}

// A notify entry's channel opens with sends, which may run requests: one
// that destroys the node meanwhile leaves the install failing, with no
// entry on the node that is gone and nothing else behind.
TEST_F(Tree, ANodeDestroyedWhileItsNotifierOpensGetsNoEntry)
{
    const size_t live = tree()->live->size();
    const int64_t before = blocks();
    target_log log;
    void* w = e->msg.trgt_create(e.get(), "watch", CALL, log.user(), logging_target);
    ASSERT_NE(w, nullptr);
    void* node = make("short-lived");
    // Set to null by the destroy below, so a second 4096 destroys nothing.
    void* doomed = node;
    log.answer = [&](p_qn, p_qn_msg_size, pp_qn_msg_pkt, uint64_t m) -> int64_t {
        // Destroys the node when the target first hears 4096, before the install has finished.
        if (m == 4096 && doomed != nullptr) {
            EXPECT_EQ(e->param.destroy(e.get(), call, std::exchange(doomed, nullptr)), QN_OK);
        }
        return QN_OK;
    };
    void* entry = nullptr;
    // The install fails with QN_ERR_VALUE and writes no entry.
    EXPECT_EQ(e->param.notify_install(e.get(), call, node, "watch", CALL, 1, &entry), QN_ERR_VALUE);
    EXPECT_EQ(entry, nullptr);
    // doomed still set would mean 4096 never came and nothing was destroyed.
    EXPECT_EQ(doomed, nullptr) << "the open sent no test message";
    EXPECT_EQ(tree()->live->size(), live);
    // The entry's channel to the target did not stay open.
    EXPECT_EQ(static_cast<sys::msg::r_msg_target*>(w)->connection_count, 0);
    take_pushes();
    e->msg.trgt_destroy(e.get(), w);
    EXPECT_EQ(blocks(), before);
}

// ------------------------------------------------------ handles not live ---

class Handles : public Tree, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Handles, EveryHandleTakingRequestRefusesOnesNotLive)
{
    void* conn = conn_of(GetParam());
    ASSERT_NE(conn, nullptr);
    void* gone = make("gone");
    ASSERT_EQ(e->param.destroy(e.get(), call, gone), QN_OK);
    target_log log;
    void* w = e->msg.trgt_create(e.get(), "watch", IPC, log.user(), logging_target);
    void* node = make("node");
    void* entry = nullptr;
    ASSERT_EQ(e->param.notify_install(e.get(), call, node, "watch", IPC, 1, &entry), QN_OK);

    // Fixed seed, so the random handle is the same on every run.
    std::mt19937_64 random(7);
    const std::vector<std::pair<const char*, uint64_t>> bad_nodes = {
        {"destroyed", num(gone)},
        {"random", random() | 1},
        {"an address", num(&log)},
        {"an entry", num(entry)},
    };
    for (const auto& [what, h] : bad_nodes) {
        SCOPED_TRACE(what);
        // "x" with its zero byte, 2 bytes.
        const std::string name = std::string("x\0", 2);
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_CREATE, words({0, h, 0, 0, 0, 0}) + name), QN_ERR_HANDLE);
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_DESTROY, words({h})), QN_ERR_HANDLE);
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_CHILD_FROM_INDEX, words({0, h, 0})), QN_ERR_HANDLE);
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_CHILD_FROM_NAME, words({0, h}) + name), QN_ERR_HANDLE);
        for (uint64_t msg : {pm::QN_MSG_PARAM_CHILD_COUNT, pm::QN_MSG_PARAM_NAME, pm::QN_MSG_PARAM_INFO,
                             pm::QN_MSG_PARAM_READ, pm::QN_MSG_PARAM_PARENT, pm::QN_MSG_PARAM_USER})
            EXPECT_EQ(raw(conn, msg, words({h})), QN_ERR_HANDLE) << std::hex << msg;
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_WRITE, words({0, h, datum(QN_TYPE_UINT, 1).info, 1})), QN_ERR_HANDLE);
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_RENAME, words({0, h}) + name), QN_ERR_HANDLE);
        // The install request is the handle and the id 1, then "\x02watch\0". That is 7 bytes, all
        // passed to the string.
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_NOTIFY_INSTALL, words({h, 1}) + std::string("\x02watch\0", 7)),
                  QN_ERR_HANDLE);
    }
    // As an entry, a live node is not live either, any more than 0, the destroyed node, an address
    // or another random number.
    for (uint64_t h : {num(gone), num(node), uint64_t{0}, num(&log), random()}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(raw(conn, pm::QN_MSG_PARAM_NOTIFY_REMOVE, words({h})), QN_ERR_HANDLE);
    }
    if (GetParam() == PEER) expect_relayed();
    // None of the refused requests reached the watcher. Only the install's 4112 did.
    ASSERT_EQ(notes(log).size(), 1u) << "nothing reached the watcher but its install";
    EXPECT_EQ(notes(log)[0].msg, 4112u);
    EXPECT_EQ(e->param.notify_remove(e.get(), call, entry), QN_OK);
    e->msg.trgt_destroy(e.get(), w);
}

INSTANTIATE_TEST_SUITE_P(Channels, Handles, ::testing::Values(CALL, IPC, PEER), [](const auto& info) {
    return std::string(info.param == CALL ? "call" : info.param == IPC ? "ipc" : "peer");
});

TEST_F(Tree, ANodeOfAnotherEnginesTreeIsNotLiveHere)
{
    TestEngine second("second");
    // Calls the string part's init only when the second engine has one and has not started it.
    if (second->str.init != nullptr && second->str.internal == nullptr) second->str.init(second.get());
    ASSERT_EQ(system_init(second.get()), QN_OK);
    void* conn = second->msg.chan_open(second.get(), "second_params", "x", CALL, 0);
    _s_qn_typed_datum d = datum(QN_TYPE_UINT, 0);
    void* theirs = second->param.create(second.get(), conn, "theirs", nullptr, nullptr, &d, 0);
    ASSERT_NE(theirs, nullptr);
    // The second engine's node is refused by this engine over both channels.
    EXPECT_EQ(raw(call, pm::QN_MSG_PARAM_NAME, words({num(theirs)})), QN_ERR_HANDLE);
    EXPECT_EQ(raw(ipc, pm::QN_MSG_PARAM_DESTROY, words({num(theirs)})), QN_ERR_HANDLE);
    second->msg.chan_close(second.get(), conn);
    system_term(second.get());
}

// ------------------------------------------------------------------- stop ---

TEST_F(Tree, StopLeavesNoNodeEntryOrChannel)
{
    target_log log;
    void* w = e->msg.trgt_create(e.get(), "watch", CALL, log.user(), logging_target);
    void* a = make("A");
    make("B", a);
    // A child of a built-in, so the stop also removes nodes under nodes it keeps.
    make("L", child(nullptr, "Libraries"));
    // One entry on each built-in, then one on the root and one on A: six in all.
    for (p_qn_str built_in : {"System", "Libraries", "Devices", "Channels"}) {
        void* entry = nullptr;
        ASSERT_EQ(e->param.notify_install(e.get(), call, child(nullptr, built_in), "watch", CALL, 1, &entry), QN_OK);
    }
    void* entry = nullptr;
    ASSERT_EQ(e->param.notify_install(e.get(), call, nullptr, "watch", CALL, 2, &entry), QN_OK);
    ASSERT_EQ(e->param.notify_install(e.get(), call, a, "watch", CALL, 3, &entry), QN_OK);
    // Cleared so that only the stop's messages are counted.
    log.calls.clear();
    e->msg.chan_close(e.get(), call);
    e->msg.chan_close(e.get(), ipc);
    // Nulled, so TearDown does not close them a second time.
    call = ipc = nullptr;
    system_term(e.get());
    // Every entry heard its 4101.
    int closes = 0;
    for (uint64_t n : log.numbers()) closes += n == 4101;
    // Each of the six entries heard 4101 during system_term.
    EXPECT_EQ(closes, 6);
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    EXPECT_EQ(tree(), nullptr);
    (void)w;
}

}  // namespace
}  // namespace qn::test
