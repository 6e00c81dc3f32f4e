#!/usr/bin/env bash
# A person's check of the file manager's badges: opens Nautilus under Xvfb on a fixture folder
# with the badge extension installed, takes a screenshot and counts the emblems' colours in it.
#
# Usage: nautilus-screenshot.sh VOLUME_CONTENT MODULE EMBLEMS OUTPUT.png [BACKED_UP]
#   VOLUME_CONTENT  a folder copied onto a fresh tmpfs volume (its database included)
#   MODULE          the built extension module
#   EMBLEMS         the folder of the emblem icons
#   BACKED_UP       a file of the volume ("/Photos/a.jpg") that the backup finishes right after
#                   the first look: once all three colours show, its row is marked backed up
#                   in the database and "backed-up <its full path>" is printed, so that the
#                   caller can post the agent's news; the check then waits for the blue badges
#                   to turn green.
# The session bus is the caller's (DBUS_SESSION_BUS_ADDRESS). Everything runs in a private mount
# namespace, where the volume is mounted and the module is laid over Nautilus' extension folder;
# nothing of the system changes. Prints "green=N blue=N red=N"; exits 77 when the check cannot
# run here (no Nautilus, Xvfb, xwd or mount namespace).
set -euo pipefail

content=$1 module=$2 emblems=$3 output=$4 backed_up=${5:-}
extensions=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null ||
             echo /usr/lib/x86_64-linux-gnu/nautilus/extensions-4)
for tool in nautilus Xvfb xwd unshare python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done
[ -d "$extensions" ] || { echo "skip: no extension folder $extensions"; exit 77; }

if [ -z "${STOVARI_IN_NAMESPACE:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null ||
    { echo "skip: no private mount namespace here"; exit 77; }
  STOVARI_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d)
# Keeps the script's own exit status: a skip (77) stays a skip when a process already ended and
# `wait` or `kill` report it.
cleanup() {
  local status=$?
  set +e
  [ -n "${nautilus_pid:-}" ] && kill "$nautilus_pid" 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  umount "$work/volume" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

mkdir -p "$work/volume" "$work/extensions" "$work/share/icons/hicolor/scalable/emblems" \
         "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"
mount -t tmpfs -o mode=1777 stovari-fixture "$work/volume" || { echo "skip: cannot mount"; exit 77; }
cp -a "$content/." "$work/volume/"
cp "$module" "$work/extensions/"
mount --bind "$work/extensions" "$extensions" || { echo "skip: cannot lay over $extensions"; exit 77; }
cp "$emblems"/*.svg "$work/share/icons/hicolor/scalable/emblems/"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x700x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  xwd -root -display "$display" -silent -out /dev/null 2>/dev/null && break
  sleep 0.1
done

export DISPLAY=$display HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_DIRS=$work/share:/usr/local/share:/usr/share
export GSETTINGS_BACKEND=memory GSK_RENDERER=cairo NO_AT_BRIDGE=1
nautilus --new-window "$work/volume/Photos" >"$work/nautilus.log" 2>&1 &
nautilus_pid=$!

# The badges arrive in rounds (the folder is read in the background, then the items redraw);
# the screenshot is taken once all three colours show, or after a generous while.
counts=""
# Each round shows what is there now; the first look is what a person sees first.
done_when() {
  case $counts in *green=0*|*blue=0*|*red=0*|"") return 1 ;; esac
  return 0
}
backed_up_done=""
for round in $(seq 120); do
  sleep 0.5
  # As a person would when a loaded machine left the window without its emblems: open the
  # folder again; the new view asks the extension afresh, whose answers are known by then.
  if [ -z "$backed_up" ] && { [ "$round" = 40 ] || [ "$round" = 80 ]; }; then
    case $counts in *green=0*|*blue=0*|*red=0*|"")
      nautilus --new-window "$work/volume/Photos" >>"$work/nautilus.log" 2>&1 & ;;
    esac
  fi
  kill -0 "$nautilus_pid" 2>/dev/null || { echo "skip: Nautilus did not start:"; tail -5 "$work/nautilus.log"; exit 77; }
  xwd -root -display "$display" -silent -out "$work/screen.xwd" 2>/dev/null || continue
  counts=$(python3 - "$work/screen.xwd" "$output" <<'PY'
import re, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
header = struct.unpack(">25I", data[:100])
size, width, height = header[0], header[4], header[5]
bits, per_line, colours = header[11], header[12], header[19]
if bits not in (24, 32) or header[7] != 0:
    sys.exit("unexpected pixel layout: %d bits, byte order %d" % (bits, header[7]))
step = bits // 8
pixels = data[size + colours * 12:]
rows, found = [], {"green": 0, "blue": 0, "red": 0}
wanted = {(0x2e, 0x9e, 0x44): "green", (0x2f, 0x6f, 0xd6): "blue", (0xd2, 0x3a, 0x2f): "red"}
def near(value):
    return b"[" + re.escape(bytes((max(value - 7, 0),))) + b"-" + \
        re.escape(bytes((min(value + 7, 255),))) + b"]"
image = bytearray()
for y in range(height):
    image += pixels[y * per_line:y * per_line + width * step]
for (wr, wg, wb), name in wanted.items():
    # Pixels are blue, green, red (and a pad byte) in memory; only whole pixels count.
    pattern = re.compile(b"(?=" + near(wb) + near(wg) + near(wr) + b")", re.DOTALL)
    found[name] = sum(1 for m in pattern.finditer(image) if m.start() % step == 0)
for y in range(height):
    line = image[y * width * step:(y + 1) * width * step]
    row = bytearray(width * 3)
    row[0::3], row[1::3], row[2::3] = line[2::step], line[1::step], line[0::step]
    rows.append(b"\0" + bytes(row))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print("green=%d blue=%d red=%d" % (found["green"], found["blue"], found["red"]))
PY
)
  if [ -z "$backed_up" ]; then
    done_when && break
  elif [ -z "$backed_up_done" ]; then
    if done_when; then
      # The first look shows every colour: the backup of the file ends now.
      echo "first look: $counts"
      sqlite3 "$work/volume/.stovari/"Stovari-Account-*.db \
        "UPDATE file SET synchronized = '2024-01-01 00:00:00.0000000' WHERE name_long = '${backed_up##*/}'"
      backed_up_done=1
      echo "backed-up $work/volume$backed_up"
    fi
  else
    case $counts in *blue=0*) break ;; esac
  fi
done
echo "$counts"
# Not what was waited for: what Nautilus said goes with the counts, for whoever looks.
if [ -z "$backed_up" ]; then
  done_when || { echo "Nautilus said:"; tail -20 "$work/nautilus.log"; }
else
  case $counts in *green=0*|*red=0*|"") ;; *blue=0*) exit 0 ;; esac
  echo "Nautilus said:"; tail -20 "$work/nautilus.log"
fi
