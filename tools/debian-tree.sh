# tools/debian-tree.sh: what tools/debian-python and tools/bullseye-python
# share, sourced by both: making a Debian tree once, under a lock, and
# running a command chrooted into it.
#
# The sourcing script sets
#   NAME    its own name, for messages
#   TREE    where the tree lives;  LOCK  the lock file beside it
#   SUITE   the Debian release;    MIRROR  where its packages come from
#   STAMP   a file in the tree that holds what `wanted` printed when it was made
# and defines
#   wanted          prints everything the tree holds (a change remakes it)
#   fill_tree TMP   puts into the fresh minimal base TMP what the tree holds
#                   beyond it (its output goes to the log)
#   TREE_TAKES      how long making it takes, for the message it prints

die() { echo "$NAME: $*" >&2; exit 1; }

tree_ready() { [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(wanted)" ]; }

# tree_setup: makes the tree when it is missing or holds something else.
# Two callers at once are safe: the lock is held only while the tree is
# checked and made, in a temporary folder renamed into place when whole.
tree_setup() {
  tree_ready && return 0
  [ "$(id -u)" = 0 ] || die "making the $SUITE tree needs root (debootstrap, chroot); run as root"
  mkdir -p "$(dirname "$TREE")"
  ( flock 9; tree_ready || tree_make ) 9>"$LOCK"
}

tree_make() {
  command -v debootstrap >/dev/null ||
    { apt-get update -q && apt-get install -y -q debootstrap; } ||
    die "debootstrap is missing and apt-get could not install it"
  local tmp="$TREE.tmp"
  rm -rf "$tmp" "$TREE"
  echo "$NAME: making the $SUITE tree in $TREE ($TREE_TAKES)" >&2
  debootstrap --variant=minbase "$SUITE" "$tmp" "$MIRROR" >"$tmp.log" 2>&1 ||
    die "debootstrap $SUITE failed; its log: $tmp.log"
  fill_tree "$tmp" >>"$tmp.log" 2>&1 || die "filling the $SUITE tree failed; its log: $tmp.log"
  wanted >"$tmp/${STAMP#"$TREE"/}"
  mv "$tmp" "$TREE"
  rm -f "$tmp.log"
}

# tree_enter TREE MOUNT... -- CMD [ARG...]: runs CMD inside TREE, in the
# current directory when the tree has it, after mounting, in order, each
# MOUNT at its own path inside:
#   proc            a /proc of its own
#   checkout:DIR    DIR alone, without what is mounted below it
#   ro:PATH         PATH and what is below it, read-only
#   PATH            PATH and what is below it
# The mounts live in a mount namespace of the command's own: they end with
# it, and nothing stays mounted in the tree. TMPDIR is passed on only when it
# lies in a folder mounted writable (checkout:DIR or PATH): any other is not
# in the tree, whose own /tmp serves instead.
tree_enter() {
  local tree=$1 mount dir keep=
  for mount in "${@:2}"; do
    [ "$mount" = -- ] && break
    dir=${mount#checkout:}
    case "$dir" in /*) case "${TMPDIR:-}" in "$dir"|"$dir"/*) keep=1 ;; esac ;; esac
  done
  [ -n "$keep" ] || unset TMPDIR
  local script='
    set -eu
    tree=$1; shift
    # The tree its own mount, so that inside it "/" is a mount point, as a
    # program run there expects (unshare --mount-proc changes its propagation).
    mount --bind "$tree" "$tree"
    bind() { # bind SOURCE [ro]: SOURCE at the same path inside the tree
      if [ -d "$1" ]; then mkdir -p "$tree$1"
      else mkdir -p "$(dirname "$tree$1")"; [ -e "$tree$1" ] || : >"$tree$1"; fi
      mount --rbind "$1" "$tree$1"
      if [ "${2:-}" = ro ]; then mount -o remount,bind,ro "$tree$1"; fi
    }
    while [ "$1" != -- ]; do
      case "$1" in
        proc) mount -t proc proc "$tree/proc" ;;
        checkout:*) mkdir -p "$tree${1#checkout:}"; mount --bind "${1#checkout:}" "$tree${1#checkout:}" ;;
        ro:*) bind "${1#ro:}" ro ;;
        *) bind "$1" ;;
      esac
      shift
    done
    shift
    exec chroot "$tree" /bin/sh -c "cd \"\$1\" 2>/dev/null || cd /; shift; exec \"\$@\"" sh "$PWD" "$@"
  '
  unshare --mount --propagation private -- bash -c "$script" sh "$@"
}
