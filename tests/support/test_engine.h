// A caller-owned engine for unit tests: populated through the core module's
// populate request and torn down with the memory term call, so every test
// starts from a clean block list.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qn_internal.h"

namespace qn::test {

// Stand-ins for tests that must not depend on the string service.
inline int64_t stub_compare_str(p_qn, p_qn_str a, p_qn_str b)
{
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    return std::strcmp(a, b) == 0 ? 0 : 1;
}

inline p_qn_str stub_unmanaged_str(p_qn engine, p_qn_str input)
{
    size_t n = std::strlen(input) + 1;
    auto* copy = static_cast<char*>(engine->mem.allocate(engine, nullptr, QN_MEM_UNMANAGED_STR,
                                                         static_cast<int64_t>(n)));
    std::memcpy(copy, input, n);
    return copy;
}

class TestEngine {
public:
    explicit TestEngine(const char* name = "test engine")
        : record_(std::make_unique<_s_qn_ctrl_set_1_1>())
    {
        std::memset(static_cast<void*>(record_.get()), 0, sizeof(_s_qn_ctrl_set_1_1));
        record_->version = QN_CTRL_SET_VERSION;
        record_->name = name;
        populated_ = module_control(record_.get(), nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0);
    }
    ~TestEngine()
    {
        if (record_->mem.term) record_->mem.term(record_.get());
    }
    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    p_qn get() const { return record_.get(); }
    p_qn operator->() const { return record_.get(); }
    int64_t populate_result() const { return populated_; }

private:
    std::unique_ptr<_s_qn_ctrl_set_1_1> record_;
    int64_t populated_;
};

// While it lives, the engine's allocation slot raises an engine exception
// for blocks of one use, as an allocation that fails would.
class RefusedBlocks {
public:
    RefusedBlocks(p_qn engine, uint64_t use) : engine_(engine), real_(engine->mem.allocate)
    {
        g_real = real_;
        g_use = use;
        engine->mem.allocate = refusing;
    }
    ~RefusedBlocks() { engine_->mem.allocate = real_; }
    RefusedBlocks(const RefusedBlocks&) = delete;
    RefusedBlocks& operator=(const RefusedBlocks&) = delete;

private:
    static void* refusing(p_qn engine, void* module, uint64_t use, int64_t bytes)
    {
        if (use == g_use) throw engine_exception(engine, QN_SYSTEM_ERROR, "No block for this test.");
        return g_real(engine, module, use, bytes);
    }
    static inline f_qn_mem_allocate g_real = nullptr;
    static inline uint64_t g_use = 0;
    p_qn engine_;
    f_qn_mem_allocate real_;
};

// A box sink that records instead of showing.
struct recorded_box {
    std::string caption;
    std::string text;
};

inline std::vector<recorded_box>& recorded_boxes()
{
    static std::vector<recorded_box> boxes;
    return boxes;
}

inline void recording_box_sink(p_qn, p_qn_str msg, p_qn_str caption)
{
    recorded_boxes().push_back({caption ? caption : "", msg ? msg : ""});
}

class BoxRecorder {
public:
    BoxRecorder() : previous_(qn_platform_box_install(recording_box_sink)) { recorded_boxes().clear(); }
    ~BoxRecorder() { qn_platform_box_install(previous_); }
    const std::vector<recorded_box>& boxes() const { return recorded_boxes(); }

private:
    qn_platform_box_proc previous_;
};

// One error as the real error_pop hands it out.
struct popped_error {
    int64_t code;
    uint64_t flags;
    std::string text;  // "(null)" for a NULL text
    bool operator==(const popped_error&) const = default;
};

// Pops every error of the engine, oldest first.
inline std::vector<popped_error> pop_errors(p_qn engine)
{
    std::vector<popped_error> errors;
    int64_t code = 0;
    uint64_t flags = 0;
    p_qn_str text = nullptr;
    while (engine->error_pop(engine, &code, &text, &flags) == QN_OK)
        errors.push_back({code, flags, text ? text : "(null)"});
    return errors;
}

// One push through error_push_code (text empty) or error_push_str (scode 0).
struct pushed {
    int64_t code;
    uint64_t flags;
    uint64_t scode;
    std::string text;
    bool operator==(const pushed&) const = default;
};

inline void PrintTo(const pushed& p, std::ostream* os)
{
    *os << "{" << p.code << ", flags " << p.flags << ", scode 0x" << std::hex << p.scode << std::dec << ", \"" << p.text
        << "\"}";
}

inline std::vector<pushed>& case_pushes()
{
    static std::vector<pushed> pushes;
    return pushes;
}

inline void case_push_code(p_qn, int64_t code, uint64_t flags, uint64_t scode)
{
    case_pushes().push_back({code, flags, scode, ""});
}

inline void case_push_str(p_qn engine, int64_t code, uint64_t flags, p_qn_str msg, int64_t owns_str)
{
    case_pushes().push_back({code, flags, 0, msg ? msg : ""});
    if (owns_str == 1) engine->mem.deallocate(engine, const_cast<char*>(msg));
}

// A case on a fresh engine with its text rings made, whose pushes are
// recorded whatever the error service does with them. Every block a case
// makes must be gone when it ends (LeakSanitizer cannot see engine blocks),
// and every push must have been taken and checked. Cases of the error
// service itself, and of services whose errors are checked where they are
// popped, keep the real push slots: every error must have been popped then.
class EngineCase : public ::testing::Test {
protected:
    enum class pushes { recorded, real };
    explicit EngineCase(pushes kind = pushes::recorded) : kind_(kind) {}

    void SetUp() override
    {
        ASSERT_EQ(e.populate_result(), QN_OK);
        if (e->str.init != nullptr && e->str.internal == nullptr) {
            ASSERT_EQ(e->str.init(e.get()), QN_OK);
        }
        if (kind_ == pushes::recorded) {
            e->error_push_code = case_push_code;
            e->error_push_str = case_push_str;
        }
        case_pushes().clear();
        baseline_ = qn_mem_allocated_count(e.get());
    }
    void TearDown() override
    {
        if (kind_ == pushes::real) {
            EXPECT_EQ(pop_errors(e.get()), std::vector<popped_error>{}) << "errors not taken";
        }
        EXPECT_EQ(blocks(), 0) << "engine blocks left behind";
        EXPECT_TRUE(case_pushes().empty()) << case_pushes().size() << " pushes not checked";
    }

    // Blocks above the baseline.
    int64_t blocks() const { return qn_mem_allocated_count(e.get()) - baseline_; }

    std::vector<pushed> take_pushes() { return std::exchange(case_pushes(), {}); }

    TestEngine e;

private:
    pushes kind_;
    int64_t baseline_ = 0;
};

}  // namespace qn::test
