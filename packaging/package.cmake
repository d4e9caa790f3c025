# Linux packaging: the executable in /usr/lib/velmora beside a link to Debian's ffmpeg (where the
# runner looks for it), /usr/bin/velmora linking there, a desktop entry and hicolor icons; a .deb
# built by CPack (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)
set(VELMORA_LIBEXEC_DIR lib/velmora)

install(TARGETS velmora RUNTIME DESTINATION ${VELMORA_LIBEXEC_DIR})

# Links made in the build tree and installed as links.
set(links ${CMAKE_CURRENT_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${links}/lib ${links}/bin)
file(CREATE_LINK /usr/bin/ffmpeg ${links}/lib/ffmpeg SYMBOLIC)
file(CREATE_LINK ../${VELMORA_LIBEXEC_DIR}/velmora ${links}/bin/velmora SYMBOLIC)
install(FILES ${links}/lib/ffmpeg DESTINATION ${VELMORA_LIBEXEC_DIR})
install(FILES ${links}/bin/velmora DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(icon_dir ${PROJECT_SOURCE_DIR}/core/icons)
install(FILES ${icon_dir}/32x32.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME velmora.png)
install(FILES ${icon_dir}/128x128.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME velmora.png)
install(FILES ${icon_dir}/128x128@2x.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME velmora.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "VELMORA")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brings batches of music files to one target loudness")
set(CPACK_PACKAGE_DESCRIPTION
    "Drop folders or songs on its window: every audio file is measured and re-encoded by ffmpeg with the gain that takes it to the target loudness, in its own format, with its tags carried over.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VELMORA <info@velmora.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELMORA_SITE_URL})
# Runtime libraries found by dpkg-shlibdeps, plus the ffmpeg the program runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_STRIP_FILES ON)
include(CPack)
