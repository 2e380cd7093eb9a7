// The "devices" module: its messages, its pad, and the datum stack on which
// a sender pushes the arguments that do not fit a module call.
#pragma once

#include <cstdint>

#include "qn_api.h"
#include "qn_devices_procs.h"

namespace qn {

inline constexpr uint64_t QN_DEVICES_SUBSCRIBE = 0x100000;
inline constexpr uint64_t QN_DEVICES_UNSUBSCRIBE = 0x100001;
inline constexpr uint64_t QN_DEVICES_PROPERTY_COUNT = 0x100002;
inline constexpr uint64_t QN_DEVICES_PROPERTY_INDEX = 0x100003;
inline constexpr uint64_t QN_DEVICES_PROPERTY_NAME = 0x100004;

// The scan reads the pad as a user record, so one comes first.
struct DevicesModulePad {
    t_dev_user_record user;  // state, first watch, last watch
    void* channel;
    void* libraries;
    void* devices;
};

// Push and pop raise qn::engine_exception (through f_qn_exception_code)
// after pushing the error: a full stack, an empty one, another type.
void DatumStackPush(p_qn engine, uint64_t type, t_qn_datum value);
p_qn_datum DatumStackPop(p_qn engine, uint64_t type);

int64_t DevicesModuleCall(p_qn engine, void* module, uint64_t cmd, void* pdat, int64_t sdat, uint64_t udat);

}  // namespace qn

extern "C" {
QN_EXPORT int64_t devices_init(qn::p_qn engine);
QN_EXPORT int64_t devices_term(qn::p_qn engine);
}
