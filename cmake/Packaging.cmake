# What `cmake --install` puts where, and the package CPack makes from it: a Debian package, or a zip for Windows.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "corvane maintainers <maintainers@users.noreply.c-seed-298bd51b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print or check SHA-1 and MD5 digests of files")
set(CPACK_STRIP_FILES TRUE)
# No source packages: the tree is the source.
set(CPACK_SOURCE_GENERATOR "")

# Each package's SHA-256 beside it, and the package managers' manifests for the zip (cmake/PackageChecksums.cmake).
# Where a release's packages are published is the release's to say: the manifests name the package there.
set(PACKAGE_DOWNLOAD_URL "https://corvane.example/releases/${PROJECT_VERSION}" CACHE STRING
    "The address of the folder a release's packages are published in, for the package managers' manifests")
set(PACKAGE_HOMEPAGE "https://corvane.example/" CACHE STRING "The project's home page, for the manifests")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageChecksums.cmake)
set(CPACK_CORVANE_DOWNLOAD_URL ${PACKAGE_DOWNLOAD_URL})
set(CPACK_CORVANE_HOMEPAGE ${PACKAGE_HOMEPAGE})
set(CPACK_CORVANE_WINGET_IDENTIFIER Corvane.Corvane)
set(CPACK_CORVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  # One folder that a user unpacks and runs from: the two programs beside a README and the licence, nothing to
  # install; the texts with Windows line ends, as Notepad shows them.
  install(TARGETS corvane tildry RUNTIME DESTINATION .)
  configure_file(packaging/README-windows.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  install(TARGETS corvane tildry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/man/corvane.1 ${CMAKE_BINARY_DIR}/man/tildry.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # CPack puts the summary above this as the synopsis and indents these lines as the extended description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "corvane computes the SHA-1 digest and tildry the MD5 digest of whole files.
Each prints one checksum line per file, for files named on the command line,
in list files or on standard input, and verifies files against such lines,
printing a verdict per file, a summary of the failures and an exit status that
scripts can rely on. Files are read as binary data and hashed on several
threads at once, and reading leaves nothing in the page cache that was not
there before.")
  # The dependencies (the C library, liburing) are read from the programs themselves.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian wants the manual pages and the changelog compressed, and a copyright file beside the changelog.
  # (Only variables named CPACK_... reach that script.)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianPackageFiles.cmake)
  set(CPACK_CORVANE_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
  set(CPACK_CORVANE_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/copyright)
  set(CPACK_CORVANE_MANUAL_PAGES_DIR ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_CORVANE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
endif()

include(CPack)
