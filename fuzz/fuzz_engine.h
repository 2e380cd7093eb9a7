// The engine record a fuzz target without lib_init runs on: one for the
// process's life, populated by the core, its text services started. What
// else the target installs on it is the target's own.
#pragma once

#include <cstdlib>
#include <cstring>

#include "qn_internal.h"

namespace fuzz {

inline qn::p_qn populated_engine(const char* name)
{
    static qn::_s_qn_ctrl_set_1_1 record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    record.version = qn::QN_CTRL_SET_VERSION;
    record.name = name;
    if (module_control(&record, nullptr, qn::QN_MOD_CMD_POPULATE, nullptr, 0, 0) != qn::QN_OK) std::abort();
    record.str.init(&record);
    return &record;
}

}  // namespace fuzz
