// The core library exports its five entry points and the platform calls,
// and nothing of its internals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "qn_api.h"
#include "qn_test_paths.h"

namespace {

TEST(CoreExports, OnlyTheInterfaceIsVisible)
{
    void* lib = dlopen(QN_CORE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"lib_init", "lib_term", "module_control", "qn_platform_box_install", "qn_platform_msg_fd",
                             "qn_platform_msg_pump", "qn_platform_quit_watch"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    for (const char* name : {"_ZN2qn11qn_mem_initEPNS_18_s_qn_ctrl_set_1_1E", "_ZN2qn14qn_core_engineEv"})
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int64_t answering_target(qn::p_qn, qn::p_qn_msg_size, qn::pp_qn_msg_pkt, uint64_t, uint64_t) { return qn::QN_OK; }

// Before lib_init there are no message windows to serve; afterwards the
// calling thread's descriptor shows the system module's work, which the
// pump does.
TEST(CoreExports, TheCallingThreadsMessageWindowsThroughTheSystemModule)
{
    EXPECT_EQ(qn_platform_msg_fd(), -1);
    qn_platform_msg_pump();

    qn::test::TempDir run;
    qn::test::EnvVar env("XDG_RUNTIME_DIR", run.str());
    qn::p_qn engine = nullptr;
    ASSERT_EQ(lib_init(&engine), qn::QN_OK);
    const int fd = qn_platform_msg_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qn_platform_msg_fd(), fd);
    int elsewhere = -1;
    std::thread([&] { elsewhere = qn_platform_msg_fd(); }).join();
    EXPECT_GE(elsewhere, 0);
    EXPECT_NE(elsewhere, fd);

    qn_platform_msg_pump();
    EXPECT_FALSE(readable(fd));
    void* target = engine->msg.trgt_create(engine, "exports", 2, 0, answering_target);
    void* channel = engine->msg.chan_open(engine, "exports", "", 2, 0);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(engine->msg.chan_type(engine, channel), 2);  // discovery is posted
    EXPECT_TRUE(readable(fd));
    qn_platform_msg_pump();
    EXPECT_FALSE(readable(fd));
    int64_t engines = 0;
    engine->msg.engines_count(engine, &engines);
    EXPECT_EQ(engines, 1);
    engine->msg.chan_close(engine, channel);
    engine->msg.trgt_destroy(engine, target);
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
