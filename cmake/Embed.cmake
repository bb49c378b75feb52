# corvd_embed(<target> NAME <fn> BASE_DIR <dir> FILES <files...> [DEPENDS <targets...>])
# Builds a static library whose function corvd::embedded::<fn>() returns the files as an
# EmbeddedFS (paths relative to BASE_DIR, '/'-separated).
add_executable(corvd_embedgen ${CMAKE_CURRENT_LIST_DIR}/embedgen.cpp)
set_target_properties(corvd_embedgen PROPERTIES CXX_COMPILER_LAUNCHER "")

function(corvd_embed target)
  cmake_parse_arguments(E "" "NAME;BASE_DIR;LIST_FILE" "FILES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_embedded.cpp)
  if(E_LIST_FILE)
    # The file list is produced at build time (a generated tree such as the dashboard build).
    add_custom_command(OUTPUT ${out}
      COMMAND corvd_embedgen ${E_NAME} ${E_BASE_DIR} ${out} --list ${E_LIST_FILE}
      DEPENDS corvd_embedgen ${E_LIST_FILE} ${E_DEPENDS}
      VERBATIM)
  else()
    add_custom_command(OUTPUT ${out}
      COMMAND corvd_embedgen ${E_NAME} ${E_BASE_DIR} ${out} ${E_FILES}
      DEPENDS corvd_embedgen ${E_FILES} ${E_DEPENDS}
      VERBATIM)
  endif()
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC corvd_base)
endfunction()
