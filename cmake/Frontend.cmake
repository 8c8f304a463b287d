# The web front end: web/ is built with Vite into dist/, and every file of
# dist/ is compiled into the program, Brotli-compressed, with the hashes of
# its script modules (tools/embed_frontend.cpp).
file(GLOB_RECURSE QM_WEB_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/web/src/*" "${CMAKE_SOURCE_DIR}/web/*.html")
set(QM_DIST_STAMP "${CMAKE_BINARY_DIR}/frontend/dist.stamp")
add_custom_command(
  OUTPUT "${QM_DIST_STAMP}"
  COMMAND "${CMAKE_SOURCE_DIR}/node_modules/.bin/vite" build --config web/vite.config.ts --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${QM_DIST_STAMP}"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  DEPENDS ${QM_WEB_SOURCES} "${CMAKE_SOURCE_DIR}/web/vite.config.ts" "${CMAKE_SOURCE_DIR}/package-lock.json"
  COMMENT "Building the front end into dist/"
  VERBATIM)

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(embed_frontend tools/embed_frontend.cpp)
target_compile_options(embed_frontend PRIVATE ${QM_WARNINGS})
target_link_libraries(embed_frontend PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

set(QM_EMBEDDED_FRONTEND "${CMAKE_BINARY_DIR}/generated/embedded_frontend.cpp")
add_custom_command(
  OUTPUT "${QM_EMBEDDED_FRONTEND}"
  COMMAND embed_frontend "${CMAKE_SOURCE_DIR}/dist" "${QM_EMBEDDED_FRONTEND}"
  DEPENDS embed_frontend "${QM_DIST_STAMP}"
  COMMENT "Embedding dist/ into the program"
  VERBATIM)
target_sources(quillmarsh_core PRIVATE "${QM_EMBEDDED_FRONTEND}")

# Development builds only (-DQUILLMARSH_DEVELOPMENT_SERVER=http://localhost:1420/):
# the windows load their pages from Vite's server (`npx vite --config
# web/vite.config.ts`) with live reloading. A release build knows no such
# address.
set(QUILLMARSH_DEVELOPMENT_SERVER "" CACHE STRING "Address of the front end's development server (development builds only)")
if(QUILLMARSH_DEVELOPMENT_SERVER)
  target_compile_definitions(quillmarsh_core PUBLIC QM_DEVELOPMENT_SERVER="${QUILLMARSH_DEVELOPMENT_SERVER}")
endif()
