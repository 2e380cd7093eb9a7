// An engine with the system module, linked in from its objects, started on
// it for each case and stopped after.
#pragma once

#include <gtest/gtest.h>

#include "system_module.h"
#include "test_engine.h"

namespace qn::test {

// A case's engine with the system module started. A fixture that must set
// the engine up before the start does so in before_start(); one that must
// take things down before the stop does so in its TearDown before calling
// this one's.
class SystemEngineCase : public EngineCase {
protected:
    using EngineCase::EngineCase;

    void SetUp() override
    {
        EngineCase::SetUp();
        before_start();
        ASSERT_EQ(system_init(e.get()), QN_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(system_term(e.get()), QN_OK);
        EngineCase::TearDown();
    }
    virtual void before_start() {}
};

}  // namespace qn::test
