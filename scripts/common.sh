# Shared by the project's scripts: package installation, the build and Xvfb.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${ADRESAR_BUILD_DIR:-$repo_root/build}

# What building and starting the window needs from Debian: the compiler and
# Qt to build it, Tahoma (fonts-wine) to draw it. Configuring without the
# tests (-DBUILD_TESTING=OFF) asks for nothing more.
start_packages=(cmake ninja-build g++ pkg-config ccache qt6-base-dev fonts-wine)
# What the tests need besides: GoogleTest; the desktop files' validators;
# the manual pages' groff; the window on Wayland through the accessibility
# bus; the sync's two servers (Radicale and Xandikos), vdirsyncer and khard,
# with strace to kill it at each step and systemd to check its units; what
# the README's sync guide installs, which its test runs; and bash-completion,
# whose functions the completion's test calls.
test_packages=(libgtest-dev desktop-file-utils appstream libglib2.0-bin python3-vobject groff-base
    weston qt6-wayland at-spi2-core python3-pyatspi dbus-daemon
    radicale xandikos vdirsyncer khard strace systemd
    apache2-utils python3-bcrypt libsecret-tools gnome-keyring curl bash-completion)
# Everything the tests' builds need.
base_packages=("${start_packages[@]}" "${test_packages[@]}")
# The other gates': static analysis, fuzzing, and the package's build and checks.
lint_packages=("${base_packages[@]}" libbenchmark-dev clang-tidy-22 cppcheck)
fuzz_packages=(cmake ninja-build clang libclang-rt-14-dev)
package_build_packages=("${start_packages[@]}" dpkg-dev debhelper file)
package_test_packages=(lintian devscripts blhc man-db groff-base xvfb xauth xdotool libglib2.0-bin
    desktop-file-utils appstream python3-xlib python3-gi gir1.2-gtk-3.0 systemd vdirsyncer bash-completion)
# What CI's lanes need, installed once before they start (.ci/run).
ci_packages=("${lint_packages[@]}" "${fuzz_packages[@]}" "${package_build_packages[@]}" "${package_test_packages[@]}")

# Whether commands can be run as root: as root, or through sudo.
can_be_root() {
    [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null
}

# Stops with the command to run as root, for a user without sudo.
stop_for_root() {
    echo "$0: this needs root, and sudo is not installed. Run as root:" >&2
    echo "    $*" >&2
    echo "then run $0 again." >&2
    exit 1
}

# Runs a command as root: directly when root, else through sudo.
as_root() {
    can_be_root || stop_for_root "$@"
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# apt-get as root, without questions. Another of our scripts may be
# installing at the same time: each call waits for the others behind one lock
# of ours, since DPkg::Lock::Timeout waits for dpkg's lock but not for the
# package lists' lock that `apt-get update` takes; a program of the system's
# (unattended-upgrades) holding either is waited for up to 10 minutes too.
apt_lock=/var/lock/adresar-apt-get.lock
apt_get() {
    can_be_root || stop_for_root apt-get "$@"
    local deadline=$((SECONDS + 600)) status
    while :; do
        status=0
        as_root flock --wait 600 "$apt_lock" env DEBIAN_FRONTEND=noninteractive \
            apt-get -o DPkg::Lock::Timeout=600 "$@" || status=$?
        # 100: apt-get could not take a lock (or failed otherwise); try again
        # while time is left, since a lock held by the system is let go.
        if [ "$status" -ne 100 ] || [ "$SECONDS" -ge "$deadline" ]; then
            return "$status"
        fi
        sleep 5
    done
}

# Installs those of the given Debian packages that are missing.
install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "Missing Debian packages: ${missing[*]}" >&2
    can_be_root || stop_for_root apt-get update "&&" apt-get install -y --no-install-recommends "${missing[@]}"
    apt_get update
    apt_get install -y --no-install-recommends "${missing[@]}"
}

# Copies the tree's tracked and new files to the directory $1, without the
# build trees and other files the ignore list names, and without Python's
# byte code wherever it lies, whatever the ignore list says.
copy_source_tree() {
    mkdir -p "$1"
    (cd "$repo_root" && git ls-files -z --cached --others --exclude-standard -- ':(exclude,glob)**/__pycache__/**' |
        tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$1"
}

# The compiler cache: every build of every script shares it. It lives in
# ccache's own directory (~/.cache/ccache unless CCACHE_DIR says otherwise),
# so that it outlasts build trees and clones; paths below the tree are hashed
# relative to it, so that another clone hits the same entries.
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo_root}
fi

# Configures the tree with the given CMake options and builds it, or only the
# targets in the array build_targets; CI treats warnings as errors.
build_targets=()
build() {
    local werror=OFF
    [ "${CI:-}" = true ] && werror=ON
    cmake -S "$repo_root" -B "$build_dir" -G Ninja \
        -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" "$@"
    local targets=()
    [ ${#build_targets[@]} -eq 0 ] || targets=(--target "${build_targets[@]}")
    cmake --build "$build_dir" "${targets[@]}"
}

# Runs a command with DISPLAY set to a new Xvfb server of the given screen
# size (WIDTHxHEIGHTxDEPTH), which is stopped when the command ends.
run_under_xvfb() {
    local screen=$1
    shift
    xvfb-run -a -s "-screen 0 $screen" "$@"
}

# How the sanitized builds (the tests' and the fuzz targets') report: any
# finding, leaks included, ends the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
