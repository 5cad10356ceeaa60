#!/usr/bin/env bash
# make deb: builds the server and the terminal client (in BUILD_DIR, as make
# build does) and packs them as mirvak_<version>_<arch>.deb with the systemd
# unit and the environment template of deploy/. The version is the build's
# MIRVAK_VERSION less its leading "v"; the dependencies are the runtime
# libraries the two programs link (dpkg-shlibdeps).
#   scripts/deb.sh [--no-build] [--out DIR]
# --no-build packs what the build directory holds (the package tests);
# --out puts the .deb there (default: the build directory). The path of the
# package is the last line printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
out=$build
compile=1
while (( $# )); do
  case "$1" in
    --no-build) compile=0 ;;
    --out) out=$2; shift ;;
    *) echo "deb.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if (( compile )); then
  "$root/scripts/deps.sh"
  "$root/scripts/build.sh" mirvak-server mirvak-cli
fi
for p in mirvak-server mirvak; do
  [[ -x $build/$p ]] || { echo "deb.sh: $build/$p is missing (make build)" >&2; exit 1; }
done

version=$(sed -n 's/^MIRVAK_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
version=${version#v}
if [[ ! $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]]; then
  echo "deb.sh: MIRVAK_VERSION \"$version\" is not a package version (digits first; letters, digits, . + ~)" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
# File times and the changelog's date come from the last commit, so the same
# tree packs the same bytes.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

work=$(mktemp -d /tmp/mirvak-deb.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
umask 022
pkg=$work/pkg
deploy=$root/deploy
doc=$pkg/usr/share/doc/mirvak
install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/etc/mirvak" "$doc" \
  "$pkg/usr/share/man/man1" "$pkg/usr/share/man/man8"
install -m 0755 "$build/mirvak-server" "$build/mirvak" "$pkg/usr/bin/"
# Symbols stay in the dynamic table (the fault recovery's stack traces name
# functions through it); the debugging information goes.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/mirvak-server" "$pkg/usr/bin/mirvak"
install -m 0644 "$deploy/systemd/mirvak-server.service" "$pkg/lib/systemd/system/"
install -m 0640 "$deploy/mirvak.env" "$pkg/etc/mirvak/mirvak.env"
install -m 0755 "$deploy/debian/postinst" "$deploy/debian/prerm" "$deploy/debian/postrm" "$pkg/DEBIAN/"
echo /etc/mirvak/mirvak.env >"$pkg/DEBIAN/conffiles"
install -d "$pkg/usr/share/lintian/overrides"
cat >"$pkg/usr/share/lintian/overrides/mirvak" <<'EOF'
# The environment file holds the database password and the other secrets.
mirvak: non-standard-file-perm 0640 != 0644 [etc/mirvak/mirvak.env]
EOF
install -m 0644 "$deploy/debian/copyright" "$doc/copyright"
gzip -9n <"$root/README.md" >"$doc/README.md.gz"
gzip -9n <"$deploy/debian/mirvak-server.8" >"$pkg/usr/share/man/man8/mirvak-server.8.gz"
gzip -9n <"$deploy/debian/mirvak.1" >"$pkg/usr/share/man/man1/mirvak.1.gz"
# The server's own alerting rules (with their promtool tests) and dashboard.
install -d "$pkg/usr/share/mirvak/prometheus" "$pkg/usr/share/mirvak/grafana"
install -m 0644 "$deploy/prometheus/mirvak-rules.yml" "$deploy/prometheus/mirvak-rules.test.yml" "$pkg/usr/share/mirvak/prometheus/"
install -m 0644 "$deploy/grafana/mirvak.json" "$pkg/usr/share/mirvak/grafana/"

maintainer="mirvak-server developers <mirvak@example.org>"
cat >"$work/changelog" <<EOF
mirvak ($version) stable; urgency=medium

  * Built from the mirvak-server source tree at version $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9n <"$work/changelog" >"$doc/changelog.gz"

# dpkg-shlibdeps reads the package names from a debian/control of its own.
mkdir -p "$work/src/debian"
printf 'Source: mirvak\n\nPackage: mirvak\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$pkg/usr/bin/mirvak-server" "$pkg/usr/bin/mirvak" 2>/dev/null |
           sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "deb.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<EOF
Package: mirvak
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, adduser
Recommends: postgresql
Section: net
Priority: optional
Description: incident-response and on-call paging server
 mirvak-server receives Prometheus Alertmanager webhooks, groups firing
 alerts into incidents stored in PostgreSQL, and pages whoever is on call
 through an ntfy server until somebody acknowledges. People work incidents
 through a JSON API and a web console served by the same process.
 .
 This package holds the server (run by systemd as the user mirvak, set up
 in /etc/mirvak/mirvak.env), the terminal client mirvak, and alerting rules
 and a dashboard that watch the server itself.
EOF
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$pkg/DEBIAN/md5sums"
find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out"
deb=$out/mirvak_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
