# vantry_embed(<target> NAME <function> BASE <folder> FILES <file>...)
#
# Compiles files into <target> as a read-only tree: the generated function
# `std::span<const base::EmbeddedFile> <function>()` lists each file by its path relative to
# BASE, with its bytes. The bytes are written out at build time, so a changed file rebuilds.
function(vantry_embed target)
  cmake_parse_arguments(E "" "NAME;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_embedded.cpp)
  set(abs "")
  foreach(f ${E_FILES})
    get_filename_component(a ${f} ABSOLUTE)
    list(APPEND abs ${a})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${E_NAME} -DBASE=${E_BASE} "-DFILES=${abs}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
