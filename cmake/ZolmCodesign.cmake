# Code signing of the build: trusted roots and the signer.
#
# ZOLM_CODESIGN_ROOTS       PEM file(s) of the trusted root certificates (a CMake list). Empty: a
#                           development root generated once per build folder in <build>/codesign/.
# ZOLM_CODESIGN_SIGNER_CERT PEM certificate (with any intermediates) and key that sign build outputs.
# ZOLM_CODESIGN_SIGNER_KEY  Empty: the development signer "Quillmoor LLC" of <build>/codesign/.
# ZOLM_CODESIGN_SIGNER_PIN  The SHA-256 (64 hex digits) of the one signer key the built-in trust
#                           accepts, taken over the DER SubjectPublicKeyInfo of the signer's
#                           certificate. Empty: any signer key that chains to the roots.
#                             openssl x509 -in signer.pem -noout -pubkey |
#                               openssl pkey -pubin -outform DER | openssl dgst -sha256 -r
#
# The development pair (root.pem, root.key, signer.pem, signer.key) is made at configure time with
# the openssl command line: an EC P-256 root CA and a signer certificate with the code-signing
# extended key usage, both valid for ten years. It is never regenerated while the files exist, so
# everything signed in one build folder stays valid against the roots compiled into it.
#
# zolm_codesign_embed_roots(<out.c> <symbol>)  writes a C source defining
#                                              `const char <symbol>[]` with the trusted roots' PEM.
# zolm_codesign_detached(<target> <out-file>)  after each link of <target>, writes a detached DER
#                                              CMS signature of its file with the signer.
include_guard(GLOBAL)

set(ZOLM_CODESIGN_ROOTS "" CACHE STRING "PEM files of the trusted code-signing roots (empty: development root)")
set(ZOLM_CODESIGN_SIGNER_CERT "" CACHE FILEPATH "PEM certificate that signs build outputs (empty: development signer)")
set(ZOLM_CODESIGN_SIGNER_KEY "" CACHE FILEPATH "PEM private key of that certificate")
set(ZOLM_CODESIGN_SIGNER_PIN "" CACHE STRING "SHA-256 hex of the only signer public key accepted (empty: any)")
if(ZOLM_CODESIGN_SIGNER_PIN AND NOT ZOLM_CODESIGN_SIGNER_PIN MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "codesign: ZOLM_CODESIGN_SIGNER_PIN must be 64 hex digits")
endif()
string(LENGTH "${ZOLM_CODESIGN_SIGNER_PIN}" _zolm_pin_length)
if(ZOLM_CODESIGN_SIGNER_PIN AND NOT _zolm_pin_length EQUAL 64)
  message(FATAL_ERROR "codesign: ZOLM_CODESIGN_SIGNER_PIN must be 64 hex digits")
endif()

find_program(ZOLM_OPENSSL_EXECUTABLE openssl REQUIRED)
set(ZOLM_CODESIGN_DIR ${CMAKE_BINARY_DIR}/codesign)

function(_zolm_codesign_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${ZOLM_CODESIGN_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "codesign: ${ARGN} failed: ${err}")
  endif()
endfunction()

function(_zolm_codesign_make_development_pair)
  set(d ${ZOLM_CODESIGN_DIR})
  if(EXISTS ${d}/root.pem AND EXISTS ${d}/root.key AND EXISTS ${d}/signer.pem AND EXISTS ${d}/signer.key)
    return()
  endif()
  file(MAKE_DIRECTORY ${d})
  set(ossl ${ZOLM_OPENSSL_EXECUTABLE})
  _zolm_codesign_run(${ossl} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
    -keyout root.key -out root.pem -days 3650 -subj "/O=Quillmoor LLC/CN=Quillmoor Development Root"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  _zolm_codesign_run(${ossl} req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
    -keyout signer.key -out signer.csr -subj "/O=Quillmoor LLC/CN=Quillmoor LLC"
    -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature"
    -addext "extendedKeyUsage=codeSigning")
  string(RANDOM LENGTH 16 ALPHABET 0123456789ABCDEF serial)
  _zolm_codesign_run(${ossl} x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial 0x1${serial}
    -days 3650 -copy_extensions copy -out signer.pem)
  file(REMOVE ${d}/signer.csr)
  file(CHMOD ${d}/root.key ${d}/signer.key PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

_zolm_codesign_make_development_pair()

if(ZOLM_CODESIGN_ROOTS)
  set(ZOLM_CODESIGN_ROOT_FILES ${ZOLM_CODESIGN_ROOTS})
else()
  set(ZOLM_CODESIGN_ROOT_FILES ${ZOLM_CODESIGN_DIR}/root.pem)
endif()
if(ZOLM_CODESIGN_SIGNER_CERT AND ZOLM_CODESIGN_SIGNER_KEY)
  set(ZOLM_CODESIGN_CERT ${ZOLM_CODESIGN_SIGNER_CERT})
  set(ZOLM_CODESIGN_KEY ${ZOLM_CODESIGN_SIGNER_KEY})
else()
  set(ZOLM_CODESIGN_CERT ${ZOLM_CODESIGN_DIR}/signer.pem)
  set(ZOLM_CODESIGN_KEY ${ZOLM_CODESIGN_DIR}/signer.key)
endif()

function(zolm_codesign_embed_roots out symbol)
  set(pem "")
  foreach(f ${ZOLM_CODESIGN_ROOT_FILES})
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "codesign: trusted root file ${f} does not exist")
    endif()
    file(READ ${f} text)
    string(APPEND pem "${text}\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
  endforeach()
  string(REPLACE "\r" "" pem "${pem}")
  string(REPLACE "\n" "\\n\"\n\"" pem "${pem}")
  file(CONFIGURE OUTPUT ${out} CONTENT
    "/* Trusted code-signing roots, generated by cmake/ZolmCodesign.cmake. */\nconst char ${symbol}[] =\n\"${pem}\";\n"
    @ONLY)
endfunction()

function(zolm_codesign_detached target out)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ZOLM_OPENSSL_EXECUTABLE} cms -sign -binary -in $<TARGET_FILE:${target}>
            -signer ${ZOLM_CODESIGN_CERT} -inkey ${ZOLM_CODESIGN_KEY} -md sha256 -outform DER -out ${out}
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
