#!/bin/sh
# The lab test bed's system: a Debian trixie chroot (debootstrap minbase, from the archive
# the host's apt is set up for) with labgrid 26 from trixie-backports, an sshd and pytest.
# Made once under DIR (build/lab/trixie) and kept; a half-made one is thrown away.
#
#   scripts/lab-chroot.sh DIR
#
# Exit 77 when not root or debootstrap is missing, or the archive cannot be reached.
set -eu

DIR=$1
skip() {
    echo "lab: skipped: $*" >&2
    exit 77
}
# What goes in besides minbase; a chroot made with another list is made again.
LABGRID="python3-labgrid labgrid-client labgrid-coordinator labgrid-exporter"
OTHERS="libhidapi-hidraw0 openssh-server openssh-client rsync python3-pytest procps"
WANTED="$LABGRID (trixie-backports) $OTHERS"
[ "$(cat "$DIR/.kestrum-lab-ready" 2>/dev/null)" = "$WANTED" ] && exit 0
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap and chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is missing (apt-get install debootstrap)"

# The archive the host's apt uses (deb822 first, then a one-line sources list).
url=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
      grep -v security | head -n 1 || true)
[ -n "$url" ] || url=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null |
      grep -v security | head -n 1 || true)
[ -n "$url" ] || skip "no Debian archive in the host's apt sources"

start=$(date +%s)
rm -rf "$DIR.new"
mkdir -p "$(dirname "$DIR")"
echo "lab: making the trixie chroot once (debootstrap from $url into $DIR; a few minutes)" >&2
debootstrap --variant=minbase trixie "$DIR.new" "$url" >"$DIR.log" 2>&1 ||
    { tail -n 20 "$DIR.log" >&2; rm -rf "$DIR.new"; skip "debootstrap trixie from $url failed (see $DIR.log)"; }
echo "deb $url trixie-backports main" >"$DIR.new/etc/apt/sources.list.d/backports.list"
# No daemon starts while packages are installed into the chroot.
printf '#!/bin/sh\nexit 101\n' >"$DIR.new/usr/sbin/policy-rc.d"
chmod +x "$DIR.new/usr/sbin/policy-rc.d"
# A clean environment: the caller's (a TMPDIR of the host's, say) means nothing in there.
if ! chroot "$DIR.new" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 sh -c "
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq &&
        apt-get install -y -qq --no-install-recommends -t trixie-backports $LABGRID &&
        apt-get install -y -qq --no-install-recommends $OTHERS &&
        apt-get clean" >>"$DIR.log" 2>&1; then
    tail -n 20 "$DIR.log" >&2
    rm -rf "$DIR.new"
    echo "lab: installing labgrid 26 into the chroot failed (see $DIR.log)" >&2
    exit 1
fi
echo "$WANTED" >"$DIR.new/.kestrum-lab-ready"
rm -rf "$DIR"
mv "$DIR.new" "$DIR"
echo "lab: chroot made in $(( $(date +%s) - start )) s" >&2
