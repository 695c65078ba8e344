#!/usr/bin/env bash
# Finds or builds the EPICS framework the module builds on: EPICS base, asyn, ADCore, the
# busy, calc and autosave modules of the example IOC, and pvxs (pvAccess: the plugin's
# results PV and the example IOC's pvAccess server; optional).
#
#   tools/framework.sh env          finds or builds it, then prints shell assignments
#                                   (EPICS_BASE=..., ASYN=..., ...) for `eval`
#   tools/framework.sh fetch DIR    only gets the sources into DIR (one folder per module),
#                                   the same way a build would; nothing is built
#   tools/framework.sh where        prints the cache folder a build would use
#
# Where the framework comes from, in this order:
#   1. a site installation: EPICS_BASE, ASYN and ADCORE (and BUSY, CALC, AUTOSAVE for the
#      example IOC, PVXS for pvAccess) naming built modules; nothing is built then, and
#      without PVXS the module is built for Channel Access only;
#   2. the source archives in SORAN_EPICS_SOURCES (default: ../shared/epics beside the clone),
#      checked against their SHA256SUMS;
#   3. clones of the same tags from SORAN_EPICS_GIT/<module> (default: the public repositories).
# 2 and 3 are built once into a cache folder, SORAN_FRAMEWORK_DIR, by default
# ${XDG_CACHE_HOME:-~/.cache}/soran-framework/<versions>-<recipe>; the recipe part is a hash
# of this file's build steps, the compiler and SORAN_FRAMEWORK_CFLAGS, so a changed recipe
# or flag builds a new folder instead of reusing a stale one.
# SORAN_FRAMEWORK_CFLAGS: extra compiler flags for every framework library (for example an
# instrumented build for a sanitizer run); SORAN_FRAMEWORK_PVXS=NO: a framework without
# pvxs (its own cache folder; PVXS is printed empty); SORAN_JOBS: parallel jobs (default:
# all cores).
# A cache folder made before pvxs was part of the framework has another recipe hash: it is
# left as it is and the framework, pvxs included, is built into a new folder.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)

# module  tag  public repository
modules=(
  "epics-base R7.0.8.1 https://github.com/epics-base/epics-base.git"
  "calc       R3-7-5   https://github.com/epics-modules/calc.git"
  "asyn       R4-45    https://github.com/epics-modules/asyn.git"
  "autosave   R6-0     https://github.com/epics-modules/autosave.git"
  "busy       R1-7-4   https://github.com/epics-modules/busy.git"
  "ADCore     R3-14    https://github.com/areaDetector/ADCore.git"
  "pvxs       1.5.2    https://github.com/epics-base/pvxs.git"
)

say() { printf 'framework: %s\n' "$*" >&2; }
die() { printf 'framework: ERROR: %s\n' "$*" >&2; exit 1; }

jobs=${SORAN_JOBS:-$(nproc 2>/dev/null || echo 2)}
sources=${SORAN_EPICS_SOURCES:-$top/../shared/epics}
git_base=${SORAN_EPICS_GIT:-}
extra_cflags=${SORAN_FRAMEWORK_CFLAGS:-}
case ${SORAN_FRAMEWORK_PVXS:-YES} in
  YES|yes) with_pvxs=YES ;;
  NO|no) with_pvxs=NO ;;
  *) die "SORAN_FRAMEWORK_PVXS must be YES or NO, not ${SORAN_FRAMEWORK_PVXS}" ;;
esac
if [ "$with_pvxs" = NO ]; then
  for i in "${!modules[@]}"; do
    case ${modules[$i]} in pvxs\ *) unset 'modules[i]' ;; esac
  done
  modules=("${modules[@]}")
fi

# The build steps below, the compiler and the extra flags make up the recipe.
recipe_hash() {
  {
    sed -n '/^# --- recipe begin/,/^# --- recipe end/p' "${BASH_SOURCE[0]}"
    printf '%s\n' "${modules[@]}"
    ${CC:-gcc} --version 2>/dev/null | head -n 1
    ${CXX:-g++} --version 2>/dev/null | head -n 1
    printf 'cflags=%s\n' "$extra_cflags"
    printf 'pvxs=%s\n' "$with_pvxs"
  } | sha256sum | cut -c1-12
}

default_dir() {
  local names="" m
  for m in "${modules[@]}"; do
    set -- $m
    case $1 in epics-base) names+="base-$2" ;; ADCore) names+="_adcore-$2" ;; asyn) names+="_asyn-$2" ;; esac
  done
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/soran-framework/${names}-$(recipe_hash)"
}

cache=${SORAN_FRAMEWORK_DIR:-$(default_dir)}

# ---------------------------------------------------------------- getting the sources
# Unpacks or clones every module into $1/<module>; returns non-zero with a reason on stderr.
from_archives() {
  local dest=$1 m name tag
  [ -d "$sources" ] || { say "no source archives in $sources"; return 1; }
  [ -f "$sources/SHA256SUMS" ] || { say "no SHA256SUMS in $sources"; return 1; }
  for m in "${modules[@]}"; do
    set -- $m; name=$1 tag=$2
    [ -f "$sources/$name-$tag.tar.gz" ] || { say "missing $sources/$name-$tag.tar.gz"; return 1; }
  done
  say "checking the archives in $sources against SHA256SUMS"
  local list
  list=$(for m in "${modules[@]}"; do set -- $m; echo "$1-$2.tar.gz"; done)
  if ! (cd "$sources" && grep -F -f <(echo "$list") SHA256SUMS | sha256sum --check --quiet --strict >&2); then
    say "an archive in $sources does not match SHA256SUMS"
    return 1
  fi
  [ "$(cd "$sources" && grep -c -F -f <(echo "$list") SHA256SUMS)" -eq ${#modules[@]} ] ||
    { say "SHA256SUMS in $sources does not list every archive"; return 1; }
  mkdir -p "$dest"
  for m in "${modules[@]}"; do
    set -- $m; name=$1 tag=$2
    rm -rf "${dest:?}/$name" "$dest/$name-$tag"
    tar -xzf "$sources/$name-$tag.tar.gz" -C "$dest"
    [ -d "$dest/$name-$tag" ] || { say "$name-$tag.tar.gz does not unpack to $name-$tag/"; return 1; }
    mv "$dest/$name-$tag" "$dest/$name"
  done
}

from_git() {
  local dest=$1 m name tag url
  command -v git >/dev/null || { say "git is not installed"; return 1; }
  mkdir -p "$dest"
  for m in "${modules[@]}"; do
    set -- $m; name=$1 tag=$2 url=$3
    [ -n "$git_base" ] && url="$git_base/$name"
    say "cloning $name $tag from $url"
    rm -rf "${dest:?}/$name"
    # Submodules stay out: base builds without its pvAccess modules.
    if ! out=$(git -c advice.detachedHead=false clone --quiet --depth 1 --branch "$tag" \
                 "$url" "$dest/$name" 2>&1); then
      printf '%s\n' "$out" | sed 's/^/framework:   git: /' >&2
      say "could not clone $name $tag from $url"
      return 1
    fi
    rm -rf "$dest/$name/.git"
  done
}

# Gets the sources by the second or third way; says which were tried when neither works.
get_sources() {
  local dest=$1
  if from_archives "$dest"; then return 0; fi
  say "trying the public repositories instead"
  if from_git "$dest"; then return 0; fi
  cat >&2 <<EOF
framework: ERROR: the EPICS framework could not be found or built. Tried, in this order:
  1. a site installation: EPICS_BASE, ASYN and ADCORE are not all set
     (set them to built modules, and BUSY, CALC, AUTOSAVE for the example IOC);
  2. source archives in $sources (SORAN_EPICS_SOURCES names another folder): see above;
  3. git clones from ${git_base:-the public repositories} (SORAN_EPICS_GIT names a mirror
     holding epics-base, asyn, ADCore, busy, calc, autosave and pvxs): see above.
Provide one of them and run this again.
EOF
  return 1
}

# ---------------------------------------------------------------- building
# --- recipe begin
write_site_files() {
  local c=$1
  # One RELEASE.local for every module: all name the others by the same paths, so the
  # IOC's release check finds no module disagreeing with another. Modules that are not
  # built (sscan, seq, ipac) are left out by empty definitions.
  cat >"$c/support/RELEASE.local" <<EOF
EPICS_BASE=$c/epics-base
SUPPORT=$c/support
ASYN=\$(SUPPORT)/asyn
CALC=\$(SUPPORT)/calc
BUSY=\$(SUPPORT)/busy
AUTOSAVE=\$(SUPPORT)/autosave
AREA_DETECTOR=\$(SUPPORT)/areaDetector
ADCORE=\$(AREA_DETECTOR)/ADCore
SSCAN=
SNCSEQ=
IPAC=
EOF
  # ADCore reads its module locations and options from the areaDetector top folder.
  mkdir -p "$c/support/areaDetector/configure"
  echo "include $c/support/RELEASE.local" >"$c/support/areaDetector/configure/RELEASE_LIBS_INCLUDE"
  echo "include $c/support/RELEASE.local" >"$c/support/areaDetector/configure/RELEASE_PRODS_INCLUDE"
  # Debian's libtiff and libxml2 instead of ADSupport; no pvAccess in this base.
  cat >"$c/support/areaDetector/configure/CONFIG_SITE" <<EOF
WITH_PVA=NO
WITH_QSRV=NO
WITH_BLOSC=NO
WITH_BITSHUFFLE=NO
WITH_GRAPHICSMAGICK=NO
WITH_HDF5=NO
WITH_JPEG=NO
WITH_NETCDF=NO
WITH_NEXUS=NO
WITH_OPENCV=NO
WITH_SZIP=NO
WITH_ZLIB=NO
WITH_BOOST=NO
WITH_TIFF=YES
TIFF_EXTERNAL=YES
XML2_EXTERNAL=YES
XML2_INCLUDE=/usr/include/libxml2
BUILD_IOCS=NO
EOF
  # asyn's RPC-based GPIB/VXI-11 support needs libtirpc on current Debian.
  cat >"$c/support/CONFIG_SITE.local" <<EOF
TIRPC=YES
BUILD_IOCS=NO
EOF
  # Extra flags (an instrumented build for a sanitizer run) go to every module: base
  # reads its own CONFIG_SITE.local, the support modules support/CONFIG_SITE.local,
  # ADCore the areaDetector CONFIG_SITE.
  if [ -n "$extra_cflags" ]; then
    local flags
    flags=$(printf 'USR_CFLAGS += %s\nUSR_CXXFLAGS += %s\nUSR_LDFLAGS += %s\n' \
      "$extra_cflags" "$extra_cflags" "$extra_cflags")
    echo "$flags" >"$c/epics-base/configure/CONFIG_SITE.local"
    echo "$flags" >>"$c/support/CONFIG_SITE.local"
    echo "$flags" >>"$c/support/areaDetector/configure/CONFIG_SITE"
  fi
}

build_module() { # build_module NAME DIR [make arguments]
  local name=$1 dir=$2 start=$SECONDS log
  shift 2
  log="$cache/logs/$name.log"
  say "building $name (log: $log)"
  if ! make -C "$dir" -j "$jobs" "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "building $name failed after $((SECONDS - start)) s; the whole log is $log"
  fi
  say "built $name in $((SECONDS - start)) s"
}

build_all() {
  local c=$cache
  write_site_files "$c"
  # Tests and examples of the modules are not built: only what the plugin and the IOC use.
  build_module epics-base "$c/epics-base"
  build_module calc "$c/support/calc"
  build_module asyn "$c/support/asyn"
  build_module autosave "$c/support/autosave"
  build_module busy "$c/support/busy"
  build_module ADCore "$c/support/areaDetector/ADCore"
  # pvxs needs EPICS base alone (and Debian's libevent: its bundled copy is not used). Its
  # own tests and examples are left out: the library, the IOC part (QSRV 2) and the
  # client tools (pvxget, pvxmonitor) are what the module and its tests use.
  if [ "$with_pvxs" = YES ]; then
    build_module pvxs "$c/support/pvxs" configure setup src ioc tools
  fi
}
# --- recipe end

place_sources() { # moves the unpacked modules into the cache layout
  local src=$1 c=$cache
  mkdir -p "$c/support/areaDetector"
  mv "$src/epics-base" "$c/epics-base"
  mv "$src/calc" "$src/asyn" "$src/autosave" "$src/busy" "$c/support/"
  mv "$src/ADCore" "$c/support/areaDetector/ADCore"
  if [ -d "$src/pvxs" ]; then mv "$src/pvxs" "$c/support/pvxs"; fi
}

print_env() { # print_env BASE ASYN ADCORE BUSY CALC AUTOSAVE PVXS
  printf 'EPICS_BASE=%q\nASYN=%q\nADCORE=%q\nBUSY=%q\nCALC=%q\nAUTOSAVE=%q\nPVXS=%q\n' "$@"
  printf 'EPICS_HOST_ARCH=%q\n' "$(perl "$1/lib/perl/EpicsHostArch.pl" 2>/dev/null || echo linux-x86_64)"
}

ensure_built() {
  if [ -f "$cache/.complete" ]; then
    say "using the framework built in $cache"
    return 0
  fi
  mkdir -p "$(dirname "$cache")"
  exec 9>"$cache.lock"
  if ! flock -n 9; then
    say "another set-up is building $cache; waiting for it"
    flock 9
  fi
  if [ -f "$cache/.complete" ]; then
    say "using the framework built in $cache"
    return 0
  fi
  local start=$SECONDS
  if [ "$with_pvxs" = YES ]; then
    say "building EPICS base, calc, asyn, autosave, busy, ADCore and pvxs into $cache"
    say "(once per recipe; about 5 minutes on 2 cores)"
  else
    say "building EPICS base, calc, asyn, autosave, busy and ADCore into $cache"
    say "(once per recipe; about 3 minutes on 2 cores)"
  fi
  rm -rf "${cache:?}" "$cache.src"
  get_sources "$cache.src" || exit 1
  mkdir -p "$cache/logs"
  place_sources "$cache.src"
  rm -rf "$cache.src"
  build_all
  date -u +%FT%TZ >"$cache/.complete"
  say "framework ready in $((SECONDS - start)) s: $cache"
}

verb=${1:-env}
case $verb in
  where)
    echo "$cache"
    ;;
  fetch)
    [ $# -ge 2 ] || die "usage: $0 fetch DIR"
    get_sources "$2"
    ;;
  env)
    if [ -n "${EPICS_BASE:-}" ] && [ -n "${ASYN:-}" ] && [ -n "${ADCORE:-}" ]; then
      site_pvxs=${PVXS:-}
      [ "$with_pvxs" = YES ] || site_pvxs=
      for v in EPICS_BASE ASYN ADCORE site_pvxs; do
        [ -z "${!v}" ] || [ -d "${!v}/configure" ] ||
          die "${v#site_}=${!v} is not a built EPICS module (no configure/ in it)"
      done
      say "using the site installation: EPICS_BASE=$EPICS_BASE ASYN=$ASYN ADCORE=$ADCORE" \
          "PVXS=${site_pvxs:-(none: Channel Access only)}"
      print_env "$EPICS_BASE" "$ASYN" "$ADCORE" "${BUSY:-}" "${CALC:-}" "${AUTOSAVE:-}" "$site_pvxs"
    else
      ensure_built
      pvxs_dir=
      [ "$with_pvxs" = YES ] && pvxs_dir=$cache/support/pvxs
      print_env "$cache/epics-base" "$cache/support/asyn" "$cache/support/areaDetector/ADCore" \
        "$cache/support/busy" "$cache/support/calc" "$cache/support/autosave" "$pvxs_dir"
    fi
    ;;
  *)
    die "usage: $0 env|fetch DIR|where"
    ;;
esac
