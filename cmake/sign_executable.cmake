# Writes FILE.sig: CERT, then the ECDSA signature (DER) over FILE's SHA-256
# with KEY in a "ZELVANE SIGNATURE" PEM block.
execute_process(COMMAND ${OPENSSL} dgst -sha256 -sign ${KEY} -out ${FILE}.sig.der ${FILE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "signing ${FILE} failed")
endif()
execute_process(COMMAND ${OPENSSL} base64 -in ${FILE}.sig.der OUTPUT_VARIABLE b64 RESULT_VARIABLE rc)
file(REMOVE ${FILE}.sig.der)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "signing ${FILE} failed")
endif()
file(READ ${CERT} cert)
file(WRITE ${FILE}.sig.new "${cert}-----BEGIN ZELVANE SIGNATURE-----\n${b64}-----END ZELVANE SIGNATURE-----\n")
file(RENAME ${FILE}.sig.new ${FILE}.sig)
