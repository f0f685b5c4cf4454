#!/usr/bin/env bash
# What users install, made from this build tree: `cmake --install` into a prefix, the Debian
# package (unpacked with dpkg-deb, its Depends checked against the libraries the executable
# really loads) and the release asset with its checksum sidecar. Each executable must start.
# Usage: release_artefacts_test.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR CMAKE CPACK
set -euo pipefail
source_dir=$1 build=$2 scratch=$3 cmake=$4 cpack=$5
rm -rf "$scratch"
mkdir -p "$scratch"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

banner_re='^ravelin [0-9]+\.[0-9]+\.[0-9]+ \([0-9a-f]{12}, built [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\)$'
expected_banner=$("$build/src/ravelin" --version)
[[ $expected_banner =~ $banner_re ]] || fail "built executable's banner: $expected_banner"

# An installed executable starts, prints this build's banner and carries no symbol table.
check_executable() {
  local what=$1 exe=$2 banner
  [ -x "$exe" ] || { fail "$what: no executable at $exe"; return; }
  banner=$("$exe" --version) || { fail "$what: --version failed"; return; }
  [ "$banner" = "$expected_banner" ] || fail "$what: --version printed '$banner'"
  if readelf -S "$exe" | grep -q '\.symtab'; then fail "$what: not stripped"; fi
}
check_docs() {
  local what=$1 dir=$2 f
  for f in README.md LICENSE NOTICE; do
    cmp -s "$source_dir/$f" "$dir/$f" || fail "$what: $dir/$f missing or not the source's $f"
  done
}

# cmake --install
"$cmake" --install "$build" --prefix "$scratch/prefix" --strip >/dev/null
check_executable "cmake --install" "$scratch/prefix/bin/ravelin"
check_docs "cmake --install" "$scratch/prefix/share/doc/ravelin"

# The Debian package.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null
debs=("$scratch"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "cpack made ${#debs[@]} packages"; exit 1; }
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = ravelin ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Package names alone: "libc6 (>= 2.34), libcurl4 (>= 7.16.2) | x" -> one name a line.
declared=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g' | sed '/^$/d')
declares() { grep -qx "$1" <<<"$declared"; }

dpkg-deb -x "$deb" "$scratch/root"
exe="$scratch/root/usr/bin/ravelin"
check_executable ".deb" "$exe"
check_docs ".deb" "$scratch/root/usr/share/doc/ravelin"

# Every library the executable names must come from a declared package.
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "no NEEDED entries read from $exe"
for soname in $needed; do
  owners=$(dpkg-query -S "*/$soname" 2>/dev/null | sed 's/:.*//' | tr ',' '\n' | sed 's/[[:space:]]//g' | sort -u)
  [ -n "$owners" ] || { fail "no installed package owns $soname"; continue; }
  found=0
  for p in $owners; do declares "$p" && found=1; done
  ((found)) || fail "$soname (from $(echo $owners)) is not in Depends"
done
for p in libc6 libstdc++6 libcurl4 ca-certificates; do
  declares "$p" || fail "Depends lacks $p"
done

# The release asset and its sidecar, as scripts/release writes them.
"$cmake" "-DEXECUTABLE=$build/src/ravelin" "-DOUTDIR=$scratch/asset" -DSTRIP=strip \
  -P "$source_dir/cmake/release-asset.cmake" >/dev/null
check_executable "release asset" "$scratch/asset/ravelin-linux-x86_64"
sidecar=$scratch/asset/ravelin-linux-x86_64.sha256
[ "$(wc -l <"$sidecar")" -eq 1 ] || fail "sidecar has $(wc -l <"$sidecar") lines"
grep -Eq '^[0-9a-f]{64}  ravelin-linux-x86_64$' "$sidecar" || fail "sidecar form: $(cat "$sidecar")"
(cd "$scratch/asset" && sha256sum --quiet -c ravelin-linux-x86_64.sha256) || fail "sha256sum -c"

if ((failures)); then
  echo "$failures failed checks" >&2
  exit 1
fi
echo "release artefacts: all checks passed"
