# Compiles a file tree into the program as a table of (path, bytes) entries
# that common/api/embed_fs.h serves as a read-only file system.
#
# kelvo_embed_tree(<out_var> DIR <folder> SYMBOL <name>)
#   Every file under <folder> becomes an entry whose path is the folder's own
#   name followed by the file's relative path ("trusted.d/prod/x.crt").
#   The generated source defines, in namespace kelvo::common::api::embedded,
#   `extern const EmbeddedFile <name>[]` and `extern const size_t <name>Count`.
#   <out_var> receives the generated .cpp, to add to a target's sources. The
#   file list is re-read when files are added or removed (CONFIGURE_DEPENDS);
#   a changed file regenerates the source at build time.
set(KELVO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_tree.cmake)

function(kelvo_embed_tree out_var)
  cmake_parse_arguments(E "" "DIR;SYMBOL" "" ${ARGN})
  get_filename_component(root ${E_DIR} ABSOLUTE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${root}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_SYMBOL}.cpp)
  string(REPLACE ";" "|" file_arg "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DSYMBOL=${E_SYMBOL} "-DFILES=${file_arg}" -DOUT=${out}
            -P ${KELVO_EMBED_SCRIPT}
    DEPENDS ${files} ${KELVO_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
