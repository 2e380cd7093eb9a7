# Sourced by the scripts: installs the Debian packages they need when any is
# missing (with sudo unless run as root).

# What building and running the program needs, and nothing more: scripts/run
# installs these on a desktop.
QN_RUN_PACKAGES=(
    cmake ninja-build g++ pkg-config libudev-dev qt6-base-dev
)
# A build with the tests (GoogleTest) and their emulated light sources
# (umockdev), which lumivex_stage needs: scripts/demo on a desktop.
QN_STAGE_PACKAGES=(
    "${QN_RUN_PACKAGES[@]}"
    googletest libgtest-dev libgmock-dev umockdev libumockdev-dev
)
# An X server of its own and what drives it and takes its pictures: the
# tools that find, click and read windows, ImageMagick, and a font for the
# text (scripts/demo without a desktop adds these).
QN_VIRTUAL_X_PACKAGES=(
    xvfb xauth xdotool imagemagick fonts-dejavu-core
)
# The Debian package: cpack's dependency list (dpkg-shlibdeps, file);
# scripts/package installs these.
QN_PACKAGE_PACKAGES=(
    "${QN_RUN_PACKAGES[@]}"
    dpkg-dev file
)
# Everything the tests, checks, fuzzing and packaging need: scripts/test
# (and CI) installs these.
QN_PACKAGES=(
    "${QN_STAGE_PACKAGES[@]}"
    "${QN_VIRTUAL_X_PACKAGES[@]}"
    dpkg-dev file
    # lld links the many test programs faster.
    make lld
    libbenchmark-dev
    # The benchmarks' X ping probe, which times how long the program's GUI
    # thread is held.
    libxcb1-dev
    clang libclang-rt-14-dev
    # Locale definitions (localedef) for the tests of reading numbers without
    # the locale.
    locales
    # The package check (lintian, desktop-file-validate).
    lintian desktop-file-utils
    # The window tiling's check and a screenshot on the X server: a window
    # manager that frames windows, and the tools that read them.
    openbox x11-utils
)

# qn_install_deps [PACKAGE...]: installs those of the packages (all of
# QN_PACKAGES when none are named) that are missing.
qn_install_deps() {
    local installed missing=() p wanted=("$@")
    [ ${#wanted[@]} -gt 0 ] || wanted=("${QN_PACKAGES[@]}")
    # One query for all: a query per package took seconds on a busy machine.
    installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null |
        awk '$1 == "ii" { print $2 }' || true)
    for p in "${wanted[@]}"; do
        [[ $'\n'$installed$'\n' == *$'\n'$p$'\n'* ]] || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && { qn_use_ninja; return 0; }
    echo "Installing: ${missing[*]}"
    # sudo clears the environment: the setting goes through it as a command.
    local as_root=(env DEBIAN_FRONTEND=noninteractive)
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo > /dev/null; then
            echo "sudo is not installed: as root, run  apt-get install ${missing[*]}  and start this again." >&2
            return 1
        fi
        as_root=(sudo "${as_root[@]}")
    fi
    "${as_root[@]}" apt-get update
    "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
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

# qn_build_program DIR: the program and what it loads (the core, the module
# libraries, the string-resource file), nothing else. A new build folder
# leaves the tests and benchmarks out, whose packages a desktop need not
# have; a folder that has them keeps them for the scripts that build them.
qn_build_program() {
    local dir=$1 jobs
    jobs=$(qn_jobs) || return 1
    [ -f "$dir/CMakeCache.txt" ] || cmake -S "$QN_ROOT" -B "$dir" -DQN_BUILD_TESTS=OFF -DQN_BUILD_BENCH=OFF
    cmake --build "$dir" -j "$jobs" --target lumivex
}

# qn_build_targets DIR TARGET...: builds the targets and what they need in
# DIR, configuring it with the tests and benchmarks when it has no build yet
# or only the program's (scripts/run).
qn_build_targets() {
    local dir=$1 jobs; shift
    jobs=$(qn_jobs) || return 1
    if [ ! -f "$dir/CMakeCache.txt" ] || grep -q '^QN_BUILD_TESTS:BOOL=OFF$' "$dir/CMakeCache.txt"; then
        cmake -S "$QN_ROOT" -B "$dir" -DQN_BUILD_TESTS=ON -DQN_BUILD_BENCH=ON
    fi
    cmake --build "$dir" -j "$jobs" --target "$@"
}
