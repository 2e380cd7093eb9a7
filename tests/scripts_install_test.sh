#!/usr/bin/env bash
# What the scripts install, seen by stand-ins on the PATH: a dpkg-query that
# finds nothing installed, a user who is not root, a sudo that clears the
# environment as the real one does, and an apt-get that notes what it was
# asked and its DEBIAN_FRONTEND, then fails the install so that the script
# stops there. Usage: scripts_install_test.sh SOURCE_DIR
set -uo pipefail
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
log=$scratch/apt.log
cat > "$scratch/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat > "$scratch/bin/id" <<'EOF'
#!/bin/sh
echo 1000
EOF
cat > "$scratch/bin/sudo" <<'EOF'
#!/bin/sh
exec env -i PATH="$PATH" QN_APT_LOG="$QN_APT_LOG" "$@"
EOF
cat > "$scratch/bin/apt-get" <<'EOF'
#!/bin/sh
echo "${DEBIAN_FRONTEND:-unset} $*" >> "$QN_APT_LOG"
[ "$1" = install ] && exit 1
exit 0
EOF
chmod +x "$scratch/bin/"*

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run WHAT COMMAND...: runs the command with the stand-ins; sets `asked` to
# the packages of its install, one a line, and `frontend` to the install's
# DEBIAN_FRONTEND.
run() {
    local what=$1
    shift
    : > "$log"
    env PATH="$scratch/bin:$PATH" QN_APT_LOG="$log" "$@" > "$scratch/out" 2>&1
    local install
    install=$(grep -m1 ' install ' "$log")
    if [ -z "$install" ]; then
        fail "$what asked for no install: $(cat "$scratch/out")"
        asked=""
        frontend=""
        return
    fi
    frontend=${install%% *}
    asked=$(tr ' ' '\n' <<< "${install#* install -y --no-install-recommends }" | sort -u)
}
has() { grep -qx "$1" <<< "$asked"; }

# Each command with the packages it must ask for and those it must not:
# the CI's tools (a compiler of its own, lintian, a window manager, the
# benchmarks' library) only for the whole suite.
ci_only=(clang lintian openbox libbenchmark-dev desktop-file-utils)
check() {
    local what=$1 wanted=$2 unwanted=$3 p
    for p in $wanted; do has "$p" || fail "$what does not install $p"; done
    for p in $unwanted; do ! has "$p" || fail "$what installs $p"; done
    [ "$frontend" = noninteractive ] || fail "$what installs with DEBIAN_FRONTEND $frontend through sudo"
}

run "scripts/package" env -u DISPLAY "$root/scripts/package"
check "scripts/package" "qt6-base-dev dpkg-dev file" "${ci_only[*]} googletest umockdev xvfb imagemagick"

run "scripts/demo on a desktop" env DISPLAY=:99 "$root/scripts/demo"
check "scripts/demo on a desktop" "qt6-base-dev googletest libgmock-dev umockdev libumockdev-dev" \
    "${ci_only[*]} xvfb imagemagick dpkg-dev"

run "scripts/demo without a desktop" env -u DISPLAY "$root/scripts/demo"
check "scripts/demo without a desktop" "qt6-base-dev googletest umockdev xvfb xauth xdotool imagemagick fonts-dejavu-core" \
    "${ci_only[*]} dpkg-dev"

run "scripts/run" env DISPLAY=:99 "$root/scripts/run"
check "scripts/run" "cmake qt6-base-dev libudev-dev" "${ci_only[*]} googletest umockdev xvfb imagemagick"

run "scripts/test" "$root/scripts/test"
check "scripts/test" "${ci_only[*]} qt6-base-dev googletest umockdev xvfb imagemagick xdotool x11-utils dpkg-dev locales" ""

[ "$failures" -eq 0 ] && echo "every command installs what it needs, without asking"
exit $((failures > 0))
