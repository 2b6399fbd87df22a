#!/usr/bin/env bash
# Package check, stage 3: makes the Debian package from the tree build.sh
# made and looks inside it: its fields and dependencies, its files and
# nothing more, the programs, desktop entries and icons, the copyright file
# and changelog, compressed files as gzip -9n makes them, the manual pages
# naming exactly the menu's shortcuts; then has lintian check it.
# shellcheck source=tools/package/lib.sh
source "$(dirname "$0")/lib.sh"
need_build
version=$(project_version)
required_depends=(qt6-qpa-plugins fonts-urw-base35 fonts-ipafont-gothic adduser libqt6widgets6 libc6 libcapstone4)

rm -f "$build"/kova_*.deb
(cd "$build" && cpack -G DEB) >"$logs/cpack.log" 2>&1 || {
    tail -n 30 "$logs/cpack.log"
    die "cpack -G DEB (see $logs/cpack.log)"
}
debs=("$build"/kova_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "cpack made no single kova_*.deb"
deb=$(realpath "${debs[0]}")
pass "cpack -G DEB made $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

info=$(dpkg-deb --info "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
depends=$(field Depends)
echo "  Package: $(field Package)  Version: $(field Version)  Section: $(field Section)  Architecture: $(field Architecture)"
echo "  Maintainer: $(field Maintainer)"
echo "  Depends: $depends"
[[ $(field Package) == kova ]] || fail "package name is '$(field Package)', not kova"
[[ $(field Version) == "$version" ]] || fail "package version is '$(field Version)', not $version"
[[ $(field Section) == devel ]] || fail "section is '$(field Section)', not devel"
missing=()
for dep in "${required_depends[@]}"; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || missing+=("$dep")
done
if ((${#missing[@]} == 0)); then
    pass "Depends declares ${required_depends[*]}"
else
    fail "Depends lacks ${missing[*]}"
fi

want=$(printf '%s\n' "${expected_files[@]}" | sort)
got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||' | sort)
if [[ $got == "$want" ]]; then
    pass "the package holds the two programs, their desktop entries, icons and docs, nothing else"
else
    fail "the package holds a different set of files:"
    diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/    &/p' || true
fi

root=$(mktemp -d)
remove_root() { rm -rf "$root"; }
on_exit remove_root
failures_before=$failures
dpkg-deb -x "$deb" "$root"
for program in kova kova-ja; do
    desc=$(file -b "$root/usr/bin/$program")
    [[ -x $root/usr/bin/$program && $desc == ELF* ]] || fail "/usr/bin/$program is not an executable ELF file: $desc"
    entry="$root/usr/share/applications/org.kova.$program.desktop"
    grep -qx "Exec=$program" "$entry" || fail "$entry: Exec is not $program"
    grep -qx "Icon=org.kova.$program" "$entry" || fail "$entry: Icon is not org.kova.$program"
    grep -qx "Terminal=false" "$entry" || fail "$entry: Terminal is not false"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
    fi
    [[ $(file -b "$root/usr/share/icons/hicolor/64x64/apps/org.kova.$program.png") == "PNG image data, 64 x 64,"* ]] ||
        fail "the PNG icon of $program is not 64x64"
    [[ $(file -b "$root/usr/share/icons/hicolor/scalable/apps/org.kova.$program.svg") == *SVG* ]] ||
        fail "the SVG icon of $program is not an SVG"
done
((failures > failures_before)) || pass "programs are ELF executables; desktop entries and icons look right"
head=$(gzip -dc "$root/usr/share/doc/kova/changelog.gz" | head -n 1)
if [[ $head == "kova ($version) "* ]] && grep -q '^Copyright: ' "$root/usr/share/doc/kova/copyright"; then
    pass "copyright file, and a changelog whose first entry is $version"
else
    fail "the changelog starts with '$head', not version $version, or the copyright file has no Copyright field"
fi

# Every compressed file as `gzip -9n` makes it: best compression, no name or
# time in the header, so building again gives the same bytes.
failures_before=$failures
for gz in $(cd "$root" && find . -name '*.gz' | sed 's|^\.||' | sort); do
    gzip -dc "$root$gz" | gzip -9n | cmp -s - "$root$gz" || fail "$gz is not as gzip -9n makes it"
done
((failures > failures_before)) || pass "compressed files are as gzip -9n makes them"

# The manual pages name exactly the shortcuts the menu has.
menu_keys=$(grep -rhoE 'QKeySequence\("[^"]+"\)' ui | sed -E 's/.*\("(.*)"\)/\1/' | sort -u)
for program in kova kova-ja; do
    page_keys=$(gzip -dc "$root/usr/share/man/man1/$program.1.gz" | sed -n '/^\.SH KEYS/,/^\.SH /p' |
        sed -nE 's/^\.B ((Ctrl\+(Shift\+)?|F)[0-9A-Z]+)$/\1/p' | sort -u)
    if [[ -n $menu_keys && $page_keys == "$menu_keys" ]]; then
        pass "man page of $program: the keys of the menu, no other"
    else
        fail "man page of $program: its KEYS differ from the menu's shortcuts:"
        diff <(echo "$menu_keys") <(echo "$page_keys") | sed -n 's/^[<>]/    &/p' || true
    fi
done

# Lintian: any error or warning fails. None is overridden; should one ever
# be wrong for this package, its override goes to
# usr/share/lintian/overrides/kova with the reason beside it.
if lintian --fail-on error,warning --display-info "$deb" >"$logs/lintian.log" 2>&1; then
    pass "lintian: no error or warning"
else
    fail "lintian reports errors or warnings (see $logs/lintian.log):"
fi
sed 's/^/    /' "$logs/lintian.log"

finish "the Debian package $(basename "$deb")"
