// A message target procedure that records its calls for tests; the target's
// user value is the address of its record.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qn_api.h"

namespace qn::test {

struct target_call {
    uint64_t msg;
    bool size_given;
    uint64_t size;
    bool packet_given;
    std::string payload;  // the bytes the packet pointer showed
    bool operator==(const target_call&) const = default;
};

struct target_log {
    std::vector<target_call> calls;
    // Decides the result; may change size and packet as a reply.
    std::function<int64_t(p_qn, p_qn_msg_size, pp_qn_msg_pkt, uint64_t)> answer;

    uint64_t user() { return reinterpret_cast<uintptr_t>(this); }
    std::vector<uint64_t> numbers() const
    {
        std::vector<uint64_t> n;
        for (const target_call& c : calls) n.push_back(c.msg);
        return n;
    }
};

inline int64_t logging_target(p_qn engine, p_qn_msg_size size, pp_qn_msg_pkt packet, uint64_t msg, uint64_t user)
{
    auto* log = reinterpret_cast<target_log*>(user);
    target_call c{msg, size != nullptr, size ? *size : 0, packet != nullptr && *packet != nullptr, ""};
    if (c.packet_given && size != nullptr && *size <= 4096) c.payload.assign(static_cast<const char*>(*packet), *size);
    log->calls.push_back(c);
    return log->answer ? log->answer(engine, size, packet, msg) : QN_OK;
}

}  // namespace qn::test
