# Sourced by scripts/run and scripts/test: installs the Debian packages the
# project builds with when any is missing (a fresh Debian 12 machine, as root).
QN_PACKAGES=(
    # Builds: ninja schedules them far better than make; lld links faster.
    cmake make ninja-build lld g++ pkg-config
    googletest libgtest-dev libgmock-dev
    libbenchmark-dev
    clang libclang-rt-14-dev libudev-dev umockdev libumockdev-dev
    # The program's windows; an X server, its cookie and image tools for the
    # screenshots; locale definitions (localedef) for the tests of reading
    # numbers without the locale; a font for text in renderings.
    qt6-base-dev xvfb xauth imagemagick locales fonts-dejavu-core
    # The Debian package: cpack's dependency list (dpkg-shlibdeps, file) and
    # the package check (lintian, desktop-file-validate).
    dpkg-dev file lintian desktop-file-utils
    # The window tiling's check on the X server: a window manager that frames
    # windows, and the tools that find, drag, resize and read them (the
    # screenshots use them too).
    openbox xdotool x11-utils
)

qn_install_deps() {
    local installed missing=() p
    # One query for all: a query per package took seconds on a busy machine.
    installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${QN_PACKAGES[@]}" 2>/dev/null |
        awk '$1 == "ii" { print $2 }' || true)
    for p in "${QN_PACKAGES[@]}"; do
        [[ $'\n'$installed$'\n' == *$'\n'$p$'\n'* ]] || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && { qn_use_ninja; return 0; }
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    qn_use_ninja
}

# A build folder made by these scripts uses Ninja when it is installed: make
# leaves processors idle between a build's steps. A folder configured before
# keeps its generator; a CMAKE_GENERATOR of the caller's wins.
qn_use_ninja() {
    if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja > /dev/null; then
        export CMAKE_GENERATOR=Ninja
    fi
}
qn_use_ninja

# QN_JOBS sets how many jobs a build (and ctest) runs at once; the default is
# one per processor.
qn_jobs() {
    local jobs=${QN_JOBS:-$(nproc 2>/dev/null || echo 2)}
    if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
        echo "QN_JOBS must be a positive whole number, not '$jobs'" >&2
        return 1
    fi
    echo "$jobs"
}

# qn_build DIR [cmake args...]
qn_build() {
    local dir=$1 jobs; shift
    jobs=$(qn_jobs) || return 1
    cmake -S "$QN_ROOT" -B "$dir" "$@"
    cmake --build "$dir" -j "$jobs"
}

# qn_build_targets DIR TARGET...: configures DIR when it has no build yet and
# builds the targets and what they need.
qn_build_targets() {
    local dir=$1 jobs; shift
    jobs=$(qn_jobs) || return 1
    [ -f "$dir/CMakeCache.txt" ] || cmake -S "$QN_ROOT" -B "$dir"
    cmake --build "$dir" -j "$jobs" --target "$@"
}
