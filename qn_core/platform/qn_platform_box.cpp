// Message boxes of the engine libraries go through one replaceable sink, so
// the program can show dialogs while tests record and nothing blocks CI.
// Texts may carry anything a device or a file supplied: every sink shows
// them as plain text, never as markup.
#include <atomic>
#include <cstdio>

#include "qn_internal.h"

namespace {

std::atomic<qn_platform_box_proc> g_sink{nullptr};

void default_sink(qn::p_qn, qn::p_qn_str msg, qn::p_qn_str caption)
{
    std::fprintf(stderr, "%s\n%s\n", caption ? caption : "", msg ? msg : "");
    std::fflush(stderr);
}

}  // namespace

namespace qn {

void qn_platform_box_show(p_qn engine, p_qn_str msg, p_qn_str caption)
{
    qn_platform_box_proc sink = g_sink.load();
    (sink ? sink : default_sink)(engine, msg, caption);
}

}  // namespace qn

extern "C" qn_platform_box_proc qn_platform_box_install(qn_platform_box_proc proc)
{
    return g_sink.exchange(proc);
}
