// The parameter tree's message procedure as the IPC target runs it, over
// random requests: one of the fourteen numbers, any payload, and handles
// drawn from live, destroyed and random numbers. After each input the tree
// is stopped and started again: every block it took must be back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_engine.h"
#include "qn_internal.h"
#include "qn_params_internal.h"
#include "qn_system_internal.h"

namespace {

using namespace qn;
namespace pm = sys::params;

constexpr uint64_t kNumbers[] = {
    pm::QN_MSG_PARAM_CREATE,      pm::QN_MSG_PARAM_DESTROY,     pm::QN_MSG_PARAM_CHILD_FROM_INDEX,
    pm::QN_MSG_PARAM_CHILD_FROM_NAME, pm::QN_MSG_PARAM_CHILD_COUNT, pm::QN_MSG_PARAM_NAME,
    pm::QN_MSG_PARAM_INFO,        pm::QN_MSG_PARAM_READ,        pm::QN_MSG_PARAM_WRITE,
    pm::QN_MSG_PARAM_PARENT,      pm::QN_MSG_PARAM_RENAME,      pm::QN_MSG_PARAM_NOTIFY_INSTALL,
    pm::QN_MSG_PARAM_NOTIFY_REMOVE, pm::QN_MSG_PARAM_USER,
};

void ignore_push(p_qn, int64_t, uint64_t, uint64_t) {}
void ignore_push_str(p_qn engine, int64_t, uint64_t, p_qn_str msg, int64_t owns)
{
    if (owns == 1) engine->mem.deallocate(engine, const_cast<char*>(msg));
}

p_qn engine()
{
    static p_qn e = [] {
        p_qn record = fuzz::populated_engine("fuzz_params");
        sys::install_text(record);
        sys::install_messaging(record);
        sys::install_parameters(record);
        record->error_push_code = ignore_push;
        record->error_push_str = ignore_push_str;
        // No messaging part: the targets are not made, notify installs
        // cannot open a channel, and the procedure is called directly.
        sys::parameters_initiate(record);
        return record;
    }();
    return e;
}

struct reader {
    const uint8_t* data;
    size_t size;
    uint64_t take(size_t n)
    {
        uint64_t v = 0;
        n = n < size ? n : size;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    p_qn e = engine();
    const int64_t before = qn_mem_allocated_count(e);
    sys::parameters_start(e);
    std::vector<uint64_t> handles = {0};
    reader in{data, size};
    while (in.size > 2) {
        const uint64_t msg = kNumbers[in.take(1) % std::size(kNumbers)];
        const size_t bytes = in.take(1) * 2 % 300;
        std::vector<unsigned char> payload(bytes);
        for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<unsigned char>(in.take(1));
        // Handle words: a live or once-live number, or the bytes as they are.
        for (size_t at = 0; at + 8 <= bytes && at < 24; at += 8) {
            if (payload[at] % 3 != 0) continue;
            const uint64_t h = handles[payload[at + 1] % handles.size()];
            std::memcpy(payload.data() + at, &h, 8);
        }
        uint64_t n = bytes;
        void* packet = payload.data();
        const int64_t r = pm::qn_param_msg_proc(e, &n, &packet, msg, 1);
        if (r == QN_OK && n == 8 && packet != nullptr &&
            (msg == pm::QN_MSG_PARAM_CREATE || msg == pm::QN_MSG_PARAM_CHILD_FROM_INDEX)) {
            uint64_t h = 0;
            std::memcpy(&h, packet, 8);
            handles.push_back(h);
        }
        if (n > 0 && packet == nullptr) std::abort();
    }
    sys::parameters_stop(e);
    while (e->error_pop(e, nullptr, nullptr, nullptr) == QN_OK) {
    }
    if (qn_mem_allocated_count(e) != before) std::abort();
    return 0;
}
