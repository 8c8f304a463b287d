# cmake -DBUILD=<build dir> -DPREFIX=<prefix> -DOUTPUT=<file.tar.gz> [-DSECRET_KEY=<minisign key>] [-DVERSION=<v>]
#       -P MakeUpdatePackage.cmake
# Installs the build as `cmake --install --prefix PREFIX` would, packs that
# tree (names relative to the prefix, owner root, sorted, no times of this
# machine) and signs the package when the secret key exists. The signature's
# trusted comment names the version and the package's file name, which the
# updater compares with what the feed offers: publish the package under this
# name.
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
set(stage "${out_dir}/stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${out_dir}")
set(ENV{DESTDIR} "${stage}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE failed OUTPUT_QUIET)
unset(ENV{DESTDIR})
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(REMOVE "${OUTPUT}" "${OUTPUT}.minisig")
execute_process(COMMAND tar --create --gzip --file "${OUTPUT}" --sort=name --owner=0 --group=0 --numeric-owner
                        --mtime=@0 --directory "${stage}${PREFIX}" .
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "tar could not pack ${stage}${PREFIX}")
endif()
file(REMOVE_RECURSE "${stage}")
if(SECRET_KEY AND EXISTS "${SECRET_KEY}")
  get_filename_component(package_name "${OUTPUT}" NAME)
  execute_process(COMMAND minisign -S -s "${SECRET_KEY}" -m "${OUTPUT}"
                          -t "Quillmarsh ${VERSION} linux-x86_64 file:${package_name}"
                  RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "minisign could not sign ${OUTPUT}")
  endif()
  message(STATUS "Signed package: ${OUTPUT} (${OUTPUT}.minisig)")
else()
  message(STATUS "Package: ${OUTPUT} (not signed: no secret key at ${SECRET_KEY})")
endif()
