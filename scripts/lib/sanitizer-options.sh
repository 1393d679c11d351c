# shellcheck shell=bash
# Sourced by the scripts that run the sanitized (AddressSanitizer, UndefinedBehaviorSanitizer)
# tests, so that every such run uses the same settings.
#
# quarnelo_export_sanitizer_options FOLDER: exports ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS,
# each unless the caller set it already, and writes LeakSanitizer's suppressions into FOLDER,
# which the caller must be able to write (a build tree of root's is not, for another user).
quarnelo_export_sanitizer_options() {
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  # fontconfig keeps its caches for the life of the process; LeakSanitizer would count them.
  local suppressions="$1/lsan.supp"
  printf 'leak:libfontconfig.so\n' > "$suppressions"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$suppressions}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
}
