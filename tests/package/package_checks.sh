#!/usr/bin/env bash
# Checks of the Debian packages, one command per test:
#   build BUILD_DIR OUT_DIR    cpack -G DEB from BUILD_DIR into OUT_DIR
#   lintian OUT_DIR            lintian on every package: no error, no warning
#   validate OUT_DIR           desktop-file-validate, appstreamcli and a udev
#                              syntax check on the files as the package ships them
#   root OUT_DIR VERSION       the manager's package unpacked into a throwaway
#                              root: every file where the desktop and udev
#                              look, and the program answers --version there
# Exits 77 (skipped) when a checking tool is missing.
set -euo pipefail

command=$1
out=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
need() { command -v "$1" >/dev/null || { echo "$1 is missing (scripts/setup.sh installs it)"; exit 77; }; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The one package file whose name starts with $1_.
package() {
  local found=("$out/$1"_*.deb)
  [ -f "${found[0]}" ] || { echo "no $1 package in $out" >&2; exit 1; }
  echo "${found[0]}"
}

# Unpacks the manager's package into $work/root.
unpack_manager() {
  need dpkg-deb
  mkdir -p "$work/root"
  dpkg-deb -x "$(package nerivo-manager)" "$work/root"
}

# A udev rules file: every line a comma-separated list of KEY[{name}]OP"value"
# with match operators on match keys and assignments on assignable keys; then
# udev's own parser where it can be run on a file alone.
check_udev_rule() {
  local rule=$1 line rest key op n=0
  local match=" ACTION DEVPATH KERNEL KERNELS NAME SYMLINK SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTR ATTRS SYSCTL ENV CONST TAG TAGS TEST PROGRAM RESULT "
  local assign=" NAME SYMLINK OWNER GROUP MODE SECLABEL ATTR SYSCTL ENV TAG RUN LABEL GOTO IMPORT OPTIONS "
  local pair='^[[:space:]]*([A-Z_]+)(\{[^}]+\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*"[^"]*"[[:space:]]*(,|$)'
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    rest=$line
    while [ -n "${rest//[[:space:]]/}" ]; do
      if ! [[ "$rest" =~ $pair ]]; then
        fail "$rule:$n: not a KEY==\"value\" list at: $rest"
        break
      fi
      key=${BASH_REMATCH[1]} op=${BASH_REMATCH[3]}
      case $op in
        ==|!=) [[ "$match" == *" $key "* ]] || fail "$rule:$n: $key cannot be matched with $op" ;;
        *) [[ "$assign" == *" $key "* ]] || fail "$rule:$n: $key cannot be assigned with $op" ;;
      esac
      rest=${rest:${#BASH_REMATCH[0]}}
    done
  done <"$rule"

  if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify --resolve-names=never "$rule" || fail "udevadm verify $rule"
  elif command -v udevadm >/dev/null && [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    # This udev has no verify: it parses the rule while testing a device that
    # does not exist, with the rule alone in a private /etc/udev/rules.d.
    local name report
    name=$(basename "$rule")
    report=$(unshare -m sh -c 'mount -t tmpfs tmpfs /etc/udev/rules.d && cp "$1" /etc/udev/rules.d/ &&
      udevadm test --action=add /sys/devices/nerivo-no-such-device 2>&1' sh "$rule" | grep -F "$name" || true)
    grep -q "^Reading rules file: /etc/udev/rules.d/$name" <<<"$report" || fail "udev did not read $name"
    if grep -v "^Reading rules file" <<<"$report"; then fail "udev's parser complains about $name"; fi
    echo "udev $(udevadm --version) parsed $name"
  else
    echo "udev's own parser cannot be run here (needs udevadm and root): syntax checked by pattern only"
  fi
}

# Width and height from a PNG's header.
png_size() {
  local b
  read -r -a b < <(od -An -tu1 -j16 -N8 "$1")
  echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))x$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}

# The value of KEY= in a desktop entry.
desktop_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }

case $command in
  build)
    need cpack
    need dpkg-shlibdeps
    build_dir=$2
    out=$3
    rm -rf "$out"
    cpack -G DEB -B "$out" --config "$build_dir/CPackConfig.cmake"
    rm -rf "${out:?}/_CPack_Packages"
    package nerivo-manager >/dev/null
    package nerivo-duplicator-sim >/dev/null
    ;;

  lintian)
    need lintian
    as_root=()
    if [ "$(id -u)" -eq 0 ]; then as_root=(--allow-root); fi
    lintian "${as_root[@]}" --fail-on error,warning --display-info "$out"/*.deb || fail "lintian"
    ;;

  validate)
    need desktop-file-validate
    need appstreamcli
    unpack_manager
    for desktop in "$work"/root/usr/share/applications/*.desktop; do
      desktop-file-validate "$desktop" || fail "desktop-file-validate $(basename "$desktop")"
    done
    for metainfo in "$work"/root/usr/share/metainfo/*.metainfo.xml; do
      appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli validate $(basename "$metainfo")"
    done
    for rule in "$work"/root/usr/lib/udev/rules.d/*.rules; do
      check_udev_rule "$rule"
    done
    ;;

  root)
    version=$3
    unpack_manager
    root=$work/root
    control=$work/control
    dpkg-deb -e "$(package nerivo-manager)" "$control"

    # The program, answering without a display, a USB device or a home.
    mkdir -p "$work/home"
    program=$root/usr/bin/nerivo-manager
    [ -x "$program" ] || fail "no usr/bin/nerivo-manager"
    run() { env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" "$program" "$@" >"$work/stdout" 2>"$work/stderr"; }
    run --version || fail "--version ended with $?"
    [ "$(cat "$work/stdout")" = "nerivo-manager $version" ] || fail "--version printed: $(cat "$work/stdout" "$work/stderr")"
    run --help || fail "--help ended with $?"
    grep -q -- "--version" "$work/stdout" || fail "--help printed no usage"
    status=0
    run --no-such-option || status=$?
    [ "$status" -eq 2 ] || fail "an unknown option ended with $status, not 2"
    grep -q "Usage: nerivo-manager" "$work/stderr" || fail "an unknown option printed no usage"
    [ -z "$(ls -A "$work/home")" ] || fail "the program left files in HOME: it started"

    # The menu entry, its program and its icon in every size.
    desktop=$root/usr/share/applications/nerivo-manager.desktop
    if [ -f "$desktop" ]; then
      exec_name=$(desktop_value "$desktop" Exec)
      [ -x "$root/usr/bin/${exec_name%% *}" ] || fail "Exec=$exec_name is not in usr/bin"
      icon=$(desktop_value "$desktop" Icon)
      hicolor=$root/usr/share/icons/hicolor
      [ -f "$hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon.svg"
      for size in 16 22 24 32 48 64 128 256; do
        png=$hicolor/${size}x${size}/apps/$icon.png
        if [ -f "$png" ]; then
          [ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is $(png_size "$png")"
        else
          fail "no ${size}x${size} icon $icon.png"
        fi
      done
    else
      fail "no usr/share/applications/nerivo-manager.desktop"
    fi

    # AppStream data naming the menu entry and the box it supports.
    metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
    if [ -f "${metainfo[0]}" ]; then
      id=$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "${metainfo[0]}")
      [ "$(basename "${metainfo[0]}")" = "$id.metainfo.xml" ] || fail "metainfo file not named after its id $id"
      launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "${metainfo[0]}")
      [ -f "$root/usr/share/applications/$launchable" ] || fail "launchable $launchable is not installed"
      grep -q "<modalias>usb:v2852p0002d\*</modalias>" "${metainfo[0]}" || fail "metainfo announces no box"
      grep -q "<release version=\"$version\"" "${metainfo[0]}" || fail "metainfo has no release $version"
      if grep -E 'https?://[^<"]*\.example\b' "${metainfo[0]}"; then fail "metainfo carries a placeholder address"; fi
    else
      fail "no metainfo in usr/share/metainfo"
    fi

    # The udev rule where udev reads it, early enough for 73-seat-late's uaccess.
    rule=$root/usr/lib/udev/rules.d/70-nerivo-duplicator.rules
    if [ -f "$rule" ]; then
      grep -q 'ATTR{idVendor}=="2852", ATTR{idProduct}=="0002"' "$rule" || fail "the rule names another device"
      grep -q 'TAG+="uaccess"' "$rule" || fail "the rule gives the logged-in user no access"
      # The seat's user alone: no group or mode that opens the box to others.
      if grep -v '^[[:space:]]*#' "$rule" | grep -E 'GROUP|MODE'; then fail "the rule opens the box beyond the seat"; fi
    else
      fail "no usr/lib/udev/rules.d/70-nerivo-duplicator.rules"
    fi

    # Manual page, copyright, changelog; the simulator stays out.
    for file in usr/share/man/man1/nerivo-manager.1.gz usr/share/doc/nerivo-manager/copyright \
      usr/share/doc/nerivo-manager/changelog.gz; do
      [ -f "$root/$file" ] || fail "no $file"
    done
    if command -v man >/dev/null && [ -f "$root/usr/share/man/man1/nerivo-manager.1.gz" ]; then
      warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/nerivo-manager.1.gz" 2>&1 >/dev/null)
      [ -z "$warnings" ] || fail "man: $warnings"
    fi
    if find "$root" -name '*duplicator-sim*' | grep .; then fail "the simulator is in the manager's package"; fi
    dpkg-deb -c "$(package nerivo-duplicator-sim)" >"$work/sim-files"
    grep -q "/usr/bin/duplicator-sim$" "$work/sim-files" || fail "duplicator-sim is not in its own package"

    # Dependencies from the shared libraries; udev told after install and removal.
    depends=$(sed -n 's/^Depends: //p' "$control/control")
    for library in libwxgtk3.2 libusb-1.0; do
      [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
    done
    for script in postinst postrm; do
      [ -x "$control/$script" ] || fail "no executable $script"
      sh -n "$control/$script" || fail "$script is not valid sh"
      grep -q "udevadm trigger" "$control/$script" || fail "$script does not trigger udev"
    done
    ;;

  *)
    echo "unknown command $command" >&2
    exit 1
    ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
