// The system module's entry points, for programs that link its objects
// instead of loading the library.
#pragma once

#include "qn_api.h"

extern "C" int64_t system_init(qn::p_qn engine);
extern "C" int64_t system_term(qn::p_qn engine);
