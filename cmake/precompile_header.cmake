# cmake -DCOMPILER=... -DFLAGS=<response file> -DHEADER=... -DOUTPUT=... -P
#   precompile_header.cmake
# Compiles HEADER into the precompiled header OUTPUT. Clang records in a
# precompiled header the path of its input and the folder of its output;
# compiled here from the root folder, the header read from standard input
# and the result written to standard output, it records neither, so the file
# is the same byte for byte in every clone of the checkout. ccache hashes a
# precompiled header's bytes, so a clone in another folder still hits, and
# any change to what the header brings in changes the bytes and misses.
# The output is replaced only when its bytes change: the units that load it
# are not compiled again for a header that was only touched.
execute_process(
  COMMAND ${COMPILER} @${FLAGS} -x c++-header -Xclang -fno-pch-timestamp
          -MD -MF ${OUTPUT}.d -MT ${OUTPUT} -o - -c -
  WORKING_DIRECTORY /
  INPUT_FILE ${HEADER}
  OUTPUT_FILE ${OUTPUT}.new
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "precompiling ${HEADER} failed")
endif()
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
