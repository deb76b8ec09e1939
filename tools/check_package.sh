#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks it the way the ecosystem
# does: lintian, the desktop entry and AppStream validators, the file list, the installed
# programs started from an extracted tree, manual pages against --help, bash completion.
#   tools/check_package.sh BUILD_DIR
set -uo pipefail
build=$(readlink -f "${1:?build folder}")
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/kelvra-update_${version}_${arch}.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; exit 1; }
[ -f "$deb" ] && pass "built $(basename "$deb")" || { fail "no $deb"; exit 1; }

echo "--- control"
dpkg-deb -f "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6core6 libqt6serialport6 libqt6svg6 libqt6widgets6; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib (shlibdeps): $depends"
done
[ "$(dpkg-deb -f "$deb" Section)" = electronics ] || fail "section"

echo "--- lintian"
lintian --info --display-level '>=warning' "$deb" | tee "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; else pass "lintian: no errors"; fi

echo "--- files"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
expected=(
    /usr/bin/kelvraUpdate /usr/bin/kelvra-flash /usr/bin/kelvra-telemetry /usr/bin/kelvra-devsim
    /usr/bin/kelvra-station
    /usr/share/applications/com.kelvra.Update.desktop /usr/share/applications/com.kelvra.Station.desktop
    /usr/share/icons/hicolor/scalable/apps/com.kelvra.Station.svg
    /usr/share/icons/hicolor/48x48/apps/com.kelvra.Station.png
    /usr/share/man/man1/kelvra-station.1.gz /usr/share/bash-completion/completions/kelvra-station
    /usr/bin/kelvra-monitor
    /usr/share/applications/com.kelvra.Monitor.desktop
    /usr/share/metainfo/com.kelvra.Update.metainfo.xml
    /usr/share/icons/hicolor/scalable/apps/com.kelvra.Update.svg
    /usr/share/icons/hicolor/16x16/apps/com.kelvra.Update.png
    /usr/share/icons/hicolor/48x48/apps/com.kelvra.Update.png
    /usr/share/icons/hicolor/256x256/apps/com.kelvra.Update.png
    /usr/share/man/man1/kelvraUpdate.1.gz /usr/share/man/man1/kelvra-flash.1.gz
    /usr/share/man/man1/kelvra-telemetry.1.gz /usr/share/man/man1/kelvra-devsim.1.gz
    /usr/share/man/man1/kelvra-monitor.1.gz
    /usr/share/bash-completion/completions/kelvra-flash
    /usr/share/bash-completion/completions/kelvra-telemetry
    /usr/share/bash-completion/completions/kelvra-devsim
    /usr/share/bash-completion/completions/kelvra-monitor
    /usr/share/doc/kelvra-update/copyright /usr/share/doc/kelvra-update/changelog.gz
    /usr/share/mime/packages/com.kelvra.Station.xml
)
for f in "${expected[@]}"; do
    grep -qx "$f" "$work/files" || fail "missing from the package: $f"
done
pass "file list checked (${#expected[@]} files)"

root=$work/root
dpkg-deb -x "$deb" "$root"
echo "--- validators"
for entry in com.kelvra.Update com.kelvra.Station; do
    desktop-file-validate "$root/usr/share/applications/$entry.desktop" &&
        pass "desktop-file-validate $entry" || fail "desktop-file-validate $entry"
done
monitor_entry=$root/usr/share/applications/com.kelvra.Monitor.desktop
desktop-file-validate "$monitor_entry" && pass "desktop-file-validate: the monitor" ||
    fail "desktop-file-validate: the monitor"
grep -qx 'Name=Kelvra Telemetry Monitor' "$monitor_entry" || fail "the monitor's menu entry is not named Kelvra Telemetry Monitor"
icon=$(sed -n 's/^Icon=//p' "$monitor_entry")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the monitor's icon $icon is not in the package"
# A double click on a profile: the package's type matches *.kstation (as the MIME database
# built from it says), and the station's entry opens that type with the file as argument.
mime=$work/mime
mkdir -p "$mime/packages"
cp "$root/usr/share/mime/packages/com.kelvra.Station.xml" "$mime/packages/"
if update-mime-database "$mime" >"$work/mime.log" 2>&1 &&
    grep -q ':application/x-kelvra-station:\*\.kstation' "$mime/globs2"; then
    pass "MIME type: *.kstation is application/x-kelvra-station"
else
    cat "$work/mime.log"; fail "MIME type of *.kstation"
fi
station_entry=$root/usr/share/applications/com.kelvra.Station.desktop
grep -qx 'MimeType=application/x-kelvra-station;' "$station_entry" &&
    grep -qx 'Exec=kelvra-station %f' "$station_entry" &&
    pass "the station's entry opens a profile" || fail "the station's entry: MimeType= or Exec= %f"
# The manual page's autostart entry for a PC that boots into the line is a valid entry.
zcat "$root/usr/share/man/man1/kelvra-station.1.gz" |
    sed -n '/^\[Desktop Entry\]/,/^\.fi/p' | sed -e '/^\.fi/d' -e 's/\\-/-/g' >"$work/autostart.desktop"
grep -q '^Exec=kelvra-station --start ' "$work/autostart.desktop" &&
    desktop-file-validate "$work/autostart.desktop" && pass "the manual's autostart entry" ||
    { cat "$work/autostart.desktop"; fail "the manual's autostart entry"; }
appstreamcli validate --no-net "$root/usr/share/metainfo/com.kelvra.Update.metainfo.xml" &&
    pass "appstreamcli validate" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/com.kelvra.Update.metainfo.xml" ||
    fail "metainfo release is not $version"

echo "--- installed programs"
for tool in kelvraUpdate kelvra-flash kelvra-telemetry kelvra-devsim kelvra-station kelvra-monitor; do
    got=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$root/usr/bin/$tool" --version 2>&1)
    [ "$got" = "$tool $version" ] && pass "$tool --version: $got" || fail "$tool --version: '$got'"
done
# The dialog from the extracted tree: up and running for a moment, no display needed.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    timeout 2 "$root/usr/bin/kelvraUpdate" -platform offscreen >"$work/ui.log" 2>&1
rc=$?
[ "$rc" -eq 124 ] && pass "kelvraUpdate -platform offscreen runs" ||
    { cat "$work/ui.log"; fail "kelvraUpdate -platform offscreen ended with $rc"; }
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    timeout 2 "$root/usr/bin/kelvra-monitor" -platform offscreen >"$work/monitor.log" 2>&1
rc=$?
[ "$rc" -eq 124 ] && pass "kelvra-monitor -platform offscreen runs" ||
    { cat "$work/monitor.log"; fail "kelvra-monitor -platform offscreen ended with $rc"; }

echo "--- manual pages"
for page in kelvraUpdate kelvra-flash kelvra-telemetry kelvra-devsim kelvra-station kelvra-monitor; do
    gz=$root/usr/share/man/man1/$page.1.gz
    warnings=$(zcat "$gz" | groff -ww -z -man 2>&1)
    [ -z "$warnings" ] || fail "$page.1: groff: $warnings"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page.1: man: $warnings"
done
# Every long option a tool's --help lists is in its manual page.
for tool in kelvraUpdate kelvra-flash kelvra-telemetry kelvra-devsim kelvra-station kelvra-monitor; do
    text=$(zcat "$root/usr/share/man/man1/$tool.1.gz" | sed 's/\\-/-/g')
    options=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$tool" --help | awk '/^  -/ {
        for (i = 1; i <= NF; i++) { f = $i; sub(/,$/, "", f); if (f !~ /^-/) break; print f } }' |
        grep '^--')
    [ -n "$options" ] || fail "$tool --help lists no options"
    for opt in $options; do
        grep -q -- "$opt\b" <<<"$text" || fail "$tool.1 lacks $opt, which --help lists"
    done
done
pass "manual pages render cleanly and cover every long option"

echo "--- bash completion"
completion=$root/usr/share/bash-completion/completions/kelvra-flash
bash -n "$completion" && pass "completion parses" || fail "completion: bash -n"
# -p completes to the ports the tool lists; here a stand-in tool lists a test folder.
ports=$work/dev
mkdir -p "$ports" "$work/bin"
touch "$ports/ttyUSB0" "$ports/ttyUSB1" "$ports/ttyACM0"
printf '#!/bin/sh\n[ "$1" = -l ] && ls "%s"\n' "$ports" >"$work/bin/kelvra-flash"
chmod +x "$work/bin/kelvra-flash"
got=$(PATH=$work/bin:$PATH bash -c '
    source "$1"
    COMP_WORDS=(kelvra-flash -p ttyUSB); COMP_CWORD=2; _kelvra
    printf "%s " "${COMPREPLY[@]}"' _ "$completion")
[ "$got" = "ttyUSB0 ttyUSB1 " ] && pass "completion: -p ttyUSB -> $got" || fail "completion of -p: '$got'"
got=$(PATH=$work/bin:$PATH bash -c '
    source "$1"
    COMP_WORDS=(kelvra-flash --check a); COMP_CWORD=2; _kelvra
    printf "%s " "${COMPREPLY[@]}"' _ "$completion")
[ "$got" = " " ] && pass "completion: --check a -> no 'auto'" || fail "completion of --check: '$got'"
got=$(bash -c '
    source "$1"; COMP_WORDS=("$2" --ret); COMP_CWORD=1; _kelvra
    printf "%s " "${COMPREPLY[@]}"' _ "$completion" "$root/usr/bin/kelvra-flash")
[ "$got" = "--retries " ] && pass "completion: --ret -> $got" || fail "completion of options: '$got'"
touch "$work/fw.kvx" "$work/notes.txt"
got=$(cd "$work" && bash -c '
    source "$1"; COMP_WORDS=(kelvra-flash -p ttyUSB0 ""); COMP_CWORD=3; _kelvra
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion")
[[ $got == *"fw.kvx"* && $got != *"notes.txt"* ]] && pass "completion: images -> $got" ||
    fail "completion of the image: '$got'"

# The monitor: its options, --speed's values, and recordings as its argument.
monitor=$root/usr/bin/kelvra-monitor
got=$(bash -c '
    source "$1"; COMP_WORDS=("$2" --spe); COMP_CWORD=1; _kelvra
    printf "%s " "${COMPREPLY[@]}"' _ "$completion" "$monitor")
[ "$got" = "--speed " ] && pass "completion: kelvra-monitor --spe -> $got" || fail "completion of the monitor's options: '$got'"
got=$(bash -c '
    source "$1"; COMP_WORDS=(kelvra-monitor --speed ""); COMP_CWORD=2; _kelvra
    printf "%s " "${COMPREPLY[@]}"' _ "$completion")
[ "$got" = "1 10 all " ] && pass "completion: --speed -> $got" || fail "completion of --speed: '$got'"
touch "$work/run.csv"
got=$(cd "$work" && bash -c '
    source "$1"; COMP_WORDS=(kelvra-monitor ""); COMP_CWORD=1; _kelvra
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion")
[[ $got == *"run.csv"* && $got != *"notes.txt"* ]] && pass "completion: recordings -> $got" ||
    fail "completion of a recording: '$got'"

echo "package checks: $failures failed"
[ "$failures" -eq 0 ]
