# qv_add_module(<name> <group>): builds src/<group>/<name>/*.cpp into the
# extension module quorvanecore.<name>. Built modules also land in
# <build>/dev/quorvanecore beside the package's own files, so tests can run
# straight from a build folder (PYTHONPATH=<build>/dev).
set(QV_DEV_PKG "${CMAKE_BINARY_DIR}/dev/quorvanecore")
# The package's files, those of its Python packages (_daskglue) too, each
# to its own folder.
file(GLOB_RECURSE QV_PKG_FILES CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/src/quorvanecore"
     "${PROJECT_SOURCE_DIR}/src/quorvanecore/*")
list(FILTER QV_PKG_FILES EXCLUDE REGEX "(^|/)__pycache__/")
set(qv_pkg_copies COMMAND ${CMAKE_COMMAND} -E make_directory "${QV_DEV_PKG}")
foreach(file IN LISTS QV_PKG_FILES)
  get_filename_component(folder "${QV_DEV_PKG}/${file}" DIRECTORY)
  list(APPEND qv_pkg_copies
       COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
       COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PROJECT_SOURCE_DIR}/src/quorvanecore/${file}" "${folder}")
endforeach()
add_custom_target(qv_pkgfiles ALL ${qv_pkg_copies} COMMENT "package files")

# Unity batches for the packaged build (QV_UNITY); see CMakeLists.txt.
function(qv_unity target)
  if(QV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
endfunction()

function(qv_add_module name group)
  # A module whose folder has not landed yet is skipped, so the module list
  # can name every module of the package from the start.
  if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/src/${group}/${name}")
    message(STATUS "module ${name}: not present, skipped")
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${group}/${name}/*.cpp")
  if(NOT srcs)
    message(FATAL_ERROR "module ${name}: no sources under src/${group}/${name}")
  endif()
  Python_add_library(${name} MODULE WITH_SOABI ${srcs})
  target_link_libraries(${name} PRIVATE qvkit)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src/${group}/${name}" "${CMAKE_BINARY_DIR}/gen/${name}")
  target_precompile_headers(${name} REUSE_FROM qvkit)
  qv_unity(${name})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${QV_DEV_PKG}")
  add_dependencies(${name} qv_pkgfiles)
  install(TARGETS ${name} LIBRARY DESTINATION quorvanecore)
endfunction()
