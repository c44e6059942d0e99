# Sourced by scripts/make-sysroot.sh and scripts/package.sh: apt for a foreign
# architecture on a private state folder, never installing anything. The state
# (lists and the packages fetched) is a cache of the machine's
# (TRQ_SYSROOT_CACHE, else ~/.cache/trqdevice-sysroot), so a fresh clone works
# without the network once any clone on the machine has fetched what it needs.

# cross_apt_init ARCH: sets cross_state and cross_apt_opts, and fetches the
# lists (without the network, the lists fetched last time serve).
cross_apt_init() {
  local arch=$1
  cross_state=${TRQ_SYSROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trqdevice-sysroot}/$arch
  mkdir -p "$cross_state/lists/partial" "$cross_state/cache/archives/partial" "$cross_state/debs"
  : > "$cross_state/status"
  cross_apt_opts=(-o "Dir::State=$cross_state" -o "Dir::State::Lists=$cross_state/lists"
    -o "Dir::State::status=$cross_state/status" -o "Dir::Cache=$cross_state/cache" -o "APT::Architecture=$arch"
    -o "APT::Architectures::=$arch" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  apt-get "${cross_apt_opts[@]}" update -qq ||
    compgen -G "$cross_state/lists/*Packages*" > /dev/null
}

# cross_apt_fetch PACKAGE...: the packages' files, fetched into the cache
# unless they are there already; prints their paths, one a line.
cross_apt_fetch() {
  local files file missing=()
  # Asked outside the folder of packages: apt leaves out what is there.
  mapfile -t files < <(cd "$cross_state" && apt-get "${cross_apt_opts[@]}" download --print-uris "$@" |
    awk '{print $2}')
  for file in "${files[@]}"; do
    [ -f "$cross_state/debs/$file" ] || missing+=("${file%%_*}")
  done
  [ ${#missing[@]} -eq 0 ] || (cd "$cross_state/debs" && apt-get "${cross_apt_opts[@]}" download -qq "${missing[@]}")
  for file in "${files[@]}"; do
    printf '%s\n' "$cross_state/debs/$file"
  done
}
