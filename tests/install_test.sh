#!/usr/bin/env bash
# Installs the built programs under a temporary prefix that already holds a
# file of the user's, then runs `make uninstall` with a copy of the Makefile
# away from any build tree (as after `make clean`): the prefix must be as it
# was, and the install must have put every file in place.
set -u
source_dir=$1 build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$prefix/bin" "$work/clean"
echo mine >"$prefix/bin/other-tool"
tree() { (cd "$prefix" && find . | sort); }
before=$(tree)

cmake --install "$build_dir" --prefix "$prefix" >/dev/null || exit 1
for f in bin/neb bin/neb-export share/man/man1/neb.1 share/man/man1/neb-export.1 \
    share/doc/neb/NEB.DOC share/bash-completion/completions/neb \
    share/bash-completion/completions/neb-export; do
  [[ -f $prefix/$f ]] || { echo "not installed: $f"; exit 1; }
done

cp "$source_dir/Makefile" "$work/clean/Makefile"
make -s -C "$work/clean" uninstall PREFIX="$prefix" >/dev/null || exit 1
after=$(tree)
if [[ $before != "$after" ]]; then
  echo "the prefix differs after uninstall:"
  diff <(echo "$before") <(echo "$after")
  exit 1
fi
[[ $(cat "$prefix/bin/other-tool") == mine ]] || { echo "the user's file changed"; exit 1; }
