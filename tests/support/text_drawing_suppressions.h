// Sanitizer settings for a test program that draws text sources. Include it in one file of the
// program only: it defines the functions the sanitizers call at start-up.
#pragma once

// fontconfig keeps its caches for the life of the process; LeakSanitizer counts them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Text sources lay out and draw on threads of their own, sharing fontconfig's, HarfBuzz's and
// GLib's caches and Cairo's pools of clips, which these uninstrumented libraries guard with atomics
// of their own that ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libharfbuzz.so\nrace:libglib-2.0.so\nrace:libpangoft2-1.0.so\n"
         "race:libcairo.so\n";
}
