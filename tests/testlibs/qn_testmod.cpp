// One source for every test module library: the build gives its module name
// (QN_TESTMOD) and what it leaves out or answers.
#include "qn_api.h"
#include "qn_testrec.h"

#define QN_TESTMOD_CAT2(a, b) a##b
#define QN_TESTMOD_CAT(a, b) QN_TESTMOD_CAT2(a, b)
#define QN_TESTMOD_STR2(a) #a
#define QN_TESTMOD_STR(a) QN_TESTMOD_STR2(a)
#define QN_TESTMOD_NAME QN_TESTMOD_STR(QN_TESTMOD)

#ifndef QN_TESTMOD_INIT_RESULT
#define QN_TESTMOD_INIT_RESULT 5
#endif

namespace {

// Shows whether a file was ever loaded, whatever its entry points.
__attribute__((constructor)) void loaded() { qn_testrec_calls().push_back({QN_TESTMOD_NAME " loaded", nullptr}); }

}  // namespace

extern "C" {

#ifndef QN_TESTMOD_NO_INIT
QN_EXPORT int64_t QN_TESTMOD_CAT(QN_TESTMOD, _init)(qn::p_qn engine)
{
    qn_testrec_calls().push_back({QN_TESTMOD_NAME "_init", engine});
    return engine == nullptr ? qn::QN_OK : QN_TESTMOD_INIT_RESULT;
}
#endif

#ifndef QN_TESTMOD_NO_TERM
QN_EXPORT int64_t QN_TESTMOD_CAT(QN_TESTMOD, _term)(qn::p_qn engine)
{
    qn_testrec_calls().push_back({QN_TESTMOD_NAME "_term", engine});
    return qn::QN_OK;
}
#endif

}  // extern "C"
