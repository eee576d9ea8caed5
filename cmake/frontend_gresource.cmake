# cmake -P: compiles the files of a folder into one GResource C source.
#   DIST         the frontend build folder (used when it holds index.html)
#   PLACEHOLDER  the folder used otherwise
#   PREFIX       the resource prefix
#   CNAME        the C name of the resource
#   OUT          the C file to write (touched only when it changes)
#   COMPILER     glib-compile-resources
set(dir "${PLACEHOLDER}")
if(EXISTS "${DIST}/index.html")
  set(dir "${DIST}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" e "${f}")
  string(REPLACE "<" "&lt;" e "${e}")
  string(REPLACE ">" "&gt;" e "${e}")
  string(APPEND xml "    <file>${e}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
get_filename_component(outdir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${outdir}")
file(WRITE "${OUT}.xml" "${xml}")
execute_process(
  COMMAND "${COMPILER}" "--sourcedir=${dir}" --generate-source "--c-name=${CNAME}" "--target=${OUT}.tmp" "${OUT}.xml"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${dir}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
