#!/usr/bin/env bash
# Installs what Trimweld needs on Debian 12 and builds the FFmpeg 7.1 shared
# libraries once into a cache outside the checkout. Safe to run again: a warm
# machine finishes in seconds and needs no network.
#
# Prints the FFmpeg prefix (include/ and lib/) on its last line of stdout.
set -euo pipefail

FFMPEG_SERIES=7.1
CACHE_ROOT=${TRIMWELD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trimweld}

log() { printf '[setup] %s\n' "$*" >&2; }

# Never waits for a password: a machine without password-less sudo stops at
# once with a message instead of hanging in a prompt nobody sees.
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -n"; fi
need_root() {
  [ -z "$SUDO" ] && return 0
  if ! command -v sudo >/dev/null 2>&1 || ! sudo -n true 2>/dev/null; then
    log "installing Debian packages needs root: run as root or give this user password-less sudo"
    log "(or install them by hand: $*)"
    exit 1
  fi
}

# Several checkouts on one machine may run this at the same time: apt and the
# FFmpeg build are serialised through lock files in the cache.
mkdir -p "$CACHE_ROOT"
exec 8>"$CACHE_ROOT/.packages.lock"
flock 8

# The encoders the FFmpeg build links against.
ENCODER_DEV_PACKAGES=(
  libx264-dev libx265-dev libmp3lame-dev libvpx-dev libvorbis-dev libopus-dev
  libxvidcore-dev libtheora-dev libspeex-dev libgsm1-dev libaom-dev
  libopenh264-dev libopencore-amrnb-dev libvo-amrwbenc-dev
)
PACKAGES=(
  build-essential g++ cmake ninja-build nasm pkg-config patchelf xz-utils
  dpkg-dev gpgv debian-archive-keyring ca-certificates
  "${ENCODER_DEV_PACKAGES[@]}"
  libsdl2-dev libsoundtouch-dev libsoundtouch1
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev libx11-dev
  libcurl4-openssl-dev libssl-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth openbox libxcb-xtest0-dev libxcb-xfixes0-dev
)

# One dpkg query for the lot keeps a warm run short.
installed=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "${PACKAGES[@]}" 2>/dev/null \
               | awk -F'|' '$1 ~ /^ii/ { printf "%s ", $2 }' || true) "
missing=()
for p in "${PACKAGES[@]}"; do
  case "$installed" in *" $p "*) ;; *) missing+=("$p") ;; esac
done
if [ ${#missing[@]} -gt 0 ]; then
  need_root "${missing[*]}"
  log "installing Debian packages: ${missing[*]}"
  aptlog=$(mktemp)
  if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
           --no-install-recommends "${missing[@]}"; } >"$aptlog" 2>&1; then
    tail -n 40 "$aptlog" >&2; rm -f "$aptlog"; exit 1
  fi
  rm -f "$aptlog"
fi
exec 8>&-

# The external encoders and decoders the codec tables name, as Debian 12 offers them.
CONFIGURE_OPTS=(
  --enable-shared --disable-static --disable-programs --disable-doc
  --enable-gpl --enable-version3
  --enable-libx264 --enable-libx265 --enable-libmp3lame --enable-libvpx
  --enable-libvorbis --enable-libopus --enable-libxvid --enable-libtheora
  --enable-libspeex --enable-libgsm --enable-libaom --enable-libopenh264
  --enable-libopencore-amrnb --enable-libvo-amrwbenc
)

# The libraries link against the release's encoder libraries, so the cache is
# keyed by the release and their installed versions as well as by the
# options: a cache carried to another release, or outlived by an upgrade of
# one of them, is rebuilt instead of failing when the libraries are loaded.
release=$( (. /etc/os-release && echo "${ID:-unknown}-${VERSION_ID:-${VERSION_CODENAME:-unknown}}") 2>/dev/null \
          || echo unknown)
declare -A version_of=()
while IFS='|' read -r p v; do version_of[$p]=$v; done \
  < <(dpkg-query -W -f='${Package}|${Version}\n' "${ENCODER_DEV_PACKAGES[@]}")
encoder_versions=()
for p in "${ENCODER_DEV_PACKAGES[@]}"; do encoder_versions+=("$p=${version_of[$p]:-}"); done
opts_hash=$(printf '%s\n' "$FFMPEG_SERIES" "$release" "${encoder_versions[@]}" "${CONFIGURE_OPTS[@]}" \
            | sha256sum | cut -c1-12)
PREFIX="$CACHE_ROOT/ffmpeg-$FFMPEG_SERIES-$opts_hash"

if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

# One build per key at a time; whoever waited finds the finished cache.
exec 9>"$PREFIX.lock"
if ! flock -n 9; then
  log "another setup run is building $PREFIX; waiting for it"
  flock 9
fi
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

log "building FFmpeg $FFMPEG_SERIES shared libraries into $PREFIX (first run only)"
WORK="$CACHE_ROOT/work-$opts_hash"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" \
         "$WORK/apt/sources.list.d" "$WORK/src"

# A private source list for the trixie suite: the system's apt configuration
# stays untouched, and the archive URI is the one this machine already uses.
uri=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
fi
[ -n "$uri" ] || { log "no Debian archive URI found in the machine's apt sources"; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb-src [signed-by=$keyring] $uri trixie main" > "$WORK/apt/sources.list"

APT_OPTS=(
  -o "Dir::Etc::sourcelist=$WORK/apt/sources.list"
  -o "Dir::Etc::sourceparts=$WORK/apt/sources.list.d"
  -o "Dir::State::Lists=$WORK/apt/lists"
  -o "Dir::Cache=$WORK/apt/cache"
  -o "APT::Sandbox::User=root"
)
log "fetching the FFmpeg $FFMPEG_SERIES source package"
apt-get "${APT_OPTS[@]}" update -qq >&2
version=$(apt-cache "${APT_OPTS[@]}" showsrc ffmpeg | awk '/^Version:/ {print $2}' | sort -V | tail -n 1)
case "$version" in
  *:"$FFMPEG_SERIES".*) ;;
  *) log "the trixie source package carries FFmpeg $version, not $FFMPEG_SERIES"; exit 1 ;;
esac
(cd "$WORK/src" && apt-get "${APT_OPTS[@]}" source --download-only "ffmpeg=$version" >&2)
tar -xf "$WORK"/src/ffmpeg_*.orig.tar.xz -C "$WORK/src"
srcdir=$(find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)

log "configuring FFmpeg ($(basename "$srcdir"))"
mkdir -p "$WORK/build"
cd "$WORK/build"
"$srcdir/configure" --prefix="$PREFIX" "${CONFIGURE_OPTS[@]}" >"$WORK/configure.log" 2>&1 || {
  tail -n 30 "$WORK/configure.log" >&2; tail -n 40 ffbuild/config.log >&2 || true; exit 1; }

log "compiling FFmpeg on $(nproc) cores"
make -j"$(nproc)" >"$WORK/make.log" 2>&1 || { tail -n 40 "$WORK/make.log" >&2; exit 1; }
make install >"$WORK/install.log" 2>&1 || { tail -n 40 "$WORK/install.log" >&2; exit 1; }

# Every library finds its siblings in its own folder.
for f in "$PREFIX"/lib/lib*.so.*.*.*; do
  patchelf --set-rpath '$ORIGIN' "$f"
done
rm -rf "$WORK"
touch "$PREFIX/.complete"
log "FFmpeg ready in $PREFIX"
echo "$PREFIX"
