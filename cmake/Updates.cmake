# Self-updating: the signing key, the install marker and the update package.
#
# QUILLMARSH_UPDATE_PUBLIC_KEY is the base64 of the two-line minisign public
# key file that every update package must be signed with. Left empty, a key
# pair is made for this build folder (update-signing/, never committed), so
# tests and local packages can sign; a released build sets the real key.
set(QUILLMARSH_UPDATE_PUBLIC_KEY "" CACHE STRING
    "base64 of the minisign public key file update packages are signed with (empty: a key pair of this build folder)")
# The prefix `update-package` makes its package for (the updater adapts it to
# wherever a copy is installed).
set(QUILLMARSH_PACKAGE_PREFIX "/opt/quillmarsh" CACHE PATH "installation prefix the update package is made for")

set(QM_UPDATE_SIGNING_DIR "${CMAKE_BINARY_DIR}/update-signing")
set(QM_UPDATE_KEY "${QUILLMARSH_UPDATE_PUBLIC_KEY}")
if(QM_UPDATE_KEY STREQUAL "")
  find_program(QM_MINISIGN minisign)
  if(QM_MINISIGN)
    if(NOT EXISTS "${QM_UPDATE_SIGNING_DIR}/update.pub")
      file(MAKE_DIRECTORY "${QM_UPDATE_SIGNING_DIR}")
      execute_process(COMMAND "${QM_MINISIGN}" -G -W -p update.pub -s update.key
                      WORKING_DIRECTORY "${QM_UPDATE_SIGNING_DIR}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
      if(failed)
        message(FATAL_ERROR "minisign could not make the build's update key pair")
      endif()
    endif()
    # base64 of the file, as the setting carries it.
    execute_process(COMMAND base64 -w0 "${QM_UPDATE_SIGNING_DIR}/update.pub" OUTPUT_VARIABLE QM_UPDATE_KEY
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    message(WARNING "minisign is missing: this build cannot check update packages and will not update itself")
  endif()
endif()
set_source_files_properties(src/updater_setup.cpp PROPERTIES COMPILE_DEFINITIONS
  "QM_UPDATE_PUBLIC_KEY=\"${QM_UPDATE_KEY}\"")

# The install marker, written after every other file of the top folder's
# install (deferred to the end of this folder), lists the prefix and every
# installed file, so that the updater replaces only a tree that is all ours.
function(qm_install_marker)
  install(CODE [[
    set(qm_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(qm_marker "share/quillmarsh/installation.json")
    set(qm_files "")
    # Entries carry DESTDIR or not, depending on who installed them.
    foreach(qm_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      if(NOT "$ENV{DESTDIR}" STREQUAL "")
        string(FIND "${qm_file}" "$ENV{DESTDIR}" qm_at)
        if(qm_at EQUAL 0)
          string(LENGTH "$ENV{DESTDIR}" qm_length)
          string(SUBSTRING "${qm_file}" ${qm_length} -1 qm_file)
        endif()
      endif()
      file(RELATIVE_PATH qm_relative "${CMAKE_INSTALL_PREFIX}" "${qm_file}")
      if(NOT qm_relative MATCHES "^\\.\\./" AND NOT qm_relative STREQUAL qm_marker)
        list(APPEND qm_files "${qm_relative}")
      endif()
    endforeach()
    list(APPEND qm_files "${qm_marker}")
    list(REMOVE_DUPLICATES qm_files)
    list(SORT qm_files)
    function(qm_json_text out text)
      string(REPLACE "\\" "\\\\" text "${text}")
      string(REPLACE "\"" "\\\"" text "${text}")
      set(${out} "\"${text}\"" PARENT_SCOPE)
    endfunction()
    qm_json_text(qm_prefix "${CMAKE_INSTALL_PREFIX}")
    set(qm_json "{\n  \"prefix\": ${qm_prefix},\n  \"files\": [")
    set(qm_separator "")
    foreach(qm_file IN LISTS qm_files)
      qm_json_text(qm_quoted "${qm_file}")
      string(APPEND qm_json "${qm_separator}\n    ${qm_quoted}")
      set(qm_separator ",")
    endforeach()
    string(APPEND qm_json "\n  ]\n}")
    message(STATUS "Installing: ${qm_root}/${qm_marker}")
    file(WRITE "${qm_root}/${qm_marker}" "${qm_json}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${qm_marker}")
  ]])
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL qm_install_marker)

# `cmake --build build --target update-package`: the installed tree as a
# signed package, build/update-package/quillmarsh-<version>-linux-x86_64.tar.gz
# with its .minisig (signed with the build folder's key when there is one).
add_custom_target(update-package
  COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DPREFIX=${QUILLMARSH_PACKAGE_PREFIX}
          -DOUTPUT=${CMAKE_BINARY_DIR}/update-package/quillmarsh-${PROJECT_VERSION}-linux-x86_64.tar.gz
          -DSECRET_KEY=${QM_UPDATE_SIGNING_DIR}/update.key -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/MakeUpdatePackage.cmake
  DEPENDS quillmarsh
  COMMENT "Making the signed update package"
  VERBATIM)
