// ThreadSanitizer suppressions for test programs that run Qt, in-process or
// spawned. The distribution's Qt (and the glib and umockdev under it) is not
// instrumented: ThreadSanitizer sees its interceptor calls but none of its
// own locks. Only those libraries are named; nothing of ours.
#pragma once

namespace qn::test {

inline constexpr const char* kQtTsanSuppressions =
    "called_from_lib:libQt6Core.so.6\n"
    "called_from_lib:libQt6Gui.so.6\n"
    "called_from_lib:libQt6Widgets.so.6\n"
    // As umockdev_tsan.h, for programs that run under umockdev-wrapper.
    "called_from_lib:libumockdev-preload.so.0\n"
    "called_from_lib:libumockdev.so.0\n"
    "called_from_lib:libudev.so.1\n"
    "called_from_lib:libglib-2.0.so.0\n"
    // gio opens a testbed's sockets and glib closes them: both unseen, or
    // a descriptor of ours reusing one looks like a race.
    "called_from_lib:libgio-2.0.so.0\n"
    "called_from_lib:libgobject-2.0.so.0\n";

}  // namespace qn::test
