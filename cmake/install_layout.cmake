# Where `cmake --install` and the packages put each part. Included before the components,
# whose own CMakeLists install what they build into these directories.
#
# Linux (the Debian package installs with the prefix /usr):
#   bin/kestrumctl, lib/<multiarch>/libkestrum.so*, include/kestrum/ (kestrum.h, kestrum_virtual.h, usb_io.h),
#   lib/<multiarch>/pkgconfig/kestrum.pc, lib/python3/dist-packages/kestrum/,
#   lib/udev/rules.d/60-kestrum.rules, share/man/man1/kestrumctl.1.gz, share/doc/kestrum/
# Windows (the archives and the installer): the programs, the DLL and the README at the
#   top, so that the unpacked folder runs as it is; include/ (kestrum.h, kestrum_virtual.h, usb_io.h), lib/ (import library).
include(GNUInstallDirs)

if(KESTRUM_WINDOWS)
    set(KESTRUM_INSTALL_BINDIR .)
    set(KESTRUM_INSTALL_LIBDIR lib)
    set(KESTRUM_INSTALL_INCLUDEDIR include)
    set(KESTRUM_INSTALL_DOCDIR .)
else()
    set(KESTRUM_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
    set(KESTRUM_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    # A folder of its own: usb_io.h is too plain a name for /usr/include; pkg-config
    # kestrum gives the -I.
    set(KESTRUM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kestrum)
    set(KESTRUM_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrum)
    set(KESTRUM_INSTALL_MANDIR ${CMAKE_INSTALL_MANDIR})
    # Debian's /usr/bin/python3 finds packages in /usr/lib/python3/dist-packages; for
    # another prefix (e.g. /usr/local) set lib/python3.<minor>/dist-packages.
    set(KESTRUM_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
        "Directory, relative to the prefix, for the Python package kestrum")
    # udev reads /usr/lib/udev/rules.d; a local rule in /etc/udev/rules.d overrides it.
    set(KESTRUM_INSTALL_UDEVRULESDIR lib/udev/rules.d CACHE STRING
        "Directory, relative to the prefix, for the udev rule")
endif()

# kestrum_man_page(TARGET SOURCE PAGE): the manual page SOURCE (docs/<name>.1.in) with the
# project's version as PAGE, compressed as Debian installs manual pages (target TARGET) and
# installed into man1. Linux only.
function(kestrum_man_page target source page)
    configure_file(${source} ${page} @ONLY)
    get_filename_component(name ${page} NAME)
    set(page_gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(
        OUTPUT ${page_gz}
        COMMAND sh -c "gzip -9nc '${page}' > '${page_gz}'"
        DEPENDS ${page}
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${page_gz})
    install(FILES ${page_gz} DESTINATION ${KESTRUM_INSTALL_MANDIR}/man1)
endfunction()
