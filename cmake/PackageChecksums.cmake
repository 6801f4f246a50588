# Run by CPack once the packages are made: writes each package's SHA-256 beside it (`<package>.sha256`: the digest
# in upper-case hexadecimal as PowerShell's Get-FileHash shows it, two spaces and the package's name), and for the
# Windows zip the Scoop manifest and the winget manifests, filled from the version and that digest.
# The packages are still in CPack's own folder here; they are copied to CPACK_PACKAGE_DIRECTORY, which these files
# go to, afterwards.
set(folder ${CPACK_PACKAGE_DIRECTORY})
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${package} SHA256)
  string(TOUPPER ${SHA256} SHA256_UPPER)
  get_filename_component(name ${package} NAME)
  file(WRITE ${folder}/${name}.sha256 "${SHA256_UPPER}  ${name}\n")
  if(NOT name MATCHES "\\.zip$")
    continue()
  endif()
  set(VERSION ${CPACK_PACKAGE_VERSION})
  set(SUMMARY ${CPACK_PACKAGE_DESCRIPTION_SUMMARY})
  set(HOMEPAGE ${CPACK_CORVANE_HOMEPAGE})
  set(IDENTIFIER ${CPACK_CORVANE_WINGET_IDENTIFIER})
  set(PACKAGE_URL ${CPACK_CORVANE_DOWNLOAD_URL}/${name})
  # The zip holds one folder, named as the zip is.
  string(REGEX REPLACE "\\.zip$" "" PACKAGE_FOLDER ${name})
  configure_file(${CPACK_CORVANE_PACKAGING_DIR}/scoop/corvane.json.in ${folder}/scoop/corvane.json @ONLY)
  # Where the winget community repository keeps a version's manifests.
  string(SUBSTRING ${IDENTIFIER} 0 1 initial)
  string(TOLOWER ${initial} initial)
  string(REPLACE "." "/" identifier_path ${IDENTIFIER})
  set(winget ${folder}/winget/manifests/${initial}/${identifier_path}/${VERSION})
  file(REMOVE_RECURSE ${folder}/winget)
  foreach(kind "" ".installer" ".locale.en-US")
    configure_file(${CPACK_CORVANE_PACKAGING_DIR}/winget/Corvane.Corvane${kind}.yaml.in
                   ${winget}/${IDENTIFIER}${kind}.yaml @ONLY NEWLINE_STYLE LF)
  endforeach()
endforeach()
