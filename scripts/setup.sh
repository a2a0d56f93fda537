# Shared set-up of ./run.sh and ./test.sh: installs the Debian packages a fresh machine lacks and
# configures and builds a preset. Everything it prints goes to standard error.

NAMEBUFFER_PACKAGES=(cmake ninja-build g++ clang lld llvm clang-format libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libzydis-dev  # the x86 decoder behind the image target's instruction traps
  libclang-rt-dev  # clang's sanitizer runtimes and libFuzzer, for the fuzz preset
  clang-tidy  # the static analysis of the module's sources (brings python3, which runs it)
  qemu-system-x86  # QEMU's q35 board, which namebuffer-run --qemu and the agreement tests boot
  uefitool-cli)  # UEFIExtract, the independent parser the firmware file tests read the volume with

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

# namebuffer_build_targets PRESET TARGET... : builds only the targets named, configuring the
# preset's tree first when it has none (afterwards the build reruns CMake itself when a
# CMakeLists.txt changed); a target written ?NAME is built only when the tree has it (a module
# variant named by a file's name). NAMEBUFFER_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, limits the
# jobs. A first build shows its progress as it goes; later ones print their output only when
# something was built or a step failed, so a boot with nothing to build stays quiet.
namebuffer_build_targets() {
  local preset=$1
  shift
  local jobs=()
  if [ -n "${NAMEBUFFER_JOBS:-}" ]; then
    jobs=(-j "$NAMEBUFFER_JOBS")
  fi
  local configured=0
  if [ ! -f "build/$preset/build.ninja" ]; then
    namebuffer_log "Configuring the '$preset' preset"
    cmake --preset "$preset" >&2 || return 1
    configured=1
  fi
  local targets
  targets=$(namebuffer_present_targets "$preset" "$@")
  if [ "$configured" -eq 1 ]; then
    namebuffer_log "Building in the '$preset' tree: $targets"
    # shellcheck disable=SC2086  # target names hold no blanks
    cmake --build --preset "$preset" "${jobs[@]}" --target $targets >&2
    return
  fi
  local log
  log=$(mktemp) || return 1
  local status=0
  # shellcheck disable=SC2086  # target names hold no blanks
  cmake --build --preset "$preset" "${jobs[@]}" --target $targets >"$log" 2>&1 || status=1
  if [ "$status" -ne 0 ] || ! grep -q '^ninja: no work to do' "$log"; then
    namebuffer_log "Building in the '$preset' tree: $targets"
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

# The targets of namebuffer_build_targets that the configured tree of PRESET builds, one line.
namebuffer_present_targets() {
  local preset=$1
  shift
  local targets=()
  local target
  for target in "$@"; do
    if [ "${target#\?}" = "$target" ]; then
      targets+=("$target")
    elif ninja -C "build/$preset" -t query "${target#\?}" >/dev/null 2>&1; then
      targets+=("${target#\?}")
    fi
  done
  printf '%s\n' "${targets[*]}"
}
