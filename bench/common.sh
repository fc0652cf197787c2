# Shared by the benchmark scripts (sourced from the project's root).

# Installs the Debian packages named that are missing, when run as root.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# The benchmark build's varnok, or a message and the end of the script when it is not built.
bench_varnok() {
  varnok=$PWD/build/bench/varnok
  [ -x "$varnok" ] || { echo "build first: cmake --preset bench && cmake --build --preset bench"; exit 1; }
}
