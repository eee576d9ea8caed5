# What `cmake --install` puts where, and the Debian package made of it
# (`cmake --build <build> --target package`). The program is installed as
# <prefix>/lib/zelvane/zelvane with its signature file beside it, and
# <prefix>/bin/zelvane links to it: the program finds its signature (and the
# service's install helper the program it stages) as "<its own path>.sig",
# and its own path is the link's target. Everything else it needs at run
# time (the page, the web client, the licence texts it shows) is compiled in.
include(GNUInstallDirs)

file(STRINGS "${PROJECT_SOURCE_DIR}/src/library/service.h" version_line REGEX "kProductVersion = \"")
if(NOT version_line MATCHES "\"([^\"]+)\"")
  message(FATAL_ERROR "the program's version is not in src/library/service.h")
endif()
set(ZELVANE_VERSION "${CMAKE_MATCH_1}")
# The day this version was released, for the AppStream release entry and
# the package's changelog.
set(ZELVANE_RELEASE_DATE "2026-12-15")
set(ZELVANE_RELEASE_DATE_RFC2822 "Tue, 15 Dec 2026 00:00:00 +0000")
set(ZELVANE_APP_ID "org.zelvane.Zelvane")
set(ZELVANE_INSTALL_PKGLIBDIR "lib/zelvane" CACHE STRING "Folder under the prefix for the program and its signature")

# The installed program is stripped and then signed: a signature made before
# a strip would not hold for the installed bytes. The build's own program
# keeps its symbols (and its own signature) for debugging.
set(image "${PROJECT_BINARY_DIR}/install-image")
if(CMAKE_STRIP)
  set(strip_step ${CMAKE_STRIP} --strip-all -o ${image}/zelvane $<TARGET_FILE:zelvane>)
else()
  message(FATAL_ERROR "no strip program: the installed program is stripped before it is signed")
endif()
add_custom_command(OUTPUT ${image}/zelvane ${image}/zelvane.sig
  COMMAND ${CMAKE_COMMAND} -E make_directory ${image}
  COMMAND ${strip_step}
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${ZELVANE_OPENSSL} -DKEY=${ZELVANE_SIGNING_KEY_FILE}
          -DCERT=${ZELVANE_SIGNING_CERT_FILE} -DFILE=${image}/zelvane -P ${PROJECT_SOURCE_DIR}/cmake/sign_executable.cmake
  DEPENDS zelvane ${PROJECT_SOURCE_DIR}/cmake/sign_executable.cmake
  COMMENT "Stripping and signing the program to install"
  VERBATIM)

# The texts made from the tree: the AppStream entry with this version, the
# compressed manual page and changelog, and the Debian copyright file with
# the licence agreement the program shows and the notices of what the page
# bundles.
set(data "${PROJECT_SOURCE_DIR}/data")
configure_file(${data}/${ZELVANE_APP_ID}.metainfo.xml.in ${image}/${ZELVANE_APP_ID}.metainfo.xml @ONLY)

file(READ "${PROJECT_SOURCE_DIR}/src/app/eula_text.cpp" eula_source)
if(NOT eula_source MATCHES "R\"MD\\((.*)\\)MD\"")
  message(FATAL_ERROR "the licence agreement's text is not in src/app/eula_text.cpp")
endif()
string(STRIP "${CMAKE_MATCH_1}" eula)
# A copyright file's licence text: every line indented by one space, an
# empty line as " .".
string(REGEX REPLACE "\n" "\n " eula " ${eula}")
string(REGEX REPLACE "\n \n" "\n .\n" eula "${eula}")
string(REGEX REPLACE "\n \n" "\n .\n" ZELVANE_EULA_TEXT "${eula}")
function(zelvane_npm_version package out)
  set(file "${PROJECT_SOURCE_DIR}/frontend/package-lock.json")
  file(READ "${file}" lock)
  string(JSON v ERROR_VARIABLE err GET "${lock}" packages "node_modules/${package}" version)
  if(err)
    message(FATAL_ERROR "${package} is not in ${file}")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
zelvane_npm_version(svelte ZELVANE_SVELTE_VERSION)
zelvane_npm_version(clsx ZELVANE_CLSX_VERSION)
zelvane_npm_version(esm-env ZELVANE_ESMENV_VERSION)
zelvane_npm_version(pdfjs-dist ZELVANE_PDFJS_VERSION)
if(ZELVANE_FFMPEG_ARCHIVE STREQUAL "")
  set(ZELVANE_FFMPEG_PARAGRAPH "")
else()
  set(ZELVANE_FFMPEG_PARAGRAPH "
Files: ${ZELVANE_FFMPEG_ARCHIVE_NAME}
Copyright: the FFmpeg developers
License: FFmpeg-build
Comment: The FFmpeg archive compiled into the program (build ${ZELVANE_FFMPEG_BUILD_ID},
 ${ZELVANE_FFMPEG_RELEASE_URL}). Its licence, FFMPEG-LICENSE.txt, is unpacked
 beside ffmpeg when the program first uses it.
")
endif()
configure_file(${data}/copyright.in ${image}/copyright @ONLY)
if(NOT ZELVANE_FFMPEG_ARCHIVE STREQUAL "")
  file(APPEND ${image}/copyright "\nLicense: FFmpeg-build\n The licence of the FFmpeg build named above, in FFMPEG-LICENSE.txt inside its archive.\n")
endif()

configure_file(${data}/changelog.Debian.in ${image}/changelog.Debian @ONLY)
find_program(ZELVANE_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${image}/zelvane.1.gz ${image}/changelog.Debian.gz
  COMMAND sh -c "${ZELVANE_GZIP} -9n -c '${data}/zelvane.1' > '${image}/zelvane.1.gz'"
  COMMAND sh -c "${ZELVANE_GZIP} -9n -c '${image}/changelog.Debian' > '${image}/changelog.Debian.gz'"
  DEPENDS ${data}/zelvane.1 ${image}/changelog.Debian
  VERBATIM)
add_custom_target(zelvane_install_image ALL DEPENDS ${image}/zelvane ${image}/zelvane.sig ${image}/zelvane.1.gz)

install(PROGRAMS ${image}/zelvane DESTINATION ${ZELVANE_INSTALL_PKGLIBDIR})
install(FILES ${image}/zelvane.sig DESTINATION ${ZELVANE_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH link_target "/${CMAKE_INSTALL_BINDIR}" "/${ZELVANE_INSTALL_PKGLIBDIR}/zelvane")
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zelvane\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(REMOVE \"\${link}\")
  file(CREATE_LINK \"${link_target}\" \"\${link}\" SYMBOLIC)
  message(STATUS \"Installing: \${link} -> ${link_target}\")")
install(FILES ${data}/${ZELVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${image}/${ZELVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${data}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${image}/zelvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${image}/copyright ${image}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvane)

# The Debian package: what `cmake --install` installs, under /usr, with
# Depends computed from the program's libraries (dpkg-shlibdeps) and the
# programs it runs: ffmpeg for thumbnails and conversion, the GStreamer
# plugins the window's web engine plays through, pkexec for the background
# service's administrator steps, and bubblewrap with xdg-dbus-proxy for the
# web engine's sandbox, whose private /var/tmp keeps the media player's
# download buffer (plaintext of what plays) off the machine's disks.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvane)
set(CPACK_PACKAGE_VERSION "${ZELVANE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${ZELVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, pkexec, bubblewrap, xdg-dbus-proxy")
# WMV files play in VLC.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "vlc")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private media library with its own player and LAN server")
set(CPACK_PACKAGE_DESCRIPTION "Zelvane indexes folders and drives of video, audio, pictures and books into
an encrypted catalogue and protects the files themselves (Secure Mode
encrypts a file in place, Fast Mode conceals it), all opened with one
password or a recovery file. It plays and reads media in its own window and
can serve the library to paired devices on the local network.")
# The program is stripped and signed already; a strip here would break its
# signature.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)

# The checks of both, over the finished build: an install into a temporary
# prefix started to its first page, and the package with lintian.
if(ZELVANE_BUILD_TESTS AND TARGET hostservice_test)
  set(checks ${PROJECT_SOURCE_DIR}/tests/e2e/install)
  add_test(NAME install.e2e.installed_program
    COMMAND ${checks}/installed_program.sh --cmake ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR}
            --source ${PROJECT_SOURCE_DIR} --out ${PROJECT_BINARY_DIR}/e2e/install
            --staging-test $<TARGET_FILE:hostservice_test>)
  add_test(NAME install.e2e.package
    COMMAND ${checks}/package.sh --cpack ${CMAKE_CPACK_COMMAND} --build ${PROJECT_BINARY_DIR}
            --staging-test $<TARGET_FILE:hostservice_test>)
  set_tests_properties(install.e2e.installed_program install.e2e.package PROPERTIES
    LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
