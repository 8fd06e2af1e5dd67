# Where an installed Skyhaul puts its files, and the Debian package built from them (CPack).
include(GNUInstallDirs)

install(TARGETS skyhaul RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window program: skyhaul starts it; nobody calls it by name.
install(TARGETS skyhaul-window RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/skyhaul)
install(FILES ${PROJECT_SOURCE_DIR}/resources/skyhaul.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/skyhaul.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.skyhaul.Skyhaul.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Where bash-completion loads a command's completion when it is first completed: its
# completionsdir, the datadir's bash-completion/completions.
install(FILES ${PROJECT_SOURCE_DIR}/completions/skyhaul
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Desktops that cannot draw SVG icons take the 256 px PNG; made only where rsvg-convert exists.
find_program(SKYHAUL_RSVG_CONVERT rsvg-convert)
if(SKYHAUL_RSVG_CONVERT)
    set(_png ${PROJECT_BINARY_DIR}/icons/skyhaul.png)
    add_custom_command(OUTPUT ${_png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons
        COMMAND ${SKYHAUL_RSVG_CONVERT} -w 256 -h 256 -o ${_png}
                ${PROJECT_SOURCE_DIR}/resources/skyhaul.svg
        DEPENDS ${PROJECT_SOURCE_DIR}/resources/skyhaul.svg
        COMMENT "Rendering the 256 px icon")
    add_custom_target(skyhaul_png_icon ALL DEPENDS ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
endif()

# Debian wants manual pages and changelogs compressed without a time stamp (gzip -n), so the
# package is the same bytes whenever it is built.
find_program(SKYHAUL_GZIP gzip REQUIRED)
# The manual page and the package carry the version of project(VERSION), like --version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/skyhaul.1.in ${PROJECT_BINARY_DIR}/doc/skyhaul.1
               @ONLY)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^skyhaul \\(${PROJECT_VERSION}\\)")
    message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}")
endif()
set(_man ${PROJECT_BINARY_DIR}/doc/skyhaul.1.gz)
set(_changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${_man}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${SKYHAUL_GZIP} -9nc ${PROJECT_BINARY_DIR}/doc/skyhaul.1 > ${_man}
    DEPENDS ${PROJECT_BINARY_DIR}/doc/skyhaul.1 VERBATIM)
add_custom_command(OUTPUT ${_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${SKYHAUL_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(skyhaul_docs ALL DEPENDS ${_man} ${_changelog})
install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_changelog} ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/skyhaul)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skyhaul)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whoever builds a package for others sets their own address here.
set(SKYHAUL_MAINTAINER "Skyhaul developers <developers@skyhaul.example>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(CPACK_PACKAGE_CONTACT "${SKYHAUL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SKYHAUL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload a local folder tree to an FTP server")
set(CPACK_PACKAGE_DESCRIPTION
"Skyhaul copies every file of a local folder, optionally with its whole
subfolder tree, to a folder on an FTP server. It runs 1 to 20 transfers in
parallel, retries each file up to 30 times, rebuilds the subfolder structure
on the server, notices a lost connection, and can pause, continue or stop a
run. A log and a closing summary say what was uploaded and what failed.
.
The same upload runs without a window (skyhaul --upload) for scripts and
cron jobs. Skyhaul can also count the source folder and rename a file or
folder on the server. Its settings live in an INI file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Files of the package are owned by root, and directories are created 0755.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
