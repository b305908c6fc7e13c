// Leaks LeakSanitizer is not to report in the GStreamer tests: GLib's own, by design.
//
// GLib keeps its quarks in an array it never frees when it grows it (by 2048 entries), because
// other threads look quarks up in the old array without a lock: each growth orphans the array
// before (16 KiB made by GLib's constructor as the library loads, then 32 KiB). A process grows
// it past 2048 quarks only when gst_init rebuilds the registry and so loads every installed
// plugin: the first test of a fresh build tree, and those that started beside it.
// Both entries name only those two places: a leak of the element's while it plays is reported.
// GLib is built without frame pointers: only the full unwinder sees past g_malloc to them.
extern "C" const char *__asan_default_options();
extern "C" const char *__lsan_default_suppressions();

extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

extern "C" const char *__lsan_default_suppressions() {
    return "leak:gst_update_registry\n"  // quark arrays orphaned while the registry is built
           "leak:_dl_init\n";            // GLib's first quark array, made by its constructor
}
