#!/usr/bin/env bash
# Checks tools/framework.sh without building anything:
#   sources  the archives are checked against SHA256SUMS and unpacked per module;
#   clone    with no usable archives, the same tags are cloned from git repositories (here
#            local ones made from the archives) and give the same trees;
#   nothing  with neither, it stops with a message naming the three ways it tried;
#   cache    the cache folder follows the versions, the recipe and the flags.
# Usage: framework_test.sh CASE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
script=$top/tools/framework.sh
archives=${SORAN_EPICS_SOURCES:-$top/../shared/epics}
work=$(mktemp -d "${TMPDIR:-/tmp}/soran-framework-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset EPICS_BASE ASYN ADCORE

fail() { echo "FAIL: $*" >&2; exit 1; }
modules() { sed -n 's/^  "\([A-Za-z-]*\) *\([A-Za-z0-9.-]*\) .*"$/\1 \2/p' "$script"; }

[ -d "$archives" ] || { echo "SKIP: no archives in $archives"; exit 0; }

case ${1:-} in
  sources)
    SORAN_EPICS_SOURCES=$archives "$script" fetch "$work/out" 2>"$work/log"
    while read -r name tag; do
      [ -f "$work/out/$name/configure/RELEASE" ] || fail "$name not unpacked into $work/out/$name"
    done < <(modules)
    # A damaged archive is refused, naming the check.
    mkdir "$work/bad"
    cp "$archives"/*.tar.gz "$archives/SHA256SUMS" "$work/bad/"
    chmod u+w "$work/bad"/*
    printf 'x' >>"$work/bad/asyn-R4-45.tar.gz"
    if SORAN_EPICS_SOURCES=$work/bad SORAN_EPICS_GIT=file://$work/none "$script" fetch "$work/out2" 2>"$work/log2"; then
      fail "a damaged archive was taken"
    fi
    grep -q "does not match SHA256SUMS" "$work/log2" || fail "no checksum message: $(cat "$work/log2")"
    ;;
  clone)
    # Git repositories holding the archives' trees, tagged as upstream tags them.
    mkdir -p "$work/repos" "$work/ref"
    while read -r name tag; do
      tar -xzf "$archives/$name-$tag.tar.gz" -C "$work/ref"
      mv "$work/ref/$name-$tag" "$work/ref/$name"
      cp -a "$work/ref/$name" "$work/repos/$name"
      (cd "$work/repos/$name" && git init -q && git add -A -f &&
       git -c user.name=test -c user.email=test@localhost commit -qm "$tag" && git tag "$tag") ||
        fail "cannot make the repository of $name"
    done < <(modules)
    SORAN_EPICS_SOURCES=$work/no-archives SORAN_EPICS_GIT=file://$work/repos \
      "$script" fetch "$work/out" 2>"$work/log" || fail "clone failed: $(cat "$work/log")"
    grep -q "cloning asyn R4-45 from file://$work/repos/asyn" "$work/log" || fail "no clone message: $(cat "$work/log")"
    while read -r name tag; do
      # Git keeps no empty folders (base's pvAccess modules are empty in the archive).
      find "$work/ref/$name" -type d -empty -delete
      diff -rq "$work/ref/$name" "$work/out/$name" || fail "the clone of $name differs from its archive"
    done < <(modules)
    # A tag the repository does not have is a failure with git's reason.
    (cd "$work/repos/calc" && git tag -d R3-7-5 >/dev/null)
    if SORAN_EPICS_SOURCES=$work/no-archives SORAN_EPICS_GIT=file://$work/repos \
         "$script" fetch "$work/out2" 2>"$work/log2"; then
      fail "a missing tag was taken"
    fi
    grep -q "could not clone calc R3-7-5" "$work/log2" || fail "no message for the missing tag: $(cat "$work/log2")"
    ;;
  nothing)
    if SORAN_EPICS_SOURCES=$work/no-archives SORAN_EPICS_GIT=file://$work/no-repos \
         "$script" fetch "$work/out" 2>"$work/log"; then
      fail "fetch succeeded with nothing to fetch from"
    fi
    for text in "1. a site installation: EPICS_BASE, ASYN and ADCORE" "2. source archives in $work/no-archives" \
                "3. git clones from file://$work/no-repos" "Provide one of them"; do
      grep -qF "$text" "$work/log" || fail "message lacks \"$text\": $(cat "$work/log")"
    done
    ;;
  cache)
    export XDG_CACHE_HOME=$work/cache
    a=$("$script" where)
    b=$("$script" where)
    c=$(SORAN_FRAMEWORK_CFLAGS=-fsanitize=thread "$script" where)
    d=$(SORAN_FRAMEWORK_DIR=$work/mine "$script" where)
    [ "$a" = "$b" ] || fail "the same recipe names two folders: $a $b"
    [ "$a" != "$c" ] || fail "other flags reuse the folder $a"
    [ "$d" = "$work/mine" ] || fail "SORAN_FRAMEWORK_DIR is not followed: $d"
    case $a in "$work/cache/soran-framework/base-R7.0.8.1_asyn-R4-45_adcore-R3-14-"*) ;;
      *) fail "the folder is not named after the versions: $a" ;; esac
    # A changed build step is a changed recipe.
    cp "$script" "$work/framework.sh"
    sed -i 's/^  build_module busy /  build_module busy  /' "$work/framework.sh"
    e=$(bash "$work/framework.sh" where)
    [ "$e" != "$a" ] || fail "a changed recipe reuses the folder $a"
    # A site installation is taken as it is; a folder that is not one is refused.
    if EPICS_BASE=$work ASYN=$work ADCORE=$work "$script" env >/dev/null 2>"$work/log"; then
      fail "a folder without configure/ was taken as EPICS base"
    fi
    grep -q "EPICS_BASE=$work is not a built EPICS module" "$work/log" || fail "no message: $(cat "$work/log")"
    ;;
  *)
    echo "usage: $0 sources|clone|nothing|cache" >&2
    exit 2
    ;;
esac
echo "PASS: $1"
