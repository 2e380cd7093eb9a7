// COM numbers: lowest free first, sticky for the whole run, never 0, and not
// reused before every number has been given out.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qn_platform.h"

namespace qn::test {
namespace {

// The registry is reset on construction and destruction, so each test starts with no numbers given
// out and leaves none for the next.
class ComRegistry : public ::testing::Test {
protected:
    ComRegistry() { qn_platform_com_reset_for_tests(); }
    ~ComRegistry() override { qn_platform_com_reset_for_tests(); }
    static int64_t assign(const std::string& id, const std::string& node)
    {
        return qn_platform_com_assign(id.c_str(), node.c_str());
    }
};

TEST_F(ComRegistry, Sequences)
{
    struct Step {
        const char* op;  // "a" assign, "f" forget
        const char* identity;
        const char* node;
        // Checked only for "a" steps; "f" steps ignore it.
        int64_t number;  // expected for assign
        const char* note;
    };
    const Step steps[] = {
        {"a", "usb:1209:0005:A:1.0:0", "/dev/ttyACM0", 1, "first gets 1, never 0"},
        {"a", "usb:1209:0005:B:1.0:0", "/dev/ttyACM1", 2, "lowest free"},
        {"a", "usb:1209:0005:A:1.0:0", "/dev/ttyACM0", 1, "same identity, same number"},
        {"f", nullptr, "/dev/ttyACM0", 0, "unplugged"},
        {"a", "usb:1209:0005:C:1.0:0", "/dev/ttyACM0", 3, "a number is not reused early"},
        {"a", "usb:1209:0005:A:1.0:0", "/dev/ttyACM5", 1, "replugged elsewhere keeps its number"},
        {"a", "usb:1209:0005:B:1.0:0", "/dev/ttyACM5", 2, "a node belongs to one number"},
        {"a", "", "/dev/ttyACM9", -1, "empty identity"},
        {"a", "node:x", "ttyACM9", -1, "relative node"},
        {"a", "node:x", "", -1, "empty node"},
        {"f", nullptr, "/dev/unknown", 0, "forgetting an unknown node does nothing"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.note);
        // A forget step checks nothing itself; its effect shows in the assign steps after it.
        if (std::string(s.op) == "f") {
            qn_platform_com_forget(s.node);
            continue;
        }
        EXPECT_EQ(assign(s.identity, s.node), s.number);
    }
    // Number 1 lost its node when /dev/ttyACM5 was assigned to number 2, because a node maps to
    // one number only.
    EXPECT_EQ(qn_platform_com_node(1), "");  // ttyACM5 moved on to 2
    EXPECT_EQ(qn_platform_com_node(2), "/dev/ttyACM5");
    EXPECT_EQ(qn_platform_com_node(3), "/dev/ttyACM0");
    // A null identity or node is refused with -1, as an empty one is; forgetting a null node is
    // called only to show it returns.
    EXPECT_EQ(qn_platform_com_assign(nullptr, "/dev/x"), -1);
    EXPECT_EQ(qn_platform_com_assign("id", nullptr), -1);
    qn_platform_com_forget(nullptr);
}

TEST_F(ComRegistry, WhenFullTheLongestAbsentGivesWay)
{
    // With nothing forgotten, each new identity takes the lowest free number, so the i-th gets i.
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(assign("id" + std::to_string(i), "/dev/tty" + std::to_string(i)), i);
    EXPECT_EQ(assign("new", "/dev/new"), -1) << "all 255 present";
    qn_platform_com_forget("/dev/tty7");
    qn_platform_com_forget("/dev/tty3");
    // Number 7 was forgotten before 3, so it has been absent longest and goes first; 3 follows.
    EXPECT_EQ(assign("new", "/dev/new"), 7) << "absent longest";
    EXPECT_EQ(assign("newer", "/dev/newer"), 3);
    EXPECT_EQ(assign("newest", "/dev/newest"), -1);
    // Number 7 now belongs to "new", and no number is free or absent, so the old identity gets -1.
    EXPECT_EQ(assign("id7", "/dev/tty7"), -1) << "its number went to another device";
}

TEST_F(ComRegistry, TwoThreadsAssigningOneIdentityGetOneNumber)
{
    // Each round uses a new identity and the numbers of earlier rounds stay held, so round r
    // expects r + 1.
    for (int round = 0; round < 50; ++round) {
        std::string id = "race" + std::to_string(round);
        int64_t a = 0, b = 0;
        std::thread t1([&] { a = assign(id, "/dev/race" + std::to_string(round)); });
        std::thread t2([&] { b = assign(id, "/dev/race" + std::to_string(round)); });
        t1.join();
        t2.join();
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, round + 1);
    }
}

}  // namespace
}  // namespace qn::test
