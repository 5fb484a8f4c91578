#!/usr/bin/env bash
# Lays down Debian 13's Tcl 9.0 (with Thread 3.0 and tcltest) and OpenSSL 3.5
# (library, headers, openssl CLI) in a directory on an older Debian, so that
# sealix can be built and tested there without touching the system:
#
#   tools/debian13-userland.sh [DIR]     (default ~/.cache/sealix/debian13,
#                                         for root /var/cache/sealix/debian13)
#
# Only Debian's own tools are used: a private apt setup (its own sources,
# lists and cache, none of the system's state) downloads the binary
# packages, dpkg -x unpacks them, and patchelf points the two programs at
# the unpacked glibc (Debian 13's binaries need a newer one than Debian 12
# has). A finished directory is reused; a changed package list or a
# half-done run lays it down anew. On success the last line printed is DIR,
# and DIR/env.sh sets PATH, TCLLIBPATH and TCL9_0_TM_PATH for it.
set -euo pipefail

# Root's home is closed to other users, and tests run programs of the
# userland as another user too: root's copy lives where anyone may run it.
if [ "$(id -u)" -eq 0 ]; then
    default=/var/cache/sealix/debian13
else
    default=${XDG_CACHE_HOME:-$HOME/.cache}/sealix/debian13
fi
dir=${1:-$default}
suite=trixie
pkgs=(libc6 libtcl9.0 tcl9.0 tcl9.0-dev tcl9.0-thread libtommath1 zlib1g
      libssl3t64 libssl-dev openssl libzstd1)
multiarch=x86_64-linux-gnu
stamp="$suite ${pkgs[*]}"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
if [ -f "$dir/complete" ] && [ "$(cat "$dir/complete")" = "$stamp" ] && [ -x "$root/usr/bin/tclsh9.0" ]; then
    echo "$dir"
    exit 0
fi
rm -f "$dir/complete"

if [ "$(dpkg --print-architecture)" != amd64 ]; then
    echo "debian13-userland: only amd64 is laid out (this is $(dpkg --print-architecture))" >&2
    exit 1
fi

if ! command -v patchelf >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "debian13-userland: installing patchelf" >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends patchelf
fi

# The Debian mirror the system itself uses (not its security archive).
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/ && $i ~ /debian/) {print $i; exit}}' "$f")
    [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        mirror=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\// && $i !~ /security/ && $i ~ /debian/) {print $i; exit}}' "$f")
        [ -n "$mirror" ] && break
    done
fi
if [ -z "$mirror" ]; then
    echo "debian13-userland: no Debian mirror found in the system's apt sources" >&2
    exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt=$dir/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
echo "deb [signed-by=$keyring] $mirror $suite main" >"$apt/sources.list"
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
         -o Dir::State::status=/dev/null -o APT::Architecture=amd64
         -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq)
apt-get "${aptopts[@]}" update
debs=$dir/debs
mkdir -p "$debs"
(cd "$debs" && rm -f ./*.deb && apt-get "${aptopts[@]}" download "${pkgs[@]}")

rm -rf "$root"
mkdir -p "$root"
for deb in "$debs"/*.deb; do
    dpkg -x "$deb" "$root"
done

lib=$root/usr/lib/$multiarch
for prog in "$root/usr/bin/tclsh9.0" "$root/usr/bin/openssl"; do
    patchelf --set-interpreter "$lib/ld-linux-x86-64.so.2" --force-rpath --set-rpath "$lib" "$prog"
done
# The library is found by the loader of a program laid out here; the
# extension built against it then resolves libssl.so.3 to this root's too.
patchelf --force-rpath --set-rpath "$lib" "$lib/libtcl9.0.so"

cat >"$dir/env.sh" <<EOF
# Sourced by build.sh: Debian 13's Tcl 9.0 and OpenSSL 3.5 from $root.
export SEALIX_USERLAND=$root
export PATH=$root/usr/bin\${PATH:+:\$PATH}
export TCL9_0_TM_PATH=$root/usr/lib/tcl9.0/tcl9
export TCLLIBPATH="$root/usr/lib/tcltk/$multiarch $root/usr/share/tcltk\${TCLLIBPATH:+ \$TCLLIBPATH}"
EOF

if ! (. "$dir/env.sh" && echo 'package require Tcl 9.0; package require Thread 3; package require tcltest 2.5' |
          tclsh9.0 && openssl version) >/dev/null; then
    echo "debian13-userland: the laid-out tclsh9.0 or openssl does not run" >&2
    exit 1
fi
echo "$stamp" >"$dir/complete"
echo "$dir"
