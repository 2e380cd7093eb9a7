// An engine system string (a device table's cell, say) as UTF-8 text.
#pragma once

#include <string>

#include "qn_api.h"

namespace qn::test {

// Empty when there is no string or it does not convert.
inline std::string utf8(p_qn e, p_sysstr s)
{
    p_qn_str text = nullptr;
    if (s == nullptr || e->str.sysstr_to_str(e, s, &text) != QN_OK || text == nullptr) return {};
    return text;
}

}  // namespace qn::test
