// A caller-owned engine for unit tests: populated through the core module's
// populate request and torn down with the memory term call, so every test
// starts from a clean block list.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qn_internal.h"

namespace qn::test {

struct pushed_error {
    int64_t code;
    uint64_t flags;
    std::string text;
};

// Filled only into slots that no built service fills yet, so these stand-ins
// drop out as the real services arrive.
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

inline std::vector<pushed_error>& recorded_errors()
{
    static std::vector<pushed_error> errors;
    return errors;
}

inline void recording_push_str(p_qn, int64_t code, uint64_t flags, p_qn_str msg, int64_t)
{
    recorded_errors().push_back({code, flags, msg ? msg : ""});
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
        if (!record_->str.compare_str) record_->str.compare_str = stub_compare_str;
        if (!record_->str.unmanaged_str) record_->str.unmanaged_str = stub_unmanaged_str;
        record_->error_push_str = recording_push_str;
        recorded_errors().clear();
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

}  // namespace qn::test
