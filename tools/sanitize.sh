#!/bin/sh
# The test suite against a build of the package with AddressSanitizer and
# UndefinedBehaviorSanitizer, under Debian's R with the sanitizer runtimes
# preloaded.  Any sanitizer report, or any failed test, fails the run.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/.build-san
lib=$top/.lib-san
log=$lib/tests.log
rm -rf "$build" "$lib" && mkdir -p "$build" "$lib"
tar -C "$top" --exclude=./.git --exclude=./.lib --exclude=./.lib-san --exclude=./.build-san \
    --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$build"

echo "Building the sanitizer build into $lib"
R_MAKEVARS_USER=$top/tools/sanitize.mk MAKEFLAGS=-j4 R CMD INSTALL --no-test-load --no-multiarch \
  -l "$lib" "$build" > "$lib/install.log" 2>&1 || { tail -40 "$lib/install.log"; exit 1; }

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for f in "$asan" "$ubsan"; do
  [ -f "$f" ] || { echo "sanitizer runtime $f not found (install gcc's libasan/libubsan)"; exit 1; }
done

echo "Running the test suite with $asan and $ubsan preloaded"
cd "$build"
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
VELKAN_LIB=$lib VELKAN_SANITIZE=1 Rscript tools/run-tests.R > "$log" 2>&1
status=$?
summary=$(grep -E "^[0-9]+ passed, [0-9]+ failed" "$log" | tail -n 1)
if [ -n "$summary" ]; then tail -n 25 "$log" | grep -v -x -F "$summary"; else tail -n 25 "$log"; fi
if grep -n -E "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$log"; then
  echo "sanitizer reported a fault (full log: $log)"
  status=1
elif [ $status -ne 0 ]; then
  echo "test suite failed under the sanitizers (full log: $log)"
else
  echo "sanitizer run clean"
fi
# The suite's own summary closes the output, as it does for make test.
[ -n "$summary" ] && echo "$summary"
exit $status
