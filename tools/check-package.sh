#!/usr/bin/env bash
# The package check. Builds KOVA in Release, tests and benchmarks included
# and warnings as errors, in a build directory of its own, and runs its
# suites; makes the Debian package from that tree, looks inside it, has
# lintian check it; installs it with apt and checks what the installation
# set up; tests the installed programs in place (each one's window, and the
# access service end to end: a member of the group kova reads and writes a
# process of root's through it, an outsider is refused); then removes the
# package again. Each stage is a script of tools/package/ that also runs
# alone (each says what it needs before it):
#
#   build.sh            the Release build and its suites
#   contents.sh         what `cmake --install` puts where
#   deb.sh              the package: fields, files, docs, manual pages, lintian
#   install.sh          apt-get install; the service, its units, the group
#                       kova, no setuid bit or file capability
#   installed-tests.sh  ctest -L installed: tests/installed/ against the
#                       installed programs
#   remove.sh           apt-get remove with the service listening; nothing left
#
# A stage whose checks fail lets the later ones run; one that cannot go on
# ends the check. Needs root: it installs a package, adds two test users and
# runs the service; started as another user it runs itself again through
# sudo. Needs no display and no window manager. Whatever it starts or adds
# it ends or removes, on every path.
#
# KOVA_PKG_BUILD_DIR picks the build directory (default build-pkg).
# shellcheck source=tools/package/lib.sh
source "$(dirname "$0")/package/lib.sh"
die() {
    echo "FAIL: $*"
    exit 1
}

if package_installed; then
    die "a package named kova is already installed here; remove it (apt-get remove kova) and run again"
fi
remove_test_users

# install.sh records its installation here and leaves it for the stages
# after it; remove.sh takes it away, or this script on its way out when a
# stage stopped before.
work=$(mktemp -d)
export KOVA_PKG_INSTALLATION=$work/installation
installation=$KOVA_PKG_INSTALLATION
remove_what_stages_left() {
    remove_installation_on_exit
    rm -rf "$work"
}
on_exit remove_what_stages_left

failed=()
for stage in build contents deb install installed-tests remove; do
    echo "== $stage"
    status=0
    "tools/package/$stage.sh" || status=$?
    if ((status == 1)); then
        failed+=("$stage")
    elif ((status == 130)); then
        echo "FAIL: package check interrupted in $stage ($((SECONDS - stage_started)) s)"
        exit 130
    elif ((status != 0)); then
        die "package check: stage $stage could not go on (exit status $status) ($((SECONDS - stage_started)) s)"
    fi
done

debs=("$build"/kova_*.deb)
if ((${#failed[@]} == 0)); then
    echo "PASS: package check ($(basename "${debs[0]}"), $((SECONDS - stage_started)) s)"
else
    echo "FAIL: package check: checks failed in ${failed[*]} ($((SECONDS - stage_started)) s)"
    exit 1
fi
