# Sourced by the scripts in tools/: brings a fresh machine to a Python 3.13
# virtual environment in .venv (or in $TAMRIO_VENV, where the sourcing script
# set it) with tamrio's build tools in it. Installs the system packages it
# needs (a C++ compiler, OpenSSL's libcrypto headers) with apt-get when they
# are missing.
set -euo pipefail
TAMRIO_VENV=${TAMRIO_VENV:-.venv}

find_python313() {
    local candidate
    # The pyenv shim answers to the name but fails until a version is chosen,
    # so each candidate must actually run.
    for candidate in "$(command -v python3.13 || true)" \
                     $(ls -d "$(pyenv root 2>/dev/null || echo /nonexistent)"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -V -r); do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

install_system_packages() {
    local missing=()
    command -v g++ >/dev/null 2>&1 || missing+=(g++)
    [ -f /usr/include/openssl/evp.h ] || missing+=(libssl-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "setup: installing ${missing[*]}" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

install_system_packages
PYTHON313=$(find_python313) || { echo "setup: Python 3.13 not found (python3.13 on PATH or pyenv's 3.13.*)" >&2; exit 1; }
if [ ! -x "$TAMRIO_VENV/bin/python" ] || ! "$TAMRIO_VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    rm -rf "$TAMRIO_VENV"
    "$PYTHON313" -m venv "$TAMRIO_VENV"
fi
"$TAMRIO_VENV/bin/python" -m pip install -q --upgrade pip
"$TAMRIO_VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" cmake ninja

# install_tamrio BUILD_DIR EXTRA [CMAKE_DEFINE ...]: builds and installs the package.
install_tamrio() {
    local build_dir=$1 extra=$2
    shift 2
    local defines=()
    for define in "$@"; do defines+=("-Ccmake.define.$define"); done
    "$TAMRIO_VENV/bin/python" -m pip install -q --no-build-isolation -Cbuild-dir="$build_dir" "${defines[@]}" ".$extra"
}

# The build that tools/run-tests tests: warnings as errors, with the
# test-only modules. Other scripts that need the package take the same one,
# so that run-tests finds it built.
install_testing_build() {
    install_tamrio build/testing "[test]" TAMRIO_TESTING=ON TAMRIO_WERROR=ON
}
