// One record of entry-point calls for the whole test process: every test
// module library links it, so calls from any of them land in one list in
// the order they happened.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#define QN_TESTREC_EXPORT __attribute__((visibility("default")))

struct qn_testrec_call {
    std::string what;  // "<entry point>" or "<module> loaded"
    const void* engine;
    bool operator==(const qn_testrec_call&) const = default;
};

QN_TESTREC_EXPORT std::vector<qn_testrec_call>& qn_testrec_calls();

inline void PrintTo(const qn_testrec_call& c, std::ostream* os) { *os << "{" << c.what << ", " << c.engine << "}"; }
