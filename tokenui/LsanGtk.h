// Included by exactly one source file of each program that runs GTK under the leak checker of a
// sanitizer build: what GTK, GLib and fontconfig keep for the life of the
// process is not ours to free, and is not reported.
#pragma once

// A program that needs more defines QV_LSAN_MORE_SUPPRESSIONS (the same
// form: one "leak:PATTERN\n" a line) before including this.
#ifdef __SANITIZE_ADDRESS__
#ifndef QV_LSAN_MORE_SUPPRESSIONS
#define QV_LSAN_MORE_SUPPRESSIONS ""
#endif
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libgtk-x11\nleak:libgdk-x11\nleak:libglib\nleak:libgobject\nleak:libgio\nleak:libpango\n"
           "leak:libfontconfig\nleak:libcairo\nleak:libX11\nleak:libgdk_pixbuf\nleak:libatk\n" QV_LSAN_MORE_SUPPRESSIONS;
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
#endif
