# SPDX-License-Identifier: MIT
# packaging.cmake - Debian packages with CPack: `cpack -G DEB` in a build
# tree makes three packages from the install components:
#   tarvo         (tool)  the command and its manual page
#   libtarvo1     (lib)   the shared library, the license and the changelog
#   libtarvo-dev  (dev)   headers, static library, tarvo.pc, CMake package
# Configure with -DCMAKE_INSTALL_PREFIX=/usr (and CMAKE_BUILD_TYPE=Release)
# for packages that install where Debian puts things.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tarvo authors")
set(CPACK_PACKAGE_CONTACT "The tarvo authors <tarvo@example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The packages install below /usr whatever the build's own prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# tarvo.pc takes the prefix at install time: with DESTDIR staging that is
# /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool lib dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tarvo)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "fast gzip-format file compressor
tarvo compresses files into the gzip format at four levels, from 0
(fastest) to 3 (smallest), decompresses gzip files (also several members
one after another) and tests them. Its command line follows gzip's, so it
works with tar -I tarvo.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtarvo${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The shlibs file lets programs built against it depend on this version.
# (Only the shared library's package has one to describe.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_DESCRIPTION "fast streaming DEFLATE, gzip and zlib library
libtarvo compresses at four levels in streaming or one-shot mode into raw
DEFLATE, gzip or zlib streams, with sync and full flushes, preset
dictionaries and caller-built Huffman tables, and decompresses all three
forms with checksum verification. It never allocates memory and needs no
C++ runtime.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarvo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtarvo${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "fast streaming DEFLATE, gzip and zlib library (development files)
libtarvo compresses at four levels in streaming or one-shot mode into raw
DEFLATE, gzip or zlib streams and decompresses all three forms with
checksum verification.
.
This package holds the headers, the static library, tarvo.pc for
pkg-config and the CMake package (find_package(tarvo)).")

# ---- the files Debian wants in every package ----
# /usr/share/doc/<package>/copyright (machine-readable, with the license
# text) and changelog.gz; only installed by component installs such as
# CPack's (EXCLUDE_FROM_ALL), so a plain cmake --install does not get them.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TARVO_LICENSE_TEXT)
string(REGEX REPLACE "\n$" "" TARVO_LICENSE_TEXT "${TARVO_LICENSE_TEXT}")
string(REGEX REPLACE "\n\n" "\n.\n" TARVO_LICENSE_TEXT "${TARVO_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " TARVO_LICENSE_TEXT "${TARVO_LICENSE_TEXT}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarvo
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}
Source: ${PROJECT_HOMEPAGE_URL}

Files: *
Copyright: 2026 The tarvo authors
License: MIT

License: MIT
 ${TARVO_LICENSE_TEXT}
")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog CONTENT
"tarvo (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; see /usr/share/doc/tarvo/CHANGELOG.md in
    libtarvo${PROJECT_VERSION_MAJOR}.

 -- ${CPACK_PACKAGE_CONTACT}  Fri, 25 Dec 2026 12:00:00 +0000
")
find_program(TARVO_GZIP gzip)
if(NOT TARVO_GZIP)
  message(STATUS "tarvo: gzip not found, Debian packages would lack their changelog.gz")
  include(CPack)
  return()
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${TARVO_GZIP} -9n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(tarvo_debian_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(comp_pkg tool:tarvo lib:libtarvo${PROJECT_VERSION_MAJOR} dev:libtarvo-dev)
  string(REPLACE ":" ";" comp_pkg ${comp_pkg})
  list(GET comp_pkg 0 comp)
  list(GET comp_pkg 1 pkg)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp} EXCLUDE_FROM_ALL)
endforeach()

# The dynamic linker's cache is refreshed by dpkg's ldconfig trigger.
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed binaries without their symbol tables.
set(CPACK_STRIP_FILES ON)

include(CPack)
