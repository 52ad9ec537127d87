#!/usr/bin/env bash
# Builds the release archives of the last commit into dist/:
#   scriptsock-VERSION-win32.zip, scriptsock-VERSION-win64.zip,
#   scriptsock-VERSION-linux-x86_64.tar.gz (the layout cmake --install makes)
#   and SHA256SUMS over them.
# Each target is built from a clean tree (git archive of HEAD, so uncommitted
# changes are not in a release), with the paths mapped out, no link time
# stamps, and every file dated SOURCE_DATE_EPOCH, the last commit's time.
#   bash scripts/release.sh           build dist/
#   bash scripts/release.sh --check   build twice and compare the digests,
#                                     then test the unpacked archives
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
check=0
[ "${1:-}" = --check ] && check=1

bash scripts/setup.sh
version=$(sed -n 's/^#define SCRIPTSOCK_VERSION "\([0-9.]*\)"$/\1/p' include/scriptsock_version.h)
[ -n "$version" ] || { echo "no version in include/scriptsock_version.h" >&2; exit 1; }
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
jobs=${SCRIPTSOCK_JOBS:-8}

work=$(mktemp -d /tmp/scriptsock-release.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Same modes and dates on every file, whatever the umask and the checkout.
normalize() {
  find "$1" -type d -exec chmod 755 {} +
  find "$1" -type f -perm -u+x -exec chmod 755 {} +
  find "$1" -type f ! -perm -u+x -exec chmod 644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# The files of a staged directory, sorted, with fixed dates and no owners.
pack_zip() {
  (cd "$1" && find "$2" -print | sort | zip -X -D -q -9 "$3" -@)
}
pack_tar() {
  tar -C "$1" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - "$2" | gzip -n -9 >"$3"
}

# Builds every archive of HEAD into $1.
build_release() {
  local out=$1 src build stage
  src=$(mktemp -d "$work/tree.XXXXXX")
  git archive HEAD | tar -x -C "$src"
  stage="$src/stage"
  for p in linux win32 win64; do
    build="$src/build/$p"
    # The Linux scriptsock-lua carries Lua (SCRIPTSOCK_STATIC_LUA), so that it runs unpacked anywhere.
    cmake --preset "$p" -S "$src" -DCMAKE_BUILD_TYPE=Release -DSCRIPTSOCK_TESTS=OFF \
      -DSCRIPTSOCK_REPRODUCIBLE=ON -DSCRIPTSOCK_STATIC_LUA=ON -DCMAKE_INSTALL_PREFIX=/usr/local \
      >"$work/$p.configure.log" 2>&1 ||
      { cat "$work/$p.configure.log"; return 1; }
    cmake --build "$build" -j "$jobs" >"$work/$p.build.log" 2>&1 || { tail -40 "$work/$p.build.log"; return 1; }
    cmake --install "$build" --prefix "$stage/$p" --strip >/dev/null
  done

  local name="scriptsock-$version-linux-x86_64"
  mkdir -p "$out"
  mv "$stage/linux" "$stage/$name"
  normalize "$stage/$name"
  pack_tar "$stage" "$name" "$out/$name.tar.gz"

  for p in win32 win64; do
    name="scriptsock-$version-$p"
    local dir="$stage/$name"
    mkdir -p "$dir/include" "$dir/docs" "$dir/examples"
    cp "$stage/$p/bin/scriptsock.dll" "$dir/"
    cp "$stage/$p/include/"*.h "$dir/include/"
    cp "$src/docs/reference.md" "$dir/docs/"
    cp "$src/examples/"*.lua "$src/examples/README.md" "$dir/examples/"
    cp "$src/LICENSE" "$src/CHANGELOG.md" "$dir/"
    sed -e "s/@VERSION@/$version/g" -e "s/@TARGET@/$p/g" "$src/scripts/release-readme.txt" >"$dir/README.txt"
    normalize "$dir"
    pack_zip "$stage" "$name" "$out/$name.zip"
  done
  (cd "$out" && sha256sum -- *.tar.gz *.zip >SHA256SUMS)
  rm -rf "$src"
}

start=$(date +%s)
rm -rf dist
build_release "$root/dist"
echo "dist/ for scriptsock $version (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH) in $(( $(date +%s) - start )) s:"
cat dist/SHA256SUMS
[ $check = 1 ] || exit 0

build_release "$work/again"
if ! cmp -s dist/SHA256SUMS "$work/again/SHA256SUMS"; then
  echo "release builds differ:"; diff dist/SHA256SUMS "$work/again/SHA256SUMS" || true
  exit 1
fi
echo "a second build from a clean tree gives the same digests"
bash tests/release/unpacked_test.sh "$root/dist" "$version"
echo "release check passed in $(( $(date +%s) - start )) s"
