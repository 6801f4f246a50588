# Run by CPack on the staged files of the Debian package before it is built: compresses the manual pages as Debian
# wants them, and adds the copyright file and the compressed changelog.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
# Whatever the umask of the one who builds the package, what this script makes gets the modes Debian expects.
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(directory_mode ${file_mode} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

# Best compression, and no name or time stamp in the header, so that the same tree gives the same package.
function(compress_into source target)
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${target} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${source}")
  endif()
  file(CHMOD ${target} PERMISSIONS ${file_mode})
endfunction()

file(GLOB pages ${staged}/${CPACK_CORVANE_MANUAL_PAGES_DIR}/*.1)
if(NOT pages)
  message(FATAL_ERROR "No manual pages are staged in ${staged}/${CPACK_CORVANE_MANUAL_PAGES_DIR}.")
endif()
foreach(page IN LISTS pages)
  compress_into(${page} ${page}.gz)
  file(REMOVE ${page})
endforeach()

# The changelog's newest entry must be the version being packaged, or the package would describe another release.
file(STRINGS ${CPACK_CORVANE_CHANGELOG} newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "The newest entry of ${CPACK_CORVANE_CHANGELOG} is \"${newest_entry}\"; "
                      "add one for version ${CPACK_PACKAGE_VERSION} at its top.")
endif()
set(doc ${staged}/${CPACK_CORVANE_DOC_DIR})
file(MAKE_DIRECTORY ${doc})
get_filename_component(doc_parent ${doc} DIRECTORY)
file(CHMOD ${doc_parent} ${doc} PERMISSIONS ${directory_mode})
compress_into(${CPACK_CORVANE_CHANGELOG} ${doc}/changelog.gz)
file(COPY_FILE ${CPACK_CORVANE_COPYRIGHT} ${doc}/copyright)
file(CHMOD ${doc}/copyright PERMISSIONS ${file_mode})
