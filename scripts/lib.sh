# Shared by scripts/run, scripts/test and bench/run: install what is missing, build.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ensure_packages PKG...: installs the Debian packages that are not installed yet.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
            return
        fi
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# bash-completion: its functions run the completion's test, its pkg-config file names the folder
# the package installs the completion to (checked by tests/package/check-installed).
# nlohmann-json: the --json events. libssh2 and libssh: the SFTP test client and the bench's library comparison.
BUILD_PACKAGES=(g++ cmake ninja-build qt6-base-dev libgl-dev libssl-dev libsqlite3-dev
    bash-completion libssh2-1-dev libssh-dev nlohmann-json3-dev)
# The placement test: an X server of its own, a window manager, and the tools that read where
# the window is.
PLACEMENT_TEST_PACKAGES=(xvfb openbox x11-utils)
# The SFTP tests: OpenSSH's sshd as the server, its client tools for keys and batch uploads.
SSH_TEST_PACKAGES=(openssh-server openssh-client)
# bench/run: the FTP servers and peers, and for its SFTP rows (--only sftp) sshd and the SFTP
# peers (OpenSSH's sftp and scp, rclone, lftp, curl with libssh2).
BENCH_PACKAGES=(vsftpd lftp ncftp curl python3 iproute2 openssl time bc diffutils rclone
    "${SSH_TEST_PACKAGES[@]}")

# build DIR [CMAKE ARGS...]: configures once, then builds incrementally. Warnings are errors
# when SKYHAUL_WERROR=ON is in the environment (scripts/test sets it, for the package too).
build() {
    local dir=$1; shift
    set -- -DSKYHAUL_WERROR="${SKYHAUL_WERROR:-OFF}" "$@"
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$top" -B "$dir" -G Ninja "$@" >&2
    else
        cmake -S "$top" -B "$dir" "$@" >/dev/null
    fi
    cmake --build "$dir" -j "$(nproc)" >&2
}
