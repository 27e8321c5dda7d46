// Included by exactly one source file of each program that runs GTK under the leak checker of a
// sanitizer build: what GTK, GLib and fontconfig keep for the life of the
// process is not ours to free, and is not reported.
#pragma once

#ifdef __SANITIZE_ADDRESS__
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libgtk-x11\nleak:libgdk-x11\nleak:libglib\nleak:libgobject\nleak:libgio\nleak:libpango\n"
           "leak:libfontconfig\nleak:libcairo\nleak:libX11\nleak:libgdk_pixbuf\nleak:libatk\n";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
#endif
