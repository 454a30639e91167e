# What goes with the programs when they are installed (the reader, man
# pages, the Debian documents), and the Debian package made of it all.
# Included at the end of the top CMakeLists.txt, once every target exists.

# The reader program: in libexec/clipvane for the installed programs
# (CLIPVANE_BIN_TO_READER), and on macOS also inside the app bundle, beside
# the window program, so that the bundle is whole on its own.
if(TARGET clipvane-reader)
    install(TARGETS clipvane-reader clipvane-writer clipvane-check clipvane-launch
        RUNTIME DESTINATION ${CLIPVANE_READER_SUBDIR})
    if(APPLE)
        # A copy on every build: a post-build step of the window program
        # would miss a reader rebuilt alone.
        add_custom_target(clipvane_reader_in_bundle ALL
            COMMAND ${CMAKE_COMMAND} -E copy_if_different
                $<TARGET_FILE:clipvane-reader> $<TARGET_FILE:clipvane-writer>
                $<TARGET_FILE:clipvane-check> $<TARGET_FILE:clipvane-launch>
                $<TARGET_FILE_DIR:gui_metadata_scanner>
            VERBATIM)
        add_dependencies(clipvane_reader_in_bundle clipvane-reader clipvane-writer clipvane-check
            clipvane-launch gui_metadata_scanner)
    endif()
endif()

if(APPLE)
    return()
endif()

# The version and date of the latest entry of packaging/debian/changelog;
# the man pages carry that date.
file(STRINGS packaging/debian/changelog clipvane_changelog_version LIMIT_COUNT 1)
string(REGEX REPLACE "^clipvane \\(([^)]*)\\).*" "\\1"
    clipvane_changelog_version "${clipvane_changelog_version}")
if(NOT clipvane_changelog_version STREQUAL PROJECT_VERSION)
    message(WARNING "packaging/debian/changelog: the latest entry is for "
        "${clipvane_changelog_version}, the project is ${PROJECT_VERSION}; add an entry.")
endif()
file(STRINGS packaging/debian/changelog clipvane_changelog_trailer
    REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH ", ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) "
    clipvane_changelog_date "${clipvane_changelog_trailer}")
set(clipvane_day "0${CMAKE_MATCH_1}")
set(clipvane_year "${CMAKE_MATCH_3}")
set(clipvane_month_names _ Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND clipvane_month_names "${CMAKE_MATCH_2}" clipvane_month)
set(clipvane_month "0${clipvane_month}")
string(REGEX MATCH "[0-9][0-9]$" clipvane_day "${clipvane_day}")
string(REGEX MATCH "[0-9][0-9]$" clipvane_month "${clipvane_month}")
set(CLIPVANE_RELEASE_DATE "${clipvane_year}-${clipvane_month}-${clipvane_day}")

# Man pages and the changelog are installed compressed with gzip -9n, as
# Debian wants them (no name or time stamp inside, so the bytes stay the
# same from build to build).
find_program(CLIPVANE_GZIP gzip REQUIRED)
set(clipvane_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)
set(clipvane_compressed_docs "")
foreach(page clipvane.1 clipvane-scan.1)
    configure_file(packaging/man/${page}.in ${clipvane_doc_dir}/${page} @ONLY)
endforeach()
configure_file(packaging/debian/changelog ${clipvane_doc_dir}/changelog COPYONLY)
foreach(doc clipvane.1 clipvane-scan.1 changelog)
    add_custom_command(OUTPUT ${clipvane_doc_dir}/${doc}.gz
        COMMAND ${CLIPVANE_GZIP} -9nkf ${doc}
        WORKING_DIRECTORY ${clipvane_doc_dir}
        DEPENDS ${clipvane_doc_dir}/${doc}
        VERBATIM)
    list(APPEND clipvane_compressed_docs ${clipvane_doc_dir}/${doc}.gz)
endforeach()
add_custom_target(clipvane_docs ALL DEPENDS ${clipvane_compressed_docs})

install(FILES ${clipvane_doc_dir}/clipvane.1.gz ${clipvane_doc_dir}/clipvane-scan.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${clipvane_doc_dir}/changelog.gz packaging/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: clipvane_<version>_<arch>.deb, made by `cpack` or the
# `package` target in the build folder.
set(CLIPVANE_MAINTAINER "Vostrel Studio <support@vostrel.com>"
    CACHE STRING "The package's Maintainer field")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clipvane)
set(CPACK_PACKAGE_VENDOR "Vostrel Brands")
set(CPACK_PACKAGE_CONTACT "${CLIPVANE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "audit the titles and comments of a folder of videos")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Clipvane reads the container metadata of every MP4, MOV and MKV file in a
folder with the MediaInfo library and shows, for each file, its title,
comment, duration, size and format, with a note on a missing title or
comment. The same rows go to a time-stamped CSV report.
.
The package holds the window program (clipvane) and a command for
scripts (clipvane-scan) that writes the same report.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://clipvane.com")
# The libraries come from dpkg-shlibdeps; Qt's platform plugins do not
# (the Qt libraries only recommend them), and without them the window
# cannot start.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# mkvtoolnix: the writer runs its mkvpropedit and mkvextract for MKV files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, mkvtoolnix")
# View CSV starts xdg-open; the Notes markers are emoji; CJK names need
# a CJK font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fonts-noto-cjk")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
include(CPack)
