#!/bin/sh
# The guide's host as an integrator builds it from installed files alone: the filter and
# filter-dev components installed into a fresh prefix, the program extracted from the
# installed guide, compiled with the flags of the installed kf_pbm.pc, and run on the
# module in the folder the .pc names. The host's own two libraries go beside the module,
# as the guide says a host puts them (the stand-ins of this build play them). Every sample
# and a cut file must print what the build folder's guide host prints.
#   installed.sh BUILD_DIR SOURCE_DIR C_COMPILER WORK_DIR BUILT_GUIDE_HOST
set -eu
build=$1 source=$2 cc=$3 work=$4 built=$5
command -v pkg-config >/dev/null || { echo "pkg-config is not installed"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --component filter --prefix "$prefix" >/dev/null
cmake --install "$build" --component filter-dev --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name kf_pbm.pc)
[ -n "$pc" ] || { echo "no kf_pbm.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
export PKG_CONFIG_LIBDIR="$PKG_CONFIG_PATH"  # this tree's .pc and no other
filterdir=$(pkg-config --variable=filterdir kf_pbm)
cflags=$(pkg-config --cflags kf_pbm)
[ -f "$filterdir/libkf_pbm.so" ] || { echo "no libkf_pbm.so in filterdir $filterdir"; exit 1; }
guide=$(find "$prefix" -name integrating.md)
[ -n "$guide" ] || { echo "the guide is not installed"; exit 1; }
cp "$build"/out/libkfhostcore.so "$build"/out/libkfhostutil.so "$filterdir/"
python3 "$source/tests/guide/extract.py" "$guide" "$work/host.c"
# Only the installed header can be found: the compiler gets no path into the sources.
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -D_POSIX_C_SOURCE=200809L -D_FILE_OFFSET_BITS=64 $cflags \
  "$work/host.c" -o "$work/host" -ldl
head -c 900 "$source/samples/shade.pgm" >"$work/cut.pgm"
for file in "$source"/samples/*.pbm "$source"/samples/*.pgm "$source"/samples/*.ppm "$work/cut.pgm"; do
  want=$("$built" "$build/out/libkf_pbm.so" "$file") || true
  got=$("$work/host" "$filterdir/libkf_pbm.so" "$file") || true
  if [ "$got" != "$want" ] || [ -z "$got" ]; then
    echo "$(basename "$file"): the installed host printed '$got', the build's '$want'"
    exit 1
  fi
  echo "$(basename "$file"): $got"
done
