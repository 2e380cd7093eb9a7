// Included by exactly one file of each test program that runs under
// umockdev-wrapper.
#pragma once

// umockdev (its preload, its testbed and the glib under them) and libudev
// keep process-wide scratch buffers (a path buffer, a cache of random hash
// keys) and reuse descriptors from whatever thread calls them (a testbed's
// event socket, accepted on glib's thread, where an earlier testbed's was);
// none is instrumented, so ThreadSanitizer sees only the interceptors'
// accesses and none of their own ordering. gio and gobject go with glib:
// a socket gio accepts is closed by glib, and a lock gio takes may be
// released in gobject.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libumockdev-preload.so.0\n"
           "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libudev.so.1\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n";
}
