#!/usr/bin/env bash
# The package on a clean Debian 12, as a new user gets it: a minimal Debian 12
# made by debootstrap in a folder, `apt-get install ./tarvelo_*.deb` inside it
# (Depends only, no Recommends: what the package names must be enough), then
# `tarvelo --no-tray --no-browser` started there by an ordinary user, with a
# look over HTTP at its page and at where it keeps the user's files.
#
#   tests/package/debian12.sh PACKAGE.deb
#
# Needs root (chroot and mounts, in a mount namespace of its own, so nothing
# stays mounted) and debootstrap; exits 77 (skipped) without them. The
# minimal system is made once and kept, with every package apt fetched, in
# $TARVELO_DEBIAN12_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/tarvelo-debian12);
# each run installs into a fresh copy of it. Delete that folder to start
# from nothing. TARVELO_DEBIAN_MIRROR and TARVELO_DEBIAN_SECURITY name other
# mirrors.
set -euo pipefail

deb="${1:?usage: $0 PACKAGE.deb}"
deb="$(realpath "$deb")"
if [[ $(id -u) -ne 0 ]]; then echo "skipped: installing into a Debian root needs root"; exit 77; fi
for tool in debootstrap unshare chroot python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

cache="${TARVELO_DEBIAN12_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvelo-debian12}"
mirror="${TARVELO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security="${TARVELO_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}"
mkdir -p "$cache/archives/partial"
exec 9>"$cache/.lock"
flock 9  # one run at a time per cache
say() { printf '[debian12] %s\n' "$*"; }
t0=$SECONDS

# Runs a command in `root` with /proc, /dev and the shared package cache
# mounted, in a mount namespace of its own.
in_root() {
  local root="$1"; shift
  unshare --mount --fork bash -euc '
    root="$1" archives="$2"; shift 2
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" "$@"
  ' in_root "$root" "$cache/archives" "$@"
}

if [[ ! -f "$cache/base/.ready" ]]; then
  say "making a minimal Debian 12 in $cache/base"
  rm -rf "$cache/base.new"
  debootstrap --variant=minbase --cache-dir="$cache/archives" bookworm "$cache/base.new" "$mirror" \
    > "$cache/debootstrap.log" 2>&1 || { tail -n 30 "$cache/debootstrap.log"; exit 1; }
  cat > "$cache/base.new/etc/apt/sources.list" <<LIST
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
LIST
  cp /etc/resolv.conf "$cache/base.new/etc/resolv.conf"
  in_root "$cache/base.new" apt-get update -q > "$cache/apt-update.log" 2>&1 || { tail -n 30 "$cache/apt-update.log"; exit 1; }
  in_root "$cache/base.new" useradd --create-home --shell /bin/bash tester
  touch "$cache/base.new/.ready"
  mv "$cache/base.new" "$cache/base"
  say "made in $((SECONDS - t0)) s"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvelo-debian12-XXXXXX")"
pid_file="$work/pid"
cleanup() {
  if [[ -s "$pid_file" ]]; then kill "$(cat "$pid_file")" 2>/dev/null || true; fi
  rm -rf "$work"
  say "cleaned up ($((SECONDS - t0)) s)"
}
trap cleanup EXIT
cp -a "$cache/base" "$work/root"
say "copied the minimal system ($((SECONDS - t0)) s)"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
cp "$deb" "$work/root/tmp/"
name="$(basename "$deb")"

say "apt-get install ./$name"
install() {
  in_root "$work/root" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "/tmp/$name" \
    > "$work/apt.log" 2>&1
}
if ! install; then
  # The package lists kept with the base may be older than the mirror.
  say "refreshing the package lists"
  in_root "$work/root" apt-get update -q >> "$work/apt.log" 2>&1 && install ||
    { tail -n 40 "$work/apt.log"; exit 1; }
fi
say "installed ($((SECONDS - t0)) s so far)"

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# Started as the user would, in a session with nothing but a home folder.
unshare --mount --fork bash -euc '
  root="$1" port="$2" pid_file="$3"
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  chroot --userspec=tester:tester "$root" env -i HOME=/home/tester PATH=/usr/bin:/bin LANG=C.UTF-8 \
    TARVELO_PORT="$port" /usr/bin/tarvelo --no-tray --no-browser > "$root/tmp/tarvelo.out" 2>&1 &
  echo $! > "$pid_file"
  wait
' start "$work/root" "$port" "$pid_file" &
runner=$!

say "talking to it on 127.0.0.1:$port"
status=0
python3 - "$work/root" "$port" <<'PY' || status=$?
import json, os, stat, sys, time, urllib.request
root, port = sys.argv[1], int(sys.argv[2])
base = "http://127.0.0.1:%d" % port
token = ""  # the user's bridge token, read once the program made it
def get(path):
    req = urllib.request.Request(base + path, headers={"X-Tarvelo-Token": token} if token else {})
    return urllib.request.urlopen(req, timeout=20).read()
def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", "X-Tarvelo-Token": token})
    return json.loads(urllib.request.urlopen(req, timeout=20).read())
for _ in range(300):
    try:
        page = get("/")
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("the program never answered:\n" + open(os.path.join(root, "tmp/tarvelo.out")).read())
token_file = os.path.join(root, "home/tester/.config/tarvelo/bridge-token")
st = os.stat(token_file)
assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid != 0, ("bridge-token", oct(st.st_mode), st.st_uid)
token = open(token_file).read().strip()
page = get("/")
assert page == open(os.path.join(root, "usr/share/tarvelo/tray/tarvelo.html"), "rb").read(), "not the installed page"
system = json.loads(get("/api/bridge/system"))
assert system["layout"] == "installed", system
assert system["resource_dir"] == "/usr/share/tarvelo", system
assert system["data_dir"] == "/home/tester/.local/share/tarvelo", system
assert post("/api/bridge/save-setting", {"key": "model", "value": "debian12"}) == {"ok": True}
assert json.loads(get("/api/bridge/config"))["model"] == "debian12"
data = os.path.join(root, "home/tester/.local/share/tarvelo")
for name, mode in (("", 0o700), ("config.json", 0o600), ("tarvelo.log", 0o600)):
    st = os.stat(os.path.join(data, name))
    assert stat.S_IMODE(st.st_mode) == mode, (name, oct(st.st_mode))
    assert st.st_uid != 0, (name, "owned by root")
log = json.loads(get("/api/bridge/logs?count=20"))
assert any("Tarvelo v" in line and "启动" in line for line in log), log
print("[debian12] page, settings and the user's folder are as they should be")
PY
if [[ $status -ne 0 ]]; then
  echo "--- the program's output"; cat "$work/root/tmp/tarvelo.out" || true
fi
kill "$(cat "$pid_file")" 2>/dev/null || true
wait "$runner" 2>/dev/null || true
say "checked ($((SECONDS - t0)) s)"
exit $status
