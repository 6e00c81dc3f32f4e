#!/bin/sh
# Puts the product in place, below $STOVARI_ROOT when the installation is a sandboxed one, and
# on a real system lets the system manager know its units and starts the root daemon. The
# setup engine runs this as root in the unpacked archive, with a clean environment.
set -eu
root="${STOVARI_ROOT:-}"
mkdir -p "$root/usr"
cp -R -f usr/. "$root/usr/"
if [ -z "$root" ]; then
  systemctl daemon-reload
  systemctl enable --now stovari-daemon.service
fi
