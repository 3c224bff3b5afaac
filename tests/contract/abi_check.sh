#!/bin/sh
# The module's binary interface against the baseline of the released interface
# (libkf_pbm.abi, written by abidw from the release's module): exported functions with
# their parameter and result types, the records they reach (Proc, ProcData, SaveData,
# HostStream, RasterHeader) member by member, and the two data objects with their types
# and sizes. Any difference fails, an addition too: the contract changes only on purpose,
# with the baseline rewritten in the same commit (docs/integrating.md, "Versions").
#   abi_check.sh MODULE SOURCE_DIR            compare
#   abi_check.sh MODULE SOURCE_DIR --update   write the baseline from MODULE
# The module must carry debug information (-g) and no sanitizer, which pads data objects.
module=$1 source=$2
here=$source/tests/contract
baseline=$here/libkf_pbm.abi
for tool in abidw abidiff; do
  command -v $tool >/dev/null || { echo "$tool is not installed (Debian package abigail-tools)"; exit 77; }
done
if ! readelf -S "$module" | grep -q '\.debug_info'; then
  echo "$module has no debug information: the interface's types cannot be compared"
  exit 1
fi
if [ "${3:-}" = --update ]; then
  # Only the types host/host.h defines are written out; the Reader stays a declaration.
  # Source paths are cut to the tree's own, whichever folder (or ccache) built the module.
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms --type-id-style hash \
        --headers-dir "$source/host" --drop-private-types "$module" >"$baseline.new" || exit 1
  sed -E "s#path='[^']*/(filter|pbm|reader)/#path='\\1/#" "$baseline.new" >"$baseline" && rm -f "$baseline.new"
  echo "wrote $baseline"
  exit 0
fi
abidiff --suppressions "$here/abi.suppr" "$baseline" "$module"
status=$?
case $status in
  0) echo "the module's interface is the baseline's" ;;
  *) echo "abidiff answered $status: the interface differs from the baseline (4: changed, 8: incompatibly)" ;;
esac
exit $status
