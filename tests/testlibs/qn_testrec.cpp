/*
 * Holds the one call list shared by every test module library.
 */
#include "qn_testrec.h"

std::vector<qn_testrec_call>& qn_testrec_calls()
{
    static std::vector<qn_testrec_call> calls;
    return calls;
}
