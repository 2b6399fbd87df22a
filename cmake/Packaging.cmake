# Installation and the Debian package.
#
# `cmake --install` puts the two programs (app/CMakeLists.txt installs them
# into bin), the access service (accessd/CMakeLists.txt, into libexec/kova),
# a desktop entry and an icon for each program, and the service's systemd
# units into the standard places:
#
#   bin/kova, bin/kova-ja
#   libexec/kova/kova-accessd
#   /lib/systemd/system/kova-accessd.socket, .../kova-accessd.service
#   share/applications/org.kova.kova.desktop, .../org.kova.kova-ja.desktop
#   share/icons/hicolor/scalable/apps/org.kova.kova.svg, ...-ja.svg
#   share/icons/hicolor/64x64/apps/org.kova.kova.png, ...-ja.png
#   share/doc/kova/copyright, share/doc/kova/changelog.gz
#   share/man/man1/kova.1.gz, share/man/man1/kova-ja.1.gz
#
# Nothing else is installed: not the tests, the benchmarks, nor the demo
# target, which is a fixture of the tests and of tools/run.sh rather than
# something a user runs. `cpack -G DEB` in the build directory turns the same
# set into kova_<version>_<arch>.deb for /usr; tools/check-package.sh builds,
# examines, installs, starts and removes it.
#
# No installed file carries a setuid or setgid bit or a file capability. The
# programs run as the user who starts them; where the kernel refuses them a
# process, they ask the access service, which systemd starts on the first
# connection to /run/kova/access.socket with the two capabilities it needs.
# The socket is root:kova, mode 0660: only members of the system group kova,
# which the package's postinst creates, reach it.
#
# The icons come from packaging/: the SVGs are the sources, the 64x64 PNGs
# are committed renderings of them (packaging/render-icons.sh makes them
# again), so a build needs no SVG renderer.

include(GNUInstallDirs)

set(KOVA_APP_ID_PREFIX "org.kova")

# One desktop entry and one pair of icons per program; the entry's name is
# what a menu shows.
set(kova_programs kova kova-ja)
set(kova_program_title_kova "KOVA")
set(kova_program_title_kova-ja "KOVA (日本語)")

foreach(program IN LISTS kova_programs)
    set(app_id "${KOVA_APP_ID_PREFIX}.${program}")

    set(KOVA_DESKTOP_NAME "${kova_program_title_${program}}")
    set(KOVA_DESKTOP_EXEC "${program}")
    set(KOVA_DESKTOP_ICON "${app_id}")
    configure_file("${PROJECT_SOURCE_DIR}/packaging/kova.desktop.in"
                   "${PROJECT_BINARY_DIR}/packaging/${app_id}.desktop" @ONLY)

    install(FILES "${PROJECT_BINARY_DIR}/packaging/${app_id}.desktop"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/${app_id}.svg"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/${app_id}.png"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps")
endforeach()

# The access service's units. Debian 12's systemd and debhelper keep a
# package's units in /lib/systemd/system (systemd.pc says so there); files
# must not move between / and /usr within that release, so this is an
# absolute path, not one under the prefix.
set(KOVA_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH
    "Where the access service's systemd units are installed")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/systemd/kova-accessd.socket"
              "${PROJECT_SOURCE_DIR}/packaging/systemd/kova-accessd.service"
        DESTINATION "${KOVA_SYSTEMD_UNIT_DIR}")

# The copyright file and the changelog every Debian package carries; the
# changelog's first entry names the version being built.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" kova_changelog_head LIMIT_COUNT 1)
if(NOT kova_changelog_head MATCHES "^kova \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog does not start with version ${PROJECT_VERSION}: "
                        "add an entry for it")
endif()

# The changelog and the manual pages go in compressed the way Debian wants
# them, as `gzip -9n` makes them: best compression, and neither name nor time
# in the header, so the same text always gives the same bytes.
find_program(KOVA_GZIP gzip REQUIRED)
set(kova_gzipped)
function(kova_gzip source name)
    set(copy "${PROJECT_BINARY_DIR}/packaging/${name}")
    add_custom_command(OUTPUT "${copy}.gz"
                       COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${copy}"
                       COMMAND "${KOVA_GZIP}" -9nf "${copy}"
                       DEPENDS "${source}"
                       COMMENT "Compressing ${name}"
                       VERBATIM)
    set(kova_gzipped ${kova_gzipped} "${copy}.gz" PARENT_SCOPE)
endfunction()

kova_gzip("${PROJECT_SOURCE_DIR}/packaging/changelog" changelog)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright"
              "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

foreach(program IN LISTS kova_programs)
    kova_gzip("${PROJECT_SOURCE_DIR}/packaging/${program}.1" "${program}.1")
    install(FILES "${PROJECT_BINARY_DIR}/packaging/${program}.1.gz"
            DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()
add_custom_target(kova_compressed_docs ALL DEPENDS ${kova_gzipped})

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kova")
set(CPACK_PACKAGE_VENDOR "KOVA developers")
set(CPACK_PACKAGE_CONTACT "KOVA developers <kova@example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "process memory editor for Linux (Qt)")
set(CPACK_PACKAGE_DESCRIPTION
    "KOVA opens a running process, shows its memory as a hex and text dump,\n"
    "searches it for values and byte strings, narrows the results, and edits,\n"
    "saves and loads its bytes. Two programs: kova (English) and kova-ja\n"
    "(Japanese). Reading another user's process goes through a small access\n"
    "service, kova-accessd, that systemd starts on demand for members of the\n"
    "system group kova.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# dpkg-shlibdeps declares the shared libraries the programs link (Qt,
# Capstone once a program decodes instructions, libstdc++, libc); the rest
# are loaded by name at run time and must be listed: the xcb platform
# plugin, and the fonts each build asks fontconfig for (Courier, which
# fonts-urw-base35 provides as Nimbus Mono PS, and IPAGothic).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the postinst creates the group kova with addgroup.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, fonts-urw-base35, fonts-ipafont-gothic, adduser")

# The maintainer scripts: the group, and the socket enabled and started on
# installation, stopped and disabled on removal. Strict permissions give the
# scripts mode 0755 and any other control file 0644, whatever the checkout
# left on them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `package_source` (not used by the checks) leaves out the build trees.
set(CPACK_SOURCE_GENERATOR "TXZ")
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/" "/out/")

include(CPack)
