# cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DOUT=<empty folder> -P check_package.cmake
# Makes the update package as the update-package target does and checks it:
# minisign accepts its signature with the build's public key, its trusted
# comment names the version and the file as the updater expects, and it holds
# the program and the install marker made for the package's prefix.
set(package "${OUT}/quillmarsh-test-linux-x86_64.tar.gz")
execute_process(COMMAND ${CMAKE_COMMAND} -DBUILD=${BUILD} -DPREFIX=/opt/quillmarsh -DOUTPUT=${package}
                        -DSECRET_KEY=${BUILD}/update-signing/update.key -DVERSION=0.1.1
                        -P ${SOURCE}/cmake/MakeUpdatePackage.cmake
                RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "the update package could not be made")
endif()
execute_process(COMMAND minisign -V -p ${BUILD}/update-signing/update.pub -m ${package}
                RESULT_VARIABLE failed OUTPUT_VARIABLE said)
if(failed OR NOT said MATCHES "Trusted comment: Quillmarsh 0.1.1 linux-x86_64 file:quillmarsh-test-linux-x86_64.tar.gz\n")
  message(FATAL_ERROR "minisign refuses the package: ${said}")
endif()
execute_process(COMMAND tar -xzf ${package} -C ${OUT} ./bin/quillmarsh ./share/quillmarsh/installation.json
                RESULT_VARIABLE failed)
file(READ "${OUT}/share/quillmarsh/installation.json" marker)
if(failed OR NOT marker MATCHES "\"prefix\": \"/opt/quillmarsh\"" OR NOT marker MATCHES "\"bin/quillmarsh\"")
  message(FATAL_ERROR "the package lacks the program or its marker:\n${marker}")
endif()
file(REMOVE_RECURSE "${OUT}")
