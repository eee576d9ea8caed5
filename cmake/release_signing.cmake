# Release signing: the program carries a trust anchor (a CA certificate) and
# every executable it is to recognise is signed after its last change with a
# P-256 key whose certificate that anchor issued, into "<exe>.sig" (the
# signer's certificate and a "ZELVANE SIGNATURE" PEM block with the ECDSA
# signature of the file's SHA-256). Without a configured key, a throwaway
# anchor and signer are made once per build folder.
set(ZELVANE_SIGNING_ANCHOR "" CACHE FILEPATH "PEM certificate of the release trust anchor")
set(ZELVANE_SIGNING_KEY "" CACHE FILEPATH "PEM P-256 private key that signs executables")
set(ZELVANE_SIGNING_CERT "" CACHE FILEPATH "PEM certificate of that key, issued by the anchor")
# The organisation the signer's certificate names (its O or CN): a staged
# service program must be signed by it.
set(ZELVANE_SIGNING_PUBLISHER "Zelvane" CACHE STRING "Publisher named by the signing certificate")

find_program(ZELVANE_OPENSSL openssl REQUIRED)
if(ZELVANE_SIGNING_KEY STREQUAL "")
  set(dir "${CMAKE_BINARY_DIR}/throwaway-signing-v2")
  if(NOT EXISTS "${dir}/signer.pem")
    file(MAKE_DIRECTORY "${dir}")
    set(steps
      "ecparam -name prime256v1 -genkey -noout -out anchor.key"
      "req -new -x509 -key anchor.key -sha256 -days 3650 -subj /CN=Zelvane\\ throwaway\\ release\\ anchor -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out anchor.pem"
      "ecparam -name prime256v1 -genkey -noout -out signer.key"
      "req -new -key signer.key -subj /O=${ZELVANE_SIGNING_PUBLISHER}/CN=Zelvane\\ throwaway\\ release\\ signer -out signer.csr"
      "x509 -req -in signer.csr -CA anchor.pem -CAkey anchor.key -CAcreateserial -days 3650 -sha256 -extfile signer.ext -out signer.pem")
    file(WRITE "${dir}/signer.ext" "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    foreach(step IN LISTS steps)
      separate_arguments(args UNIX_COMMAND "${step}")
      execute_process(COMMAND ${ZELVANE_OPENSSL} ${args} WORKING_DIRECTORY "${dir}"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "throwaway signing key: openssl ${step}: ${err}")
      endif()
    endforeach()
    file(CHMOD "${dir}/anchor.key" "${dir}/signer.key" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  set(ZELVANE_SIGNING_ANCHOR_FILE "${dir}/anchor.pem")
  set(ZELVANE_SIGNING_KEY_FILE "${dir}/signer.key")
  set(ZELVANE_SIGNING_CERT_FILE "${dir}/signer.pem")
else()
  set(ZELVANE_SIGNING_ANCHOR_FILE "${ZELVANE_SIGNING_ANCHOR}")
  set(ZELVANE_SIGNING_KEY_FILE "${ZELVANE_SIGNING_KEY}")
  set(ZELVANE_SIGNING_CERT_FILE "${ZELVANE_SIGNING_CERT}")
endif()

# zelvane_sign_executable(<target>): signs the target's final bytes after
# each link.
function(zelvane_sign_executable target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOPENSSL=${ZELVANE_OPENSSL} -DKEY=${ZELVANE_SIGNING_KEY_FILE}
            -DCERT=${ZELVANE_SIGNING_CERT_FILE} -DFILE=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/sign_executable.cmake
    VERBATIM)
endfunction()
