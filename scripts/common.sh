# Shared by the project's scripts: package installation and the build.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${ADRESAR_BUILD_DIR:-$repo_root/build}

# What building, running and testing the address book needs from Debian.
base_packages=(cmake ninja-build g++ pkg-config libgtest-dev qt6-base-dev fonts-wine
    desktop-file-utils appstream libglib2.0-bin python3-vobject groff-base
    weston qt6-wayland at-spi2-core python3-pyatspi dbus-daemon
    radicale vdirsyncer khard strace systemd)

# Installs those of the given Debian packages that are missing.
install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    # Another script may be installing at the same time: wait for its lock.
    local wait_for_lock=(-o DPkg::Lock::Timeout=600)
    "${sudo[@]}" apt-get "${wait_for_lock[@]}" update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_for_lock[@]}" install -y --no-install-recommends "${missing[@]}"
}

# Configures and builds the tree; CI treats warnings as errors.
build() {
    local werror=OFF
    [ "${CI:-}" = true ] && werror=ON
    cmake -S "$repo_root" -B "$build_dir" -G Ninja \
        -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" "$@"
    cmake --build "$build_dir"
}

# How the sanitized builds (the tests' and the fuzz targets') report: any
# finding, leaks included, ends the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
