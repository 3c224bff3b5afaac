#!/bin/sh
# host/host.h as an integrator's compiler sees it: included alone, in every C and C++
# standard a host may build with, by gcc and by clang, with every warning an error.
#   header_modes.sh SOURCE_DIR
# A compiler that is not installed is reported, and the test then counts as skipped
# (exit 77) after the other compiler's modes have run.
root=$1
status=0
missing=
for family in gcc clang; do
  case $family in
    gcc) cc=gcc; cxx=g++ ;;
    clang) cc=clang; cxx=clang++ ;;
  esac
  for std in c99 c11 c17 c++11 c++14 c++17 c++20 c++2b; do
    case $std in
      c++*) compiler=$cxx; lang=c++ ;;
      *) compiler=$cc; lang=c ;;
    esac
    if ! command -v "$compiler" >/dev/null 2>&1; then
      missing="$missing $compiler"
      continue
    fi
    if printf '#include "host/host.h"\n' |
       "$compiler" -x "$lang" -std="$std" -Wall -Wextra -Wpedantic -Werror -I"$root" -c -o /dev/null -; then
      echo "ok      $compiler -std=$std"
    else
      echo "FAILED  $compiler -std=$std"
      status=1
    fi
  done
done
[ $status -ne 0 ] && exit $status
if [ -n "$missing" ]; then
  echo "not installed:$missing"
  exit 77
fi
exit 0
