// Reporting from the core when no engine may exist yet.
#include "qn_internal.h"

namespace qn {

void qn_error_fatal(int64_t code, p_qn_str msg, uint64_t exception_code)
{
    p_qn core = qn_core_engine();
    if (core != nullptr) {
        if (core->error_push_str != nullptr) core->error_push_str(core, code, 0, msg, 0);
        return;
    }
    qn_platform_box_show(nullptr, msg, "QN error before initialisation. ");
    (void)exception_code;
}

}  // namespace qn
