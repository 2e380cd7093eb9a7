// The core library exports its five entry points and the platform calls,
// and nothing of its internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "qn_api.h"

namespace {

TEST(CoreExports, OnlyTheInterfaceIsVisible)
{
    void* lib = dlopen(QN_CORE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"lib_init", "lib_term", "module_control", "qn_platform_box_install"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    for (const char* name : {"_ZN2qn11qn_mem_initEPNS_18_s_qn_ctrl_set_1_1E", "_ZN2qn14qn_core_engineEv"})
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

TEST(CoreExports, LibInitThroughTheSharedLibrary)
{
    // Make sure the test binary really uses the shared library's copy.
    qn::p_qn engine = nullptr;
    ASSERT_EQ(lib_init(&engine), qn::QN_OK);
    EXPECT_STREQ(engine->name, "quenor_io");
    EXPECT_EQ(lib_init(nullptr), qn::QN_ERR_NULL);
}

}  // namespace
