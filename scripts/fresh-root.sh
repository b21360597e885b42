#!/usr/bin/env bash
# Proves that the test command works on a machine that has only a Debian 12
# image's basics: builds a new Debian 12 root with `debootstrap
# --variant=minbase`, installs git, cmake, g++, make, googletest and python3
# into it from this machine's own apt sources, clones this repository into it
# and runs `CI=true bash .ci/run` there, as CI would. Whatever else the
# suite needs must come from the repository's own set-up script; the
# packages that happen to be on this machine cannot hide a missing step.
#
#   bash scripts/fresh-root.sh [ROOT_DIR]     (as root; default /tmp/brisko-fresh-root)
#
# ROOT_DIR is made anew each time. The run's output goes to ROOT_DIR.log as
# well as to the terminal; the script exits with .ci/run's status.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/tmp/brisko-fresh-root}
log="$root.log"

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-root.sh: run as root (debootstrap and chroot need it)" >&2
    exit 2
fi
if ! command -v debootstrap >/dev/null; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

# The first URI of this machine's Debian source: the new root reaches the same
# mirror this machine does, and nothing else.
mirror=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
if [ -z "$mirror" ]; then
    mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
fi
mirror=${mirror:-http://deb.debian.org/debian}

mounted=()
cleanup() {
    local point
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        point=${mounted[i]}
        umount -l "$point" 2>/dev/null || true
    done
}
trap cleanup EXIT

mount_into() {
    mkdir -p "$root$2"
    mount "${@:3}" "$1" "$root$2"
    mounted+=("$root$2")
}

exec > >(tee "$log") 2>&1
start=$(date +%s)
echo "== $(date -u +%FT%TZ) new Debian 12 root in $root from $mirror"
# A root left mounted by an interrupted run would let rm reach this machine's /dev.
awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n 1 umount -l
rm -rf --one-file-system "$root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >/dev/null
# The machine's own apt sources and settings, so that the root installs from
# exactly what this machine may reach.
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/" 2>/dev/null \
    || cp -a /etc/apt/sources.list "$root/etc/apt/"
for conf in /etc/apt/apt.conf.d/99*; do
    [ -f "$conf" ] && cp -a "$conf" "$root/etc/apt/apt.conf.d/"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

mount_into proc /proc -t proc
mount_into sysfs /sys -t sysfs
mount_into /dev /dev --bind
mount_into devpts /dev/pts -t devpts
mount_into tmpfs /dev/shm -t tmpfs

echo "== $(date -u +%FT%TZ) the image's basics: git cmake g++ make googletest python3"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive bash -c '
    apt-get update -q >/dev/null &&
    apt-get install -y -q --no-install-recommends git cmake g++ make googletest python3 ca-certificates >/dev/null'

echo "== $(date -u +%FT%TZ) fresh clone of $(git -C "$repo" rev-parse --short HEAD), then .ci/run"
git clone -q "$repo" "$root/root/brisko"
status=0
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 CI=true \
    bash -c 'cd /root/brisko && bash .ci/run </dev/null' || status=$?
end=$(date +%s)
echo "== $(date -u +%FT%TZ) .ci/run exited $status after $(((end - start) / 60)) min $(((end - start) % 60)) s in all"
exit "$status"
