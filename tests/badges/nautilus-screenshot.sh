#!/usr/bin/env bash
# A person's check of the file manager's badges: opens Nautilus under Xvfb on a fixture folder
# with the badge extension installed, takes a screenshot and counts the emblems' colours in it.
#
# Usage: nautilus-screenshot.sh VOLUME_CONTENT MODULE EMBLEMS OUTPUT.png [CHANGE ITEM]
#   VOLUME_CONTENT  a folder copied onto a fresh tmpfs volume (its database included)
#   MODULE          the built extension module
#   EMBLEMS         the folder of the emblem icons
#   CHANGE ITEM     what happens to an item of the volume ("/Photos/a.jpg") once the first look
#                   shows all three colours, as the backup would do it:
#                     backed-up  its row is marked backed up; the blue badges must turn green
#                     renamed    Nautilus renames it to "renamed-<name>" and its row follows a
#                                second later; the green badge must come back
#                     excluded   (a folder) its row and its items' rows lose their names, as when
#                                the backup lets go of them; every badge must go
#                   Then "changed <full path>" is printed for every item whose badge may have
#                   changed, and "news", so that the caller can post the agent's news of them.
#                   The last screenshot is OUTPUT; "settled in N s" says how long the badges
#                   took after the news.
# The session bus is the caller's (DBUS_SESSION_BUS_ADDRESS). Everything runs in a private mount
# namespace, where the volume is mounted and the module is laid over Nautilus' extension folder;
# nothing of the system changes. Prints "green=N blue=N red=N"; exits 77 when the check cannot
# run here (no Nautilus, Xvfb, xwd or mount namespace), and fails when Xvfb or Nautilus, being
# there, does not start.
set -euo pipefail

content=$1 module=$2 emblems=$3 output=$4 change=${5:-} item=${6:-}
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

# On a loaded machine Xvfb and Nautilus take a while to come up (Xvfb alone several seconds):
# each gets up to kStartSeconds, and one that never comes fails the check.
kStartSeconds=120
said() { echo "Nautilus said:"; tail -20 "$work/nautilus.log"; }

# A display of the script's own: a number nobody holds, and a server that is still this one
# when the display answers (another server may have taken the number at the same moment).
start_xvfb() {
  local attempt number deadline owner
  for attempt in $(seq 20); do
    number=$((90 + RANDOM % 900))
    [ -e "/tmp/.X$number-lock" ] && continue
    Xvfb ":$number" -screen 0 1024x700x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    deadline=$((SECONDS + kStartSeconds))
    while [ "$SECONDS" -lt "$deadline" ]; do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      if xwd -root -display ":$number" -silent -out /dev/null 2>/dev/null; then
        # The display's lock names the server that holds it: this one, or another that took the
        # number at the same moment (and that this one then gave way to, or will).
        owner=$(tr -d ' \n' <"/tmp/.X$number-lock" 2>/dev/null || true)
        [ "$owner" = "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null && { display=:$number; return 0; }
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        break
      fi
      sleep 0.1
    done
    kill -0 "$xvfb_pid" 2>/dev/null && { echo "Xvfb did not answer on :$number"; return 1; }
    xvfb_pid=
  done
  echo "Xvfb did not start on any of 20 display numbers"
  return 1
}
start_xvfb || exit 1

export DISPLAY=$display HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_DIRS=$work/share:/usr/local/share:/usr/share
export GSETTINGS_BACKEND=memory GSK_RENDERER=cairo NO_AT_BRIDGE=1
nautilus --new-window "$work/volume/Photos" >"$work/nautilus.log" 2>&1 &
nautilus_pid=$!
# Started: its window, named after the folder, is on the display.
deadline=$((SECONDS + kStartSeconds))
until xwd -name Photos -display "$display" -silent -out /dev/null 2>/dev/null; do
  kill -0 "$nautilus_pid" 2>/dev/null ||
    { echo "Nautilus ended before its window showed."; said; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] ||
    { echo "Nautilus' window did not show in $kStartSeconds s."; said; exit 1; }
  sleep 0.1
done

# Takes a screenshot, keeps it as OUTPUT and sets `counts` to the emblems' colours it shows.
look() {
  kill -0 "$nautilus_pid" 2>/dev/null || { echo "Nautilus ended."; said; exit 1; }
  xwd -root -display "$display" -silent -out "$work/screen.xwd" 2>/dev/null || return 1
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
}
every_colour() {
  case $counts in *green=0*|*blue=0*|*red=0*|"") return 1 ;; esac
  return 0
}
# The badges arrive in rounds (the folder is read in the background, then the items redraw);
# the first look is taken once all three colours show, or after a generous while.
counts=""
for round in $(seq 120); do
  sleep 0.5
  # As a person would when a loaded machine left the window without its emblems: open the
  # folder again; the new view asks the extension afresh, whose answers are known by then.
  # Not once a change is to follow: it must find the window as it was.
  if [ -z "$change" ] && { [ "$round" = 40 ] || [ "$round" = 80 ]; } && ! every_colour; then
    nautilus --new-window "$work/volume/Photos" >>"$work/nautilus.log" 2>&1 &
  fi
  look || continue
  every_colour && break
done
if [ -z "$change" ]; then
  echo "$counts"
  # Not what was waited for: what Nautilus said goes with the counts, for whoever looks.
  every_colour || said
  exit 0
fi
every_colour || { echo "the first look never showed every colour: $counts"; said; exit 1; }
echo "first look: $counts"

database=$(echo "$work/volume/.stovari/"Stovari-Account-*.db)
sql() { sqlite3 -cmd ".timeout 5000" "$database" "$1"; }
name=${item##*/}
news=()
# A rename or an exclusion comes a while after the first look: the folder's colours are stale
# and no read of it is due, so that only the news can bring the window up to date.
case $change in renamed|excluded) sleep 5 ;; esac
case $change in
  backed-up)
    sql "UPDATE file SET synchronized = '2024-01-01 00:00:00.0000000' WHERE name_long = '$name'"
    news=("$work/volume$item")
    settled() { case $counts in *blue=0*) return 0 ;; esac; return 1; } ;;
  renamed)
    renamed=renamed-$name
    # As a person renames in the window: Nautilus' own rename.
    gdbus call --session --dest org.gnome.Nautilus --object-path /org/gnome/Nautilus/FileOperations2 \
      --method org.gnome.Nautilus.FileOperations2.RenameURI "file://$work/volume$item" "$renamed" \
      "{}" >/dev/null
    for _ in $(seq 50); do [ -e "$work/volume${item%/*}/$renamed" ] && break; sleep 0.1; done
    # The backup sees the rename a moment later.
    sleep 1
    sql "UPDATE file SET name_long = '$renamed', name_short = '$renamed' WHERE name_long = '$name'"
    news=("$work/volume${item%/*}/$renamed")
    settled() { case $counts in *green=0*) return 1 ;; esac; return 0; } ;;
  excluded)
    id=$(sql "SELECT file_id FROM file WHERE name_long = '$name' AND is_folder = 1")
    news=("$work/volume$item")
    while IFS= read -r child; do news+=("$work/volume$item/$child"); done \
      < <(sql "SELECT name_long FROM file WHERE parent_id = '$id'")
    sql "UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id = '$id' OR parent_id = '$id'"
    settled() { [ "$counts" = "green=0 blue=0 red=0" ]; } ;;
  *) echo "unknown change: $change"; exit 2 ;;
esac
for path in "${news[@]}"; do echo "changed $path"; done
echo "news"
started=$(date +%s%N)
for round in $(seq 60); do
  sleep 0.5
  look || continue
  settled && break
done
echo "$counts"
settled || { said; exit 1; }
echo "settled in $(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }') s"
