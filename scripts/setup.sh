# Shared set-up of ./run.sh and ./test.sh: installs the Debian packages a fresh machine lacks and
# configures and builds a preset. Everything it prints goes to standard error.

NAMEBUFFER_PACKAGES=(cmake ninja-build g++ clang lld llvm clang-format libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libzydis-dev  # the x86 decoder behind the image target's instruction traps
  libclang-rt-dev  # clang's sanitizer runtimes and libFuzzer, for the fuzz preset
  clang-tidy  # the static analysis of the module's sources (brings python3, which runs it)
  qemu-system-x86)  # QEMU's q35 board, which namebuffer-run --qemu and the agreement tests boot

namebuffer_log() { printf '%s\n' "$*" >&2; }

namebuffer_install_packages() {
  local missing=()
  local package
  for package in "${NAMEBUFFER_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  namebuffer_log "Installing Debian packages: ${missing[*]}"
  "${sudo[@]}" apt-get update >&2 || return 1
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# namebuffer_build PRESET [extra cmake arguments...]
namebuffer_build() {
  local preset=$1
  shift
  namebuffer_log "Configuring and building the '$preset' preset"
  cmake --preset "$preset" "$@" >&2 && cmake --build --preset "$preset" >&2
}
